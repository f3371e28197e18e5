#!/usr/bin/env bash
# The terminal face as a whole program: kelvane-upgrade --cli, run without any display (DISPLAY,
# WAYLAND_DISPLAY and QT_QPA_PLATFORM unset), against the simulator (-s) or, in real-device
# mode, its embedded dfu-util 0.9 on the emulated boot-loader of tests/usbemu.
#   cli.sh ROW          one row of the table below
#   cli.sh twice|json|hostile_text|sigint|closed_pipe|already_running|read_hangs|early_keys|layering|help|earlier_write|inhibitor
#
# Environment: KELVANE_PROGRAM, KELVANE_SIM, KELVANE_FIRMWARE, KELVANE_USBEMU,
# KELVANE_USBEMU_LIBRARY_DIR, KELVANE_FWGEN.
set -euo pipefail

: "${KELVANE_PROGRAM:?}" "${KELVANE_SIM:?}" "${KELVANE_FIRMWARE:?}" "${KELVANE_USBEMU:?}"
: "${KELVANE_USBEMU_LIBRARY_DIR:?}" "${KELVANE_FWGEN:?}"

scenario=${1:?scenario}

work=$(mktemp -d)
mkdir -p "$work/tmp" "$work/usb"
mkdir -m 700 "$work/run" "$work/instance"
# The instance lock's place is per user; each test brings its own (as root).
own_lock=("$(dirname "${BASH_SOURCE[0]}")/../support/own-lock.sh" "$work/instance")
export TMPDIR=$work/tmp XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/run
export XDG_CACHE_HOME=$work/cache KELVANE_SIM_STATE=$work/sim
export KELVANE_SIM_FIRMWARE=$KELVANE_FIRMWARE
export KELVANE_USBEMU_STATE=$work/usb
readonly serial=4A3B2C1D0E5F other_serial=7C6B5A493827
pid=
helpers=() # processes a scenario started beside the program (a bus, its stand-ins)
cleanup() {
    local rc=$? p
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
    for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
    if ((rc != 0)); then
        for f in out err; do
            [ -f "$work/$f" ] && { echo "---- $f ----" >&2; tail -n 40 "$work/$f" >&2; }
        done
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The program without a display; real-device mode sees only the emulated bus.
program() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        LD_LIBRARY_PATH="$KELVANE_USBEMU_LIBRARY_DIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        "${own_lock[@]}" "$KELVANE_PROGRAM" --cli "$@"
}

# start OUT ERR [ARGS...]: the program in the background, without input; pid is its own
# process (not a shell's), so signals reach it.
start() {
    local out=$1 err=$2
    shift 2
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        LD_LIBRARY_PATH="$KELVANE_USBEMU_LIBRARY_DIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        "${own_lock[@]}" "$KELVANE_PROGRAM" --cli "$@" </dev/null >"$out" 2>"$err" &
    pid=$!
}

# finished: waits for the program started last; sets status.
finished() {
    set +e
    wait "$pid"
    status=$?
    set -e
    pid=
}

sim() { "$KELVANE_SIM" --dfu-util-command "$@" >/dev/null; }
emu() { "$KELVANE_USBEMU" "$@" >/dev/null; }

"$KELVANE_FWGEN" --revision C4 --bin "$work/c4.bin" >/dev/null
{
    printf '\x11\x47\x23\x01\x03\xff\xff\xff\x21\x04\x15\x09\x00\x00\x2a\x07'
    head -c 496 /dev/zero | tr '\0' '\377'
} >"$work/otp.bin"

# An emulated Flux-8 in its boot-loader, holding firmware C4 (or the file given).
add_flux8() {
    emu add "$1"
    emu fill "$1" otp "$work/otp.bin"
    emu fill "$1" flash "${2:-$work/c4.bin}"
}

flash_holds_image() {
    "$KELVANE_USBEMU" dump "$serial" flash "$work/dump.bin" "$(stat -c %s "$KELVANE_FIRMWARE")" >/dev/null
    cmp -s "$work/dump.bin" "$KELVANE_FIRMWARE" || fail "the flash does not hold the image"
    echo "ok: the flash holds the whole image"
}

