#!/bin/sh
# usage: lint-page.sh PAGE
# Fails, printing what they said, when mandoc's lint or groff with all warnings on has anything
# to say about the manual page.
page=$1
messages=$( { mandoc -T lint -W warning "$page"; groff -man -ww -z "$page"; } 2>&1 )
if [ -n "$messages" ]; then
    printf '%s\n' "$messages"
    exit 1
fi
