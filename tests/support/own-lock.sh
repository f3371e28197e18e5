#!/usr/bin/env bash
# own-lock.sh FOLDER PROGRAM [ARGS...]: runs PROGRAM (exec'd, so its process id is this
# script's) with FOLDER in both places of the per-user instance lock (/run/user/<uid> and
# /tmp/kelvane-upgrade-<uid>), in a mount namespace of its own, so that tests running side by
# side never meet at the lock. Without root (no private mounts) PROGRAM runs as it is.
set -euo pipefail
folder=$1
shift
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
    exec "$@"
fi
exec unshare -m --propagation private bash -c '
    folder=$1 uid=$(id -u)
    shift
    [ -d /tmp/kelvane-upgrade-$uid ] || [ -L /tmp/kelvane-upgrade-$uid ] ||
        mkdir -m 700 /tmp/kelvane-upgrade-$uid
    for place in /run/user/$uid /tmp/kelvane-upgrade-$uid; do
        if [ -d "$place" ] && [ ! -L "$place" ]; then
            mount --bind "$folder" "$place" || exit 70
        fi
    done
    exec "$@"' own-lock "$folder" "$@"