# run [ARGS...]: the program in the foreground, input from $input (default: none);
# sets status, and started/ended in seconds.
input=/dev/null
run() {
    started=$(date +%s.%N)
    set +e
    program "$@" <"$input" >"$work/out" 2>"$work/err"
    status=$?
    set -e
    ended=$(date +%s.%N)
    echo "ran: --cli $* -> exit status $status"
}

# check STATUS OUTCOME LAST: the exit status, the "Outcome: " line ("-": none) and the last
# printed line (each text a part of the line).
check() {
    [ "$status" = "$1" ] || fail "exit status $status, expected $1"
    if [ "$2" = - ]; then
        ! grep -q '^Outcome: ' "$work/out" || fail "an outcome line: $(grep '^Outcome: ' "$work/out")"
        echo "ok: no outcome line"
    else
        grep -qF -- "Outcome: $2" "$work/out" || fail "no outcome line with: $2"
        echo "ok: outcome: $2"
    fi
    local last
    last=$(tail -n 1 "$work/out")
    [[ $last == *"$3"* ]] || fail "last line: $last; expected: $3"
    echo "ok: last line: $last"
}

# The table: name | device set-up | options | answer typed | exit status | outcome | last line.
# Set-ups: sim:CONFIG (simulator, fast timing), emu:KIND (the emulated boot-loader).
table='
sim_upgrade        |sim:default       |-s --yes          |-  |0 |verified: firmware written to the device with serial 3276386F3235 and read back equal|Result: Upgraded from C4 to C5 and checked (exit status 0)
sim_confirmed      |sim:default       |-s                |y  |0 |verified: firmware written|Result: Upgraded from C4 to C5 and checked (exit status 0)
sim_declined       |sim:default       |-s                |n  |14|-|Result: Not confirmed: nothing written. (exit status 14)
sim_no_answer      |sim:default       |-s                |-  |14|-|Result: Not confirmed: nothing written. (exit status 14)
sim_check_older    |sim:default       |-s --check        |-  |3 |-|Result: The Flux-8 holds firmware C4; the tool brings C5. Nothing written (--check). (exit status 3)
sim_check_current  |sim:up_to_date    |-s --check        |-  |0 |verified: the device with serial 3276386F3236 already held this firmware (nothing written)|Result: Already up to date (C5): nothing written (exit status 0)
sim_current        |sim:up_to_date    |-s --yes          |-  |0 |verified: the device with serial 3276386F3236 already held this firmware (nothing written)|Result: Already up to date (C5): nothing written (exit status 0)
sim_force          |sim:up_to_date    |-s --yes --force  |-  |0 |verified: firmware written to the device with serial 3276386F3236|Result: Upgraded to C5 and checked (exit status 0)
sim_corrupt_write  |sim:corrupt_write |-s --yes          |-  |4 |check failed: the firmware read back|Result: Check failed: the firmware read back differs (exit status 4)
sim_other_product  |sim:other_product |-s --yes          |-  |9 |-|Result: Connected to a Flux-9. (exit status 9)
sim_blank_otp      |sim:blank_otp     |-s --yes          |-  |9 |-|Result: This device has no identity record (exit status 9)
sim_unreadable     |sim:otp_read_fails|-s --yes          |-  |13|-|Result: The device could not be read (exit status 13)
sim_two_devices    |sim:two_devices   |-s --yes --wait 3 |-  |10|-|Result: Two devices are connected (exit status 10)
sim_no_device      |sim:no_device     |-s --yes --wait 3 |-  |8 |-|Result: No Flux-8 in boot-loader mode found within 3 s. (exit status 8)
sim_bad_wait       |sim:default       |-s --wait soon    |-  |64|-|
sim_check_force    |sim:default       |-s --check --force|-  |64|-|
sim_unknown_option |sim:default       |-s --frobnicate   |-  |64|-|
real_upgrade       |emu:c4            |--yes             |-  |0 |verified: firmware written to the device with serial 4A3B2C1D0E5F and read back equal|Result: Upgraded from C4 to C5 and checked (exit status 0)
real_flipped_bit   |emu:flipped_bit   |--yes             |-  |4 |check failed: the firmware read back from the device with serial 4A3B2C1D0E5F differs|Result: Check failed: the firmware read back differs (exit status 4)
real_write_failed    |emu:vanish        |--yes             |-  |6 |write failed: dfu-util|Result: Writing the firmware failed (exit status 6)
real_not_back      |emu:stays_in_app  |--yes             |-  |7 |not verified: the written device with serial 4A3B2C1D0E5F did not come back within 30 s|Result: The upgraded Flux-8 did not come back (exit status 7)
real_unreadable    |emu:otp_read_fails|--yes             |-  |13|-|Result: The device could not be read (exit status 13)
real_read_drop     |emu:read_drop     |--check           |-  |0 |verified: the device with serial 4A3B2C1D0E5F already held this firmware (nothing written)|Result: Already up to date (C5): nothing written (exit status 0)
real_two_devices   |emu:two           |--yes --wait 3    |-  |10|-|Result: Two devices are connected (exit status 10)
real_one_serial_two_ports |emu:one_serial_two_ports |--yes --wait 3 |-  |10|-|Result: Two devices are connected (exit status 10)
real_unknown_product |emu:product_63   |--yes             |-  |9 |-|Result: Connected to a device that is not a Flux-8. (exit status 9)
real_no_access     |emu:open_denied   |--yes --wait 3    |-  |11|-|Result: This user may not open the device (exit status 11)
real_no_device     |emu:none          |--yes --wait 3    |-  |8 |-|Result: No Flux-8 in boot-loader mode found within 3 s. (exit status 8)
'

