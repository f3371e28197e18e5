#!/usr/bin/env bash
# Start-up and shut-down of the real program, seen from outside.
#   startup.sh workdir|options|no_tempdir|logfile|log_folder|readonly_tempdir|noexec_tempdir|
#              small_tempdir|unremovable_workdir|quit_ways_q|quit_ways_Escape|
#              quit_ways_TERM|quit_ways_HUP|second_start|instance_lock|
#              no_display|missing_tempdir|stderr_blocked|quit_during_read
# These run in a mount namespace of their own, where they may mount read-only and noexec
# folders; skipped (77) where that is not allowed.
case "${1:-}" in
readonly_tempdir | noexec_tempdir | small_tempdir | unremovable_workdir)
    if [ -z "${KELVANE_IN_NAMESPACE:-}" ]; then
        unshare -m true 2>/dev/null || {
            echo "SKIP: no mount namespace here"
            exit 77
        }
        KELVANE_IN_NAMESPACE=1 exec unshare -m bash "$0" "$@"
    fi
    ;;
esac
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

scenario=${1:?scenario}

# The working directory a running program logged for its extracted dfu-util.
workdir_of() {
    { grep -o 'executable: "[^"]*/dfu-util.exe"' "$1" || true; } | head -n 1 |
        sed 's/^executable: "//; s|/dfu-util.exe"$||'
}

windows_named() {
    # None at the moment (the running window may be remapped as it is raised) is a count too.
    { xdotool search --onlyvisible --name '^Kelvane Firmware Upgrade Tool$' 2>/dev/null || true; } |
        wc -l
}

# A second start (with the given environment changes) exits with status 2, saying why on
# standard error, with no window of its own, and the running window comes to the front.
second_start_refused() {
    other_window_in_front
    (
        for name in "$@"; do unset "$name"; done
        exec_kelvane -s -l
    ) 2>"$work/log2" >/dev/null &
    local second=$! i rc=0 windows
    for ((i = 0; i < 100; i++)); do
        windows=$(windows_named)
        ((windows <= 1)) || fail "second start: a window of its own"
        kill -0 "$second" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$second" 2>/dev/null && fail "second start: still running after 10 s"
    wait "$second" || rc=$?
    [ "$rc" = 2 ] || fail "second start: exit status $rc: $(cat "$work/log2")"
    grep -qx "The Kelvane Firmware Upgrade Tool is already running (process $pid). Only one may run at a time: use its window." "$work/log2" ||
        fail "second start: $(cat "$work/log2")"
    echo "ok: second start refused with status 2, its line on standard error, no window"
    expect "A second start asked for the window: brought to the front"
    # The X server applies the focus after the program has asked for it.
    local focused i
    for ((i = 0; i < 50; i++)); do
        # While the focus moves, X may report none (xdotool then fails): look again.
        focused=$(xdotool getwindowfocus 2>/dev/null || true)
        [ "$focused" = "$window" ] && break
        sleep 0.1
    done
    [ "$focused" = "$window" ] || fail "the running window has not the focus ($focused, not $window)"
    echo "ok: the running window came to the front"
}

# mount_like FOLDER OPTIONS: the folder, mounted onto itself with the options (ro, noexec).
mount_like() {
    mkdir -p "$1"
    mount --bind "$1" "$1"
    mount -o "remount,bind,$2" "$1"
}

