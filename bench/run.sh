#!/usr/bin/env bash
# Benchmark of the real program in real-device mode: its embedded dfu-util drives the
# emulated STM32 boot-loader of tests/usbemu (knob timing=real) under a virtual X display of
# its own. Every figure is taken once per round; BENCHMARKS.md gets the median, min and max
# over the rounds next to the target. Nothing here asserts a timing.
#   bench/run.sh [BUILD_DIR] [--rounds N] [--idle SECONDS] [--out FILE] [--bar-only]
# BUILD_DIR is a built tree (default: build, as tools/setup.sh makes it); 5 rounds with
# 60 s of idle polling each take about ten minutes, the progress bar's part (two upgrades,
# alone with --bar-only, which rewrites only its section of FILE) three more. Raw logs stay in
# BUILD_DIR/bench.
# Needs Xvfb, xdotool, a C++ compiler and Qt's development files (tools/setup.sh deps).
# At the end bench/idle_detect.sh adds its section (idle cost, detection time).
set -euo pipefail
export LC_ALL=C

bar_only=0
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_options "$@"
firmware=$(cache KELVANE_RESOURCE_STAGE)/firmware.bin
bench_setup "$build/bench" "$firmware"
size=$(stat -c %s "$firmware")
# shellcheck disable=SC2046 # pkg-config's words
c++ "${flags[@]}" -fPIC -shared "$top/bench/guiprobe.cpp" -o "$work/libguiprobe.so" \
    $(pkg-config --cflags --libs Qt5Widgets)

emu() { "$usbemu" "$@" >/dev/null; }

pid=
xvfb=
cleanup() {
    local p
    for p in "$pid" "$xvfb"; do
        if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
            kill "$p" 2>/dev/null || true
            wait "$p" 2>/dev/null || true
        fi
    done
}
trap cleanup EXIT

# A virtual display of its own, so that nothing else on screen takes the clicks or the time.
# Xvfb picks a free display number itself (-displayfd): no race with other virtual displays.
Xvfb -displayfd 3 -screen 0 1280x800x24 -dpi 96 -nolisten tcp 3>"$work/display" \
    2>"$work/xvfb.log" &
xvfb=$!
for ((i = 0; i < 200; i++)); do
    [ -s "$work/display" ] && break
    sleep 0.05
done
[ -s "$work/display" ] || fail "Xvfb did not start (see $work/xvfb.log)"
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

# probe_at WHAT: the time of the probe's first WHAT line, once it is there, into $at.
probe_at() {
    local i
    for ((i = 0; i < 400; i++)); do
        at=$(awk -v w="$1" '$1 == w { print $2; exit }' "$probe" 2>/dev/null || true)
        [ -n "$at" ] && return 0
        sleep 0.05
    done
    fail "probe wrote no '$1' line"
}

# cpu_ticks: the program's own CPU time and that of its ended children (dfu-util), in ticks.
cpu_ticks() {
    local f
    read -r -a f < <(sed 's/^.*) //' "/proc/$pid/stat")
    self=$((f[11] + f[12]))
    children=$((f[13] + f[14]))
}

peak_rss_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"; }

click_install_button() {
    # shellcheck disable=SC2034 # set by xdotool's --shell output
    local X Y WIDTH HEIGHT SCREEN WINDOW window
    window=$(xdotool search --pid "$pid" --name '^Kelvane Firmware Upgrade Tool$' | head -n 1)
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # Design rectangle (207, 417, 250, 40) of the 665-pixel-wide window.
    xdotool mousemove --sync $((X + (207 + 125) * WIDTH / 665)) $((Y + (417 + 20) * WIDTH / 665))
    click_at=$(now)
    xdotool click 1
}