# set_up KIND: the device the row starts with.
set_up() {
    case "$1" in
    sim:*) sim setup_prepared_config "${1#sim:}" timing=fast appear_delay_ms=300 ;;
    emu:none) ;;
    emu:c4) add_flux8 "$serial" ;;
    emu:flipped_bit) add_flux8 "$serial" && emu set "$serial" flip_bit=$((0x08020000)) ;;
    emu:vanish) add_flux8 "$serial" && emu set "$serial" vanish_after_blocks=5 replug_ms=300 ;;
    emu:stays_in_app) add_flux8 "$serial" && emu set "$serial" stay_in_app=1 ;;
    emu:otp_read_fails) add_flux8 "$serial" && emu set "$serial" otp_read_fails=1 ;;
    # Off the bus during the flash read of its identity read (block 2), back 300 ms later.
    emu:read_drop) add_flux8 "$serial" "$KELVANE_FIRMWARE" && emu set "$serial" vanish_after_blocks=1 replug_ms=300 ;;
    emu:two) add_flux8 "$serial" && add_flux8 "$other_serial" ;;
    # Two boot-loaders of one batch that report one serial.
    emu:one_serial_two_ports)
        emu add twinA --serial "$serial" --port 1-1 && emu add twinB --serial "$serial" --port 1-2 &&
            for twin in twinA twinB; do
                emu fill "$twin" otp "$work/otp.bin" && emu fill "$twin" flash "$work/c4.bin"
            done
        ;;
    # An identity record whose product byte names no known product.
    emu:product_63)
        add_flux8 "$serial" && printf '\x63' |
            dd of="$work/otp.bin" bs=1 seek=4 conv=notrunc status=none && emu fill "$serial" otp "$work/otp.bin"
        ;;
    emu:open_denied) add_flux8 "$serial" && emu set "$serial" open_denied=1 ;;
    *) fail "unknown set-up $1" ;;
    esac
}

trim() { sed -e 's/^ *//' -e 's/ *$//' <<<"$1"; }