case "$scenario" in
workdir)
    sim setup_prepared_config no_device timing=fast
    # A "%1" in the temporary path is taken as it is.
    export TMPDIR=$work/tmp/a%1b
    mkdir "$TMPDIR"
    start_program
    expect "Starting sm_A"
    # The package's icon, in the sizes the program carries (the larger ones come after the
    # first paint).
    for ((i = 0; i < 50; i++)); do
        icons=$(xprop -len 1000000 -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
        [ "$icons" = "Icon (48 x 48) Icon (64 x 64) Icon (256 x 256) " ] && break
        sleep 0.1
    done
    [ "$icons" = "Icon (48 x 48) Icon (64 x 64) Icon (256 x 256) " ] || fail "window icon: '$icons'"
    echo "ok: window icon $icons"
    cursor=0
    expect 'Extracted  "firmware.dfu"'
    expect 'Extracted  "firmware.bin"'
    expect 'Extracted  "dfu-util.exe"'
    dir=$(workdir_of "$log")
    case "${dir##*/}" in
    upgrade_??????) echo "ok: working directory $dir" ;;
    *) fail "working directory named ${dir##*/}" ;;
    esac
    [ "$(cd "$dir" && ls | sort | tr '\n' ' ')" = "dfu-util.exe firmware.bin firmware.dfu " ] ||
        fail "working directory holds: $(ls "$dir")"
    [ -x "$dir/dfu-util.exe" ] || fail "dfu-util.exe is not executable"

    # A second start while this one runs is refused, and leaves this one alone.
    second_start_refused
    kill -0 "$pid" || fail "the first instance ended"
    [ -d "$dir" ] || fail "the first instance's working directory is gone"
    ! grep -q "Starting sm_A" "$work/log2" || fail "the second instance started its worker"
    [ "$(find "$TMPDIR" -maxdepth 1 -name 'upgrade_*' | wc -l)" = 1 ] ||
        fail "working directories: $(ls "$TMPDIR")"
    echo "ok: the first instance keeps going, alone"

    # Escape ends the program normally; the directory goes with it.
    press_key Escape ends
    expect "Msg-handler reset"
    expect "Trying to stop sm_A"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    grep -q 'app.exec() returns:  0' "$log" || fail "no app.exec() line"
    [ ! -e "$dir" ] || fail "working directory left behind"
    echo "ok: exit status 0, working directory removed"
    ;;
options)
    for bad in -x --bogus; do
        rc=0
        kelvane "$bad" >"$work/out" 2>"$work/err" || rc=$?
        [ "$rc" = 1 ] || fail "$bad: exit status $rc"
        grep -q "Unknown option" "$work/err" || fail "$bad: $(cat "$work/err")"
        [ "$(windows_named)" = 0 ] || fail "$bad: a window appeared"
        echo "ok: $bad refused with status 1, no window"
        # The same without a display: refused, not aborted.
        rc=0
        (
            unset DISPLAY WAYLAND_DISPLAY
            exec_kelvane "$bad"
        ) >"$work/out" 2>"$work/err" || rc=$?
        [ "$rc" = 1 ] || fail "$bad without a display: exit status $rc"
        grep -q "Unknown option" "$work/err" || fail "$bad without a display: $(cat "$work/err")"
        echo "ok: $bad refused with status 1 without a display"
    done
    # --help and --version answer without a display, and leave no log file.
    version=$(sed -n 's/^project(KelvaneUpgrade VERSION \([0-9.]*\).*/\1/p' \
        "$(dirname "${BASH_SOURCE[0]}")/../../CMakeLists.txt")
    for asked in --help -h --version -v; do
        rc=0
        (
            unset DISPLAY WAYLAND_DISPLAY
            exec_kelvane "$asked"
        ) >"$work/out" 2>"$work/err" || rc=$?
        [ "$rc" = 0 ] || fail "$asked: exit status $rc: $(cat "$work/err")"
        case $asked in
        --help | -h)
            for text in "--use-simulator" "--no-use-simulator" "--use-log-window" "--version"; do
                grep -qF -- "$text" "$work/out" || fail "$asked lacks $text: $(cat "$work/out")"
            done
            guide=$(tail -n 1 "$work/out")
            [[ $guide == "User guide: press F1 in the window, or open /"*/guide/index.html ]] ||
                fail "$asked does not end with the guide: $guide"
            [ -f "${guide##* or open }" ] || fail "$asked names a guide that is not there: $guide"
            ;;
        *)
            [ "$(cat "$work/out")" = "kelvane-upgrade $version" ] ||
                fail "$asked: $(cat "$work/out")"
            ;;
        esac
        echo "ok: $asked answers with status 0 without a display"
    done
    [ ! -e "$XDG_STATE_HOME" ] || fail "--help or --version left a log: $(ls -R "$XDG_STATE_HOME")"

    sim setup_prepared_config no_device timing=fast
    start_program -s -S
    expect "Initial value of 'simulator::use'=false, isSet('-s')=true, isSet('-S')=true"
    expect "Will use real device (i.e. no option 'use_simulator'.)"
    expect '/dfu-util" ("-V")'
    press_key q ends
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"

    # -sl: simulator and log window; the handler's "Info: " prefix shows the latter.
    new_log
    (exec_kelvane -sl) >"$work/out" 2>"$log" &
    pid=$!
    expect "Initial value of 'simulator::use'=false, isSet('-s')=true, isSet('-S')=false"
    expect "Info: Will use simulator (i.e. option 'use_simulator). ((null):0, (null))"
    ;;
