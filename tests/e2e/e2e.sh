#!/usr/bin/env bash
# One outcome of an upgrade, done from the window with the simulated device.
#   e2e.sh upgrade|differs|other_product|blank_otp|up_to_date|close_during_write|
#          replaced|not_returned|write_cut|read_back_cut|two_devices|unreadable
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

scenario=${1:?scenario}

readonly written=3276386F3235 # the device of the default configuration
readonly other=3276386F32AA
readonly done_bar='shown "Done. Disconnect USB cable."'

# Starts the default configuration's upgrade (extra knobs in the arguments) and waits
# until the write has begun.
start_upgrade() {
    sim setup_prepared_config default timing=fast appear_delay_ms=500 "$@"
    start_program
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
    click_install_button
    expect "Install clicked"
    set_mark
    writing
    expect '"download_FW"'
}

# The write runs: the button is disabled, the bar follows the write.
writing() {
    shown "$writing_text" disabled 'shown "Upgrading firmware"'
    detail_has "Disconnect nothing until the window says it is done."
}

# After a whole write the device restarts: the bar stays, full, and the window says to wait.
restarting() {
    shown "$restarting_text" disabled "$restarting_bar" 30
}

case "$scenario" in
upgrade)
    sim setup_prepared_config default timing=fast appear_delay_ms=1500
    # Screenshots want a write that lasts long enough to show the bar moving.
    [ -z "${KELVANE_SHOTS:-}" ] || sim set write_rate 40000
    start_program
    looking
    shot 1-no-device
    shown "$reading_text" disabled "$bar_off"
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
    detail_has "Click the button to upgrade it to C5."
    shot 2-device-found
    click_install_button
    expect "Install clicked"
    writing
    [ -z "${KELVANE_SHOTS:-}" ] || sleep 4
    shot 3-writing
    set_mark
    expect '"download_FW"'
    # The device leaves DFU mode after the write and comes back with the new firmware; the
    # window says so, keeps the bar, and never asks for the USB cable meanwhile.
    restarting
    shown "$verifying_text" disabled 'shown "Uploading & verifying"'
    outcome "verified: firmware written to the device with serial $written and read back equal"
    # The ending of an upgrade, not the one of a device that was already up to date.
    shown "$upgraded_text" disabled "$done_bar"
    detail_has "Connected to a Flux-8 with firmware version C5"
    never_since_mark "Window shows: status \"$looking_text\""
    nowhere "$current_text"
    shot 4-done
    sim unplug all
    looking
    ;;
differs)
    sim setup_prepared_config corrupt_write timing=fast appear_delay_ms=500
    start_program
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
    click_install_button
    writing
    restarting
    shown "$verifying_text" disabled 'shown "Uploading & verifying"'
    outcome "check failed: the firmware read back from the device with serial 3276386F323A differs"
    expect '"SM_B: /sig_FwDiffers"'
    # Not the plain revision text: the window says that the check failed.
    shown "$check_failed_text" enabled 'hidden "FW differs"'
    detail_has "Click the button to write it again."
    shot 5-differs
    # The user may try again: the button is uncovered and enabled.
    click_install_button
    expect "Install clicked"
    set_mark
    writing
    restarting
    shown "$verifying_text" disabled 'shown "Uploading & verifying"'
    # The simulated device spoils every write: the second check fails too.
    outcome "check failed: the firmware read back from the device with serial 3276386F323A differs"
    # From the click to that outcome nothing showed the first check's failure.
    not_shown_since_mark "Check failed"
    not_shown_since_mark "If the check fails again"
    shown "$check_failed_text" enabled 'hidden "FW differs"'
    ;;
