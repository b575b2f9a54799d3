// What conftrial resets of the process its caller hands it, before root's programs run.
//
// A set-user-ID program inherits the caller's interval timers, resource limits, nice value, OOM
// score, signal dispositions and mask, environment and supplementary groups; every one of them
// would otherwise reach root's children.
#pragma once

#include <string>
#include <vector>

// Stops the interval timers the caller left running: they survive exec, and an alarm would
// end conftrial between the trial and the set-up of the installed configuration.
void stop_caller_timers();

// Makes the process root entirely: user, group and no supplementary groups of the caller, and
// the umask 022. Ends the program when it cannot.
void become_root();

// Gives root's children root's resource limits, whatever the caller's were.
void set_root_limits();

// Gives the process root's scheduling priority and OOM score.
void reset_priority();

// Gives every signal its default action and unblocks them all.
void reset_signals();

// The environment of every child: root's own basics, plus the caller's terminal type and
// locale names where their values cannot name a file.
std::vector<std::string> child_environment();

// A null-terminated array of pointers to the strings, for execve.
std::vector<char *> pointers_to(std::vector<std::string> &strings);
