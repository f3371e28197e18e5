#!/usr/bin/env bash
# One outcome of an upgrade, done from the window in real-device mode: the program runs its
# embedded dfu-util, which talks to the emulated boot-loader instead of USB.
#   e2e_real.sh upgrade|vanish_at_start|vanish_mid_write|flipped_bit|otp_read_fails|
#               slow_device|two_devices|stays_in_app|drop_on_leave|close_during_write|
#               replaced|no_permission|helper_cannot_run|hup_during_write|kill_during_write|
#               idle_then_plug|libusb_fails|bar_fast|bar_slow|unplug_mid_write|
#               term_during_write|kill_then_restart
# KELVANE_USBEMU_HOTPLUG=0 takes hot-plug events away from the emulated bus: the program
# then finds devices by its polling alone.
#
# Environment besides lib.sh's: KELVANE_USBEMU (the emulator's helper tool),
# KELVANE_USBEMU_LIBRARY_DIR (the folder of the emulated libusb), KELVANE_FWGEN (the image
# generator).
# shellcheck disable=SC2034 # read by lib.sh
KELVANE_REAL_DEVICE=1
# shellcheck source=../e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"

: "${KELVANE_USBEMU:?}" "${KELVANE_USBEMU_LIBRARY_DIR:?}" "${KELVANE_FWGEN:?}"

scenario=${1:?scenario}

export KELVANE_USBEMU_STATE=$work/usb
export KELVANE_USBEMU_TRACE=$work/trace
# The program's working directory lands here, so nothing outlives the test.
export TMPDIR=$work/tmp
mkdir -p "$KELVANE_USBEMU_STATE" "$TMPDIR"

readonly serial=4A3B2C1D0E5F
readonly other_serial=7C6B5A493827
readonly done_text="Done. Disconnect USB cable."
readonly cut_short="dfuse_download: libusb_control_transfer returned -4"
image_size=$(stat -c %s "$KELVANE_FIRMWARE")
readonly image_size

emu() {
    "$KELVANE_USBEMU" "$@" >/dev/null
}

# An older image of the same product, and an OTP area with a product-3 record.
"$KELVANE_FWGEN" --revision C4 --bin "$work/c4.bin" >/dev/null
{
    printf '\x11\x47\x23\x01\x03\xff\xff\xff\x21\x04\x15\x09\x00\x00\x2a\x07'
    head -c 496 /dev/zero | tr '\0' '\377'
} >"$work/otp.bin"

# A Flux-8 in its boot-loader, holding firmware C4.
add_flux8() {
    emu add "$1"
    emu fill "$1" otp "$work/otp.bin"
    emu fill "$1" flash "$work/c4.bin"
}

# Only the program and its dfu-util see the emulated bus.
# shellcheck disable=SC2119 # no arguments
start_real() {
    LD_LIBRARY_PATH=$KELVANE_USBEMU_LIBRARY_DIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} start_program
}

# flash_compare FILE: cmp's verdict on the emulated flash against FILE, over FILE's length.
flash_compare() {
    "$KELVANE_USBEMU" dump "$serial" flash "$work/dump.bin" "$(stat -c %s "$1")" >/dev/null
    cmp "$work/dump.bin" "$1" 2>&1
}

flash_holds_image() {
    flash_compare "$KELVANE_FIRMWARE" >/dev/null || fail "the flash does not hold the image"
    echo "ok: the flash holds the whole image"
}

flash_broken() {
    if flash_compare "$KELVANE_FIRMWARE" >/dev/null; then
        fail "the flash holds the whole image"
    fi
    echo "ok: the flash does not hold the image"
}

# Every dfu-util run, a listing or not, reads each device's serial number string
# (descriptor 3, wValue 771) once per alternate setting: four times.
serial_reads() {
    local n
    n=$(grep -c "^$1 .* value=771 " "$KELVANE_USBEMU_TRACE" 2>/dev/null) || true
    echo "${n:-0}"
}

# listed SERIAL N: waits until the program's dfu-util has seen the device N more times.
listed() {
    local want=$(($(serial_reads "$1") + 4 * $2)) i
    for ((i = 0; i < 200; i++)); do
        (($(serial_reads "$1") >= want)) && {
            echo "ok: $1 listed $2 more times"
            return 0
        }
        sleep 0.05
    done
    fail "$1 not listed $2 more times"
}

