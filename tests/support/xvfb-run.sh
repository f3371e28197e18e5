#!/usr/bin/env bash
# xvfb-run -a, starting its search at a random display number: two tests started at the
# same moment would otherwise both pick the first free number and one would lose the race.
exec xvfb-run -a -n $((100 + RANDOM % 800)) "$@"