row() {
    local line name setup options answer want outcome last
    line=$(grep -E "^$1 +\|" <<<"$table") || fail "no row $1"
    IFS='|' read -r name setup options answer want outcome last <<<"$line"
    setup=$(trim "$setup")
    options=$(trim "$options")
    answer=$(trim "$answer")
    want=$(trim "$want")
    set_up "$setup"
    if [ "$answer" != - ]; then
        echo "$answer" >"$work/answer"
        input=$work/answer
    fi
    # shellcheck disable=SC2086 # the options are words
    run $options
    if [ "$want" = 64 ]; then
        [ "$status" = 64 ] || fail "exit status $status, expected 64"
        grep -qF -- "--cli --help" "$work/err" || fail "no hint at --cli --help"
        echo "ok: usage error: $(head -n 1 "$work/err")"
        return
    fi
    check "$want" "$(trim "$outcome")" "$last"
    # Nothing printed anywhere comes from the window's toolkit.
    ! grep -qi 'display\|platform plugin' "$work/err" || fail "a display was looked for: $(cat "$work/err")"
    case "$1" in
    sim_no_device | real_no_device)
        # The wait is the one asked for, not cut short.
        awk -v a="$started" -v b="$ended" 'BEGIN { exit !(b - a >= 3) }' || fail "ended before 3 s"
        echo "ok: ended after the 3-s wait"
        ;;
    sim_confirmed)
        grep -qF "Write firmware C5 to the Flux-8 with serial 3276386F3235 (now C4)? [y/N]" "$work/out" ||
            fail "no question"
        echo "ok: asked before the write"
        ;;
    sim_declined | sim_no_answer | sim_check_older)
        ! grep -qF "Writing firmware" "$work/out" || fail "written"
        "$KELVANE_SIM" --dfu-util-command show | grep -qF "flash: revision C4" ||
            fail "the simulated device's flash changed"
        echo "ok: nothing written"
        ;;
    real_upgrade)
        flash_holds_image
        ;;
    real_unknown_product)
        # Neither the terminal nor the log calls it the tool's own model.
        ! grep -hE 'Connected to a Flux-8|Device: .*Flux-8' "$work/out" "$XDG_STATE_HOME"/kelvane-upgrade/run-*.log ||
            fail "the device is named a Flux-8"
        ! grep -qF "Writing firmware" "$work/out" || fail "written"
        echo "ok: named as not a Flux-8, nothing written"
        ;;
    esac
}

# watch_json PERCENT: waits until the JSON stream has a progress event of the write at PERCENT
# or more.
watch_json() {
    local i
    for ((i = 0; i < 1200; i++)); do
        if python3 - "$work/out" "$1" <<'PY'; then
import json, sys
seen = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
sys.exit(0 if any(e["event"] == "progress" and e["stage"] == "writing" and e["percent"] >= int(sys.argv[2]) for e in seen) else 1)
PY
            echo "ok: the write reached $1 %"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || fail "the program ended"
        sleep 0.05
    done
    fail "the write did not reach $1 %"
}

case "$scenario" in
sim_* | real_*)
    row "$scenario"
    ;;
twice)
    # Written and verified, then a second run writes nothing.
    add_flux8 "$serial"
    run --yes
    check 0 "verified: firmware written to the device with serial $serial" \
        "Result: Upgraded from C4 to C5 and checked (exit status 0)"
    flash_holds_image
    run --yes
    check 0 "verified: the device with serial $serial already held this firmware (nothing written)" \
        "Result: Already up to date (C5): nothing written (exit status 0)"
    ! grep -qF "Writing firmware" "$work/out" || fail "written again"
    echo "ok: nothing written the second time"
    ;;
json)
    # The stream a script reads: a bit flipped during the write ends in check failed.
    add_flux8 "$serial"
    emu set "$serial" flip_bit=$((0x08020000))
    run --yes --json
    [ "$status" = 4 ] || fail "exit status $status"
    python3 - "$work/out" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
kinds = [e["event"] for e in events]
assert set(kinds) <= {"device", "view", "question", "progress", "message", "outcome"}, kinds
device = next(e for e in events if e["event"] == "device")
assert device == {"event": "device", "serial": "4A3B2C1D0E5F", "product": "Flux-8",
                  "revision": "C4", "desired": "C5", "blank": False}, device
