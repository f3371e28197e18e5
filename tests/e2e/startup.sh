#!/usr/bin/env bash
# Start-up and shut-down of the real program, seen from outside.
#   startup.sh workdir|options|no_tempdir|logfile
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

scenario=${1:?scenario}

# The working directory a running program logged for its extracted dfu-util.
workdir_of() {
    { grep -o 'executable: "[^"]*/dfu-util.exe"' "$1" || true; } | head -n 1 |
        sed 's/^executable: "//; s|/dfu-util.exe"$||'
}

windows_named() {
    xdotool search --name '^Kelvane Firmware Upgrade Tool$' 2>/dev/null | wc -l
}

case "$scenario" in
workdir)
    sim setup_prepared_config no_device timing=fast
    start_program
    expect "Starting sm_A"
    # The package's icon, in the sizes the program carries.
    icons=$(xprop -len 1000000 -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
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

    # A second instance at the same time gets a directory of its own.
    "$KELVANE_PROGRAM" -s -l 2>"$work/log2" >/dev/null &
    second=$!
    for ((i = 0; i < 100; i++)); do
        dir2=$(workdir_of "$work/log2")
        [ -n "$dir2" ] && break
        sleep 0.1
    done
    [ -n "$dir2" ] && [ "$dir2" != "$dir" ] && [ -d "$dir2" ] || fail "second instance: '$dir2'"
    echo "ok: second instance uses $dir2"
    # SIGTERM (a session ending) shuts it down like closing its window.
    kill -TERM "$second"
    wait "$second" || fail "second instance: exit status $?"
    [ ! -e "$dir2" ] || fail "second working directory left behind"

    # Escape ends the program normally; the directory goes with it.
    press_key Escape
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
        "$KELVANE_PROGRAM" "$bad" >"$work/out" 2>"$work/err" || rc=$?
        [ "$rc" = 1 ] || fail "$bad: exit status $rc"
        grep -q "Unknown option" "$work/err" || fail "$bad: $(cat "$work/err")"
        [ "$(windows_named)" = 0 ] || fail "$bad: a window appeared"
        echo "ok: $bad refused with status 1, no window"
    done
    # --help and --version answer without a display, and leave no log file.
    version=$(sed -n 's/^project(KelvaneUpgrade VERSION \([0-9.]*\).*/\1/p' \
        "$(dirname "${BASH_SOURCE[0]}")/../../CMakeLists.txt")
    for asked in --help -h --version -v; do
        rc=0
        env -u DISPLAY -u WAYLAND_DISPLAY "$KELVANE_PROGRAM" "$asked" >"$work/out" 2>"$work/err" ||
            rc=$?
        [ "$rc" = 0 ] || fail "$asked: exit status $rc: $(cat "$work/err")"
        case $asked in
        --help | -h)
            for text in "--use-simulator" "--no-use-simulator" "--use-log-window" "--version"; do
                grep -qF -- "$text" "$work/out" || fail "$asked lacks $text: $(cat "$work/out")"
            done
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
    press_key q
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"

    # -sl: simulator and log window; the handler's "Info: " prefix shows the latter.
    cursor=0
    "$KELVANE_PROGRAM" -sl >"$work/out" 2>"$log" &
    pid=$!
    expect "Initial value of 'simulator::use'=false, isSet('-s')=true, isSet('-S')=false"
    expect "Info: Will use simulator (i.e. option 'use_simulator). ((null):0, (null))"
    ;;
logfile)
    # A run without -l leaves a log file with time stamps and the version lines.
    sim setup_prepared_config no_device timing=fast
    "$KELVANE_PROGRAM" -s >"$work/out" 2>"$log" &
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
    # What reaches standard error is logged in the file too, line for line.
    grep -qF 'Starting sm_A' "$log" || fail "standard error lacks the log lines"
    echo "ok: $file with time stamps and version lines"
    kill -TERM "$pid"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    grep -qF 'Asked to quit by a signal' "$file" || fail "the end of the run is not in $file"

    # 25 runs later the newest 20 are kept.
    for ((i = 0; i < 24; i++)); do
        touch "$XDG_STATE_HOME/kelvane-upgrade/run-20250101-0000$((10 + i))-000-1.log"
    done
    "$KELVANE_PROGRAM" -s >"$work/out" 2>"$log" &
    pid=$!
    cursor=0
    expect "Starting sm_A"
    kill -TERM "$pid"
    wait_for_program
    left=$(ls "$XDG_STATE_HOME/kelvane-upgrade" | wc -l)
    [ "$left" = 20 ] || fail "$left log files kept"
    [ -f "$file" ] || fail "the newest runs were removed"
    echo "ok: the newest 20 runs kept"

    # A state folder that cannot be made: one warning, and the program runs.
    XDG_STATE_HOME=/proc/no-such "$KELVANE_PROGRAM" -s >"$work/out" 2>"$log" &
    pid=$!
    cursor=0
    expect "Starting sm_A"
    [ "$(grep -c 'kelvane-upgrade: no log file for this run' "$log")" = 1 ] ||
        fail "no single warning: $(head -n 5 "$log")"
    kill -TERM "$pid"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status without a log file"
    echo "ok: without a log file the program runs, with one warning"
    ;;
no_tempdir)
    # The working directory cannot be created (no folder can be made in /proc, not even by
    # root): logged, and the window still comes up.
    sim setup_prepared_config no_device timing=fast
    TMPDIR=/proc start_program
    expect "Failed to create temporary directory:"
    expect "Starting sm_A"
    [ "$(windows_named)" = 1 ] || fail "no window"
    echo "ok: window shown without a working directory"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