round() {
    local r=$1 dir=$work/round$1
    mkdir -p "$dir/tmp" "$dir/usb"
    export KELVANE_USBEMU_STATE=$dir/usb
    log=$dir/log
    probe=$dir/probe
    cursor=0
    : >"$log"

    # Start-up, with the bus empty.
    local start
    start=$(now)
    # Its run log goes to the run's own folder, as a user's goes to theirs.
    TMPDIR=$dir/tmp XDG_STATE_HOME=$dir/state LD_LIBRARY_PATH=$usblib LD_PRELOAD=$work/libguiprobe.so \
        KELVANE_GUI_PROBE_OUT=$probe "$program" -l 2> >("$work/stamp" >"$log") >/dev/null &
    pid=$!
    seen "Starting sm_A" 20
    record startup_worker_ms "$(ms $((at - start)))"
    probe_at exposed
    record startup_window_ms "$(ms $((at - start)))"

    # Idle: polling with no device.
    sleep 3
    local t1 s1 c1 t2
    cpu_ticks
    t1=$(now) s1=$self c1=$children
    sleep "$idle"
    cpu_ticks
    t2=$(now)
    # percent of one core, to one hundredth
    record idle_cpu_program_pct "$(awk -v t="$((self - s1))" -v d="$((t2 - t1))" -v k="$clk_tck" \
        'BEGIN { printf "%.2f", t / k / (d / 1e6) * 100 }')"
    record idle_cpu_total_pct "$(awk -v t="$((self - s1 + children - c1))" -v d="$((t2 - t1))" \
        -v k="$clk_tck" 'BEGIN { printf "%.2f", t / k / (d / 1e6) * 100 }')"
    record idle_cpu_ms_per_min "$(awk -v t="$((self - s1 + children - c1))" -v d="$((t2 - t1))" \
        -v k="$clk_tck" 'BEGIN { printf "%d", t / k / (d / 1e6) * 60000 }')"
    record idle_peak_rss_mb "$(awk -v k="$(peak_rss_kb)" 'BEGIN { printf "%.1f", k / 1024 }')"

    # Detection: the device is plugged in at a random point of the poll cycle.
    emu add "$serial" --unplugged
    emu fill "$serial" otp "$work/otp.bin"
    emu fill "$serial" flash "$work/c4.bin"
    emu set "$serial" timing=real
    sleep "0.$((RANDOM % 10))"
    local plug
    plug=$(now)
    emu plug "$serial"
    seen '"0x1FFF7800:512", "-U"'
    record detect_listed_ms "$(ms $((at - plug)))"
    local read_from=$at
    seen "Device connected with:"
    record detect_read_ms "$(ms $((at - read_from)))"
    record detect_ms "$(ms $((at - plug)))"
    seen "install button enabled"

    # The whole upgrade from the click, with the probe's timer ticking from the click on.
    sleep 1
    click_install_button
    local click=$click_at
    seen "Install clicked" 5
    seen '"0x08000000:leave", "-D"' 5
    local write_from=$at
    record up_pickup_ms "$(ms $((write_from - click)))"
    seen '"SM_A: /sig_FwDownloaded"' 120
    local written=$at
    record up_write_ms "$(ms $((written - write_from)))"
    seen '"0x1FFF7800:512", "-U"' 30
    local reread=$at
    record up_back_ms "$(ms $((reread - written)))"
    seen "Device connected with:" 30
    local known=$at
    record up_reread_ms "$(ms $((known - reread)))"
    seen "\"0x08000000:$size\", \"-U\"" 30
    local verify_from=$at
    record up_verify_wait_ms "$(ms $((verify_from - known)))"
    seen "Done. Disconnect USB cable." 60
    local done=$at
    record up_verify_ms "$(ms $((done - verify_from)))"
    record upgrade_ms "$(ms $((done - click)))"
    # The longest gap between ticks, what the GUI thread did in it (ran, waited for a CPU),
    # and the longest gap less the waiting: the part the program itself answers for.
    awk -v a="$click" -v b="$done" '
        $1 == "tick" && $2 >= a && $2 <= b {
            if (t) {
                g = $2 - t
                if (g > max) { max = g; run = $3 - r; wait = $4 - w }
                if (g - ($4 - w) > own) own = g - ($4 - w)
            }
            t = $2; r = $3; w = $4
        }
        END {
            printf "gui_gap_ms\t%.1f\ngui_gap_run_ms\t%.1f\ngui_gap_wait_ms\t%.1f\n", max / 1000, run / 1000, wait / 1000
            printf "gui_own_gap_ms\t%.1f\n", own / 1000
        }' "$probe" >>"$work/figures.tsv"
    record peak_rss_mb "$(awk -v k="$(peak_rss_kb)" 'BEGIN { printf "%.1f", k / 1024 }')"

    # End the program the way the session would, before the device is touched by hand.
    kill -TERM "$pid"
    wait "$pid" || fail "the program ended with status $?"
    pid=

    # The same device operations by hand: write and leave, wait for the device to be back,
    # read back as many bytes as the image has, compare.
    emu fill "$serial" flash "$work/c4.bin"
    local m0 m1 m2 m3 m4
    m0=$(now)
    LD_LIBRARY_PATH=$usblib "$dfu" -d 0483 -a 0 -s 0x08000000:leave -D "$firmware" \
        >"$dir/manual-write.log" 2>&1 || true # as the program, the write's status is not used
    m1=$(now)
    emu wait "$serial" 10000
    m2=$(now)
    LD_LIBRARY_PATH=$usblib "$dfu" -d 0483 -a 0 -s "0x08000000:$size" -U "$dir/readback.bin" \
        >"$dir/manual-read.log" 2>&1 || fail "manual read-back failed: $dir/manual-read.log"
    m3=$(now)
    cmp -s "$firmware" "$dir/readback.bin" || fail "manual read-back differs"
    m4=$(now)
    record man_write_ms "$(ms $((m1 - m0)))"
    record man_back_ms "$(ms $((m2 - m1)))"
    record man_read_ms "$(ms $((m3 - m2)))"
    record man_cmp_ms "$(ms $((m4 - m3)))"
    record manual_ms "$(ms $((m4 - m0)))"
}