percents = [e["percent"] for e in events if e["event"] == "progress" and e["stage"] == "writing"]
assert percents and percents == sorted(percents) and percents[-1] == 100, percents
assert any(e["event"] == "progress" and e["stage"] == "verifying" for e in events)
views = [e["headline"] for e in events if e["event"] == "view"]
assert "Writing firmware C5 to the Flux-8" in views, views
last = events[-1]
assert kinds.count("outcome") == 1 and last["event"] == "outcome", last
assert last["status"] == 4 and last["result"] == "check-failed", last
assert last["line"].startswith("Outcome: check failed:"), last
assert last["serial"] == "4A3B2C1D0E5F", last
print("ok: %d JSON objects; progress %s; ends with %s" % (len(events), percents, last))
PY
    ;;
hostile_text)
    # A device whose firmware texts hold terminal commands (colours, a window title, the
    # clipboard, a C1 CSI) and whose write goes wrong: what the terminal and the log get shows
    # them as text, and no control character but the line feed reaches either.
    revision=$'C4\e[30;40m\x9b2J'
    "$KELVANE_FWGEN" --revision "$revision" --name $'FLUX8\e]52;c;aGk=\a\e]0;t\e\\' \
        --bin "$work/hostile.bin" >/dev/null
    add_flux8 "$serial" "$work/hostile.bin"
    emu set "$serial" flip_bit=$((0x08020000))
    # The JSON stream carries the revision as it is, escaped by the JSON writer.
    run --yes --json
    [ "$status" = 4 ] || fail "--json: exit status $status"
    python3 - "$work/out" "$revision" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
device = next(e for e in events if e["event"] == "device")
want = sys.argv[2].encode("utf-8", "surrogateescape").decode("latin-1")
assert device["revision"] == want, (device["revision"], want)
print("ok: --json: the revision as the device holds it")
PY
    emu fill "$serial" flash "$work/hostile.bin"
    run --yes
    check 4 "check failed: the firmware read back from the device with serial $serial differs" \
        "Result: Check failed: the firmware read back differs (exit status 4)"
    grep -qF 'firmware C4\x1B[30;40m\u009B2J;' "$work/out" ||
        fail "the revision is not shown as text: $(grep -a '^Device:' "$work/out")"
    echo "ok: the revision shown as text"
    logs=("$XDG_STATE_HOME"/kelvane-upgrade/run-*.log)
    [ "${#logs[@]}" = 2 ] || fail "${#logs[@]} run logs"
    grep -qF 'Rev.: C4\x1B[30;40m\u009B2J' "${logs[@]}" || fail "the run log does not show the revision"
    grep -qF 'Name: FLUX8\x1B]52;c;aGk=\x07\x1B]0;t\x1B\' "${logs[@]}" ||
        fail "the run log does not show the name"
    python3 - "$work/out" "$work/err" "${logs[@]}" <<'PY'
import sys
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        sys.exit("FAIL: %s is not UTF-8: %s" % (path, e))
    bad = sorted({"U+%04X" % ord(c) for c in text
                  if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F})
    if bad:
        sys.exit("FAIL: %s holds control characters %s" % (path, ", ".join(bad)))
    print("ok: no control character but the line feed in %s (%d bytes)" % (path.split("/")[-1], len(data)))
PY
    ;;
inhibitor)
    # A private system bus whose logind is python3-dbusmock's: a write from the terminal holds
    # an inhibitor lock while it runs, and gives it back at the outcome.
    export DBUS_SYSTEM_BUS_ADDRESS
    DBUS_SYSTEM_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$work/bus.pid")
    helpers+=("$(cat "$work/bus.pid")")
    /usr/bin/python3 -m dbusmock --system --template logind >"$work/logind.out" 2>&1 &
    helpers+=($!)
    inhibitors() {
        dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
            org.freedesktop.login1.Manager.ListInhibitors 2>&1
    }
    for ((i = 0; i < 100; i++)); do
        inhibitors | grep -q '^method return' && break
        sleep 0.1
    done
    inhibitors | grep -q '^method return' || fail "no logind stand-in: $(cat "$work/logind.out")"
    add_flux8 "$serial"
    # Slow enough to look at the lock while it writes.
    emu set "$serial" timing=real timing_percent=50
    start "$work/out" "$work/err" --yes --json
    for ((i = 0; i < 300; i++)); do
        inhibitors | grep -qF 'Kelvane' && break
        kill -0 "$pid" 2>/dev/null || fail "the program ended without a lock"
        sleep 0.1
    done
    watch_json 5
    held=$(inhibitors)
    for field in sleep:shutdown:handle-lid-switch "Kelvane Firmware Upgrade Tool" \
        "Firmware is being written" block; do
        grep -qF "string \"$field\"" <<<"$held" || fail "the lock lacks $field: $held"
    done
    ! grep -q '"event": *"outcome"' "$work/out" || fail "the lock was looked at only after the outcome"
    echo "ok: logind holds the lock while the write runs"
    finished
    [ "$status" = 0 ] || fail "exit status $status"
    python3 - "$work/out" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
