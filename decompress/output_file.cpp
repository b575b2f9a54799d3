// Output files made whole off to the side and then put in place.
#include "output_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

constexpr size_t kCopyBufferBytes = 8192;
constexpr int kMostLinksFollowed = 40;  // the kernel's own limit
constexpr int kMostNameAttempts = 100;

// Signals that end a process by default and come from outside it: a user, a terminal, a
// closed pipe, a timer or a limit.
const int kCaughtSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,  SIGALRM,
                              SIGUSR1, SIGUSR2, SIGXCPU, SIGPROF, SIGVTALRM};

/*
 * The output files that have a hidden name in their directory. Entries are added and
 * removed only while the caught signals are blocked, so the handler, which removes
 * those names, always sees whole entries.
 */
OutputFile *namedFiles[8];

void handleTerminatingSignal(int sig)
{
    for (OutputFile *file : namedFiles)
        if (file != nullptr)
            unlinkat(file->targetDirFd, file->hidden, 0);
    // The action was reset to the default on entry and the signal is not blocked here:
    // this ends the process as the signal would have.
    raise(sig);
}

// sigprocmask fails only for an invalid argument, which these are not.
void blockCaughtSignals(sigset_t *previous)
{
    sigset_t caught;
    sigemptyset(&caught);
    for (int sig : kCaughtSignals)
        sigaddset(&caught, sig);
    sigprocmask(SIG_BLOCK, &caught, previous);
}

void restoreSignals(const sigset_t *previous)
{
    int error = errno;
    sigprocmask(SIG_SETMASK, previous, nullptr);
    errno = error;
}

bool addNamedFile(OutputFile *file)
{
    for (OutputFile *&slot : namedFiles) {
        if (slot == nullptr) {
            slot = file;
            return true;
        }
    }
    errno = EMFILE;
    return false;
}

void removeNamedFile(OutputFile *file)
{
    for (OutputFile *&slot : namedFiles)
        if (slot == file)
            slot = nullptr;
}

// A name in the target's directory that no other file of this run takes.
void formatHiddenName(OutputFile *file)
{
    static unsigned serial;  // the decoder is single-threaded
    snprintf(file->hidden, sizeof file->hidden, ".%.200s.%ld.%u", file->target, static_cast<long>(getpid()),
             serial++);
}

/*
 * Follows symbolic links from the name to what they lead to, which need not exist, and
 * sets targetDirFd and target to it. False with errno set; targetDirFd is dirFd then.
 */