logfile)
    # A run without -l leaves a log file with time stamps and the version lines.
    sim setup_prepared_config no_device timing=fast
    (exec_kelvane -s) >"$work/out" 2>"$log" &
    pid=$!
    expect "Starting sm_A"
    runs=("$XDG_STATE_HOME"/kelvane-upgrade/run-*.log)
    [ "${#runs[@]}" = 1 ] && [ -f "${runs[0]}" ] || fail "log files: ${runs[*]}"
    file=${runs[0]}
    stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} (debug|info|warning|critical|fatal) +'
    head -n 4 "$file" >"$work/head"
    for first in "info     Kelvane Firmware Upgrade Tool [0-9]+\.[0-9]+\.[0-9]+ commit [0-9a-f]+" \
        "info     Qt 5\." "info     Embedded dfu-util: dfu-util 0\.9" "info     Operating system: "; do
        grep -qE "$first" "$work/head" || fail "first lines lack $first: $(cat "$work/head")"
    done
    grep -qvE "$stamp" "$file" && fail "a line without time stamp: $(grep -vE "$stamp" "$file" | head -n 3)"
    grep -qF 'info     Will use simulator' "$file" || fail "no simulator line in $file"
    grep -qF 'info     Starting sm_A' "$file" || fail "no start line in $file"
    # The start-up's steps keep their order in the log, whichever thread did them first.
    last=0
    for step in "Will use simulator" "Compiled for platform" 'Extracted  "firmware.bin"' \
        "Result of execution test" "Reading desired FW_Info" "Desired (embedded)" \
        "MainWindow downloadMode" "SM_A created" "Starting sm_A"; do
        at=$(grep -nF -m 1 -- "$step" "$file" | cut -d: -f1)
        [ -n "$at" ] && [ "$at" -gt "$last" ] || fail "out of order or missing: $step"
        last=$at
    done
    echo "ok: the start-up's steps in order"
    # What reaches standard error is logged in the file too, line for line.
    grep -qF 'Starting sm_A' "$log" || fail "standard error lacks the log lines"
    echo "ok: $file with time stamps and version lines"
    kill -TERM "$pid"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    grep -qF 'Asked to quit by a signal' "$file" || fail "the end of the run is not in $file"

    # 25 runs later the newest 20 are kept (older runs: older files).
    for ((i = 0; i < 24; i++)); do
        touch -d "2025-01-01 00:00:$((10 + i))" \
            "$XDG_STATE_HOME/kelvane-upgrade/run-20250101-0000$((10 + i))-000-1.log"
    done
    new_log
    (exec_kelvane -s) >"$work/out" 2>"$log" &
    pid=$!
    expect "Starting sm_A"
    kill -TERM "$pid"
    wait_for_program
    left=$(ls "$XDG_STATE_HOME/kelvane-upgrade" | wc -l)
    [ "$left" = 20 ] || fail "$left log files kept"
    [ -f "$file" ] || fail "the newest runs were removed"
    echo "ok: the newest 20 runs kept"

    # A state folder that cannot be made: one warning, and the program runs.
    new_log
    (XDG_STATE_HOME=/proc/no-such exec_kelvane -s) >"$work/out" 2>"$log" &
    pid=$!
    expect "Starting sm_A"
    [ "$(grep -c 'kelvane-upgrade: no log file for this run' "$log")" = 1 ] ||
        fail "no single warning: $(head -n 5 "$log")"
    kill -TERM "$pid"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status without a log file"
    echo "ok: without a log file the program runs, with one warning"
    ;;
