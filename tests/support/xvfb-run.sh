#!/usr/bin/env bash
# xvfb-run -a, starting its search at a random display number: two tests started at the
# same moment would otherwise both pick the first free number and one would lose the race.
# Callers give the server -noreset: by default it resets whenever its last client leaves,
# and the tests start and end programs and X tools all the time.
exec xvfb-run -a -n $((100 + RANDOM % 800)) "$@"
