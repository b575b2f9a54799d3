// How what root's children print reaches the caller without root ever waiting for the caller.
//
// The caller's standard output and error may be a terminal it has stopped or filled, a pipe
// that nobody reads, or a descriptor it made non-blocking. A write of root's there could block
// for as long as the caller likes, and hold the trial, its lock and the restoring cardtool run
// with it. So a relay holds the caller's descriptors instead: a child with the caller's user and
// group IDs and no privilege, which writes each piece it is sent to the caller's standard output
// or error, in the order it was sent, blocking as long as the caller makes it. conftrial sends
// to it without ever blocking. A piece that does not fit, because the relay is far behind or
// gone (stopped or killed by the caller), is dropped and counted, and the caller is told how many
// bytes were dropped once root's work is over.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Starts the relay with the caller's IDs. Ends the program when it cannot (the trial lock
// released first).
void start_output_relay(uid_t caller_uid, gid_t caller_gid);

// Sends bytes for the caller's standard output (stream 1) or error (stream 2), without blocking.
// What the relay cannot take now, or every byte when there is no relay, is dropped and counted.
void relay_output(int stream, const char *bytes, size_t size);

// Lets the relay pass on what it holds and waits for it to end, then says how many bytes were
// dropped, if any. This waits as long as the caller's descriptors make the relay wait, so it
// comes once root's work is over. Does nothing when no relay runs.
void finish_output_relay();

// Ends the program with "<message>" (and errno's text when errnum is not 0) after root's work
// stopped part-way: the trial lock is released first, so a caller who does not read keeps no
// one else waiting, then the relay passes on what root's programs printed before the line.
[[noreturn]] void end_root_work_with_error(int errnum, const char *message);
