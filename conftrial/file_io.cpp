/*
 * Writes a whole string to a descriptor and reads one up to a size limit, retrying calls that a
 * signal interrupted.
 */
#include "file_io.h"

#include <cerrno>
#include <unistd.h>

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

bool read_at_most(int fd, size_t limit, std::string *text)
{
    char buffer[8192];
    // Ends true either at end of file or once text passes limit: with limit 10000, two full reads
    // leave 16384 bytes, so callers check the size to tell them apart.
    while (text->size() <= limit) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text->append(buffer, static_cast<size_t>(got));
    }
    return true;
}
