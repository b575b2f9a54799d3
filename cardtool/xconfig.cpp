#include "xconfig.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
// library's messages are dropped: they would name the hidden temporary file, and the caller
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

struct TemporaryFile {
    std::string path;
    int fd = -1;
};

// Creates a hidden temporary file beside target. Hidden, and not ending in ".conf", so that
// a configuration directory scan never picks it up. Returns false with errno set.
bool create_temporary_beside(const std::string &target, TemporaryFile *temporary)
{
    std::string::size_type slash = target.rfind('/');
    std::string directory = target.substr(0, slash + 1);
    std::string name = target.substr(slash + 1);
    std::string pattern = directory + "." + name + ".XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    temporary->path = pattern;
    temporary->fd = fd;
    return true;
}

// Gives the temporary file the owner and permission bits of the file it replaces, then its
// content, and makes the content durable. Returns false with errno set.
bool fill_temporary(const TemporaryFile &temporary, const struct stat &original, const std::string &text)
{
    // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    if (fchown(temporary.fd, original.st_uid, original.st_gid) != 0)
        return false;
    if (fchmod(temporary.fd, original.st_mode & 07777) != 0)
        return false;
    if (!write_all(temporary.fd, text))
        return false;
    return fsync(temporary.fd) == 0;
}

// Flushes the directory entry of a completed rename. The file has been replaced by then, so
// a failure here cannot be undone and is not reported.
void sync_directory_of(const std::string &target)
{
    std::string directory = target.substr(0, target.rfind('/') + 1);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)fsync(fd);
    close(fd);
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

bool replace_config_file(const std::string &found_path, const std::string &text,
                         const std::string &new_driver, int *errnum)
{
    *errnum = 0;
    // A link stays a link: the file it points to is the one replaced.
    char *resolved = realpath(found_path.c_str(), nullptr);
    if (!resolved) {
        *errnum = errno;
        return false;
    }
    std::string target = resolved;
    free(resolved);

    struct stat original;
    if (stat(target.c_str(), &original) != 0) {
        *errnum = errno;
        return false;
    }
    if (!S_ISREG(original.st_mode)) {
        *errnum = EINVAL;
        return false;
    }

    TemporaryFile temporary;
    if (!create_temporary_beside(target, &temporary)) {
        *errnum = errno;
        return false;
    }
    bool filled = fill_temporary(temporary, original, text);
    if (!filled)
        *errnum = errno;
    if (close(temporary.fd) != 0 && filled) {
        *errnum = errno;
        filled = false;
    }
    // The library can write a file that it cannot read back, or that reads back differently.
    bool replaced = filled && parses_with_driver(temporary.path, new_driver);
    if (filled && !replaced)
        *errnum = 0;
    if (replaced && rename(temporary.path.c_str(), target.c_str()) != 0) {
        *errnum = errno;
        replaced = false;
    }
    if (!replaced) {
        unlink(temporary.path.c_str());
        return false;
    }
    sync_directory_of(target);
    return true;
}
