#!/usr/bin/env bash
# One outcome of an upgrade, done from the window with the simulated device.
#   e2e.sh upgrade|differs|other_product|blank_otp|up_to_date|close_during_write
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

scenario=${1:?scenario}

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
    expect '"download_FW"'
    # The device leaves DFU mode after the write and comes back with the new firmware; the
    # full bar stays meanwhile.
    shown "$no_device_text" disabled "$restarting_bar" 30
    shown "Connected to a Flux-8." disabled "$restarting_bar"
    shown "Connected to a Flux-8." disabled "shown \"Uploading & verifying\""
    shown "Connected to a Flux-8 with firmware version C5" disabled \
        "shown \"Done. Disconnect USB cable.\""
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
    shown "$no_device_text" disabled "$restarting_bar" 30
    shown "Connected to a Flux-8." disabled "shown \"Uploading & verifying\""
    expect '"SM_B: /sig_FwDiffers"'
    shown "Connected to a Flux-8 with firmware version C5" enabled "hidden \"FW differs\""
    shot 5-differs
    # The user may try again: the button is uncovered and enabled.
    click_install_button
    expect "Install clicked"
    shown "Connected to a Flux-8 with firmware version C5" enabled "shown \"Upgrading firmware\""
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
    press_key q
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
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