# ---- The progress bar: does it follow the write? ----
bar_speeds=(100 300)

# bar_round PERCENT: one upgrade with the emulated boot-loader at PERCENT % of the real
# device's times (300: three times slower); its figures carry the percentage.
bar_round() {
    local speed=$1 dir=$work/bar$1
    mkdir -p "$dir/tmp" "$dir/usb"
    export KELVANE_USBEMU_STATE=$dir/usb KELVANE_USBEMU_WRITES=$dir/writes
    log=$dir/log
    probe=$dir/probe
    cursor=0
    : >"$log"
    emu add "$serial"
    emu fill "$serial" otp "$work/otp.bin"
    emu fill "$serial" flash "$work/c4.bin"
    emu set "$serial" timing=real "timing_percent=$speed"
    TMPDIR=$dir/tmp XDG_STATE_HOME=$dir/state LD_LIBRARY_PATH=$usblib \
        LD_PRELOAD=$work/libguiprobe.so KELVANE_GUI_PROBE_OUT=$probe "$program" -l \
        2> >("$work/stamp" >"$log") >/dev/null &
    pid=$!
    seen "install button enabled" 30
    sleep 1
    click_install_button
    local click=$click_at from to finished
    seen '"0x08000000:leave", "-D"' 10
    from=$at
    seen '"SM_A: /sig_FwDownloaded"' 300
    to=$at
    seen "Done. Disconnect USB cable." 60
    finished=$at
    kill -TERM "$pid"
    wait "$pid" || fail "the program ended with status $?"
    pid=
    unset KELVANE_USBEMU_WRITES
    {
        printf 'bar_write_ms_%s\t%s\n' "$speed" "$(ms $((to - from)))"
        bar_figures "$speed" "$dir" "$from" "$to" "$click" "$finished"
    } >>"$work/bar.tsv"
}

