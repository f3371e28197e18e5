# Drives the real program under an X display the way a person would: xdotool clicks and
# keys, and the test reads only what the program shows and logs. With -l every log line
# reaches standard error; after each change of the window the program logs a
# "Window shows:" line with the status text, the install button and the progress bar.
#
# Environment: KELVANE_PROGRAM (the executable), KELVANE_SIM (the simulator script),
# KELVANE_FIRMWARE (the compiled-in image on disk); KELVANE_SHOTS, when set, is a folder
# that receives a PNG screenshot at each shot call. With KELVANE_REAL_DEVICE=1 (set by the
# caller before sourcing) the program runs without -s, with its embedded dfu-util, and the
# caller provides the device; KELVANE_SIM is then not needed.

set -euo pipefail

: "${KELVANE_PROGRAM:?}" "${KELVANE_FIRMWARE:?}" "${DISPLAY:?run under an X display}"
[ -n "${KELVANE_REAL_DEVICE:-}" ] || : "${KELVANE_SIM:?}"

work=$(mktemp -d)
# The program's working directory too: tests running side by side never see each other's.
mkdir "$work/tmp"
export TMPDIR=$work/tmp
# Each run's log file goes to the test's own state folder, not the user's.
export XDG_STATE_HOME=$work/state
# The instance lock and the fallback places of the working directory, per test as well.
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
export XDG_CACHE_HOME=$work/cache
export KELVANE_SIM_STATE=$work/sim
export KELVANE_SIM_FIRMWARE=$KELVANE_FIRMWARE
# The per-user instance lock lives where the user id alone says (/run/user/<uid> when that is
# the user's, else /tmp/kelvane-upgrade-<uid>). As root each test gives the program a mount
# namespace where a folder of the test's stands in both places, so tests running side by
# side never meet; otherwise (CMake then has the tests take turns) the program runs as it is.
instance_dir=$work/instance
mkdir -m 700 "$instance_dir"
isolated=
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    isolated=1
fi

# kelvane ARGS...: runs the program (exec'd by the namespace's shell: the process id stays
# the caller's $!) with the test's instance folder in the lock's places; exec_kelvane ARGS...
# does the same in place of the calling (sub)shell.
kelvane() {
    run_kelvane "" "$@"
}
exec_kelvane() {
    run_kelvane exec "$@"
}
run_kelvane() {
    local how=$1
    shift
    if [ -z "$isolated" ]; then
        $how "$KELVANE_PROGRAM" "$@"
        return
    fi
    $how "$(dirname "${BASH_SOURCE[0]}")/../support/own-lock.sh" "$instance_dir" \
        "$KELVANE_PROGRAM" "$@"
}

log=$work/log
cursor=0 # log lines already matched by expect
pid=
window=
helpers=() # processes of the test's own (other windows, stand-ins), ended at its end

cleanup() {
    local rc=$? helper
    for helper in "${helpers[@]}"; do kill "$helper" 2>/dev/null || true; done
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    # KELVANE_E2E_LOG, when set, receives the whole program log.
    [ -z "${KELVANE_E2E_LOG:-}" ] || [ ! -f "$log" ] || cp "$log" "$KELVANE_E2E_LOG"
    if ((rc != 0)) && [ -f "$log" ]; then
        echo "---- program log (last 60 lines) ----" >&2
        tail -n 60 "$log" >&2
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

sim() {
    "$KELVANE_SIM" --dfu-util-command "$@" >/dev/null
}

# new_log: the log empty and matched from its start, before a program starts in the
# background: its own redirection may come only after the next expect, which must not find
# the previous run's lines.
new_log() {
    : >"$log"
    cursor=0
}

# Starts the program with the simulator (or the real device) and the log window's output,
# waits for its window.
start_program() {
    new_log
    local mode=(-s)
    [ -z "${KELVANE_REAL_DEVICE:-}" ] || mode=()
    (exec_kelvane "${mode[@]}" -l "$@") >"$work/out" 2>"$log" &
    pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        window=$(xdotool search --name '^Kelvane Firmware Upgrade Tool$' 2>/dev/null | head -n 1 || true)
        [ -n "$window" ] && return 0
        sleep 0.1
    done
    fail "no window appeared"
}

# expect TEXT [SECONDS]: waits for a log line holding TEXT after the last one matched.
expect() {
    local text=$1 limit=${2:-20} waited=0 hit
    while :; do
        hit=$(tail -n "+$((cursor + 1))" "$log" | grep -nF -m 1 -- "$text" || true)
        if [ -n "$hit" ]; then
            cursor=$((cursor + ${hit%%:*}))
            echo "ok: $text"
            return 0
        fi
        ((waited >= limit * 10)) && fail "not seen within ${limit}s: $text"
        sleep 0.1
        waited=$((waited + 1))
    done
}

# shown STATUS BUTTON BAR: the next "Window shows:" line, whole; a shown bar's value
# (" at 40%") follows its caption, and the detail (its next step included) ends the line.
# STATUS is the view's headline.
shown() {
    expect "Window shows: status \"$1\", install button $2, progress bar $3" "${4:-20}"
    local line
    line=$(sed -n "${cursor}p" "$log")
    case "$line" in
    *"Window shows: status \"$1\", install button $2, progress bar $3, detail \""*"\" ((null)"*) ;;
    *"Window shows: status \"$1\", install button $2, progress bar $3 at "[0-9]*"%, detail \""*"\" ((null)"*) ;;
    *) fail "unexpected window state: $line" ;;
    esac
}

