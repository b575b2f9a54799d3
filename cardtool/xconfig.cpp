#include "xconfig.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

XF86ConfDevicePtr driver_device(XF86ConfigPtr config)
{
    if (!config || !config->conf_layout_lst)
        return nullptr;
    XF86ConfAdjacencyPtr first_screen_entry = config->conf_layout_lst->lay_adjacency_lst;
    if (!first_screen_entry || !first_screen_entry->adj_screen)
        return nullptr;
    XF86ConfDevicePtr device = first_screen_entry->adj_screen->scrn_device;
    if (!device || !device->dev_driver || !device->dev_driver[0])
        return nullptr;
    return device;
}

bool set_driver(XF86ConfDevicePtr device, const std::string &new_driver)
{
    char *copy = strdup(new_driver.c_str());
    if (!copy)
        return false;
    // The library allocated the old string and frees the one it finds here.
    free(const_cast<char *>(device->dev_driver));
    device->dev_driver = copy;
    return true;
}

namespace {

// Reads the whole of fd from offset 0 into *text. Returns false with errno set.
bool read_whole_descriptor(int fd, std::string *text)
{
    text->clear();
    char buffer[8192];
    off_t offset = 0;
    for (;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text->append(buffer, static_cast<size_t>(got));
        offset += got;
    }
}

// Writes all of text to fd. Returns false with errno set.
bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Parses the file at absolute_path with the library and tells whether its driver (found as
// driver_device finds it) is expected_driver. The library's own record is set aside for the
// parse, since xf86readConfigFile would otherwise add to it, and put back afterwards. The
// library's messages are dropped: they would name a file the user never named, and the caller
// reports the failure itself.
bool parses_with_driver(const std::string &absolute_path, const std::string &expected_driver)
{
    XF86ConfigPtr kept = xf86configptr;
    xf86configptr = nullptr;
    xf86config_quiet = 1;
    xf86initConfigFiles();
    bool matches = false;
    char *opened = xf86openConfigFile("%A", absolute_path.c_str(), nullptr);
    if (opened) {
        XF86ConfigPtr reparsed = xf86readConfigFile();
        if (reparsed) {
            // An empty Driver is written back as Driver "" and read back as the empty string.
            XF86ConfAdjacencyPtr entry =
                reparsed->conf_layout_lst ? reparsed->conf_layout_lst->lay_adjacency_lst : nullptr;
            XF86ConfDevicePtr device = entry && entry->adj_screen ? entry->adj_screen->scrn_device : nullptr;
            matches = device && device->dev_driver && expected_driver == device->dev_driver;
            xf86freeConfig(reparsed);
        }
        free(opened);
    }
    xf86closeConfigFile();
    xf86config_quiet = 0;
    xf86configptr = kept;
    return matches;
}

// The directory part of an absolute path, with its trailing slash, and the name in it.
std::string directory_of(const std::string &path)
{
    return path.substr(0, path.rfind('/') + 1);
}

std::string name_in_directory(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// A hidden name beside target that no configuration directory scan picks up (hidden, and not
// ending in ".conf"): "." and the file's name, a dot and six random letters. The attempt number
// is mixed in, so that each attempt tries another name even without random bytes.
std::string hidden_name_beside(const std::string &target, int attempt)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    (void)getrandom(random, sizeof random, GRND_NONBLOCK);
    std::string name = directory_of(target) + "." + name_in_directory(target) + ".";
    for (unsigned char byte : random)
        name += letters[(byte + attempt) % (sizeof letters - 1)];
    return name;
}

// Gives a hidden name beside target to what make_name makes at a path, trying new names while
// one is taken. Returns the name, or an empty string with errno set.
template <typename MakeName> std::string give_hidden_name(const std::string &target, MakeName make_name)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string hidden = hidden_name_beside(target, attempt);
        if (make_name(hidden))
            return hidden;
        if (errno != EEXIST)
            return "";
    }
    return "";
}

// The new file, while it is being made: unnamed, or under a hidden name where the file system
// cannot make unnamed files.
struct NewFile {
    int fd = -1;
    std::string hidden;  // empty while unnamed
};

// Opens the new file in target's directory, unnamed where the file system can; elsewhere under a
// hidden name, with all_signals blocked first. Returns false with errno set.
bool open_new_file(const std::string &target, const sigset_t &all_signals, NewFile *file)
{
    file->fd = open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (file->fd >= 0)
        return true;
    // EOPNOTSUPP: a file system without unnamed files (NFS, an older overlay); EISDIR: a kernel
    // without them.
    if (errno != EOPNOTSUPP && errno != EISDIR)
        return false;
    sigprocmask(SIG_BLOCK, &all_signals, nullptr);
    file->hidden = give_hidden_name(target, [file](const std::string &hidden) {
        file->fd = open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return file->fd >= 0;
    });
    return file->fd >= 0;
}

// Copies every extended attribute of from to to: user attributes, ACLs
// (system.posix_acl_access), security labels. Returns false with errno set.
bool copy_extended_attributes(int from, int to)
{
    std::string names;
    for (;;) {
        ssize_t size = flistxattr(from, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP;  // a file system without them: nothing to keep
        names.resize(static_cast<size_t>(size));
        size = flistxattr(from, names.data(), names.size());
        if (size >= 0) {
            names.resize(static_cast<size_t>(size));
            break;
        }
        if (errno != ERANGE)  // ERANGE: the list grew in between
            return false;
    }
    std::string value;
    for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
        const char *name = names.c_str() + at;
        ssize_t size;
        for (;;) {
            size = fgetxattr(from, name, nullptr, 0);
            if (size < 0)
                return false;
            value.resize(static_cast<size_t>(size));
            size = fgetxattr(from, name, value.data(), value.size());
            if (size >= 0 || errno != ERANGE)
                break;
        }
        if (size < 0 || fsetxattr(to, name, value.data(), static_cast<size_t>(size), 0) != 0)
            return false;
    }
    return true;
}

