// Makes one system call fail in the calling process and its children, as a kernel or a
// file system that refuses it would: for fault injection in a child set-up.
#pragma once

#include <cstdint>

// From now on system call `number` fails with `error`; with `flags_mask` not 0, only
// when argument `flags_arg` (its low 32 bits) has one of those bits set. Returns false
// after a message on standard error when the filter cannot be installed.
bool fail_system_call(long number, int error, int flags_arg = 0, uint32_t flags_mask = 0);