# eventually TEXT [SECONDS]: waits for a log line holding TEXT anywhere in the log, without
# moving the cursor (for lines whose order against the others is not fixed).
eventually() {
    local text=$1 limit=${2:-20} waited=0
    until grep -qF -- "$text" "$log"; do
        ((waited >= limit * 10)) && fail "not seen within ${limit}s: $text"
        sleep 0.1
        waited=$((waited + 1))
    done
    echo "ok: $text"
}

# detail_has TEXT: the detail of the "Window shows:" line matched last holds TEXT (as the
# log quotes it).
detail_has() {
    local line
    line=$(sed -n "${cursor}p" "$log")
    case "$line" in
    *"Window shows: "*", detail \""*"$1"*"\" ((null)"*) echo "ok: detail holds: $1" ;;
    *) fail "the detail lacks \"$1\": $line" ;;
    esac
}

# last_shown_has TEXT: the last "Window shows:" line so far holds TEXT.
last_shown_has() {
    local line
    line=$(grep -F "Window shows: " "$log" | tail -n 1)
    case "$line" in
    *"$1"*) echo "ok: the window shows last: $1" ;;
    *) fail "the window shows last: $line" ;;
    esac
}

# never TEXT: no log line holds TEXT after the last one matched, so far.
never() {
    if tail -n "+$((cursor + 1))" "$log" | grep -qF -- "$1"; then
        fail "seen: $1"
    fi
    echo "ok: not seen: $1"
}

# Clicks the install button where the user sees it: design rectangle (207, 417, 250, 40)
# of the 665-pixel-wide window.
click_install_button() {
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$window")"
    local x=$((X + (207 + 125) * WIDTH / 665)) y=$((Y + (417 + 20) * WIDTH / 665))
    # A --sync move to where the pointer already is waits in vain (about 15 s) for motion.
    eval "$(xdotool getmouselocation --shell)"
    if [ "$X" = "$x" ] && [ "$Y" = "$y" ]; then
        xdotool click 1
    else
        xdotool mousemove --sync "$x" "$y" click 1
    fi
}

press_key() {
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    if [ "${2:-}" = ends ]; then
        # A key that ends the program: the window may be gone before the key's release.
        xdotool key --window "$window" "$1" 2>/dev/null || true
    else
        xdotool key --window "$window" "$1"
    fi
}

# silent_bus PATH: a D-Bus bus at PATH that takes connections and never answers.
silent_bus() {
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../support/silent-bus.py" "$1" >"$1.out" &
    helpers+=($!)
    local i
    for ((i = 0; i < 50; i++)); do
        grep -q ready "$1.out" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "the silent bus did not start"
}

# Takes the focus away from the program's window, as another program on the desktop would.
other_window_in_front() {
    xev -name kelvane-e2e-other >/dev/null 2>&1 &
    helpers+=($!)
    local other i
    # Mapped before it can take the focus.
    for ((i = 0; i < 50; i++)); do
        other=$(xdotool search --onlyvisible --name '^kelvane-e2e-other$' 2>/dev/null |
            head -n 1 || true)
        [ -n "$other" ] && break
        sleep 0.1
    done
    [ -n "$other" ] || fail "no other window"
    for ((i = 0; i < 50; i++)); do
        timeout 2 xdotool windowfocus --sync "$other" 2>/dev/null && return
        sleep 0.1
    done
    fail "the other window does not take the focus"
}

# message_box: waits for a visible window of the program's title besides the main window
# (a message box); its id lands in box.
box=
message_box() {
    local i seen=
    box=
    # The toolkit may replace a new window's X window once while it shows it: take an id
    # that stays the same over two looks.
    for ((i = 0; i < 100; i++)); do
        box=$(xdotool search --onlyvisible --name '^Kelvane Firmware Upgrade Tool$' 2>/dev/null |
            grep -vx "$window" | head -n 1 || true)
        [ -n "$box" ] && [ "$box" = "$seen" ] && break
        seen=$box
        sleep 0.2
    done
    [ -n "$box" ] && [ "$box" = "$seen" ] || fail "no message box"
    echo "ok: message box shown"
    xdotool windowfocus --sync "$box" 2>/dev/null || true
}

