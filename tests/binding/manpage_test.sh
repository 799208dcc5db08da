#!/bin/sh
# Formats the man page with all warnings on and fails on any warning.
# Usage: manpage_test.sh PAGE
set -eu
warnings=$(groff -z -man -ww "$1" 2>&1)
if [ -n "$warnings" ]; then
    echo "$warnings"
    exit 1
fi
echo "$1: no warnings"