other_product)
    sim setup_prepared_config other_product timing=fast
    start_program
    expect '"SM_B: /sig_InvalidProduct"'
    shown "Connected to a Flux-9." disabled "$bar_off"
    detail_has "This tool upgrades only the Flux-8. Disconnect this device and connect a Flux-8"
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
    shown "This device has no identity record" disabled "$bar_off"
    detail_has "Disconnect it and contact Kelvane support."
    nowhere "N/A"
    never "download_FW"
    # The A key lets the user write anyway; the device comes back as blank as it was, and
    # its read-back decides.
    press_key a
    expect "Download  enabled"
    click_install_button
    expect "Install clicked"
    set_mark
    expect '"download_FW"'
    outcome "verified: firmware written to the device with serial" 45
    flash=$(find "$KELVANE_SIM_STATE" -path '*/dev/1/flash.bin' | head -n 1)
    cmp -n "$(stat -c %s "$KELVANE_FIRMWARE")" "$flash" "$KELVANE_FIRMWARE" || fail "flash differs"
    echo "ok: the flash holds the image"
    shown "Upgraded to C5 and checked" disabled "$done_bar"
    nowhere "$write_failed_text"
    nowhere "N/A"
    ;;
up_to_date)
    sim setup_prepared_config up_to_date timing=fast
    start_program
    # Verified without a click.
    shown "$verifying_text" disabled 'shown "Uploading & verifying"'
    outcome "verified: the device with serial 3276386F3236 already held this firmware"
    # The ending of a device already up to date, not the one of an upgrade.
    shown "$current_text" disabled "$done_bar"
    detail_has "You may disconnect the USB cable."
    nowhere "Upgraded"
    never "Install clicked"
    never "download_FW"
    ;;
close_during_write)
    # A write that takes about four seconds; Q ends the program, but only once it is done.
    sim setup_prepared_config default timing=fast appear_delay_ms=500 write_rate=100000
    start_program
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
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
    shown "$waiting_text" disabled "$restarting_bar"
    detail_has "Another device (serial $(short_serial $other)) is connected in its place."
    detail_has "connect only the upgraded one (serial $(short_serial $written))"
    outcome "not verified: another device (serial $other) appeared in place of the written one (serial $written)" 45
    shown "$replaced_text" disabled "$bar_off"
    detail_has "Device $(short_serial $other) is not used"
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
    shown "$lost_text" disabled "$bar_off"
    detail_has "Connect it again as in steps 1 to 4; the tool then checks it."
    never_since_mark "Done. Disconnect USB cable."
    # Connected again after the wait was given up, it is checked as the written device.
    sim plug 1
    outcome "verified: firmware written in this session to the device with serial $written and read back equal"
    grep -F "Outcome: " "$log" | grep -qF "nothing written" && fail "an outcome says nothing was written"
    echo "ok: no outcome says nothing was written"
    shown "$upgraded_text" disabled "$done_bar"
    nowhere "$current_text"
    ;;
write_cut)
    # Unplugged during a write of about four seconds: dfu-util fails, the flash is half written.
    start_upgrade write_rate=100000
    # The disabled button takes no key either.
    press_key space
    press_key Return
    sleep 1
    sim unplug 1
    expect "Exit with 74 from"
    # Never the restart text: the window says the write was cut off, and what to do.
    shown "$cut_text" disabled "$bar_off" 30
    detail_has "Connect it again as in steps 1 to 4"
    [ "$(grep -c "Install clicked" "$log")" = 1 ] || fail "a key pressed the disabled button"
    echo "ok: keys did not press the disabled button"
    sim plug 1
    outcome "write failed: dfu-util's write exited with 74: dfuse_download: libusb_control_transfer returned -4; the device with serial $written came back without the image"
    shown "$write_failed_text" enabled "$bar_off"
    detail_has "Click the button to try again"
    never_since_mark "Done. Disconnect USB cable."
    not_shown_since_mark "$restarting_text"
    not_shown_since_mark "did not come back"
    ;;
read_back_cut)
    # Unplugged while the flash is read back: the read-back fails, which is no difference.
    sim setup_prepared_config up_to_date timing=fast read_rate=50000
    start_program
    shown "$verifying_text" disabled 'shown "Uploading & verifying"'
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
    detail_has "Disconnect all but the one to upgrade."
    # The one left is read and offered the upgrade.
    sim unplug 2
    shown "$reading_text" disabled "$bar_off"
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
    ;;
unreadable)
    sim setup_prepared_config otp_read_fails timing=fast
    start_program
    shown "$unreadable_text" disabled "$bar_off"
    detail_has "Disconnect it and repeat steps 1 to 4."
    sim unplug 1
    looking
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