# Closes the message box with its default button.
# (The box may be gone before the key's release reaches it: xdotool then fails.)
close_message_box() {
    message_box
    xdotool key --window "$box" Return 2>/dev/null || true
}

# Q during a write asks first: keep (Return, the default) leaves the program running; quit
# (the other button) lets it end once the write is done.
quit_during_write() {
    press_key q
    message_box
    if [ "$1" = keep ]; then
        xdotool key --window "$box" Return 2>/dev/null || true
        expect "Asked to quit during the firmware write: the window stays open"
    else
        xdotool key --window "$box" Tab space
        expect "Asked to quit during the firmware write: the program ends when the write is done"
    fi
}

shot() {
    [ -n "${KELVANE_SHOTS:-}" ] || return 0
    sleep 0.3
    import -window root -crop "$(xdotool getwindowgeometry "$window" | awk '/Geometry/ {print $2}')+$(xdotool getwindowgeometry "$window" | awk -F'[ ,]+' '/Position/ {print $3 "+" $4}')" "$KELVANE_SHOTS/$1.png"
}

# Waits for the program to end; its exit status lands in exit_status.
exit_status=
# ends_within SECONDS MESSAGE: waits for the program's end; fails with MESSAGE when it still
# runs after SECONDS.
ends_within() {
    local i
    for ((i = 0; i < $1 * 10; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "$2"
}

wait_for_program() {
    exit_status=0
    wait "$pid" || exit_status=$?
    pid=
}

# nowhere TEXT: no log line holds TEXT, from the start.
nowhere() {
    if grep -qF -- "$1" "$log"; then
        fail "seen: $1"
    fi
    echo "ok: nowhere: $1"
}

# mark, then never_since_mark TEXT: no log line holds TEXT since the mark.
mark=0
set_mark() {
    mark=$cursor
}
never_since_mark() {
    if tail -n "+$((mark + 1))" "$log" | grep -qF -- "$1"; then
        fail "seen since the mark: $1"
    fi
    echo "ok: not seen since the mark: $1"
}

# not_shown_since_mark TEXT: no "Window shows:" line from the mark to the line matched last
# holds TEXT.
not_shown_since_mark() {
    if sed -n "$((mark + 1)),${cursor}p" "$log" | grep -F "Window shows: " | grep -qF -- "$1"; then
        fail "shown since the mark: $1"
    fi
    echo "ok: not shown since the mark: $1"
}

# outcome TEXT [SECONDS]: the attempt's "Outcome: " line begins with TEXT, and it is the
# only one of its attempt: one such line per attempt so far.
outcome() {
    expect "Outcome: $1" "${2:-20}"
    outcomes_so_far=$((outcomes_so_far + 1))
    [ "$(grep -c "Outcome: " "$log")" = "$outcomes_so_far" ] ||
        fail "$(grep -c "Outcome: " "$log") outcome lines for $outcomes_so_far attempts"
}
outcomes_so_far=0

readonly bar_off='hidden "This text should not be visible!"'
# The view's headlines (the status line) and details, as the log quotes them.
readonly looking_text="Looking for a Flux-8 in boot-loader mode"
readonly no_device_text="The USB cable must have a 'Type B' plug and a 'Type A' plug."
readonly reading_text="Reading the connected device"
readonly writing_text="Writing firmware C5 to the Flux-8"
readonly verifying_text="Connected to a Flux-8."
readonly upgraded_text="Upgraded from C4 to C5 and checked"
readonly current_text="Already up to date (C5): nothing written"
# The bar while the device restarts after a write that went through.
readonly restarting_bar='shown "Device restarting · do not disconnect" at 100%'
readonly restarting_text="The Flux-8 restarts with the new firmware. Do not disconnect it."
readonly cut_text="The write was cut off"
readonly check_failed_text="Check failed: the firmware read back differs"
readonly read_back_failed_text="The firmware could not be read back"
readonly write_failed_text="Writing the firmware failed"
readonly two_devices_text="Two devices are connected"
readonly unreadable_text="The device could not be read"
readonly no_permission_text="This user may not open the device"
readonly helper_text="The tool cannot run its device helper"
readonly waiting_text="Waiting for the upgraded Flux-8"
readonly lost_text="The upgraded Flux-8 did not come back"
readonly replaced_text="Another device came in place of the upgraded one"
# short_serial SERIAL: a serial as the window shows it, its last four digits.
short_serial() { echo "…${1: -4}"; }

# looking: the next view is the one of no device, with the cable tip in its detail.
looking() {
    shown "$looking_text" disabled "$bar_off" "${1:-20}"
    detail_has "$no_device_text"
}