no_tempdir)
    # No working directory can be created anywhere (no folder can be made in /proc, not even
    # by root): logged, the window comes up and says why, and no device work starts.
    sim setup_prepared_config no_device timing=fast
    TMPDIR=/proc XDG_RUNTIME_DIR=/proc XDG_CACHE_HOME=/proc start_program
    expect "Failed to create temporary directory:"
    expect "No usable working directory:"
    expect "Not starting sm_A: no device work without a working directory"
    close_message_box
    [ "$(windows_named)" = 1 ] || fail "no window"
    ! grep -qF -- '"--dfu-util-command"' "$log" || fail "the simulator ran"
    # Nothing to read without a directory: no file is opened by an empty name.
    ! grep -qF 'No file name specified' "$log" || fail "a file was opened without a name"
    echo "ok: window shown without a working directory, no simulator run"
    press_key q ends
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    ;;
readonly_tempdir | noexec_tempdir | small_tempdir)
    # TMPDIR read-only (or noexec, or too small for the files): no dfu-util runs from
    # anywhere else, no file appears outside the temporary folders; with a usable runtime
    # folder that one serves instead.
    mkdir -p "$work/bin" "$work/home" "$work/cwd"
    # A "dfu-util" on PATH that must never run.
    printf '#!/bin/sh\necho "$@" >>%s/stray-runs\n' "$work" >"$work/bin/dfu-util"
    chmod +x "$work/bin/dfu-util"
    trap 'rc=$?; umount "$TMPDIR" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" 2>/dev/null || true; (exit $rc); cleanup' EXIT
    case $scenario in
    noexec_tempdir) mount_like "$TMPDIR" noexec ;;
    small_tempdir) mount -t tmpfs -o size=64k none "$TMPDIR" ;;
    *)
        mount_like "$TMPDIR" ro
        mount_like "$XDG_RUNTIME_DIR" ro
        mount_like "$XDG_CACHE_HOME" ro
        ;;
    esac
    ls -A / >"$work/root-before"
    cd "$work/cwd"
    KELVANE_REAL_DEVICE=1 HOME=$work/home PATH=$work/bin:$PATH start_program
    if [ "$scenario" != readonly_tempdir ]; then
        if [ "$scenario" = noexec_tempdir ]; then
            expect "dfu-util may not run from there"
        else
            expect "the program's files could not be unpacked there"
        fi
        expect "Trying the working directory \"$XDG_RUNTIME_DIR/upgrade_"
        expect "as expected"
        expect "Starting sm_A"
        [ -z "$(ls -A "$TMPDIR")" ] || fail "left in TMPDIR: $(ls -A "$TMPDIR")"
        echo "ok: the runtime folder serves instead"
    else
        expect "No usable working directory:"
        expect "Not starting sm_A: no device work without a working directory"
        close_message_box
        sleep 2
        ! grep -qF -- 'Start  "' "$log" || fail "a dfu-util run started"
        # (The display's D-Bus library may note its session bus in ~/.dbus: not the program.)
        stray=$(find "$work/home" "$work/cwd" -mindepth 1 -not -path "$work/home/.dbus*")
        [ -z "$stray" ] || fail "files outside the temporary folders: $stray"
        ls -A / | cmp -s - "$work/root-before" || fail "/ changed: $(ls -A / | diff - "$work/root-before")"
        echo "ok: no dfu-util, no file outside the temporary folders, the window says why"
    fi
    [ ! -e "$work/stray-runs" ] || fail "the dfu-util on PATH ran: $(cat "$work/stray-runs")"
    press_key q ends
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    [ -z "$(find "$XDG_RUNTIME_DIR" -name 'upgrade_*')" ] || fail "working directory left behind"
    ;;