# bar_figures PERCENT DIR FROM TO CLICK DONE: the bar error over the write, the GUI gap over
# the upgrade.
bar_figures() {
    local speed=$1 dir=$2 from=$3 to=$4 click=$5 finished=$6
    # The bar against the flash, from the write's start to its end: at every change of either,
    # the gap between the bar's value and the percentage of the image programmed so far.
    {
        awk '$1 == "bar" { print $2, "b", $3 }' "$dir/probe"
        awk '$2 >= "0x08000000" && $2 < "0x08100000" { print $1, "w", $3 }' "$dir/writes"
    } | sort -n -k1,1 | awk -v a="$from" -v b="$to" -v size="$size" -v s="$speed" '
            $2 == "b" { bar = $3 }
            $2 == "w" { bytes += $3 }
            $1 >= a && $1 <= b {
                gap = bar - 100 * bytes / size
                if (gap < 0) gap = -gap
                if (gap > max) max = gap
            }
            END { printf "bar_error_%s\t%.1f\n", s, max }'
    # The longest gap between ticks, and the longest less the time spent waiting for a CPU.
    awk -v a="$click" -v b="$finished" -v s="$speed" '
        $1 == "tick" && $2 >= a && $2 <= b {
            if (t) {
                g = $2 - t
                if (g > max) max = g
                if (g - ($4 - w) > own) own = g - ($4 - w)
            }
            t = $2; w = $4
        }
        END {
            printf "bar_gui_gap_ms_%s\t%.1f\n", s, max / 1000
            printf "bar_gui_own_gap_ms_%s\t%.1f\n", s, own / 1000
        }' "$dir/probe"
}

# bar_row TITLE FIGURE TARGET LIMIT: one row, a cell per speed; the verdict when LIMIT is set.
bar_row() {
    local cells='' verdict='' v speed
    for speed in "${bar_speeds[@]}"; do
        v=$(awk -F'\t' -v k="$2_$speed" '$1 == k { print $2 }' "$work/bar.tsv")
        cells+=" ${v:--} |"
        [ -z "$4" ] || awk -v v="$v" -v l="$4" 'BEGIN { exit !(v != "" && v + 0 <= l + 0) }' ||
            verdict=missed
    done
    [ -z "$4" ] || verdict=" (${verdict:-met})"
    printf '| %s |%s %s%s |\n' "$1" "$cells" "$3" "$verdict"
}

