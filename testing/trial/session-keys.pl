#!/usr/bin/perl
# Session keyring stand-in for keyctl(1), which the machine lacks, for the trial tests; placed in
# a sandbox at /usr/lib/trial-fakes/session-keys. x86-64 system call numbers.
#   session-keys new-session COMMAND [ARG]...  joins a new session keyring and runs COMMAND in it
#   session-keys add NAME VALUE                adds a "user" key to the session keyring
#   session-keys find NAME                     prints "NAME: VALUE" for that key of the session
#                                              keyring (or of a keyring linked to it), else
#                                              "NAME: none"
use strict;
use warnings;

my ($sys_add_key, $sys_keyctl) = (248, 250);
my ($keyctl_join_session_keyring, $keyctl_search, $keyctl_read) = (1, 10, 11);
my $session_keyring = -3;

my $action = shift // '';
if ($action eq 'new-session' && @ARGV) {
    syscall($sys_keyctl, $keyctl_join_session_keyring, 0) >= 0 or die "join a session keyring: $!\n";
    exec @ARGV or die "$ARGV[0]: $!\n";
} elsif ($action eq 'add' && @ARGV == 2) {
    my ($type, $name, $value) = ('user', @ARGV);
    syscall($sys_add_key, $type, $name, $value, length $value, $session_keyring) >= 0
        or die "add $name: $!\n";
} elsif ($action eq 'find' && @ARGV == 1) {
    my ($type, $name) = ('user', @ARGV);
    my $key = syscall($sys_keyctl, $keyctl_search, $session_keyring, $type, $name, 0);
    if ($key < 0) {
        print "$name: none\n";
        exit 0;
    }
    my $value = "\0" x 256;
    my $length = syscall($sys_keyctl, $keyctl_read, $key, $value, length $value);
    $length >= 0 or die "read $name: $!\n";
    print "$name: ", substr($value, 0, $length), "\n";
} else {
    die "usage: session-keys new-session COMMAND [ARG]... | add NAME VALUE | find NAME\n";
}
