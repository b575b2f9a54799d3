// Output files: each new file is made whole off to the side, in the directory where it
// is to take its name, and only then put in place. An older file of that name is never
// shortened, removed or half-written for a new file that failed, and a run that is
// killed leaves no half-made file behind.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstdio>

// Room for a hidden name: ".", the name (cut to 200 bytes), ".", a process id, ".", a counter.
constexpr size_t kHiddenNameBytes = 240;

struct OutputFile {
    FILE *stream;                   // the new file, open for reading and writing; null: none
    int dirFd;                      // the directory the name is looked up in (the caller's)
    char name[NAME_MAX + 1];        // the name in dirFd
    int targetDirFd;                // the directory holding what the name leads to; dirFd, or
                                    // one of its own when the name is a symbolic link
    char target[NAME_MAX + 1];      // what the name leads to, in targetDirFd
    bool beside;                    // the new file lies in targetDirFd: it can take the name
                                    // there; false: it is a temporary file elsewhere
    char hidden[kHiddenNameBytes];  // the new file's name in targetDirFd while it has one
};

enum class PlaceResult {
    placed,        // the new file holds the name
    cannotCreate,  // the name could not be opened for writing through it; errno says why
    cannotWrite,   // the new file could not be written or put in place; errno says why
};

/*
 * Opens a new, empty file to become `name` in `dirFd` (AT_FDCWD: the current
 * directory). A symbolic link of that name is followed to what it leads to, and the new
 * file is made in that directory: unnamed where the file system allows, else under a
 * hidden name (".name.pid.n") that a caught signal removes. Where that directory cannot
 * take a new file, the new file is a temporary one elsewhere, to be written through the
 * name at the end. Returns false with errno set when no file at all can be made.
 * `file` must stay where it is until it is placed or dropped: a signal handler finds
 * it there.
 */
bool openOutputFile(int dirFd, const char *name, OutputFile *file);

/*
 * Puts the file in place under its name and closes it. The new file
 * replaces what the name leads to by a rename where it can keep what that file's user
 * relies on: nothing is there, or a regular file of this user's that it may write, whose
 * permission bits and group the new file takes. Otherwise it is written through the name
 * (a device, a file of another owner, a directory this user cannot write in): the room
 * for it is taken first, so that a full disk or a file size limit leaves the older file
 * as it was. *otherNames is set when the replaced file had other hard links, which keep
 * the older content.
 */
PlaceResult placeOutputFile(OutputFile *file, bool *otherNames);

// Closes the file and removes its hidden name, if any; an older file of its name stays
// as it was. Keeps errno.
void dropOutputFile(OutputFile *file);

// Room for a file's name as messages show it: its directory's name, "/" and the name.
constexpr size_t kShownNameBytes = PATH_MAX + NAME_MAX + 2;

// Formats `name` as messages show it: behind `dirName` and a "/" when a directory was
// named (null: the current directory).
void formatShownName(char (&shown)[kShownNameBytes], const char *dirName, const char *name);

// Says on stdout that a file was put in place ("Saving page to <shown name>"), or on
// stderr why not (errno for cannotCreate and cannotWrite). Returns true when it was.
bool reportPlaced(PlaceResult result, const char *shownName, bool otherNames);

// Writes all `size` bytes at the descriptor's position, retrying short writes.
bool writeAll(int fd, const void *bytes, size_t size);

// Copies `count` bytes of `in` from `offset` to `out` at its position: by the kernel
// where it can, else through a buffer.
bool copyBytes(int in, off_t offset, int out, uint64_t count);

/*
 * From now on SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE and the like remove this
 * process's hidden files, then end it as the signal would have; signals that were
 * ignored at start stay ignored. SIGXFSZ is ignored, so that a write past the file size
 * limit fails and is reported instead of killing the run.
 */
void catchTerminatingSignals();
