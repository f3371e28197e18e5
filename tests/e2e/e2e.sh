#!/usr/bin/env bash
# One outcome of an upgrade, done from the window with the simulated device.
#   e2e.sh upgrade|differs|other_product|blank_otp|up_to_date|close_during_write|
#          replaced|not_returned|write_cut|read_back_cut|two_devices|unreadable
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

scenario=${1:?scenario}

readonly written=3276386F3235 # the device of the default configuration
readonly other=3276386F32AA
readonly bar_off='hidden "This text should not be visible!"'

# Starts the default configuration's upgrade (extra knobs in the arguments) and waits
# until the write has begun.
start_upgrade() {
    sim setup_prepared_config default timing=fast appear_delay_ms=500 "$@"
    start_program
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
    click_install_button
    expect "Install clicked"
    set_mark
    shown "Connected to a Flux-8 with firmware version C4" enabled "shown \"Upgrading firmware\""
    expect '"download_FW"'
}

# restarting [SECONDS [BAR]]: after the write the device restarts; the bar stays (full, as
# after a whole write, unless BAR says otherwise) and the window says to wait.
restarting() {
    shown "$restarting_text" disabled "${2:-$restarting_bar}" "${1:-30}"
}

case "$scenario" in
upgrade)
    sim setup_prepared_config default timing=fast appear_delay_ms=1500
    # Screenshots want a write that lasts long enough to show the bar moving.
    [ -z "${KELVANE_SHOTS:-}" ] || sim set write_rate 40000
    start_program
    shown "$no_device_text" disabled "hidden \"This text should not be visible!\""
    shot 1-no-device
    shown "Connected to a Flux-8." disabled "hidden \"This text should not be visible!\""
    shown "Connected to a Flux-8 with firmware version C4" enabled "hidden \"This text should not be visible!\""
    shot 2-device-found
    click_install_button
    expect "Install clicked"
    shown "Connected to a Flux-8 with firmware version C4" enabled "shown \"Upgrading firmware\""
    [ -z "${KELVANE_SHOTS:-}" ] || sleep 4
    shot 3-writing
    set_mark
    expect '"download_FW"'
    # The device leaves DFU mode after the write and comes back with the new firmware; the
    # window says so, keeps the bar, and never asks for the USB cable meanwhile.
    restarting
    shown "Connected to a Flux-8." disabled "$restarting_bar"
    shown "Connected to a Flux-8." disabled "shown \"Uploading & verifying\""
    outcome "verified: firmware written to the device with serial $written and read back equal"
    shown "Connected to a Flux-8 with firmware version C5" disabled \
        "shown \"Done. Disconnect USB cable.\""
    never_since_mark "Window shows: status \"$no_device_text\""
    shot 4-done
    sim unplug all
    shown "$no_device_text" disabled "hidden \"This text should not be visible!\""
    ;;
differs)
    sim setup_prepared_config corrupt_write timing=fast appear_delay_ms=500
    start_program
    shown "Connected to a Flux-8 with firmware version C4" enabled "hidden \"This text should not be visible!\""
    click_install_button
    shown "Connected to a Flux-8 with firmware version C4" enabled "shown \"Upgrading firmware\""
    restarting
    shown "Connected to a Flux-8." disabled "shown \"Uploading & verifying\""
    outcome "check failed: the firmware read back from the device with serial 3276386F323A differs"
    expect '"SM_B: /sig_FwDiffers"'
    # Not the plain revision text: the window says that the check failed.
    shown "$check_failed_text" enabled "hidden \"FW differs\""
    shot 5-differs
    # The user may try again: the button is uncovered and enabled.
    click_install_button
    expect "Install clicked"
    shown "$check_failed_text" enabled "shown \"Upgrading firmware\""
    ;;
other_product)
    sim setup_prepared_config other_product timing=fast
    start_program
    shown "Connected to a Flux-9." disabled "hidden \"This text should not be visible!\""
    expect '"SM_B: /sig_InvalidProduct"'
    click_install_button
    sleep 1
    never "Install clicked"
    never "download_FW"
    # The A key enables the button; a click that starts nothing shows no bar.
    press_key a
    expect "Download  enabled"
    click_install_button
    expect "Install clicked"
    sleep 1
    never "Upgrading firmware"
    never "download_FW"
    ;;
blank_otp)
    sim setup_prepared_config blank_otp timing=fast
    start_program
    expect '"SM_B: entered B1'
    expect "OTP is blank."
    shown "$no_device_text" disabled "hidden \"This text should not be visible!\""
    shown "Connected to a N/A with unknown firmware version." disabled \
        "hidden \"This text should not be visible!\""
    never "download_FW"
    ;;