# calls PROGRAM WHAT: how often PROGRAM did WHAT with the emulated bus ("init" once per
# run, "list" at each look at the bus, "hotplug arrived" at each event it was handed).
calls() {
    local n
    n=$(grep -c "^$1 $2" "$KELVANE_USBEMU_TRACE" 2>/dev/null) || true
    echo "${n:-0}"
}

# The embedded dfu-util as the program extracts it, by the name it runs under.
readonly dfu_util='dfu-util[^ ]*'

hotplug_offered() { [ "${KELVANE_USBEMU_HOTPLUG:-1}" != 0 ]; }

# The device is listed, read and announced with its older firmware.
identified_as_c4() {
    shown "$reading_text" disabled "$bar_off" "${1:-20}"
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
}

# A click starts the write: the button is disabled while it runs.
start_write() {
    click_install_button
    expect "Install clicked"
    set_mark
    shown "$writing_text" disabled 'shown "Upgrading firmware"'
    expect '"0x08000000:leave", "-D"'
}

# After a whole write the device restarts: the bar stays, full, and the window says to wait.
restarting() {
    shown "$restarting_text" disabled "$restarting_bar" 30
}

# After the write the device re-enumerates, is read again with C5, and is verified; the
# window never asks for the USB cable meanwhile.
# verified_done [HEADLINE]: the ending's headline, an upgrade from C4 unless HEADLINE says
# otherwise.
verified_done() {
    restarting
    shown "$verifying_text" disabled 'shown "Uploading & verifying"'
    expect "\"0x08000000:$image_size\", \"-U\""
    expect "Uploaded FW matches"
    outcome "verified: firmware written to the device with serial $serial and read back equal"
    shown "${1:-$upgraded_text}" disabled "shown \"$done_text\""
    detail_has "Connected to a Flux-8 with firmware version C5"
    never_since_mark "Window shows: status \"$looking_text\""
}

# cut_off: the view of a write cut short, without the bar; never the restart text.
cut_off() {
    shown "$cut_text" disabled "$bar_off" 30
    detail_has "Connect it again as in steps 1 to 4"
    not_shown_since_mark "$restarting_text"
}

# flash_received: bytes the emulated device has programmed into its flash so far.
flash_received() {
    awk '$2 >= "0x08000000" && $2 < "0x08100000" { n += $3 } END { print n + 0 }' \
        "$KELVANE_USBEMU_WRITES" 2>/dev/null || echo 0
}

# bar_follows_write PERCENT: a write of the real dfu-util at the real device's speed scaled
# to PERCENT %, watched while it runs. Before each look at the log the flash's bytes are
# counted, so a line first seen in one look was written after the count of the look before:
# that count is a lower bound of what the flash held when the line was written.
bar_follows_write() {
    export KELVANE_USBEMU_WRITES=$work/writes
    add_flux8 "$serial"
    emu set "$serial" timing=real "timing_percent=$1"
    start_real
    identified_as_c4 30
    start_write
    local seen=$cursor count=0 before=0 total line value values=() mid='' last='' ended='' started
    started=$(date +%s%N)
    while [ -z "$ended" ]; do
        kill -0 "$pid" || fail "the program ended"
        (($(date +%s%N) - started < 150 * 10 ** 9)) || fail "the write did not end"
        count=$(flash_received)
        total=$(wc -l <"$log")
        while IFS= read -r line; do
            case "$line" in
            *'"SM_A: /sig_FwDownloaded"'*)
                ended=$seen
                break
                ;;
            *"Window shows:"*'progress bar shown "Upgrading firmware'*" at "[0-9]*"%, detail "*)
                value=${line##*\" at }
                value=${value%%%*}
                values+=("$value%@$before")
                ((value >= 85 && before < image_size * 3 / 4)) &&
                    fail "$value% shown when the flash held at most $before of $image_size bytes"
                ((value >= 30 && value <= 70)) && mid=$value
                last=$value
                ;;
            esac
            seen=$((seen + 1))
        done < <( ((total > seen)) && sed -n "$((seen + 1)),${total}p" "$log")
        [ -n "$ended" ] || seen=$total
        before=$count
        sleep 0.05
    done
    cursor=$((ended + 1))
    echo "ok: values shown during the write, with the flash's bytes before each: ${values[*]}"
    [ -n "$mid" ] || fail "no value between 30 and 70 % during the write"
    echo "ok: $mid% shown while the write was under way"
    if [ -z "$last" ] || ((last < 85)); then
        fail "last value before the write ended: ${last:-none}"
    fi
    echo "ok: $last% shown last before the write ended"
    [ "$(flash_received)" = "$image_size" ] || fail "the flash received $(flash_received) bytes"
    never "Exit with"
    verified_done
    # From the end of the write to the read-back the bar never left the window.
    if awk -v from="$ended" 'NR > from && /Window shows:/ { print; if (/Uploading & verifying/) exit }' \
        "$log" | grep -v "progress bar shown"; then
        fail "the bar was hidden while the device restarted"
    fi
    echo "ok: the bar stayed through the restart"
    flash_holds_image
}

