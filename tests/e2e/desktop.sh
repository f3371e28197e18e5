#!/usr/bin/env bash
# The desktop's side of an upgrade, on private D-Bus buses: the logind inhibitor lock from
# the start of the write to its outcome, and the notification of an outcome reached while
# the window is in the background. Run it under dbus-run-session (the session bus); it
# starts a private system bus itself, with python3-dbusmock's logind and notification
# daemon stand-ins.
#   desktop.sh lock|no_logind|silent_system_bus|silent_session_bus|term_during_write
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
    # The write does not wait for logind: the lock comes while it runs.
    expect '"download_FW"'
    eventually "Holding a lock against sleep and shutdown while the firmware is written"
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
    eventually "No lock against sleep and shutdown during the write (logind):"
    shown "$upgraded_text" disabled 'shown "Done. Disconnect USB cable."' 60
    sleep 1
    never "Desktop notification"
    ! grep -qF 'Notify' "$work/notification_daemon.calls" || fail "notified with the window in front"
    [ "$(grep -c 'No lock against sleep' "$log")" = 1 ] || fail "more than one line about the lock"
    echo "ok: without logind the upgrade goes on, with one line"
    ;;
silent_system_bus)
    # A system bus that takes connections and never answers: the write starts at once, the
    # lock is given up with one line, and with no write running Q ends the program.
    silent_bus "$work/silent"
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/silent
    sim setup_prepared_config default timing=fast appear_delay_ms=500
    start_program
    shown "Connected to a Flux-8 with firmware version C4" enabled "hidden \"This text should not be visible!\""
    click_install_button
    expect '"download_FW"' 5
    shown "$upgraded_text" disabled 'shown "Done. Disconnect USB cable."' 60
    eventually "No lock against sleep and shutdown during the write: the system bus did not answer"
    press_key q ends
    ends_within 10 "Q did not end the program within 10 s"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    echo "ok: a silent system bus holds up neither the write nor the quit"
    ;;
silent_session_bus)
    # A session bus that takes connections and never answers (and the accessibility bus the
    # display names, the same): the window comes, the bus is not used, with one line.
    silent_bus "$work/silent"
    xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "unix:path=$work/silent"
    sim setup_prepared_config default timing=fast appear_delay_ms=500
    DBUS_SESSION_BUS_ADDRESS=unix:path=$work/silent start_program
    expect "The session bus did not answer within 2 s"
    shown "Connected to a Flux-8 with firmware version C4" enabled "hidden \"This text should not be visible!\""
    other_window_in_front
    click_install_button
    shown "$upgraded_text" disabled 'shown "Done. Disconnect USB cable."' 60
    sleep 1
    ! grep -qF 'Notify' "$work/notification_daemon.calls" || fail "the silent bus was used"
    [ "$(grep -c 'The session bus did not answer' "$log")" = 1 ] || fail "not one line about it"
    kill -TERM "$pid"
    ends_within 10 "the program did not end within 10 s of SIGTERM"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    echo "ok: a silent session bus is not used; the window and the upgrade go on"
    ;;
term_during_write)
    # SIGTERM during the write: the window goes, the device is checked all the same, and the
    # verdict reaches the desktop before the program ends.
    sim setup_prepared_config default timing=fast appear_delay_ms=500
    sim set write_rate 60000
    start_program
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
    click_install_button
    expect '"download_FW"'
    kill -TERM "$pid"
    expect "Asked to quit by a signal"
    expect "A write has begun: the program ends once the written device has its verdict"
    outcome "verified: firmware written" 60
    expect "Quit notice says: $upgraded_text"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    for ((i = 0; i < 50; i++)); do
        grep -qF 'Notify "Kelvane Firmware Upgrade Tool"' "$work/notification_daemon.calls" && break
        sleep 0.1
    done
    grep -F 'Notify "Kelvane Firmware Upgrade Tool"' "$work/notification_daemon.calls" |
        grep -qF "\"Firmware upgrade done\" \"$upgraded_text\"" ||
        fail "notification: $(cat "$work/notification_daemon.calls")"
    echo "ok: the verdict was notified after the quit"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
