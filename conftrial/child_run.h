// How conftrial runs root's children and passes their output on to the caller.
//
// Each child runs in a session of its own, away from the caller's terminal, with default
// signals, /dev/null as standard input and the working directory "/". Its standard output and
// error are pipes that conftrial reads and hands to the relay of output_relay.h, so that a
// caller who closes, stops or fills its own descriptors can neither kill nor stall a root
// program, nor conftrial. The caller's terminal signals end a running trial, never conftrial,
// so the installed configuration is always set up again afterwards.
#pragma once

// From here on ^C, a hang-up or SIGTERM ends the trial, if one runs; ^Z does nothing.
void take_terminal_signals();

// Runs program with argv and envp in a child and returns its status: its exit code, 128 plus
// the signal that ended it, or 1. A child whose program cannot start prints
// "<start_failure>: <reason>" and ends with status 1. A trial child (answer_tree a descriptor
// from clone_answer_directory, else -1) runs in the trial's namespaces and is the one the
// terminal signals end.
int run_child(const char *program, char *const argv[], char *const envp[], const char *start_failure,
              int answer_tree);
