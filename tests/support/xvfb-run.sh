#!/usr/bin/env bash
# xvfb-run -a, starting its search at a random display number: two tests started at the
# same moment would otherwise both pick the first free number and one would lose the race.
# The server never resets: by default it does so when its last client goes, and a program
# started right after one that ended would find no display for a moment.
args=("$@")
if [ "${args[0]:-}" = -s ]; then
    args[1]="${args[1]} -noreset"
else
    args=(-s "-noreset" "${args[@]}")
fi
exec xvfb-run -a -n $((100 + RANDOM % 800)) "${args[@]}"