// Gives the new file the owner, permission bits and extended attributes of the file it
// replaces, then its content, and makes it durable. Returns false with errno set.
bool fill_new_file(int fd, int original_fd, const struct stat &original, const std::string &text)
{
    // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    if (fchown(fd, original.st_uid, original.st_gid) != 0)
        return false;
    // The mode before the ACL: setting the ACL sets the group bits from its mask, as they are in
    // the original.
    if (fchmod(fd, original.st_mode & 07777) != 0)
        return false;
    if (!copy_extended_attributes(original_fd, fd))
        return false;
    if (!write_all(fd, text))
        return false;
    return fsync(fd) == 0;
}

// Flushes the directory entry of a completed rename. The file has been replaced by then, so
// a failure here cannot be undone and is not reported.
void sync_directory_of(const std::string &target)
{
    int fd = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)fsync(fd);
    close(fd);
}

// Gives the unnamed new file a hidden name beside target: a file cannot be linked over a name,
// so the rename that follows moves it over target. Returns false with errno set.
bool name_new_file(NewFile *file, const std::string &target)
{
    char unnamed[64];
    snprintf(unnamed, sizeof unnamed, "/proc/self/fd/%d", file->fd);
    file->hidden = give_hidden_name(target, [&unnamed](const std::string &hidden) {
        return linkat(AT_FDCWD, unnamed, AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
    return !file->hidden.empty();
}

}  // namespace

bool render_config(XF86ConfigPtr config, std::string *text, int *errnum)
{
    // The library writes only to a named file and ignores every write error, so it writes to
    // an in-memory file here; what it produced is then written out with every error checked.
    int fd = memfd_create("cardtool-config", MFD_CLOEXEC);
    if (fd < 0) {
        *errnum = errno;
        return false;
    }
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    errno = 0;
    bool rendered = xf86writeConfigFile(name, config) != 0;
    if (!rendered)
        *errnum = errno ? errno : EIO;
    else if (!read_whole_descriptor(fd, text)) {
        *errnum = errno;
        rendered = false;
    }
    close(fd);
    return rendered;
}

bool reads_back_with_driver(const std::string &text, const std::string &driver, int *errnum)
{
    *errnum = 0;
    int fd = memfd_create("cardtool-check", MFD_CLOEXEC);
    if (fd < 0 || !write_all(fd, text)) {
        *errnum = errno;
        if (fd >= 0)
            close(fd);
        return false;
    }
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    bool reads_back = parses_with_driver(name, driver);
    close(fd);
    return reads_back;
}

bool replace_config_file(const std::string &found_path, const std::string &text, nlink_t *old_links,
                         int *errnum)
{
    *errnum = 0;
    *old_links = 0;
    // A link stays a link: the file it points to is the one replaced.
    char *resolved = realpath(found_path.c_str(), nullptr);
    if (!resolved) {
        *errnum = errno;
        return false;
    }
    std::string target = resolved;
    free(resolved);

    // Opened for its extended attributes; O_NONBLOCK so that a FIFO in its place cannot hold
    // the run.
    int original_fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (original_fd < 0) {
        *errnum = errno;
        return false;
    }
    struct stat original;
    errno = 0;
    if (fstat(original_fd, &original) != 0 || !S_ISREG(original.st_mode)) {
        *errnum = errno != 0 ? errno : EINVAL;  // EINVAL: not a regular file
        close(original_fd);
        return false;
    }
    *old_links = original.st_nlink;

    // Every signal that can be blocked is blocked from the moment the new file has a name until
    // it has lost it again, by the rename or by its removal after a failure: only SIGKILL (or a
    // crash) can end the run in between and leave the hidden name behind. While the file is
    // unnamed, a signal that ends the run leaves nothing: the kernel frees an unnamed file.
    sigset_t all_signals;
    sigset_t kept_mask;
    sigfillset(&all_signals);
    sigprocmask(SIG_SETMASK, nullptr, &kept_mask);
    NewFile file;
    bool replaced =
        open_new_file(target, all_signals, &file) && fill_new_file(file.fd, original_fd, original, text);
    if (replaced && file.hidden.empty()) {
        sigprocmask(SIG_BLOCK, &all_signals, nullptr);
        replaced = name_new_file(&file, target);
    }
    int failure = replaced ? 0 : errno;
    // Closed before the rename: a file system may report a failed write only here.
    if (file.fd >= 0 && close(file.fd) != 0 && replaced) {
        failure = errno;
        replaced = false;
    }
    if (replaced && rename(file.hidden.c_str(), target.c_str()) != 0) {
        failure = errno;
        replaced = false;
    }
    if (!replaced) {
        *errnum = failure;
        if (!file.hidden.empty())
            unlink(file.hidden.c_str());
    }
    sigprocmask(SIG_SETMASK, &kept_mask, nullptr);
    close(original_fd);
    if (replaced)
        sync_directory_of(target);
    return replaced;
}
