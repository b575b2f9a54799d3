#!/bin/bash
# A driver hook written in bash, placed in a sandbox at /usr/libexec/X11/drv.d/<driver>, for
# the trials that need a hook as a script (bash reads BASH_ENV before running one) or a hook
# that acts between the first cardtool run and the trial.
#   - when /etc/trial-fakes/swap holds "PATH TARGET", replaces PATH with a symbolic link to
#     TARGET, as a caller racing the trial would;
#   - appends "<its path> [<driver>] script" to /tmp/fake-hooks/log, and exits with 0.
if [ -f /etc/trial-fakes/swap ]; then
    read -r path target </etc/trial-fakes/swap
    ln -sfn -- "$target" "$path" || exit 97
fi
mkdir -p -m 1777 /tmp/fake-hooks
echo "$0 [$(basename -- "$0")] script" >>/tmp/fake-hooks/log
exit 0