case "$scenario" in
unplug_mid_write)
    # Unplugged by hand at about a fifth of a write at the real device's speed.
    export KELVANE_USBEMU_WRITES=$work/writes
    add_flux8 "$serial"
    emu set "$serial" timing=real timing_percent=35
    start_real
    identified_as_c4 30
    start_write
    for ((i = 0; i < 1200; i++)); do
        (($(flash_received) >= image_size / 5)) && break
        sleep 0.05
    done
    (($(flash_received) >= image_size / 5)) || fail "the write did not reach a fifth of the image"
    emu unplug "$serial"
    echo "ok: unplugged with $(flash_received) of $image_size bytes written"
    expect "Exit with 74 from" 30
    cut_off
    # Past the time the written device is awaited, the window says the same.
    outcome "not verified: the written device with serial $serial did not come back within 30 s" 40
    sleep 1
    cursor=$(wc -l <"$log")
    not_shown_since_mark "$restarting_text"
    not_shown_since_mark "did not come back"
    last_shown_has "Window shows: status \"$cut_text\""
    flash_broken
    nowhere "$done_text"
    # Connected again as the window says, it is checked as the device written, and the write
    # is offered again.
    emu plug "$serial"
    outcome "write failed: dfu-util's write exited with 74" 30
    shown "$write_failed_text" enabled "$bar_off"
    ;;
bar_fast)
    bar_follows_write 35
    ;;
bar_slow)
    # Three times slower.
    bar_follows_write 105
    ;;
upgrade)
    add_flux8 "$serial"
    start_real
    looking
    shown "$reading_text" disabled "$bar_off"
    expect '"0x1FFF7800:512", "-U"'
    expect '"0x08000000:2048", "-U"'
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off"
    address=$("$KELVANE_USBEMU" get "$serial" address)
    start_write
    expect '"SM_A: /sig_FwDownloaded"' 30
    never "Exit with"
    verified_done
    [ "$("$KELVANE_USBEMU" get "$serial" address)" != "$address" ] ||
        fail "the device did not re-enumerate"
    echo "ok: the device re-enumerated"
    flash_holds_image
    nowhere "Exit with"
    emu unplug "$serial"
    looking
    ;;
vanish_at_start)
    # Unplugged at the first data block: the first sector is erased, nothing written.
    add_flux8 "$serial"
    start_real
    identified_as_c4
    emu set "$serial" vanish_after_blocks=0
    start_write
    expect "Exit with 74 from"
    # Never the restart text: the write was cut off, and the window says what to do.
    cut_off
    # A broken image, whose revision cannot be read: judged by its read-back, the write
    # failed, and may be repeated.
    shown "$verifying_text" disabled 'shown "Uploading & verifying"'
    outcome "write failed: dfu-util's write exited with 74: $cut_short; the device with serial $serial came back without the image (unknown firmware version)"
    shown "$write_failed_text" enabled "$bar_off"
    flash_broken
    nowhere "$done_text"
    ;;
vanish_mid_write)
    # Unplugged after 100 of 197 blocks: a broken image that already names revision C5.
    add_flux8 "$serial"
    start_real
    identified_as_c4
    emu set "$serial" vanish_after_blocks=100
    start_write
    expect "Exit with 74 from"
    cut_off
    shown "$verifying_text" disabled 'shown "Uploading & verifying"'
    expect "Uploaded FW does not match"
    # Judged by its read-back: the write was cut short.
    outcome "write failed: dfu-util's write exited with 74: $cut_short; the device with serial $serial came back without the image (read back differs from the image)"
    shown "$write_failed_text" enabled "$bar_off"
    flash_broken
    nowhere "$done_text"
    # The upgrade is offered again, and a second write goes through.
    start_write
    verified_done "Upgraded to C5 and checked"
    flash_holds_image
    ;;
