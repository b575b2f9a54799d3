// The trial's own places: its answer directory, its display's cookie, the lock that keeps trials
// from overlapping, and the namespaces in which xinit, the server and the test client run.
//
// Display 9 belongs to the trial. Other users could otherwise listen on it first, through the
// abstract socket "@/tmp/.X11-unix/X9" or, with a lock file naming a live process of theirs,
// through the socket file, and so stand in for the trial's server towards root's xinit and
// client. The trial's children get a network namespace of their own, where abstract socket
// names are the trial's alone, and a fresh /tmp, where the socket directory and the servers'
// lock files are; root's answer directory is mounted there at the same path.
#pragma once

#include <string>

inline constexpr char answer_directory[] = "/tmp/korvel";
inline constexpr char answer_name[] = "vistorp-answer";
inline constexpr char answer_file[] = "/tmp/korvel/vistorp-answer";
inline constexpr char trial_display[] = ":9";

// Makes the answer directory a directory of root's own that nobody else may write, and returns
// a descriptor of it. Whatever else is at its path is moved aside.
int claim_answer_directory();

// Removes an old answer (whatever it is, never following it) from the answer directory.
void remove_old_answer(int answer_dir);

// Writes an Xauthority file with one fresh cookie for the trial display into the answer
// directory, readable by root only, and returns its path.
std::string write_cookie_file();

// Takes the lock that only one trial at a time holds, and keeps it until release_trial_lock or
// the end of the program; a trial that holds it already refuses this one, with one line.
void take_trial_lock();

// Lets the next trial start: this one's work as root is over. Does nothing when not held.
void release_trial_lock();

// A detached copy of the mount of the answer directory, for enter_trial_namespaces.
int clone_answer_directory(int answer_dir);

// In the trial's child: enters a mount and a network namespace of its own, with a fresh /tmp
// and answer_tree mounted on the answer directory. Returns false with a perror line.
bool enter_trial_namespaces(int answer_tree);
