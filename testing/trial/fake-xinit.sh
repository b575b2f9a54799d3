#!/bin/sh
# A fake xinit for tests, placed in a sandbox at /usr/bin/xinit, for the trials that need an exit
# status or a signal from xinit rather than a real X server.
#   - appends "/usr/bin/xinit [<arg 1>] [<arg 2>] ..." to /var/tmp/fake-hooks/log, beside the lines
#     of the fake driver hooks, so that the order of the runs shows there;
#   - copies what it can read through the path after "-config" to /var/tmp/trial-fakes/config
#     (or writes "unreadable" there) and its umask to /var/tmp/trial-fakes/umask;
#   - makes /tmp/korvel, then runs the shell commands of /etc/trial-fakes/xinit-action, when
#     that file exists, in place of the client: for example "printf 1 >$answer" to leave an
#     answer, "exit 3", or "kill -TERM \$\$". It then exits with 0.
mkdir -p -m 1777 /var/tmp/fake-hooks
mkdir -p /var/tmp/trial-fakes
line=/usr/bin/xinit
config=
previous=
for argument in "$@"; do
    line="$line [$argument]"
    [ "$previous" = "-config" ] && config=$argument
    previous=$argument
done
echo "$line" >>/var/tmp/fake-hooks/log
cat -- "$config" >/var/tmp/trial-fakes/config 2>/dev/null || echo unreadable >/var/tmp/trial-fakes/config
umask >/var/tmp/trial-fakes/umask
mkdir -p /tmp/korvel
answer=/tmp/korvel/vistorp-answer
if [ -f /etc/trial-fakes/xinit-action ]; then
    . /etc/trial-fakes/xinit-action
fi
exit 0