unremovable_workdir)
    # The working directory cannot be removed at exit (a mount inside it): the toolkit's
    # warning goes to standard error, never to the log window already gone.
    sim setup_prepared_config no_device timing=fast
    start_program
    expect "Starting sm_A"
    dir=$(find "$TMPDIR" -maxdepth 1 -name 'upgrade_*')
    mkdir "$dir/busy"
    # In the program's own mount namespace, where it looks (see kelvane in lib.sh); the mount
    # goes with that namespace when the program ends.
    if [ -n "$isolated" ]; then
        nsenter -t "$pid" -m mount -t tmpfs none "$dir/busy"
    else
        mount -t tmpfs none "$dir/busy"
        trap 'rc=$?; umount "$dir/busy" 2>/dev/null || true; (exit $rc); cleanup' EXIT
    fi
    kill -TERM "$pid"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    expect "Unable to remove"
    echo "ok: exit status 0 although the working directory could not be removed"
    ;;
quit_ways_*)
    # Q, Escape, SIGTERM and SIGHUP end the program with the log window shown, status 0; one
    # start each, in a display of its own.
    way=${scenario#quit_ways_}
    sim setup_prepared_config no_device timing=fast
    start_program
    expect "Starting sm_A"
    press_key ctrl+l
    for ((i = 0; i < 50; i++)); do
        (($(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l) >= 2)) && break
        sleep 0.1
    done
    (($(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l) >= 2)) ||
        fail "$way: the log window is not shown"
    SECONDS=0
    case $way in
    q | Escape) press_key "$way" ends ;;
    *) kill -"$way" "$pid" ;;
    esac
    ends_within 20 "$way: the program still runs after 20 s"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "$way: exit status $exit_status"
    expect "Msg-handler reset"
    expect "app.exec() returns:  0"
    echo "ok: $way ended the program with the log window shown, status 0, in ${SECONDS}s"
    ;;
second_start)
    sim setup_prepared_config no_device timing=fast
    start_program
    expect "Starting sm_A"
    # Started with another environment (no XDG_RUNTIME_DIR, another TMPDIR): the same lock.
    mkdir "$work/tmp2"
    TMPDIR=$work/tmp2 second_start_refused XDG_RUNTIME_DIR
    kill -TERM "$pid"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"

    # The lock held by a process with no window to answer: the second start says so in a box
    # of its own, which goes by itself, and exits with status 2.
    lockfile=$instance_dir/kelvane-upgrade.lock
    printf '4242\n' >"$lockfile"
    (
        exec 9>>"$lockfile"
        flock 9
        exec sleep 120
    ) </dev/null >/dev/null 2>&1 &
    helpers+=($!)
    sleep 0.3
    rc=0
    (exec_kelvane -s -l) 2>"$work/log2" >/dev/null &
    second=$!
    window=none
    message_box
    for ((i = 0; i < 300; i++)); do
        kill -0 "$second" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$second" 2>/dev/null && fail "the unanswered second start still runs after 30 s"
    wait "$second" || rc=$?
    [ "$rc" = 2 ] || fail "unanswered second start: exit status $rc"
    grep -qF "already running (process 4242)" "$work/log2" || fail "second start: $(cat "$work/log2")"
    echo "ok: with no window to answer, a box that goes by itself, status 2"
    ;;
