#include "trial_space.h"

#include <cerrno>
#include <error.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.h"

namespace {

// Held from before the first cardtool run to the end, so that trials never overlap. It lies in
// root's own /run, so nobody else can open it, let alone hold its lock.
const char trial_lock[] = "/run/conftrial.lock";
// The lock's descriptor while this trial holds it, else -1.
int trial_lock_fd = -1;

// A random lower-case hexadecimal text of twice the given number of bytes.
std::string random_hex(size_t bytes)
{
    unsigned char random[32];
    if (bytes > sizeof random || getrandom(random, bytes, 0) != static_cast<ssize_t>(bytes))
        error(1, errno, "getrandom");
    std::string text;
    for (size_t i = 0; i < bytes; ++i) {
        text.push_back("0123456789abcdef"[random[i] >> 4]);
        text.push_back("0123456789abcdef"[random[i] & 15]);
    }
    return text;
}

// Renames whatever is at path (never following it) to a new unique name beside it. Nothing
// of the caller's is deleted: a directory, a link or a file the caller left there stays theirs.
void move_aside(const char *path)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string aside = std::string(path) + ".moved-aside-" + random_hex(6);
        if (renameat2(AT_FDCWD, path, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT)
            return;
        if (errno != EEXIST)
            error(1, errno, "cannot move %s aside", path);
    }
    error(1, EEXIST, "cannot move %s aside", path);
}

}  // namespace

// Makes the answer directory a directory of root's own that nobody else may write, and
// returns a descriptor of it. Anyone may create the path first in the sticky /tmp, as a
// directory of their own (to plant or forge the answer), a link (to make root write elsewhere)
// or a file; whatever is there and is not root's is moved aside.
int claim_answer_directory()
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        int dir = open(answer_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir >= 0) {
            struct stat info;
            if (fstat(dir, &info) != 0)
                error(1, errno, "cannot check %s", answer_directory);
            if (info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
                return dir;
            close(dir);
        } else if (errno == ENOENT) {
            if (mkdir(answer_directory, 0755) != 0 && errno != EEXIST)
                error(1, errno, "cannot make %s", answer_directory);
            continue;
        } else if (errno != ELOOP && errno != ENOTDIR) {
            error(1, errno, "cannot check %s", answer_directory);
        }
        move_aside(answer_directory);
    }
    error(1, 0, "cannot make %s a directory of root's own", answer_directory);
    return -1;
}

// A link left there is removed too (it is never followed), so the test client cannot be led to
// write through it.
void remove_old_answer(int answer_dir)
{
    struct stat info;
    if (fstatat(answer_dir, answer_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        unlinkat(answer_dir, answer_name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0)
        error(1, errno, "remove %s failed", answer_file);
}

// An Xauthority file for the trial display, holding one fresh MIT-MAGIC-COOKIE-1 that any
// address of display 9 may use. It lives in root's answer directory, readable by root only.
std::string write_cookie_file()
{
    std::string path = std::string(answer_directory) + "/xauth-XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        error(1, errno, "cannot create an authorization file in %s", answer_directory);
    unsigned char cookie[16];
    if (getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie))
        error(1, errno, "getrandom");
    // Each field is a 16-bit big-endian length and its bytes: family (FamilyWild), address,
    // display number, authorization name, authorization data.
    auto field = [](const std::string &bytes) {
        return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} +
               bytes;
    };
    std::string record = std::string("\xff\xff", 2) + field("") + field(&trial_display[1]) +
                         field("MIT-MAGIC-COOKIE-1") +
                         field(std::string(reinterpret_cast<char *>(cookie), sizeof cookie));
    if (!write_all(fd, record) || close(fd) != 0)
        error(1, errno, "cannot write the authorization file %s", path.c_str());
    return path;
}

// Takes the lock that only one trial at a time holds, and keeps it open (and held) until it is
// released or the program ends. A second caller is refused at once rather than left waiting
// behind a trial that waits for a person's answer.
void take_trial_lock()
{
    int fd = open(trial_lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        error(1, errno, "cannot open %s", trial_lock);
    struct stat info;
    if (fstat(fd, &info) != 0)
        error(1, errno, "cannot check %s", trial_lock);
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 077) != 0)
        error(1, 0, "%s is not a file of root's own", trial_lock);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            error(1, 0, "another trial is running; try again when it has ended");
        error(1, errno, "cannot lock %s", trial_lock);
    }
    trial_lock_fd = fd;
}

void release_trial_lock()
{
    if (trial_lock_fd >= 0)
        close(trial_lock_fd);
    trial_lock_fd = -1;
}

// A detached copy of the mount of the answer directory, to be mounted in the trial's own mount
// namespace: a mount made there through the directory's descriptor would refer to the old one.
int clone_answer_directory(int answer_dir)
{
    int tree = open_tree(answer_dir, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    if (tree < 0)
        error(1, errno, "cannot take a copy of the mount of %s", answer_directory);
    return tree;
}

// In the trial's child: a mount and a network namespace of its own, so that nothing another
// user made can stand in for display 9. Abstract socket names belong to a network namespace,
// and the socket directory and the servers' lock files lie in /tmp, which becomes a fresh
// tmpfs; root's answer directory is mounted on /tmp/korvel, where the client leaves its answer.
// Returns false with a perror line.
bool enter_trial_namespaces(int answer_tree)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return perror("unshare"), false;
    // Nothing mounted here may reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return perror("mount --make-rprivate /"), false;
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return perror("mount tmpfs /tmp"), false;
    if (mkdir(answer_directory, 0755) != 0)
        return perror("mkdir"), false;
    if (move_mount(answer_tree, "", AT_FDCWD, answer_directory, MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return perror("move_mount"), false;
    return true;
}
