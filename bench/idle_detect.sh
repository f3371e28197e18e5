#!/usr/bin/env bash
# Benchmark of the idle cost and of the detection time, in real-device mode on the emulated
# boot-loader of tests/usbemu. Writes its own section of BENCHMARKS.md (between the markers
# below; the rest of the file stays as it is) and runs alone or from bench/run.sh.
#   bench/idle_detect.sh [BUILD_DIR] [--rounds N] [--idle SECONDS] [--out FILE] [--section FILE]
# With --section it writes its section to FILE alone (bench/run.sh puts it into the whole).
# Each round measures, side by side over the same SECONDS with the bus empty: the program
# with hot-plug events, the program with them switched off, a bare dfu-util listing every
# 500 ms, and a bare libusb look every 500 ms; then plugs a device in and times its
# announcement, with hot-plug and without, and the listing plus the two reads by hand.
# Nothing here asserts a timing.
set -euo pipefail
export LC_ALL=C

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_options "$@"
bench_setup "$build/bench-idle"
# shellcheck disable=SC2046 # pkg-config's words
c++ "${flags[@]}" "$top/bench/usblook.cpp" -o "$work/usblook" \
    $(pkg-config --cflags-only-I libusb-1.0 | sed 's/-I/-isystem /g') $(pkg-config --libs libusb-1.0)

# per_minute TICKS MICROSECONDS: CPU milliseconds per minute
per_minute() { awk -v t="$1" -v d="$2" -v k="$clk_tck" 'BEGIN { printf "%d", t / k / (d / 1e6) * 60000 }'; }
pct() { awk -v m="$1" 'BEGIN { printf "%.3f", m / 60000 * 100 }'; }

