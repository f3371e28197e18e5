#!/usr/bin/env bash
# The desktop's side of an upgrade, on private D-Bus buses: the logind inhibitor lock from
# the start of the write to its outcome, and the notification of an outcome reached while
# the window is in the background. Run it under dbus-run-session (the session bus); it
# starts a private system bus itself, with python3-dbusmock's logind and notification
# daemon stand-ins.
#   desktop.sh lock|no_logind
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

scenario=${1:?scenario}
: "${DBUS_SESSION_BUS_ADDRESS:?run under dbus-run-session}"
python=/usr/bin/python3 # Debian's, which has python3-dbusmock

# A system bus of the test's own.
system_bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$work/system-bus.pid")
export DBUS_SYSTEM_BUS_ADDRESS=$system_bus
mocks=()
stop_mocks() {
    local p
    for p in "${mocks[@]}"; do kill "$p" 2>/dev/null || true; done
    kill "$(cat "$work/system-bus.pid")" 2>/dev/null || true
}
trap 'rc=$?; stop_mocks; (exit $rc); cleanup' EXIT

# mock BUS NAME TEMPLATE: starts the stand-in and waits until it owns NAME.
mock() {
    local bus=$1 name=$2 template=$3 i
    "$python" -m dbusmock "--$bus" --template "$template" -l "$work/$template.calls" \
        >"$work/$template.out" 2>&1 &
    mocks+=($!)
    for ((i = 0; i < 100; i++)); do
        dbus-send "--$bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner "string:$name" 2>/dev/null | grep -q 'boolean true' &&
            return 0
        sleep 0.1
    done
    fail "$template stand-in did not start: $(cat "$work/$template.out")"
}

inhibitors() {
    dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
        org.freedesktop.login1.Manager.ListInhibitors
}

# Takes the focus away from the program's window, as another program on the desktop would.
other_window_in_front() {
    xev -name kelvane-e2e-other >/dev/null 2>&1 &
    mocks+=($!)
    local other i
    for ((i = 0; i < 50; i++)); do
        other=$(xdotool search --name '^kelvane-e2e-other$' 2>/dev/null | head -n 1 || true)
        [ -n "$other" ] && break
        sleep 0.1
    done
    [ -n "$other" ] || fail "no other window"
    xdotool windowfocus --sync "$other" 2>/dev/null || xdotool windowfocus "$other"
}

mock session org.freedesktop.Notifications notification_daemon
case "$scenario" in
lock)
    mock system org.freedesktop.login1 logind
    sim setup_prepared_config default timing=fast appear_delay_ms=500
    # A write long enough to look at the lock while it runs.
    sim set write_rate 60000
    start_program
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
    inhibitors | grep -qF 'Kelvane' && fail "a lock before any write: $(inhibitors)"
    click_install_button
    expect "Holding a lock against sleep and shutdown while the firmware is written"
    expect '"download_FW"'
    held=$(inhibitors)
    for field in sleep:shutdown:handle-lid-switch "Kelvane Firmware Upgrade Tool" \
        "Firmware is being written" block; do
        grep -qF "string \"$field\"" <<<"$held" || fail "the lock lacks $field: $held"
    done
    echo "ok: logind holds the lock during the write"
    other_window_in_front
    shown "$upgraded_text" disabled 'shown "Done. Disconnect USB cable."' 60
    expect "Released the lock against sleep and shutdown"
    for ((i = 0; i < 50; i++)); do
        inhibitors | grep -qF 'Kelvane' || break
        sleep 0.1
    done
    inhibitors | grep -qF 'Kelvane' && fail "the lock outlived the outcome: $(inhibitors)"
    echo "ok: the lock is released at the outcome"
    expect "Desktop notification: Firmware upgrade done"
    grep -F 'Notify "Kelvane Firmware Upgrade Tool"' "$work/notification_daemon.calls" |
        grep -qF "\"Firmware upgrade done\" \"$upgraded_text\"" ||
        fail "notification: $(cat "$work/notification_daemon.calls")"
    echo "ok: notified while in the background"
    ;;
no_logind)
    # A system bus without logind: one line, and the upgrade goes on. The window stays in
    # front, so no notification.
    sim setup_prepared_config default timing=fast appear_delay_ms=500
    start_program
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
    click_install_button
    xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
    expect "No lock against sleep and shutdown during the write (logind):"
    shown "$upgraded_text" disabled 'shown "Done. Disconnect USB cable."' 60
    sleep 1
    never "Desktop notification"
    ! grep -qF 'Notify' "$work/notification_daemon.calls" || fail "notified with the window in front"
    [ "$(grep -c 'No lock against sleep' "$log")" = 1 ] || fail "more than one line about the lock"
    echo "ok: without logind the upgrade goes on, with one line"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