flipped_bit)
    add_flux8 "$serial"
    emu set "$serial" flip_bit=$((0x08020000))
    start_real
    identified_as_c4
    start_write
    restarting
    shown "$verifying_text" disabled 'shown "Uploading & verifying"'
    expect "Uploaded FW does not match"
    outcome "check failed: the firmware read back from the device with serial $serial differs"
    expect '"SM_B: /sig_FwDiffers"'
    # The check-failed text, not the plain revision text.
    shown "$check_failed_text" enabled 'hidden "FW differs"'
    detail_has "Click the button to write it again."
    nowhere 'Window shows: status "Upgraded'
    # The flash differs from the image in that one byte only.
    verdict=$(flash_compare "$KELVANE_FIRMWARE" || true)
    case "$verdict" in
    *"differ: byte $((0x20000 + 1)),"*) echo "ok: $verdict" ;;
    *) fail "unexpected flash: $verdict" ;;
    esac
    differing=$(cmp -l "$work/dump.bin" "$KELVANE_FIRMWARE" | wc -l || true)
    [ "$differing" = 1 ] || fail "$differing bytes differ"
    nowhere "Uploaded FW matches"
    nowhere "$done_text"
    ;;
otp_read_fails)
    add_flux8 "$serial"
    emu set "$serial" otp_read_fails=1
    start_real
    looking
    expect '"0x1FFF7800:512", "-U"'
    expect "Exit with 74 from"
    shown "$unreadable_text" disabled "$bar_off"
    detail_has "Disconnect it and repeat steps 1 to 4."
    # The worker waits for that device to go, listing it now and then.
    listed "$serial" 2
    never "0x08000000:2048"
    nowhere "Device connected with:"
    nowhere 'Window shows: status "Connected'
    # Once replugged without the fault, the same device is announced.
    emu unset "$serial" otp_read_fails
    emu unplug "$serial"
    sleep 3
    emu plug "$serial"
    identified_as_c4
    ;;
slow_device)
    # Each GETSTATUS asks for 7 s of patience: the OTP read takes about 35 s.
    add_flux8 "$serial"
    emu set "$serial" poll_ms=7000
    start_real
    shown "$reading_text" disabled "$bar_off"
    expect '"0x1FFF7800:512", "-U"'
    expect "waitForFinished(): Process did not finish in time, exit status: QProcess::NormalExit and output:" 40
    expect "will wait again, up to the time limit of 180 s"
    # Only this one run is slow.
    emu unset "$serial" poll_ms
    shown "Connected to a Flux-8 with firmware version C4" enabled "$bar_off" 20
    start_write
    verified_done
    flash_holds_image
    [ "$(grep -cF "waitForFinished()" "$log")" = 1 ] || fail "more than one time-out"
    ;;
two_devices)
    add_flux8 "$serial"
    add_flux8 "$other_serial"
    start_real
    shown "$two_devices_text" disabled "$bar_off"
    listed "$serial" 3
    listed "$other_serial" 1
    nowhere "0x1FFF7800:512"
    nowhere "Device connected with:"
    nowhere 'Window shows: status "Connected'
    # Alone on the bus, the first one is served; a second one ends that.
    emu unplug "$other_serial"
    identified_as_c4
    emu plug "$other_serial"
    shown "$two_devices_text" disabled "$bar_off"
    listed "$other_serial" 2
    never "0x1FFF7800:512"
    never "Device connected with:"
    ;;
stays_in_app)
    add_flux8 "$serial"
    emu set "$serial" stay_in_app=1
    start_real
    identified_as_c4
    start_write
    expect '"SM_A: /sig_FwDownloaded"' 30
    restarting
    # The device runs its application and does not come back to the boot-loader.
    sleep 4
    [ "$("$KELVANE_USBEMU" get "$serial" where)" = application ] || fail "device not in its application"
    never "Window shows:"
    nowhere "Uploading & verifying"
    nowhere "$done_text"
    # Put back into its boot-loader by hand (within the 30 s the written device is awaited),
    # it is verified.
    emu plug "$serial"
    shown "$verifying_text" disabled 'shown "Uploading & verifying"'
    expect "Uploaded FW matches"
    outcome "verified: firmware written to the device with serial $serial and read back equal"
    shown "$upgraded_text" disabled "shown \"$done_text\""
    ;;