instance_lock)
    # Leftovers in the lock's place: an empty lock file, or a link, is taken over; a place
    # that is not the user's own is refused, and then nothing is done with the device.
    sim setup_prepared_config no_device timing=fast
    lockfile=$instance_dir/kelvane-upgrade.lock
    echo "theirs" >"$work/elsewhere"
    for row in empty link foreign; do
        rm -f "$lockfile"
        case $row in
        empty) : >"$lockfile" ;;
        link) ln -s "$work/elsewhere" "$lockfile" ;;
        foreign)
            if [ "$(id -u)" != 0 ]; then
                echo "skip: $row needs root"
                continue
            fi
            chown 65534:65534 "$instance_dir"
            ;;
        esac
        start_program
        if [ "$row" = foreign ]; then
            expect "No instance lock:"
            expect "Not starting sm_A: no device work without the instance lock"
            grep -qF "belongs to another user" "$log" || fail "$row: the reason is not named"
            close_message_box
            ! grep -qF -- '"--dfu-util-command" "list"' "$log" || fail "$row: the device was looked for"
            grep -qF "kelvane-upgrade: no instance lock" "$log" || fail "$row: no line on standard error"
        else
            expect "Starting sm_A"
        fi
        [ "$(cat "$work/elsewhere")" = theirs ] || fail "$row: the linked file changed"
        kill -TERM "$pid"
        wait_for_program
        [ "$exit_status" = 0 ] || fail "$row: exit status $exit_status"
        echo "ok: lock place with $row"
    done
    ;;
no_display)
    # Without a display: one line on standard error, status 1, no abort.
    rc=0
    (
        unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
        exec_kelvane -s
    ) >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" = 1 ] || fail "exit status $rc: $(cat "$work/err")"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "not one line: $(cat "$work/err")"
    grep -qF "no display" "$work/err" || fail "standard error: $(cat "$work/err")"
    echo "ok: without a display one line and status 1"
    # A platform that needs no display starts all the same.
    sim setup_prepared_config no_device timing=fast
    (
        unset DISPLAY WAYLAND_DISPLAY
        export QT_QPA_PLATFORM=offscreen
        exec_kelvane -s -l
    ) >"$work/out" 2>"$log" &
    pid=$!
    expect "Starting sm_A"
    kill -TERM "$pid"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "offscreen: exit status $exit_status"
    echo "ok: offscreen without a display runs"
    ;;
missing_tempdir)
    # A TMPDIR that does not exist is passed over, never replaced by "/".
    sim setup_prepared_config no_device timing=fast
    ls -A / >"$work/root-before"
    runtime=$XDG_RUNTIME_DIR
    for row in runtime cache; do
        if [ "$row" = cache ]; then
            unset XDG_RUNTIME_DIR
        fi
        TMPDIR=$work/nonexistent start_program
        expect "Starting sm_A"
        dir=$(workdir_of "$log")
        case "$row:$dir" in
        "runtime:$runtime"/upgrade_??????) ;;
        "cache:$XDG_CACHE_HOME"/upgrade_??????) ;;
        *) fail "$row: working directory $dir" ;;
        esac
        ls -A / | cmp -s - "$work/root-before" || fail "/ changed: $(ls -A / | diff - "$work/root-before")"
        kill -TERM "$pid"
        wait_for_program
        [ "$exit_status" = 0 ] || fail "$row: exit status $exit_status"
        echo "ok: with TMPDIR missing, the $row folder serves; nothing in /"
    done
    export XDG_RUNTIME_DIR=$runtime
    ;;
