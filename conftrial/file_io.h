// Whole reads and writes of a descriptor, retried across signals and short transfers.
#pragma once

#include <cstddef>
#include <string>

// Writes all of text to fd. Returns false with errno set.
bool write_all(int fd, const std::string &text);

// Reads fd to its end into *text, at most limit + 1 bytes. Returns false with errno set.
bool read_at_most(int fd, size_t limit, std::string *text);