replaced)
    # The written device stays in its application; another one, already current, comes.
    add_flux8 "$serial"
    emu set "$serial" stay_in_app=1
    start_real
    identified_as_c4
    start_write
    restarting
    emu add "$other_serial"
    emu fill "$other_serial" otp "$work/otp.bin"
    emu fill "$other_serial" flash "$KELVANE_FIRMWARE"
    shown "$waiting_text" disabled "$restarting_bar"
    detail_has "Another device (serial $(short_serial $other_serial)) is connected in its place."
    outcome "not verified: another device (serial $other_serial) appeared in place of the written one (serial $serial)" 45
    shown "$replaced_text" disabled "$bar_off"
    detail_has "Device $(short_serial $other_serial) is not used"
    sleep 2
    nowhere "$done_text"
    nowhere "Uploading & verifying"
    nowhere "Reading device with serial \"$other_serial\""
    ;;
no_permission)
    # dfu-util sees the device but may not open it ("Cannot open DFU device 0483:df11").
    add_flux8 "$serial"
    emu set "$serial" open_denied=1
    start_real
    shown "$no_permission_text" disabled "$bar_off"
    detail_has 'See \"Permissions\" in the help'
    nowhere "0x1FFF7800:512"
    # The program's own look at the bus saw it first, and says so once.
    sleep 2
    [ "$(grep -cF "A device 0483:df11 is on the bus, but this user may not open it: LIBUSB_ERROR_ACCESS" "$log")" = 1 ] ||
        fail "the refusal is not logged once"
    echo "ok: the refusal logged once"
    # With access granted (the udev rule), the device is read as usual.
    emu unset "$serial" open_denied
    looking
    identified_as_c4
    ;;
helper_cannot_run)
    # The helper loses its execute permission: every listing fails to start it.
    add_flux8 "$serial"
    start_real
    identified_as_c4
    chmod a-x "$TMPDIR"/upgrade_*/dfu-util*
    expect 'returned: "execvp: Permission denied"'
    shown "$helper_text" disabled "$bar_off"
    detail_has "execvp: Permission denied"
    ;;
drop_on_leave)
    # dfu-util loses the device on leave and fails, though the flash is whole.
    add_flux8 "$serial"
    emu set "$serial" drop_on_leave=1
    start_real
    identified_as_c4
    start_write
    expect "Exit with 74 from"
    line=$(sed -n "${cursor}p" "$log")
    [[ $line == *'"0x08000000:leave"'* ]] || fail "not the write that failed: $line"
    shown "$verifying_text" disabled 'shown "Uploading & verifying"' 30
    expect "Uploaded FW matches"
    outcome "verified: firmware written to the device with serial $serial and read back equal"
    shown "$upgraded_text" disabled "shown \"$done_text\""
    # The exit code alone decides nothing: the read-back does, and the outcome names both.
    line=$(grep -F "Outcome: " "$log")
    [[ $line == *"read back equal to the image, although dfu-util's write exited with 74"* ]] ||
        fail "unexpected outcome: $line"
    flash_holds_image
    ;;
close_during_write)
    # A write of several seconds; Q ends the program, but only once dfu-util has returned.
    add_flux8 "$serial"
    emu set "$serial" poll_ms=4
    start_real
    identified_as_c4
    start_write
    quit_during_write quit
    expect "Trying to stop sm_A"
    expect "Device operation still running; the program ends when it is done" 10
    kill -0 "$pid" || fail "the program ended during the write"
    pgrep -f "^$TMPDIR/upgrade_[^/]*/dfu-util" >/dev/null || fail "dfu-util is not running"
    echo "ok: the program waits for the running dfu-util"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    echo "ok: exit status 0"
    expect '"SM_A: /sig_FwDownloaded"' 1
    nowhere "Exit with"
    if pgrep -f "^$TMPDIR/upgrade_[^/]*/dfu-util" >/dev/null; then
        fail "dfu-util outlived the program"
    fi
    ! compgen -G "$TMPDIR/upgrade_*" >/dev/null || fail "working directory left behind"
    echo "ok: dfu-util had returned and the working directory is gone"
    "$KELVANE_USBEMU" wait "$serial" 5000 >/dev/null || fail "the device did not come back"
    flash_holds_image
    ;;