assert events[-1]["event"] == "outcome" and events[-1]["result"] == "verified", events[-1]
print("ok: the stream ends verified")
PY
    for ((i = 0; i < 50; i++)); do
        inhibitors | grep -qF 'Kelvane' || break
        sleep 0.1
    done
    ! inhibitors | grep -qF 'Kelvane' || fail "the lock outlived the outcome: $(inhibitors)"
    runlog=$(cat "$XDG_STATE_HOME"/kelvane-upgrade/run-*.log)
    grep -qF "Holding a lock against sleep and shutdown" <<<"$runlog" || fail "the log has no lock"
    grep -qF "Released the lock against sleep and shutdown" <<<"$runlog" || fail "not released"
    echo "ok: the lock is given back at the outcome"
    ;;
sigint)
    # Ctrl+C at about 30 % of a write at the real device's speed: the write goes on, the
    # device is checked, and the status is the verified one.
    add_flux8 "$serial"
    emu set "$serial" timing=real
    start "$work/out" "$work/err" --yes --json
    watch_json 30
    kill -INT "$pid"
    finished
    [ "$status" = 0 ] || fail "exit status $status"
    echo "ok: exit status 0"
    grep -qF "The firmware write continues" "$work/err" || fail "no notice that the write continues"
    echo "ok: said that the write continues"
    python3 - "$work/out" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
assert any(e["event"] == "message" and "write continues" in e["text"] for e in events)
assert events[-1]["event"] == "outcome" and events[-1]["result"] == "verified", events[-1]
print("ok: the stream ends verified")
PY
    flash_holds_image
    # Before any write the same signal ends the run at once.
    emu remove "$serial"
    start "$work/out" "$work/err" --yes
    for ((i = 0; i < 100; i++)); do
        grep -q "Looking for a Flux-8" "$work/out" 2>/dev/null && break
        sleep 0.1
    done
    kill -INT "$pid"
    finished
    [ "$status" = 130 ] || fail "exit status $status before the write"
    [[ $(tail -n 1 "$work/out") == *"Stopped by SIGINT before the write: nothing written."* ]] ||
        fail "last line: $(tail -n 1 "$work/out")"
    echo "ok: stopped at once before the write, exit status 130"
    ;;
closed_pipe)
    # The reader of standard output goes away after the first line; the write is not cut.
    add_flux8 "$serial"
    emu set "$serial" poll_ms=10
    set +e
    { program --yes </dev/null 2>"$work/err"; echo $? >"$work/status"; } | head -n 1 >"$work/first"
    set -e
    status=$(cat "$work/status")
    [ "$status" = 0 ] || fail "exit status $status"
    echo "ok: exit status 0 with the pipe closed after: $(cat "$work/first")"
    grep -q "Outcome: verified: firmware written" "$XDG_STATE_HOME"/kelvane-upgrade/run-*.log ||
        fail "no verified outcome in the log file"
    echo "ok: the log file holds the verified outcome"
    flash_holds_image
    ;;
already_running)
    # One instance per user, shared with the window.
    sim setup_prepared_config no_device timing=fast
    start "$work/first" "$work/first.err" -s --wait 30
    for ((i = 0; i < 100; i++)); do
        grep -q "Looking for a Flux-8" "$work/first" 2>/dev/null && break
        sleep 0.1
    done
    run -s
    [ "$status" = 2 ] || fail "exit status $status"
    grep -qF "already running (process $pid)" "$work/err" || fail "stderr: $(cat "$work/err")"
    echo "ok: exit status 2: $(cat "$work/err")"
    kill -TERM "$pid"
    finished
    [ "$status" = 143 ] || fail "SIGTERM before the write: exit status $status"
    echo "ok: SIGTERM before the write: exit status 143"
    ;;