# bar_part: the rounds, then the section "## Progress bar" of the output file, rewritten in
# place (or added at its end).
bar_part() {
    local speed bar_started bar_commit
    bar_started=$(date -u '+%Y-%m-%d %H:%M UTC')
    bar_commit=$(git -C "$top" describe --always --dirty 2>/dev/null || echo "not a git checkout")
    : >"$work/bar.tsv"
    for speed in "${bar_speeds[@]}"; do
        say "progress bar: the device at $speed % of the real times"
        bar_round "$speed"
    done
    {
        # What comes before the section, without its trailing blank lines, and one blank line.
        if [ -f "$out" ]; then
            awk '/^## Progress bar$/ { exit } /^$/ { blank++; next }
                { for (; blank; blank--) print ""; print }' "$out"
            echo
        fi
        cat <<EOF
## Progress bar

Generated by \`bench/run.sh\` (alone: \`bench/run.sh --bar-only\`); $bar_started; commit
$bar_commit. One upgrade per device speed, set up as above, with the emulated boot-loader's
times (\`timing=real\`) scaled by \`timing_percent\`: 100 % is the real device, 300 % one three
times slower.

| figure | 100 % | 300 % | target |
|---|---|---|---|
EOF
        bar_row "write and leave (dfu-util), ms" bar_write_ms "" ""
        bar_row "bar error: largest gap between the bar and the flash's fraction written, points" bar_error "<= 5" 5
        bar_row "GUI: longest gap between 10-ms ticks during the upgrade, progress on, ms" bar_gui_gap_ms "< 50" 49.99
        bar_row "GUI: that gap less the GUI thread's waiting for a CPU, ms" bar_gui_own_gap_ms "" ""
        cat <<EOF

- Bar error: from the start of the write's dfu-util run to its end, at every change of the
  bar's value (read by the probe at each 10-ms tick) and at every block the emulated flash
  programs (\`KELVANE_USBEMU_WRITES\`, the same clock), the gap between the bar's value and
  the percentage of the image programmed so far. dfu-util 0.9 redraws its own bar when it has
  grown by 4 % or a second has passed, so no bar fed by it follows more closely than that.
- GUI gap: as in the table above, from the click to the done line, now with the bar
  following dfu-util's reports; the load average at the end of this part was $(cut -d' ' -f1-3 /proc/loadavg)
  (the machine may be shared, and waiting for a CPU is the machine's, not the program's).
EOF
    } >"$out.new"
    mv "$out.new" "$out"
    say "written: $out, section Progress bar (raw figures: $work/bar.tsv)"
}

if ((bar_only)); then
    bar_part
    exit 0
fi

run_rounds ""

# Median, min and max of each figure over the rounds; derived figures per round first.
awk -F'\t' '
    { v[$1, ++n[$1]] = $2; round[$1] = n[$1] }
    END {
        for (i = 1; i <= n["upgrade_ms"]; i++) {
            up = v["upgrade_ms", i]; man = v["manual_ms", i]
            pauses = v["up_pickup_ms", i] + 500 + 1000
            printf "ratio\t%.2f\n", up / man
            printf "diff_ms\t%d\n", up - man
            printf "pauses_ms\t%d\n", pauses
            printf "rest_ms\t%d\n", up - man - pauses
        }
    }' "$work/figures.tsv" >"$work/derived.tsv"
cat "$work/derived.tsv" >>"$work/figures.tsv"

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
mem_total=$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
commit=$(git -C "$top" describe --always --dirty 2>/dev/null || echo "not a git checkout")

{
    cat <<EOF
# Benchmarks

Generated by \`bench/run.sh\` (\`tools/setup.sh bench\`); do not edit by hand.

- Date: $started; commit $commit; $rounds rounds, ${idle} s of idle polling each
- Machine: $(nproc) cores ($cpu_model), $mem_total memory; load average $loadavg_start at the
  start, $loadavg_end at the end (the machine may be shared)
- Set-up: the program (build type $(cache CMAKE_BUILD_TYPE)) in real-device mode with \`-l\`,
  its embedded $("$dfu" -V 2>/dev/null | head -n 1) driving the emulated boot-loader of
  tests/usbemu with \`timing=real\` (104 ms per 2048-byte block, sector erase 250/550/1000 ms),
  under Xvfb; a ${size}-byte image over firmware C4

Times in milliseconds unless named otherwise. Targets hold for the median.

| figure | median | min | max | target |
|---|---|---|---|---|
EOF
    row "start-up: process start to window shown" startup_window_ms "< 1000 ($(verdict startup_window_ms 1000))"
    row "start-up: process start to \"Starting sm_A\"" startup_worker_ms "< 1000 ($(verdict startup_worker_ms 1000))"
    row "idle CPU, program alone, % of one core" idle_cpu_program_pct ""
    row "idle CPU, program and its dfu-util runs, % of one core" idle_cpu_total_pct "< 2 ($(verdict idle_cpu_total_pct 2))"
    row "idle CPU time per minute, program and its dfu-util runs" idle_cpu_ms_per_min ""
    row "peak resident memory while idle, MB" idle_peak_rss_mb "< 80 ($(verdict idle_peak_rss_mb 80))"
    row "peak resident memory over the whole run, MB" peak_rss_mb "< 80 ($(verdict peak_rss_mb 80))"
    row "detection: plugged in to \"Device connected with:\"" detect_ms "poll period 500"
    row "&nbsp;&nbsp;plugged in to the OTP read (next poll, listing)" detect_listed_ms ""
    row "&nbsp;&nbsp;reading the device (OTP, firmware block)" detect_read_ms ""
    row "whole upgrade: click to \"Done. Disconnect USB cable.\"" upgrade_ms "<= manual + pauses + 500 ($(verdict rest_ms 501))"
    row "&nbsp;&nbsp;click to the write (rest of a 1000-ms pause)" up_pickup_ms ""
    row "&nbsp;&nbsp;write and leave (dfu-util)" up_write_ms ""
    row "&nbsp;&nbsp;written to the next read (500-ms pause, listings)" up_back_ms ""
    row "&nbsp;&nbsp;reading the device again" up_reread_ms ""
    row "&nbsp;&nbsp;device announced to the read-back (1000-ms pause)" up_verify_wait_ms ""
    row "&nbsp;&nbsp;read-back and compare" up_verify_ms ""
    row "the same by hand: write, re-enumeration, read-back, cmp" manual_ms ""
    row "&nbsp;&nbsp;write and leave (dfu-util)" man_write_ms ""
    row "&nbsp;&nbsp;until the device is back" man_back_ms ""
    row "&nbsp;&nbsp;read-back (dfu-util)" man_read_ms ""
    row "&nbsp;&nbsp;cmp" man_cmp_ms ""
    row "upgrade / by hand (ratio)" ratio ""
    row "upgrade - by hand" diff_ms ""
    row "&nbsp;&nbsp;of it the worker's pauses (rest of 1000 + 500 + 1000)" pauses_ms ""
    row "&nbsp;&nbsp;of it the rest" rest_ms "<= 500 ($(verdict rest_ms 501))"
    row "GUI: longest gap between 10-ms ticks during the upgrade" gui_gap_ms "< 50 ($(verdict gui_gap_ms 50))"
    row "&nbsp;&nbsp;in it the GUI thread ran" gui_gap_run_ms ""
    row "&nbsp;&nbsp;in it the GUI thread waited for a CPU" gui_gap_wait_ms ""
    row "GUI: longest gap less the waiting for a CPU" gui_own_gap_ms ""
    cat <<EOF

How each figure is taken:

- Start-up: from just before the program is started to the first expose of its window (a
  probe loaded with LD_PRELOAD, bench/guiprobe.cpp) and to the arrival of the log line.
- Idle: CPU time from /proc over ${idle} s of polling with the bus empty, 3 s after start-up;
  the dfu-util runs count once the program has reaped them. Peak memory is VmHWM.
- Detection: the emulated device is plugged in (\`kelvane-usbemu plug\`) at a random moment.
- Upgrade: from the click on the install button (xdotool) to the log line with the text.
  The worker's pauses are the rest of the 1000-ms pause in which the click falls, the 500 ms
  before the first listing after the write, and the 1000 ms before the read-back.
- By hand: the program ended, the flash set back to C4, then the program's own dfu-util
  command lines one after the other, \`kelvane-usbemu wait\` for the re-enumeration, \`cmp\`.
- GUI: the probe starts a 10-ms timer on the GUI thread at the click; the figure is the
  longest time between two of its ticks until the done line. The scheduler's account of
  the GUI thread (/proc/thread-self/schedstat) splits it: time on a CPU is work of the
  program, time waiting for a CPU is the machine's load (dfu-util, the X server, others).
EOF
} >"$out.new"
mv "$out.new" "$out"
say "written: $out (raw figures: $work/figures.tsv)"
bar_part

# Idle cost and detection time: a section of its own, from a script that also runs alone.
bash "$top/bench/idle_detect.sh" "$build" --rounds "$rounds" --idle "$idle" --out "$out"