bool resolveTarget(OutputFile *file)
{
    int dir = file->dirFd;
    char entry[PATH_MAX];
    snprintf(entry, sizeof entry, "%s", file->name);
    for (int hop = 0;; ++hop) {
        struct stat status;
        int found = fstatat(dir, entry, &status, AT_SYMLINK_NOFOLLOW);
        if (found != 0 && errno != ENOENT)
            break;
        if (found != 0 || !S_ISLNK(status.st_mode)) {
            file->targetDirFd = dir;
            memcpy(file->target, entry, strlen(entry) + 1);  // no longer than NAME_MAX
            return true;
        }
        if (hop == kMostLinksFollowed) {
            errno = ELOOP;
            break;
        }
        char link[PATH_MAX];
        ssize_t length = readlinkat(dir, entry, link, sizeof link - 1);
        if (length < 0)
            break;
        link[length] = '\0';
        const char *base = link;
        if (char *slash = strrchr(link, '/'); slash != nullptr) {
            *slash = '\0';
            base = slash + 1;
            int next = openat(dir, link[0] == '\0' ? "/" : link, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (next < 0)
                break;
            if (dir != file->dirFd)
                close(dir);
            dir = next;
        }
        if (base[0] == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
            errno = EISDIR;
            break;
        }
        if (strlen(base) > NAME_MAX) {
            errno = ENAMETOOLONG;
            break;
        }
        memmove(entry, base, strlen(base) + 1);
    }
    int error = errno;
    if (dir != file->dirFd)
        close(dir);
    errno = error;
    return false;
}

/*
 * Makes the new file in the target's directory: unnamed, so that nothing of it is left
 * whatever ends the run; or, on a file system without unnamed files, under a hidden
 * name that a caught signal removes. Returns its descriptor, or -1 with errno set.
 */
int createBeside(OutputFile *file)
{
    // An unnamed file is linked in by its /proc entry: without /proc, only a process
    // with the capability to link by descriptor could, so none is made.
    static const bool procMounted = access("/proc/self/fd", X_OK) == 0;
    int fd = -1;
    errno = EOPNOTSUPP;
    if (procMounted)
        fd = openat(file->targetDirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    sigset_t previous;
    blockCaughtSignals(&previous);
    for (int attempt = 0; fd < 0 && attempt < kMostNameAttempts; ++attempt) {
        formatHiddenName(file);
        fd = openat(file->targetDirFd, file->hidden, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd >= 0 && !addNamedFile(file)) {
        unlinkat(file->targetDirFd, file->hidden, 0);
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        file->hidden[0] = '\0';
    restoreSignals(&previous);
    return fd;
}

// Gives an unnamed file a hidden name in its directory, by its /proc entry. False with
// errno set.
bool linkHiddenName(OutputFile *file)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(file->stream));
    for (int attempt = 0; attempt < kMostNameAttempts; ++attempt) {
        formatHiddenName(file);
        if (linkat(AT_FDCWD, path, file->targetDirFd, file->hidden, AT_SYMLINK_FOLLOW) == 0) {
            if (addNamedFile(file))
                return true;
            unlinkat(file->targetDirFd, file->hidden, 0);
            break;
        }
        if (errno != EEXIST)
            break;
    }
    file->hidden[0] = '\0';
    return false;
}

// The older file may be replaced by a rename: a regular file of this user's that it may
// write. (Its other hard links, if any, keep the older content.)
bool mayReplace(const OutputFile *file, const struct stat &older)
{
    return S_ISREG(older.st_mode) && older.st_uid == geteuid() &&
           faccessat(file->targetDirFd, file->target, W_OK, AT_EACCESS) == 0;
}

// Gives the new file the older one's permission bits and group. False when the group
// cannot be given: the file is then written through its name instead.
bool takeOverAttributes(int fd, const struct stat &older)
{
    struct stat created;
    if (fstat(fd, &created) != 0)
        return false;
    if (created.st_gid != older.st_gid && fchown(fd, static_cast<uid_t>(-1), older.st_gid) != 0)
        return false;
    mode_t bits = older.st_mode & 07777;
    return (created.st_mode & 07777) == bits || fchmod(fd, bits) == 0;
}

/*
 * Renames the new file over the target. It is closed before it takes the name, so that
 * a file whose last writes fail on closing never does. Between its link under a hidden
 * name and the rename the caught signals wait; only SIGKILL (or a crash) there leaves
 * the hidden name behind.
 */
PlaceResult renameOverTarget(OutputFile *file)
{
    sigset_t previous;
    blockCaughtSignals(&previous);
    bool ok = file->hidden[0] != '\0' || linkHiddenName(file);
    if (ok) {
        ok = fclose(file->stream) == 0;
        file->stream = nullptr;
    }
    ok = ok && renameat(file->targetDirFd, file->hidden, file->targetDirFd, file->target) == 0;
    if (ok) {
        removeNamedFile(file);
        file->hidden[0] = '\0';
    }
    restoreSignals(&previous);
    return ok ? PlaceResult::placed : PlaceResult::cannotWrite;
}

/*
 * Takes the disk room for `size` bytes of a file now `olderSize` long before any of it
 * is overwritten, so that neither a full file system nor the file size limit stops the
 * writing half way. A file system that cannot reserve room ahead is written without it.
 * Room that was taken past the end of the file before a failure is given back.
 */
bool reserveRoom(int fd, off_t olderSize, off_t size)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(size) > limit.rlim_cur) {
        errno = EFBIG;
        return false;
    }
    if (size == 0)
        return true;
    int reserved;
    while ((reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size)) != 0 && errno == EINTR) {
    }
    if (reserved == 0 || errno == EOPNOTSUPP)
        return true;
    int error = errno;
    if (size > olderSize)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, olderSize, size - olderSize);
    errno = error;
    return false;
}

/*
 * Writes the new file's bytes through the name, as opening it for writing would, but
 * without emptying it first: the room is taken, the bytes written over the older ones,
 * and only then is the file cut to its new size. The caught signals wait meanwhile. A
 * FIFO without a reader is refused rather than waited for.
 */