pids=()
cleanup() {
    local p
    unfollow
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT

# start NAME [ENV...]: the program in real-device mode with -l, on a bus of its own (empty),
# its log lines stamped; its pid goes into pid_NAME.
start() {
    local name=$1 dir=$work/$1
    shift
    mkdir -p "$dir/tmp" "$dir/usb" "$dir/lock"
    chmod 700 "$dir/lock"
    : >"$dir/log"
    # Each with an instance lock of its own: they run side by side.
    env "$@" QT_QPA_PLATFORM=offscreen "TMPDIR=$dir/tmp" "LD_LIBRARY_PATH=$usblib" \
        "KELVANE_USBEMU_STATE=$dir/usb" "KELVANE_USBEMU_TRACE=$dir/trace" \
        bash "$top/tests/support/own-lock.sh" "$dir/lock" "$program" -l \
        2> >("$work/stamp" >"$dir/log") >/dev/null &
    printf -v "pid_$name" '%s' $!
    pids+=("$!")
}

# ticks PID: its CPU time and that of its reaped children, in ticks
ticks() {
    local f
    read -r -a f < <(sed 's/^.*) //' "/proc/$1/stat")
    echo $((f[11] + f[12] + f[13] + f[14]))
}

emu() { KELVANE_USBEMU_STATE=$1 "$usbemu" "${@:2}" >/dev/null; }

# A Flux-8 with firmware C4 on the bus of NAME, with the real boot-loader's timing.
add_device() {
    local usb=$work/$1/usb
    emu "$usb" add "$serial" --unplugged
    emu "$usb" fill "$serial" otp "$work/otp.bin"
    emu "$usb" fill "$serial" flash "$work/c4.bin"
    emu "$usb" set "$serial" timing=real
}

# detect NAME: plugs the device in at a random moment of the poll cycle; the time until the
# program announces it, in ms, into $detected; from the emulator's trace, the time until the
# first look that sees it into $looked, and from there to the start of the listing's
# dfu-util into $spawned.
detect() {
    local name=$1 plug
    follow "$work/$name/log"
    seen "Starting sm_A" 20
    add_device "$name"
    sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
    emu "$work/$name/usb" plug "$serial"
    # The device is on the bus from the moment its record was written.
    plug=$(stat -c %.6Y "$work/$name/usb/$serial/device")
    plug=${plug/./}
    seen "Device connected with:" 30
    detected=$(ms $((at - plug)))
    unfollow
    read -r looked spawned < <(awk -v p="$plug" '
        function us(s) { sub(/^at=/, "", s); split(s, a, "."); return a[1] * 1000000 + a[2] }
        $1 == "kelvane-upgrade" && $2 == "list" && $3 > 0 && !look && us($4) >= p { look = us($4); next }
        look && $1 ~ /^dfu-util/ && $2 == "init" && !spawn { spawn = us($3) }
        END { printf "%d %d\n", (look - p) / 1000 + 0.5, (spawn - look) / 1000 + 0.5 }' \
        "$work/$name/trace")
}

round() {
    local r=$1 t1 t2 h1 p1 h2 p2 u
    rm -rf "$work/hotplug" "$work/polling" "$work/bare"
    start hotplug
    start polling KELVANE_USBEMU_HOTPLUG=0
    follow "$work/hotplug/log"
    seen "Starting sm_A" 20
    follow "$work/polling/log"
    seen "Starting sm_A" 20
    unfollow
    sleep 3
    # Side by side over the same time: the two programs, bare dfu-util, bare libusb.
    mkdir -p "$work/bare/usb"
    KELVANE_USBEMU_STATE=$work/bare/usb LD_LIBRARY_PATH=$usblib \
        "$work/usblook" "$idle" 500 >"$work/bare/usblook" &
    u=$!
    pids+=("$u")
    # shellcheck disable=SC2016 # expanded by the inner shell
    KELVANE_USBEMU_STATE=$work/bare/usb LD_LIBRARY_PATH=$usblib bash -c '
        exec {pause}<> <(:)
        end=$((SECONDS + $1))
        while ((SECONDS < end)); do
            "$2" -d 0483 -l >/dev/null 2>&1 || true
            read -r -t 0.5 -u "$pause" || true
        done
        times' _ "$idle" "$dfu" >"$work/bare/times" &
    local d=$!
    pids+=("$d")
    local runs1 runs2
    runs1=$(grep -c "^dfu-util[^ ]* init" "$work/hotplug/trace" 2>/dev/null || true)
    # shellcheck disable=SC2154 # pid_hotplug and pid_polling are set by start
    t1=$(now) h1=$(ticks "$pid_hotplug") p1=$(ticks "$pid_polling")
    sleep "$idle"
    t2=$(now) h2=$(ticks "$pid_hotplug") p2=$(ticks "$pid_polling")
    runs2=$(grep -c "^dfu-util[^ ]* init" "$work/hotplug/trace" 2>/dev/null || true)
    wait "$u" "$d"
    record idle_hotplug_ms "$(per_minute $((h2 - h1)) $((t2 - t1)))"
    record idle_polling_ms "$(per_minute $((p2 - p1)) $((t2 - t1)))"
    record idle_listings "$((${runs2:-0} - ${runs1:-0}))"
    record idle_looks "$(($(grep -c "^kelvane-upgrade list" "$work/hotplug/trace") ))"
    record idle_usblook_ms "$(awk -v s="$idle" '{ printf "%d", $1 / s * 60 }' "$work/bare/usblook")"
    # bash's times: the shell, then its children (dfu-util): user and system, as 0m1.234s
    record idle_dfu_ms "$(tail -n 1 "$work/bare/times" | awk -v s="$idle" '{
        split($1, u, /[ms]/); split($2, y, /[ms]/)
        printf "%d", ((u[1] + y[1]) * 60 + u[2] + y[2]) * 1000 / s * 60 }')"

    local kind
    for kind in hotplug polling; do
        detect "$kind"
        record "detect_${kind}_ms" "$detected"
        record "detect_${kind}_look_ms" "$looked"
        record "detect_${kind}_spawn_ms" "$spawned"
    done
    cleanup
    pids=()

    # By hand: the listing and the two reads the program makes of a new device.
    local m0 m1 usb=$work/hotplug/usb
    m0=$(now)
    KELVANE_USBEMU_STATE=$usb LD_LIBRARY_PATH=$usblib "$dfu" -d 0483 -l >/dev/null 2>&1
    KELVANE_USBEMU_STATE=$usb LD_LIBRARY_PATH=$usblib "$dfu" -d 0483 -a 2 -s 0x1FFF7800:512 \
        -U "$work/otp.read" >/dev/null 2>&1 || fail "OTP read by hand failed"
    KELVANE_USBEMU_STATE=$usb LD_LIBRARY_PATH=$usblib "$dfu" -d 0483 -a 0 -s 0x08000000:2048 \
        -U "$work/info.read" >/dev/null 2>&1 || fail "information block read by hand failed"
    m1=$(now)
    rm -f "$work/otp.read" "$work/info.read"
    record by_hand_ms "$(ms $((m1 - m0)))"
}

run_rounds "idle and detection: "

# Per round: detection less the by-hand floor; idle in % of one core.
awk -F'\t' '{ v[$1, ++n[$1]] = $2 } END {
    for (i = 1; i <= n["by_hand_ms"]; i++) {
        printf "over_hand_hotplug_ms\t%d\n", v["detect_hotplug_ms", i] - v["by_hand_ms", i]
        printf "over_hand_polling_ms\t%d\n", v["detect_polling_ms", i] - v["by_hand_ms", i]
        printf "idle_hotplug_pct\t%.3f\n", v["idle_hotplug_ms", i] / 600
        printf "idle_polling_pct\t%.3f\n", v["idle_polling_ms", i] / 600
        if (v["idle_usblook_ms", i] > 0)
            printf "idle_ratio\t%.2f\n", v["idle_hotplug_ms", i] / v["idle_usblook_ms", i]
        if (v["by_hand_ms", i] > 0)
            printf "detect_ratio\t%.2f\n", v["detect_hotplug_ms", i] / v["by_hand_ms", i]
    } }' "$work/figures.tsv" >"$work/derived.tsv"