up_to_date)
    sim setup_prepared_config up_to_date timing=fast
    start_program
    # Verified without a click.
    shown "Connected to a Flux-8." disabled "shown \"Uploading & verifying\""
    outcome "verified: the device with serial 3276386F3236 already held this firmware"
    shown "Connected to a Flux-8 with firmware version C5" disabled \
        "shown \"Done. Disconnect USB cable.\""
    never "Install clicked"
    never "download_FW"
    ;;
close_during_write)
    # A write that takes about four seconds; Q ends the program, but only once it is done.
    sim setup_prepared_config default timing=fast appear_delay_ms=500 write_rate=100000
    start_program
    shown "Connected to a Flux-8 with firmware version C4" enabled "hidden \"This text should not be visible!\""
    click_install_button
    expect '"download_FW"'
    quit_during_write keep
    never "Trying to stop sm_A"
    kill -0 "$pid" || fail "the program ended"
    quit_during_write quit
    expect "Trying to stop sm_A"
    expect "Device operation still running; the program ends when it is done" 10
    kill -0 "$pid" || fail "the program ended during the write"
    expect "SM_A: /sig_FwDownloaded" 30
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    # The whole image reached the simulated flash.
    flash=$(find "$KELVANE_SIM_STATE" -path '*/dev/1/flash.bin' | head -n 1)
    cmp -n "$(stat -c %s "$KELVANE_FIRMWARE")" "$flash" "$KELVANE_FIRMWARE" || fail "flash differs"
    echo "ok: the write completed before the process ended"
    ;;
replaced)
    # The written device stays away after its leave; another one, already current, comes.
    start_upgrade leave_absent_ms=60000
    restarting
    sim unplug 1
    sim plug 2 serial=$other firmware=image
    shown "$(waiting_text $written $other)" disabled "$restarting_bar"
    outcome "not verified: another device (serial $other) appeared in place of the written one (serial $written)" 45
    shown "$(replaced_text $written $other)" disabled "$bar_off"
    sleep 2
    never_since_mark "Done. Disconnect USB cable."
    never_since_mark "Uploading & verifying"
    never_since_mark "Reading device with serial \"$other\""
    ;;
not_returned)
    start_upgrade leave_absent_ms=60000
    restarting
    sim unplug 1
    outcome "not verified: the written device with serial $written did not come back within 30 s" 45
    shown "$(lost_text $written)" disabled "$bar_off"
    never_since_mark "Done. Disconnect USB cable."
    # Connected again, it is checked: a new attempt with its own outcome.
    sim plug 1
    outcome "verified: the device with serial $written already held this firmware"
    shown "Connected to a Flux-8 with firmware version C5" disabled \
        "shown \"Done. Disconnect USB cable.\""
    ;;
write_cut)
    # Unplugged during a write of about four seconds: dfu-util fails, the flash is half written.
    start_upgrade write_rate=100000
    sleep 1
    sim unplug 1
    expect "Exit with 74 from"
    # A write cut short leaves the bar where it stood.
    restarting 30 "shown \"Upgrading firmware\""
    sim plug 1
    outcome "write failed: dfu-util's write exited with 74: dfuse_download: libusb_control_transfer returned -4; the device with serial $written came back without the image"
    shown "$write_failed_text" enabled "$bar_off"
    never_since_mark "Done. Disconnect USB cable."
    ;;
read_back_cut)
    # Unplugged while the flash is read back: the read-back fails, which is no difference.
    sim setup_prepared_config up_to_date timing=fast read_rate=50000
    start_program
    shown "Connected to a Flux-8." disabled "shown \"Uploading & verifying\""
    sleep 1
    sim unplug 1
    outcome "read-back failed: the device with serial 3276386F3236 could not be read back: dfu-util exited with 74"
    never "Uploaded FW does not match"
    shown "$read_back_failed_text" enabled 'hidden "FW differs"'
    ;;
two_devices)
    sim setup_prepared_config two_devices timing=fast
    start_program
    shown "$two_devices_text" disabled "$bar_off"
    sim unplug 2
    shown "$no_device_text" disabled "$bar_off"
    shown "Connected to a Flux-8." disabled "$bar_off"
    ;;
unreadable)
    sim setup_prepared_config otp_read_fails timing=fast
    start_program
    shown "$unreadable_text" disabled "$bar_off"
    sim unplug 1
    shown "$no_device_text" disabled "$bar_off"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