hup_during_write | kill_during_write)
    # The program's end 3 s into a write does not cut it: dfu-util runs in its own session,
    # with SIGPIPE ignored, and writes the whole image (here in about 15 s).
    add_flux8 "$serial"
    emu set "$serial" poll_ms=30
    start_real
    identified_as_c4
    start_write
    sleep 3
    dfu=$(pgrep -f "^$TMPDIR/upgrade_[^/]*/dfu-util.* -D ") || fail "dfu-util is not writing"
    dir=$(find "$TMPDIR" -maxdepth 1 -name 'upgrade_*')
    if [ "$scenario" = hup_during_write ]; then
        kill -HUP "$pid"
        expect "Asked to quit by a signal"
        # Closed as a user would: the program ends once the write is done.
        wait_for_program
        [ "$exit_status" = 0 ] || fail "exit status $exit_status"
        echo "ok: exit status 0 after the write"
        ! kill -0 "$dfu" 2>/dev/null || fail "dfu-util outlived the program"
        expect '"SM_A: /sig_FwDownloaded"' 1
        [ ! -e "$dir" ] || fail "working directory left behind"
    else
        kill -KILL "$pid"
        wait_for_program
        # The orphaned write holds its folder's lock, so no start removes the folder under it.
        ls -l "/proc/$dfu/fd" | grep -qF "$dir/.lock" || fail "dfu-util does not hold the lock"
        for ((i = 0; i < 600; i++)); do
            kill -0 "$dfu" 2>/dev/null || break
            sleep 0.1
        done
        ! kill -0 "$dfu" 2>/dev/null || fail "dfu-util still writes after 60 s"
        [ -d "$dir" ] || fail "no working directory left by the killed program"
        echo "ok: dfu-util wrote on after the program died; its working directory stayed"
    fi
    "$KELVANE_USBEMU" wait "$serial" 5000 >/dev/null || fail "the device did not come back"
    flash_holds_image
    nowhere "Exit with"
    # The next start removes what the killed program left, and serves the device.
    mv "$log" "$work/log.first"
    cursor=0
    start_real
    if [ "$scenario" = kill_during_write ]; then
        expect "Removed the working directory of an earlier run that ended abruptly: \"$dir\""
    fi
    shown "$verifying_text" disabled 'shown "Uploading & verifying"' 30
    expect "Uploaded FW matches"
    [ "$(find "$TMPDIR" -maxdepth 1 -name 'upgrade_*' | wc -l)" = 1 ] ||
        fail "working directories: $(ls "$TMPDIR")"
    echo "ok: only the new working directory is left"
    ;;
idle_then_plug)
    # Nothing on the bus: the program looks with libusb and starts no listing.
    add_flux8 "$serial"
    emu unplug "$serial"
    start_real
    if hotplug_offered; then
        expect "Looking for 0483:df11 with libusb before each listing; hot-plug events: yes"
    else
        expect "Looking for 0483:df11 with libusb before each listing; hot-plug events: no"
    fi
    looking
    runs=$(calls "$dfu_util" init)
    looks=$(calls kelvane-upgrade list)
    sleep 4
    (($(calls kelvane-upgrade list) >= looks + 4)) || fail "the program stopped looking"
    [ "$(calls "$dfu_util" init)" = "$runs" ] || fail "dfu-util ran while the bus was empty"
    echo "ok: $(($(calls kelvane-upgrade list) - looks)) looks at the bus, no dfu-util run"
    emu plug "$serial"
    identified_as_c4
    emu unplug "$serial"
    looking
    if hotplug_offered; then
        [ "$(calls kelvane-upgrade "hotplug arrived $serial")" = 1 ] || fail "no arrival event"
        [ "$(calls kelvane-upgrade "hotplug left $serial")" = 1 ] || fail "no departure event"
        echo "ok: woken by the arrival and the departure"
    else
        [ "$(calls kelvane-upgrade hotplug)" = 0 ] || fail "hot-plug events while switched off"
        echo "ok: found by polling"
    fi
    ;;
libusb_fails)
    # Without libusb the program lists with dfu-util at every poll, as it always did.
    add_flux8 "$serial"
    emu unplug "$serial"
    KELVANE_USBEMU_INIT_FAILS=kelvane-upgrade start_real
    expect "libusb cannot be initialised: LIBUSB_ERROR_OTHER - every poll lists with dfu-util"
    looking
    runs=$(calls "$dfu_util" init)
    sleep 2
    (($(calls "$dfu_util" init) >= runs + 2)) || fail "no listings"
    echo "ok: listed with dfu-util"
    emu plug "$serial"
    identified_as_c4
    ;;