stderr_blocked)
    # Standard error into a pipe nobody reads (full from the start): the window still answers
    # Ctrl+L, the upgrade ends in its outcome, and the lines come out once it is read.
    sim setup_prepared_config default timing=fast appear_delay_ms=500
    fifo=$work/stderr
    mkfifo "$fifo"
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../support/full-pipe.py" "$fifo" >"$work/filler" &
    helpers+=($!)
    for ((i = 0; i < 50; i++)); do
        grep -q full "$work/filler" && break
        sleep 0.1
    done
    grep -q full "$work/filler" || fail "the pipe was not filled"
    (exec_kelvane -s -l) >"$work/out" 2>"$fifo" &
    pid=$!
    for ((i = 0; i < 100; i++)); do
        window=$(xdotool search --name '^Kelvane Firmware Upgrade Tool$' 2>/dev/null | head -n 1 || true)
        [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || fail "no window appeared"
    # The run log has every line; the lib's checks read it instead of standard error.
    log=
    for ((i = 0; i < 50; i++)); do
        log=$(find "$XDG_STATE_HOME/kelvane-upgrade" -name 'run-*.log' 2>/dev/null | head -n 1)
        [ -n "$log" ] && break
        sleep 0.1
    done
    [ -n "$log" ] || fail "no run log"
    expect "Connected to a Flux-8 with firmware version C4"
    for visible in 2 1; do
        press_key ctrl+l
        for ((i = 0; i < 50; i++)); do
            (($(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l) == visible)) && break
            sleep 0.1
        done
        (($(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l) == visible)) ||
            fail "Ctrl+L did not toggle the log window while standard error is blocked"
    done
    echo "ok: Ctrl+L toggles the log window while standard error is blocked"
    click_install_button
    expect "Outcome: verified" 60
    # Read now: what was held back comes out.
    timeout 5 cat "$fifo" >"$work/drained" || true
    grep -qF "Install clicked" "$work/drained" || fail "standard error lost the queued lines"
    echo "ok: the upgrade reached its outcome; standard error got its lines once read"
    press_key q ends
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    ;;
log_folder)
    # A log folder planted as a link by another user: no file of theirs changes, and the run
    # goes on without a log file, with one warning.
    sim setup_prepared_config no_device timing=fast
    theirs=$work/theirs
    mkdir -p "$theirs" "$work/state2"
    for ((i = 0; i < 25; i++)); do
        echo "their run $i" >"$theirs/run-20250101-0000$((10 + i))-000-1.log"
    done
    ln -s "$theirs" "$work/state2/kelvane-upgrade"
    if [ "$(id -u)" = 0 ]; then
        chown -R 65534:65534 "$theirs"
        chown -h 65534:65534 "$work/state2/kelvane-upgrade"
    fi
    before=$(cd "$theirs" && ls -l --time-style=full-iso && cat ./*)
    (XDG_STATE_HOME=$work/state2 exec_kelvane -s) >"$work/out" 2>"$log" &
    pid=$!
    expect "Starting sm_A"
    [ "$(grep -c 'kelvane-upgrade: no log file for this run' "$log")" = 1 ] ||
        fail "no single warning: $(head -n 5 "$log")"
    kill -TERM "$pid"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    after=$(cd "$theirs" && ls -l --time-style=full-iso && cat ./*)
    [ "$before" = "$after" ] || fail "their folder changed"
    echo "ok: a planted link: nothing of theirs changed, one warning"

    # A clock three years behind the earlier runs: the run's own file stays to its end.
    new_log
    state=$work/state3/kelvane-upgrade
    mkdir -p "$state"
    later=$(date -d '+3 years' +%Y%m%d)
    for ((i = 0; i < 25; i++)); do
        touch -d "+3 years $i seconds" "$state/run-$later-0000$((10 + i))-000-1.log"
    done
    (XDG_STATE_HOME=$work/state3 exec_kelvane -s) >"$work/out" 2>"$log" &
    pid=$!
    expect "Starting sm_A"
    kill -TERM "$pid"
    wait_for_program
    own=$(grep -l 'Asked to quit by a signal' "$state"/run-*.log || true)
    [ -n "$own" ] || fail "the run's own log file is gone: $(ls "$state")"
    [ "$(find "$state" -name 'run-*.log' | wc -l)" = 20 ] || fail "$(ls "$state" | wc -l) files kept"
    echo "ok: with the clock behind, the run's own log file is kept"
    ;;
quit_during_read)
    # Q while the device's identity read hangs (a byte a second): the read is ended at once,
    # the device is not reported as unreadable, and the program ends, status 0.
    sim setup_prepared_config blank_otp timing=fast read_rate=1
    start_program
    expect "Reading device with serial"
    expect '"upload_OTP"'
    press_key q
    ends_within 20 "the program still runs after 20 s"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    expect "Ended, the program stops:"
    never "sig_DeviceError"
    expect "app.exec() returns:  0"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