PlaceResult writeThroughName(OutputFile *file)
{
    int source = fileno(file->stream);
    struct stat created;
    if (fstat(source, &created) != 0)
        return PlaceResult::cannotWrite;
    int target =
        openat(file->dirFd, file->name, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (target < 0)
        return PlaceResult::cannotCreate;
    struct stat older;
    bool written = fstat(target, &older) == 0;
    uint64_t size = static_cast<uint64_t>(created.st_size);
    if (written && S_ISREG(older.st_mode)) {
        sigset_t previous;
        blockCaughtSignals(&previous);
        written = reserveRoom(target, older.st_size, created.st_size) && copyBytes(source, 0, target, size) &&
                  (older.st_size <= created.st_size || ftruncate(target, created.st_size) == 0);
        restoreSignals(&previous);
    } else if (written) {
        int flags = fcntl(target, F_GETFL);
        written = flags >= 0 && fcntl(target, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
                  copyBytes(source, 0, target, size);
    }
    int error = errno;
    bool closed = close(target) == 0;
    if (!written)
        errno = error;
    return written && closed ? PlaceResult::placed : PlaceResult::cannotWrite;
}

bool kernelRefusesCopy(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

bool writeAll(int fd, const void *bytes, size_t size)
{
    const char *p = static_cast<const char *>(bytes);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool copyBytes(int in, off_t offset, int out, uint64_t count)
{
    while (count > 0) {
        ssize_t n = copy_file_range(in, &offset, out, nullptr, count, 0);
        if (n > 0) {
            count -= static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !kernelRefusesCopy(errno))
            return false;
        break;  // refused, or stopped short: the rest goes through the buffer
    }
    static char buffer[kCopyBufferBytes];
    while (count > 0) {
        size_t wanted = count < sizeof buffer ? static_cast<size_t>(count) : sizeof buffer;
        ssize_t n = pread(in, buffer, wanted, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;  // the source is shorter than it was
        if (n <= 0 || !writeAll(out, buffer, static_cast<size_t>(n)))
            return false;
        offset += n;
        count -= static_cast<uint64_t>(n);
    }
    return true;
}

bool openOutputFile(int dirFd, const char *name, OutputFile *file)
{
    *file = OutputFile{};
    file->dirFd = dirFd;
    file->targetDirFd = dirFd;
    if (strlen(name) > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    snprintf(file->name, sizeof file->name, "%s", name);
    int fd = resolveTarget(file) ? createBeside(file) : -1;
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
        dropOutputFile(file);
        return false;
    }
    if (fd < 0) {
        // The target's directory takes no new file (not writable, a name that leads
        // nowhere): the file is made elsewhere and written through the name at the end.
        file->stream = tmpfile();
    } else {
        file->beside = true;
        file->stream = fdopen(fd, "w+");
        if (file->stream == nullptr) {
            int error = errno;
            close(fd);
            errno = error;
        }
    }
    if (file->stream == nullptr) {
        dropOutputFile(file);
        return false;
    }
    return true;
}

PlaceResult placeOutputFile(OutputFile *file, bool *otherNames)
{
    *otherNames = false;
    PlaceResult result = PlaceResult::cannotWrite;
    bool flushed = fflush(file->stream) == 0;
    if (flushed && ferror(file->stream)) {
        errno = EIO;  // an earlier write through the stream failed
        flushed = false;
    }
    if (flushed) {
        struct stat older;
        bool exists = fstatat(file->targetDirFd, file->target, &older, AT_SYMLINK_NOFOLLOW) == 0;
        bool byRename = file->beside && (exists ? mayReplace(file, older) : errno == ENOENT);
        if (byRename && exists && !takeOverAttributes(fileno(file->stream), older))
            byRename = false;
        result = byRename ? renameOverTarget(file) : writeThroughName(file);
        *otherNames = result == PlaceResult::placed && byRename && exists && older.st_nlink > 1;
    }
    dropOutputFile(file);
    return result;
}

void dropOutputFile(OutputFile *file)
{
    int error = errno;
    sigset_t previous;
    blockCaughtSignals(&previous);
    if (file->stream != nullptr)
        fclose(file->stream);  // nothing of the file is kept: a failure does not matter
    file->stream = nullptr;
    if (file->hidden[0] != '\0') {
        unlinkat(file->targetDirFd, file->hidden, 0);
        removeNamedFile(file);
        file->hidden[0] = '\0';
    }
    if (file->targetDirFd != file->dirFd)
        close(file->targetDirFd);
    file->targetDirFd = file->dirFd;
    restoreSignals(&previous);
    errno = error;
}

void formatShownName(char (&shown)[kShownNameBytes], const char *dirName, const char *name)
{
    if (dirName == nullptr) {
        snprintf(shown, sizeof shown, "%s", name);
        return;
    }
    size_t length = strlen(dirName);
    const char *slash = length > 0 && dirName[length - 1] == '/' ? "" : "/";
    snprintf(shown, sizeof shown, "%s%s%s", dirName, slash, name);
}

bool reportPlaced(PlaceResult result, const char *shownName, bool otherNames)
{
    switch (result) {
    case PlaceResult::placed:
        printf("Saving page to %s\n", shownName);
        if (otherNames)
            fprintf(stderr, "Other hard links of %s keep the older page\n", shownName);
        return true;
    case PlaceResult::cannotCreate:
        fprintf(stderr, "Cannot create file %s\n", shownName);
        return false;
    case PlaceResult::cannotWrite:
        fprintf(stderr, "Cannot write file %s: %s\n", shownName, strerror(errno));
        return false;
    }
    return false;
}

void catchTerminatingSignals()
{
    struct sigaction action = {};
    action.sa_handler = handleTerminatingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : kCaughtSignals) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}