term_during_write)
    # SIGTERM at about 30 % of a write at half the real device's speed: the machines run on,
    # the written device is read back and judged, the small window says the verdict, and only
    # then does the program end.
    export KELVANE_USBEMU_WRITES=$work/writes
    add_flux8 "$serial"
    emu set "$serial" timing=real timing_percent=50
    start_real
    identified_as_c4 30
    start_write
    for ((i = 0; i < 1200; i++)); do
        (($(flash_received) >= image_size * 3 / 10)) && break
        sleep 0.05
    done
    written=$(flash_received)
    ((written >= image_size * 3 / 10 && written < image_size)) ||
        fail "not within the write: $written of $image_size bytes"
    kill -TERM "$pid"
    echo "ok: SIGTERM with $written of $image_size bytes written"
    expect "Asked to quit by a signal"
    expect "Trying to stop sm_A once the written device has its verdict"
    expect "A write has begun: the program ends once the written device has its verdict"
    expect "Device operation still running; the program ends when it is done"
    expect '"SM_A: /sig_FwDownloaded"' 60
    never "Exit with"
    expect "\"0x08000000:$image_size\", \"-U\"" 40
    expect "Uploaded FW matches"
    outcome "verified: firmware written to the device with serial $serial and read back equal"
    expect "Window shows: status \"$upgraded_text\""
    expect "Quit notice says: $upgraded_text"
    # Written while the program still ran: its shut-down goes on after the verdict.
    expect "Waiting 2 s before deleting objects"
    wait_for_program
    [ "$exit_status" = 0 ] || fail "exit status $exit_status"
    echo "ok: exit status 0 after the verdict"
    last=$(grep -F "Outcome: " "$log" | tail -n 1)
    [[ $last == *"Outcome: verified: firmware written to the device with serial $serial and read back equal"* ]] ||
        fail "the last outcome: $last"
    echo "ok: the last outcome is the verdict of that write"
    if pgrep -f "^$TMPDIR/upgrade_[^/]*/dfu-util" >/dev/null; then
        fail "dfu-util outlived the program"
    fi
    ! compgen -G "$TMPDIR/upgrade_*" >/dev/null || fail "working directory left behind"
    flash_holds_image
    ;;
kill_then_restart)
    # The window killed during a write and started again at once: while the orphaned
    # dfu-util writes, the new start leaves the device alone and says why; once that write
    # has ended it checks the device.
    add_flux8 "$serial"
    emu set "$serial" poll_ms=30
    start_real
    identified_as_c4
    start_write
    sleep 2
    dfu=$(pgrep -f "^$TMPDIR/upgrade_[^/]*/dfu-util.* -D ") || fail "dfu-util is not writing"
    dir=$(find "$TMPDIR" -maxdepth 1 -name 'upgrade_*')
    kill -KILL "$pid"
    wait_for_program
    mv "$log" "$work/log.first"
    start_real
    expect "Working directory of an earlier run still in use: \"$dir\""
    expect "Not starting sm_A yet"
    shown "A firmware write from an earlier start is still going on" disabled "$bar_off"
    detail_has "Do not disconnect the device; the tool checks it when the write is done."
    kill -0 "$dfu" 2>/dev/null || fail "the first write was over before the second start looked"
    echo "ok: the earlier write is said while it runs"
    for ((i = 0; i < 600; i++)); do
        kill -0 "$dfu" 2>/dev/null || break
        sleep 0.1
    done
    ! kill -0 "$dfu" 2>/dev/null || fail "dfu-util still writes after 60 s"
    expect "The earlier start's process has ended; its working directory is free" 10
    # Nothing was done with the device until then: no listing, no read, no advice to
    # disconnect it.
    for text in "Starting sm_A" '"-U"' "could not be read" "Disconnect it"; do
        ! head -n "$cursor" "$log" | grep -qF -- "$text" || fail "seen before the write ended: $text"
    done
    echo "ok: the device was left alone until the first write ended"
    expect "Removed the working directory of an earlier run that ended abruptly: \"$dir\""
    expect "Starting sm_A"
    shown "$verifying_text" disabled 'shown "Uploading & verifying"' 30
    expect "Uploaded FW matches"
    outcome "verified: the device with serial $serial already held this firmware"
    nowhere "could not be read"
    [ ! -e "$dir" ] || fail "the first run's working directory is left"
    flash_holds_image
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