read_hangs)
    # The device's identity read hangs (every status poll of the emulated boot-loader takes
    # 10 min): the wait covers the read, so the run ends with it, and the read's dfu-util is
    # stopped. Were the read awaited, the test would run out of time first.
    add_flux8 "$serial"
    emu set "$serial" poll_ms=600000
    run --yes --wait 5
    check 13 - "Result: The device did not answer within 5 s (--wait): it could not be read. Nothing written. (exit status 13)"
    grep -qF "Reading the connected device" "$work/out" || fail "the device was never being read"
    ! grep -qF "Writing firmware" "$work/out" || fail "written"
    for proc in /proc/[0-9]*; do
        [[ $(readlink "$proc/cwd" 2>/dev/null) != "$work"* ]] ||
            fail "a process of the run is left: $(tr '\0' ' ' <"$proc/cmdline")"
    done
    echo "ok: no dfu-util of the run is left"
    ;;
early_keys)
    # On a terminal, keys typed before a question appears answer nothing: before the first
    # question, and while no question is open after a device's question was withdrawn. Each
    # run's answer is then an empty line: no, status 14, nothing written.
    for case in first withdrawn; do
        sim setup_prepared_config default timing=fast appear_delay_ms=300
        set +e
        python3 - "$case" "$KELVANE_SIM" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
            "${own_lock[@]}" "$KELVANE_PROGRAM" --cli -s >"$work/out" 2>"$work/err" <<'PY'
import os, pty, select, subprocess, sys, time

case, sim, command = sys.argv[1], sys.argv[2], sys.argv[3:]
master, slave = pty.openpty()
program = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, close_fds=True,
                           start_new_session=True)
os.close(slave)
seen = b""

def read(wait):
    """Reads what is there within wait seconds; False once the terminal is closed."""
    global seen
    if not select.select([master], [], [], wait)[0]:
        return True
    try:
        data = os.read(master, 4096)
    except OSError:  # the program has ended and closed the terminal
        return False
    seen += data
    return bool(data)

def type_keys(keys):
    try:
        os.write(master, keys)
    except OSError:
        pass

def give_up(why):
    program.kill()
    sys.stdout.write(seen.decode(errors="replace"))
    sys.exit(why)

def expect(text, count=1):
    deadline = time.monotonic() + 60
    while seen.count(text) < count:
        if not read(0.1) or time.monotonic() > deadline:
            give_up("never saw %r" % text)

def sim_command(*arguments):
    subprocess.run([sim, "--dfu-util-command", *arguments], check=True, stdout=subprocess.DEVNULL)

question = b"[y/N]"
type_keys(b"y")  # before anything is shown
if case == "withdrawn":
    expect(question)
    sim_command("unplug")
    expect(b"the question is withdrawn")
    type_keys(b"y\ny")  # a whole line and the start of one, with no question open
    sim_command("plug", "2")
    expect(question, 2)
else:
    expect(question)
# Enter, again until the program ends, in case one came before the question's drop.
deadline = time.monotonic() + 60
while program.poll() is None:
    if time.monotonic() > deadline:
        give_up("the program did not end")
    type_keys(b"\n")
    pause = time.monotonic() + 0.5
    while time.monotonic() < pause and program.poll() is None and read(0.1):
        pass
while read(0.2) and select.select([master], [], [], 0)[0]:
    pass
text = seen.decode(errors="replace").replace("\r\n", "\n")
sys.stdout.write(text.rstrip("\n") + "\n")
sys.exit(program.wait())
PY
        status=$?
        set -e
        echo "ran: keys typed early ($case) -> exit status $status"
        check 14 - "Result: Not confirmed: nothing written. (exit status 14)"
        ! grep -qF "Writing firmware" "$work/out" || fail "written after keys typed early ($case)"
        ! "$KELVANE_SIM" --dfu-util-command show | grep -qF "flash: revision C5" ||
            fail "a simulated device was written"
        echo "ok: keys typed early ($case) answered nothing"
    done
    ;;