cat "$work/derived.tsv" >>"$work/figures.tsv"

{
    echo "<!-- idle and detection: begin (bench/idle_detect.sh) -->"
    cat <<EOF
## Idle cost and detection

Generated by \`bench/idle_detect.sh\` (run by \`bench/run.sh\`); do not edit by hand.

- $started; commit $(git -C "$top" describe --always --dirty 2>/dev/null || echo "-");
  $rounds rounds, ${idle} s of idle each; load average $loadavg_start at the start,
  $loadavg_end at the end (the machine is shared: CPU time per process is still valid,
  wall-clock times stretch with the load)
- Set-up: the program in real-device mode with \`-l\` on Qt's offscreen platform, each
  instance on an emulated bus of its own; the device with \`timing=real\`

| figure | median | min | max | target |
|---|---|---|---|---|
EOF
    row "idle CPU per minute (ms), program and its children, hot-plug" idle_hotplug_ms ""
    row "&nbsp;&nbsp;the same in % of one core" idle_hotplug_pct "< 0.3 ($(verdict idle_hotplug_pct 0.3))"
    row "&nbsp;&nbsp;dfu-util listings in the idle time" idle_listings "0"
    row "&nbsp;&nbsp;looks at the bus with libusb since start-up" idle_looks ""
    row "idle CPU per minute (ms), program and its children, hot-plug off" idle_polling_ms ""
    row "&nbsp;&nbsp;the same in % of one core" idle_polling_pct "< 0.3 ($(verdict idle_polling_pct 0.3))"
    row "bare dfu-util listing every 500 ms, CPU per minute (ms)" idle_dfu_ms ""
    row "bare libusb look every 500 ms, CPU per minute (ms) (floor)" idle_usblook_ms ""
    row "idle with hot-plug / bare libusb look loop (ratio)" idle_ratio ""
    row "detection with hot-plug: plugged in to \"Device connected with:\"" detect_hotplug_ms ""
    row "&nbsp;&nbsp;less the by-hand floor" over_hand_hotplug_ms "<= 100 ($(verdict over_hand_hotplug_ms 101))"
    row "&nbsp;&nbsp;plugged in to the first look that sees it (hot-plug wake-up)" detect_hotplug_look_ms ""
    row "&nbsp;&nbsp;that look to the start of the listing's dfu-util" detect_hotplug_spawn_ms ""
    row "detection without hot-plug (polling every 500 ms)" detect_polling_ms ""
    row "&nbsp;&nbsp;less the by-hand floor" over_hand_polling_ms "<= 500 ($(verdict over_hand_polling_ms 501))"
    row "&nbsp;&nbsp;plugged in to the first look that sees it (rest of the pause)" detect_polling_look_ms ""
    row "&nbsp;&nbsp;that look to the start of the listing's dfu-util" detect_polling_spawn_ms ""
    row "by hand: dfu-util listing, OTP read, information block read (floor)" by_hand_ms ""
    row "detection with hot-plug / by hand (ratio)" detect_ratio ""
    cat <<EOF

- Idle: CPU time from /proc (the program and the dfu-util runs it has reaped) over ${idle} s
  with the bus empty, 3 s after "Starting sm_A"; listings are counted in the emulator's
  trace (one \`init\` per dfu-util run). The bare dfu-util loop and the bare libusb loop
  (bench/usblook.cpp) run in the same ${idle} s on an empty bus of their own.
- Detection: the device is plugged in (\`kelvane-usbemu plug\`) at a random moment; the
  time runs from the write of its record (file time, a few ms coarse) to the stamped log
  line. The looks and dfu-util's start are the emulator's trace lines (\`list\`, \`init\`).
  By hand: the three dfu-util runs the program makes of a new device, one after the other,
  from a shell.
EOF
    echo "<!-- idle and detection: end -->"
} >"$work/section.md"

if [ -n "$section" ]; then
    mv "$work/section.md" "$section"
    say "written: $section (raw figures: $work/figures.tsv)"
    exit 0
fi
# The section replaces its earlier self, or is added at the end.
touch "$out"
awk -v section="$work/section.md" '
    /^<!-- idle and detection: begin/ { skip = 1; while ((getline l < section) > 0) print l; done = 1 }
    !skip { print }
    /^<!-- idle and detection: end -->/ { skip = 0 }
    END { if (!done) { print ""; while ((getline l < section) > 0) print l } }' "$out" >"$out.new"
mv "$out.new" "$out"
say "written: $out (raw figures: $work/figures.tsv)"
