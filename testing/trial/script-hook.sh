#!/bin/bash
# A driver hook written in bash, placed in a sandbox at /usr/libexec/X11/drv.d/<driver>, for
# the trials that need a hook as a script (bash reads BASH_ENV before running one) or a hook
# that acts between the first cardtool run and the trial.
#   - runs the shell commands of /etc/trial-fakes/hook-action, when that file exists: for
#     example "ln -sfn /etc/secret /tmp/caller/trial.conf" to swap the trial file's path for a
#     link, as a caller racing the trial would, or typing ^C on the caller's terminal;
#   - appends "<its path> [<driver>] script" to /var/tmp/fake-hooks/log, and exits with 0 (with 97
#     when the action failed).
if [ -f /etc/trial-fakes/hook-action ]; then
    . /etc/trial-fakes/hook-action || exit 97
fi
mkdir -p -m 1777 /var/tmp/fake-hooks
echo "$0 [$(basename -- "$0")] script" >>/var/tmp/fake-hooks/log
exit 0