layering)
    # The layering check holds the terminal face away from ui and from Qt's widgets.
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    bash "$root/tools/check-layering.sh" "$root" >/dev/null || fail "the tree breaks its layering"
    for breach in '#include "ui/mainwindow.h"' '#include <QWidget>' '#include <QGuiApplication>'; do
        rm -rf "$work/tree"
        mkdir -p "$work/tree"
        cp -r "$root/software" "$work/tree/"
        printf '%s\n' "$breach" >>"$work/tree/software/cli/terminalface.cpp"
        if bash "$root/tools/check-layering.sh" "$work/tree" >"$work/out" 2>&1; then
            fail "not refused: $breach"
        fi
        grep -q "software/cli/terminalface.cpp" "$work/out" || fail "refusal names no file: $(cat "$work/out")"
        echo "ok: refused: $breach"
    done
    rm -rf "$work/tree"
    mkdir -p "$work/tree"
    cp -r "$root/software" "$work/tree/"
    sed -i 's/kelvane_present kelvane_view/kelvane_ui kelvane_present kelvane_view/; s/Qt5::Core/Qt5::Widgets/' \
        "$work/tree/software/cli/CMakeLists.txt"
    if bash "$root/tools/check-layering.sh" "$work/tree" >"$work/out" 2>&1; then
        fail "not refused: cli linking ui and Qt Widgets"
    fi
    grep -q "cli may not link kelvane_ui" "$work/out" || fail "$(cat "$work/out")"
    grep -q "cli links more of Qt than Core" "$work/out" || fail "$(cat "$work/out")"
    echo "ok: refused: cli linking kelvane_ui and Qt5::Widgets"
    ;;
help)
    run --help
    [ "$status" = 0 ] || fail "exit status $status"
    for code in 0 2 3 4 5 6 7 8 9 10 11 12 13 14 64 130; do
        grep -qE "^ +$code  " "$work/out" || fail "--help does not list exit status $code"
    done
    for option in --yes --force --check --wait --json; do
        grep -qF -- "$option" "$work/out" || fail "--help does not list $option"
    done
    echo "ok: --help lists the options and every exit status"
    ;;
earlier_write)
    # The working directory of an earlier start, its lock held for 3 s as by a write that
    # outlived that start: the device is left alone meanwhile, and the run then goes on.
    add_flux8 "$serial"
    export KELVANE_USBEMU_TRACE=$work/trace
    mkdir -m 700 "$TMPDIR/upgrade_Earl1r"
    lock=$TMPDIR/upgrade_Earl1r/.lock
    : >"$lock"
    # What the program did with the bus by the time the lock is given back (its libusb's
    # start-up touches no device).
    # shellcheck disable=SC2016 # expanded by the holder's shell
    flock "$lock" sh -c 'sleep 3; grep -E "^(dfu-util[^ ]*|kelvane-upgrade) " "$0" |
        grep -v "^kelvane-upgrade init " >"$1" || true' \
        "$KELVANE_USBEMU_TRACE" "$work/during" &
    holder=$!
    while flock -n "$lock" true; do sleep 0.05; done
    run --yes
    wait "$holder"
    check 0 "verified: firmware written to the device with serial $serial" \
        "Result: Upgraded from C4 to C5 and checked (exit status 0)"
    [ ! -s "$work/during" ] || fail "the bus was used during the earlier write: $(cat "$work/during")"
    echo "ok: nothing done with the bus while the earlier write held its lock"
    said=$(grep -nF "A firmware write from an earlier start is still going on" "$work/out" | cut -d: -f1)
    device=$(grep -nF "Device: serial $serial" "$work/out" | cut -d: -f1)
    if [ -z "$said" ] || [ -z "$device" ] || ((said > device)); then
        fail "not said before the device was read: $(cat "$work/out")"
    fi
    grep -qF "Do not disconnect the device; the tool checks it when the write is done." "$work/out" ||
        fail "no detail"
    echo "ok: said before the device was read"
    [ ! -e "$TMPDIR/upgrade_Earl1r" ] || fail "the earlier start's directory is left"
    flash_holds_image
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
