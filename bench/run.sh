#!/usr/bin/env bash
# Benchmark of the real program in real-device mode, each figure beside its floor measured in
# the same run: its embedded dfu-util drives the emulated STM32 boot-loader of tests/usbemu
# under a virtual X display of its own. Rewrites the whole of BENCHMARKS.md, at one commit.
# Nothing here asserts a timing.
#   bench/run.sh [BUILD_DIR] [--rounds N] [--fast-rounds N] [--starts N] [--idle SECONDS]
#                [--out FILE]
# BUILD_DIR is a built tree (default: build, as tools/setup.sh makes it). --starts pairs of
# start-ups and quits (program, bare window) taken in turn; --rounds upgrades at the real
# device's speed and --fast-rounds on a fast device (10 ms a block), each followed by the same
# dfu-util runs by hand; then bench/idle_detect.sh (--rounds rounds of --idle seconds). The
# defaults (10, 3, 5, 20 s) take about six minutes. Raw logs stay in BUILD_DIR/bench.
# Needs Xvfb, xdotool, dbus-run-session, a C++ compiler and Qt's development files
# (tools/setup.sh deps).
set -euo pipefail
export LC_ALL=C

# A desktop session has a session bus; without one each Qt program would start its own
# (libdbus's X11 autolaunch) for the accessibility bridge, the bare window as well.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${KELVANE_BENCH_NO_DBUS:-}" ]; then
    exec env KELVANE_BENCH_NO_DBUS=1 dbus-run-session -- bash "$0" "$@"
fi

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_options "$@"
stage=$(cache KELVANE_RESOURCE_STAGE)
firmware=$stage/firmware.bin
background=$stage/background.jpg
bench_setup "$build/bench" "$firmware" "$background"
size=$(stat -c %s "$firmware")
# shellcheck disable=SC2046 # pkg-config's words
c++ "${flags[@]}" -fPIC -shared "$top/bench/guiprobe.cpp" -o "$work/libguiprobe.so" \
    $(pkg-config --cflags --libs Qt5Widgets)
# shellcheck disable=SC2046
c++ "${flags[@]}" -fPIC "$top/bench/barewindow.cpp" -o "$work/barewindow" \
    $(pkg-config --cflags --libs Qt5Widgets)

emu() { "$usbemu" "$@" >/dev/null; }

pid=
xvfb=
cleanup() {
    local p
    unfollow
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

started=$(date -u '+%Y-%m-%d %H:%M UTC')
commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo "not a git checkout")
# A change to anything but this run's own output means the figures are not the commit's.
if ! git -C "$top" diff --quiet HEAD -- . ':!BENCHMARKS.md' 2>/dev/null; then
    commit="$commit-dirty"
fi
: >"$work/figures.tsv"

# probe_at WHAT: the time of the next WHAT line of the followed probe, once it is there, into
# $at.
probe_at() {
    seen "$1 " 8
    at=${line#"$1 "}
    at=${at%% *}
}

# window_of PID: the program's main window.
window_of() {
    local i w
    for ((i = 0; i < 100; i++)); do
        w=$(xdotool search --pid "$1" --name '^Kelvane Firmware Upgrade Tool$' 2>/dev/null |
            head -n 1) && [ -n "$w" ] && {
            echo "$w"
            return 0
        }
        sleep 0.05
    done
    fail "no window of process $1"
}

# gui_wait FROM TO KEY: the longest wait of a posted event handled between FROM and TO, and
# the part of it the GUI thread spent waiting for a CPU, as KEY and KEY_cpuwait.
gui_wait() {
    awk -v a="$1" -v b="$2" -v k="$3" '
        $1 == "wait" && $3 >= a && $3 <= b {
            g = $3 - $2
            # A wait counter the probe could not read (-1) leaves the share unknown.
            if (g > max) { max = g; cw = (w == "" || w < 0 || $5 < 0 ? -1 : $5 - w) }
            w = $5
        }
        $1 == "wait" && $3 < a { w = $5 }
        END {
            printf "%s\t%.1f\n", k, max / 1000
            if (cw >= 0) printf "%s_cpuwait\t%.1f\n", k, cw / 1000
        }' \
        "$probe" >>"$work/figures.tsv"
}

# ---- Start-up and quit, beside a bare window with the same picture and settings ----
# start_and_quit WHO R: start WHO (program or bare), time it to the end of its first paint,
# let it idle, press Q and time it to the end of the process.
start_and_quit() {
    local who=$1 dir=$work/start$2-$1 start w key painted
    mkdir -p "$dir/tmp" "$dir/usb"
    probe=$dir/probe
    # Both start in the same environment, their standard error read line by line the same
    # way: only their own work differs.
    local env=(TMPDIR="$dir/tmp" XDG_STATE_HOME="$dir/state" KELVANE_USBEMU_STATE="$dir/usb"
        LD_LIBRARY_PATH="$usblib" LD_PRELOAD="$work/libguiprobe.so" KELVANE_GUI_PROBE_OUT="$probe"
        KELVANE_GUI_PROBE_FROM=paint)
    follow "$probe"
    start=$(now)
    if [ "$who" = program ]; then
        env "${env[@]}" "$program" -l 2> >("$work/stamp" >"$dir/log") >/dev/null &
    else
        env "${env[@]}" "$work/barewindow" "$background" 2> >("$work/stamp" >"$dir/log") \
            >/dev/null &
    fi
    pid=$!
    probe_at painted
    painted=$at
    record "startup_${who}_ms" "$(ms $((painted - start)))"
    w=$(window_of "$pid")
    if [ "$who" = program ]; then
        follow "$dir/log"
        seen "Starting sm_A" 20
    fi
    unfollow
    # Idle for a moment: the posted events' waits here are the quiet window's.
    sleep 1
    gui_wait "$painted" "$(now)" "idle_gui_${who}_ms"
    xdotool windowfocus --sync "$w" 2>/dev/null || true
    key=$(now)
    # The window may be gone before the key's release is sent.
    xdotool key --window "$w" q 2>/dev/null || true
    wait "$pid" || fail "$who ended with status $?"
    pid=
    record "quit_${who}_ms" "$(ms $(($(now) - key)))"
}

say "start-up and quit: $starts pairs"
loadavg_start=$(loadavg)
for ((r = 1; r <= starts; r++)); do
    start_and_quit program "$r"
    start_and_quit bare "$r"
done
loadavg_starts=$(loadavg)

# ---- Upgrades, beside the same dfu-util runs by hand ----
# device SPEED: a fresh bus with one Flux-8 holding C4, plugged in; SPEED real or fast.
device() {
    emu add "$serial" --unplugged
    emu fill "$serial" otp "$work/otp.bin"
    emu fill "$serial" flash "$work/c4.bin"
    if [ "$1" = real ]; then
        emu set "$serial" timing=real
    else
        emu set "$serial" poll_ms=10
    fi
    emu plug "$serial"
}

click_install_button() {
    # shellcheck disable=SC2034 # set by xdotool's --shell output
    local X Y WIDTH HEIGHT SCREEN WINDOW window
    window=$(window_of "$pid")
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # Design rectangle (207, 417, 250, 40) of the 665-pixel-wide window.
    local x=$((X + (207 + 125) * WIDTH / 665)) y=$((Y + (417 + 20) * WIDTH / 665))
    # A --sync move to where the pointer already is waits in vain for motion.
    eval "$(xdotool getmouselocation --shell)"
    if [ "$X" != "$x" ] || [ "$Y" != "$y" ]; then
        xdotool mousemove --sync "$x" "$y"
    fi
    click_at=$(now)
    xdotool click 1
}

# upgrade SPEED R: one upgrade with the program, then the same by hand; figures carry SPEED.
upgrade() {
    local s=$1 dir=$work/$1$2
    mkdir -p "$dir/tmp" "$dir/usb"
    export KELVANE_USBEMU_STATE=$dir/usb KELVANE_USBEMU_WRITES=$dir/writes
    log=$dir/log probe=$dir/probe
    : >"$log"
    follow "$log"
    device "$s"
    TMPDIR=$dir/tmp XDG_STATE_HOME=$dir/state LD_LIBRARY_PATH=$usblib \
        LD_PRELOAD=$work/libguiprobe.so KELVANE_GUI_PROBE_OUT=$probe "$program" -l \
        2> >("$work/stamp" >"$log") >/dev/null &
    pid=$!
    seen "install button enabled" 30
    sleep 1
    click_install_button
    local click=$click_at t_write t_written t_back t_known t_read t_compared t_done
    seen '"0x08000000:leave", "-D"' 10
    t_write=$at
    seen '"SM_A: /sig_FwDownloaded"' 300
    t_written=$at
    seen "The written device is back" 60
    t_back=$at
    seen "Device connected with:" 30
    t_known=$at
    seen "\"0x08000000:$size\", \"-U\"" 30
    t_read=$at
    seen "Uploaded FW matches" 60
    t_compared=$at
    seen "Outcome: " 30
    t_done=$at
    unfollow
    record "up_${s}_ms" "$(ms $((t_done - click)))"
    record "up_${s}_pickup_ms" "$(ms $((t_write - click)))"
    record "up_${s}_write_ms" "$(ms $((t_written - t_write)))"
    record "up_${s}_back_ms" "$(ms $((t_back - t_written)))"
    record "up_${s}_reread_ms" "$(ms $((t_known - t_back)))"
    record "up_${s}_verify_wait_ms" "$(ms $((t_read - t_known)))"
    record "up_${s}_verify_ms" "$(ms $((t_compared - t_read)))"
    record "up_${s}_outcome_ms" "$(ms $((t_done - t_compared)))"
    gui_wait "$click" "$t_done" "gui_${s}_ms"
    if [ "$s" = real ]; then
        bar_error "$t_write" "$t_written" "$dir"
    fi
    record "peak_rss_mb" "$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")"
    # End the program the way the session would, before the device is touched by hand.
    kill -TERM "$pid"
    wait "$pid" || fail "the program ended with status $?"
    pid=
    unset KELVANE_USBEMU_WRITES

    # By hand: write and leave, wait until the device is back, read back, compare.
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
    record "man_${s}_ms" "$(ms $((m4 - m0)))"
    record "man_${s}_write_ms" "$(ms $((m1 - m0)))"
    record "man_${s}_back_ms" "$(ms $((m2 - m1)))"
    record "man_${s}_read_ms" "$(ms $((m3 - m2)))"
    record "man_${s}_cmp_ms" "$(ms $((m4 - m3)))"
}

# bar_error FROM TO DIR: the largest gap between the bar's value and the fraction of the
# image programmed, at every change of either during the write.
bar_error() {
    {
        awk '$1 == "bar" { print $2, "b", $3 }' "$3/probe"
        awk '$2 >= "0x08000000" && $2 < "0x08100000" { print $1, "w", $3 }' "$3/writes"
    } | sort -n -k1,1 | awk -v a="$1" -v b="$2" -v size="$size" '
            $2 == "b" { bar = $3 }
            $2 == "w" { bytes += $3 }
            $1 >= a && $1 <= b {
                gap = bar - 100 * bytes / size
                if (gap < 0) gap = -gap
                if (gap > max) max = gap
            }
            END { printf "bar_error\t%.1f\n", max }' >>"$work/figures.tsv"
}

for ((r = 1; r <= rounds; r++)); do
    say "upgrade at the real device's speed: round $r of $rounds"
    upgrade real "$r"
done
loadavg_real=$(loadavg)
for ((r = 1; r <= fast_rounds; r++)); do
    say "upgrade on a fast device: round $r of $fast_rounds"
    upgrade fast "$r"
done
loadavg_fast=$(loadavg)

# Idle cost and detection: a section of its own, from a script that also runs alone.
bash "$top/bench/idle_detect.sh" "$build" --rounds "$rounds" --idle "$idle" \
    --section "$work/idle.md"
loadavg_end=$(loadavg)

# Per pair or round: ratios, and the extra time of an upgrade by phase.
awk -F'\t' '
    { v[$1, ++n[$1]] = $2 }
    END {
        for (i = 1; i <= n["startup_program_ms"]; i++) {
            printf "startup_ratio\t%.2f\n", v["startup_program_ms", i] / v["startup_bare_ms", i]
            printf "quit_ratio\t%.2f\n", v["quit_program_ms", i] / v["quit_bare_ms", i]
        }
        split("real fast", speeds, " ")
        for (k = 1; k <= 2; k++) {
            s = speeds[k]
            for (i = 1; i <= n["up_" s "_ms"]; i++) {
                up = v["up_" s "_ms", i]; man = v["man_" s "_ms", i]
                printf "ratio_%s\t%.3f\n", s, up / man
                printf "extra_%s_ms\t%d\n", s, up - man
                printf "extra_%s_pickup_ms\t%d\n", s, v["up_" s "_pickup_ms", i]
                printf "extra_%s_write_ms\t%d\n", s, v["up_" s "_write_ms", i] - v["man_" s "_write_ms", i]
                printf "extra_%s_back_ms\t%d\n", s, v["up_" s "_back_ms", i] - v["man_" s "_back_ms", i]
                printf "extra_%s_reread_ms\t%d\n", s, v["up_" s "_reread_ms", i]
                printf "extra_%s_verify_wait_ms\t%d\n", s, v["up_" s "_verify_wait_ms", i]
                printf "extra_%s_verify_ms\t%d\n", s, v["up_" s "_verify_ms", i] - v["man_" s "_read_ms", i] - v["man_" s "_cmp_ms", i]
                printf "extra_%s_outcome_ms\t%d\n", s, v["up_" s "_outcome_ms", i]
            }
        }
    }' "$work/figures.tsv" >"$work/derived.tsv"
cat "$work/derived.tsv" >>"$work/figures.tsv"

# cell NAME: "median (min–max)" of a figure.
cell() {
    stats "$1" | awk -F' \\| ' '$1 == "-" { print "-"; next } { printf "%s (%s–%s)", $1, $2, $3 }'
}
# target NAME OP LIMIT: "OP LIMIT (met|missed)" for the median.
target() {
    awk -v m="$(median "$1")" -v op="$2" -v l="$3" 'BEGIN {
        ok = (op == "<" ? m < l : op == "<=" ? m <= l : 0)
        printf "%s %s (%s)", op, l, (m == "" || m == "-" ? "no figure" : ok ? "met" : "missed") }'
}
# trow TITLE PROGRAM FLOOR RATIO TARGET: a row of the program, its floor and their ratio.
trow() {
    printf '| %s | %s | %s | %s | %s |\n' "$1" "$(cell "$2")" \
        "$([ -n "$3" ] && cell "$3" || echo)" "$([ -n "$4" ] && cell "$4" || echo)" "$5"
}
# prow TITLE SPEED PHASE: a phase row: the program's time, by hand's, and the extra.
prow() {
    printf '| %s | %s | %s | %s | %s |\n' "$1" "$(cell "up_$2_$3_ms")" \
        "$([ -n "$4" ] && echo "$4" || echo "–")" "$(cell "extra_$2_$3_ms")" "$5"
}

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
mem_total=$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)

phases() {
    local s=$1
    cat <<EOF
| phase | program | by hand | extra (program − by hand) | target |
|---|---|---|---|---|
EOF
    prow "click → the write's dfu-util start" "$s" pickup "" "$(target "extra_${s}_pickup_ms" "<" 150)"
    prow "write and leave (dfu-util)" "$s" write "$(cell "man_${s}_write_ms")" ""
    prow "write's end → the written device back (listed)" "$s" back "$(cell "man_${s}_back_ms")" ""
    prow "device back → device announced (identity read again)" "$s" reread "" ""
    prow "device announced → the read-back's dfu-util start" "$s" verify_wait "" "$(target "extra_${s}_verify_wait_ms" "<" 150)"
    prow "read-back and compare (by hand: dfu-util, cmp)" "$s" verify \
        "$(cell "man_${s}_read_ms") + $(cell "man_${s}_cmp_ms")" ""
    prow "compared → outcome" "$s" outcome "" ""
    printf '| **whole upgrade: click → outcome** | %s | %s | %s | |\n' "$(cell "up_${s}_ms")" \
        "$(cell "man_${s}_ms")" "$(cell "extra_${s}_ms")"
}

{
    cat <<EOF
# Benchmarks

Generated by \`bench/run.sh\` (\`tools/setup.sh bench\`) in one run; do not edit by hand.
Every figure below comes from this run, at one commit.

- $started; commit $commit; $starts start-up pairs, $rounds upgrades at real speed,
  $fast_rounds on a fast device, $rounds rounds of ${idle} s idle
- Machine: $(nproc) cores ($cpu_model), $mem_total memory; load average (1, 5, 15 min)
  $loadavg_start at the start, $loadavg_starts after the start-ups, $loadavg_real after the
  real-speed upgrades, $loadavg_fast after the fast ones, $loadavg_end at the end (the
  machine may be shared: waiting for a CPU is the machine's, not the program's)
- Set-up: the program (build type $(cache CMAKE_BUILD_TYPE)) in real-device mode with \`-l\`,
  its embedded $("$dfu" -V 2>/dev/null | head -n 1) driving the emulated boot-loader of
  tests/usbemu, under Xvfb and a session bus of its own; a ${size}-byte image over firmware
  C4. Real speed: \`timing=real\` (104 ms per 2048-byte block, sector erase 250/550/1000 ms);
  fast device: \`poll_ms=10\` (10 ms a block and per erase)

Times in milliseconds; each cell is the median (min–max); a ratio is taken pair by pair
(program and floor measured one after the other) and its median given. Targets hold for
the median.

## Start-up, quit and the GUI thread

| figure | program | floor | ratio | target |
|---|---|---|---|---|
EOF
    trow "start-up: process start → first paint done (floor: bare window)" startup_program_ms startup_bare_ms startup_ratio "$(target startup_ratio "<=" 1.3) ratio"
    trow "Q → process end, idle (floor: bare window)" quit_program_ms quit_bare_ms quit_ratio "$(target quit_program_ms "<" 300)"
    trow "GUI: longest wait of an event posted every 5 ms, idle after start-up (floor: bare window)" idle_gui_program_ms idle_gui_bare_ms "" ""
    trow "GUI: longest wait during an upgrade at real speed" gui_real_ms idle_gui_bare_ms "" "$(target gui_real_ms "<" 16)"
    trow "&nbsp;&nbsp;of it waiting for a CPU" gui_real_ms_cpuwait "" "" ""
    trow "GUI: longest wait during an upgrade on the fast device" gui_fast_ms idle_gui_bare_ms "" "$(target gui_fast_ms "<" 16)"
    trow "&nbsp;&nbsp;of it waiting for a CPU" gui_fast_ms_cpuwait "" "" ""
    trow "progress bar: largest gap to the flash's fraction written, real speed, points" bar_error "" "" "$(target bar_error "<=" 5)"
    trow "peak resident memory over an upgrade, MB" peak_rss_mb "" "" "$(target peak_rss_mb "<" 80)"
    cat <<EOF

## Upgrade at the real device's speed

Program: from the click on the install button to the line "Outcome: ". By hand: the
program's own dfu-util command lines one after the other, \`kelvane-usbemu wait\` for the
re-enumeration, \`cmp\`.

| figure | program | floor (by hand) | ratio | target |
|---|---|---|---|---|
EOF
    trow "upgrade / by hand" up_real_ms man_real_ms ratio_real "$(target ratio_real "<=" 1.02)"
    echo
    phases real
    cat <<EOF

## Upgrade on a fast device (10 ms a block)

| figure | program | floor (by hand) | ratio | target |
|---|---|---|---|---|
EOF
    trow "upgrade / by hand" up_fast_ms man_fast_ms ratio_fast "$(target ratio_fast "<=" 1.10)"
    echo
    phases fast
    cat <<EOF

How each figure is taken:

- The benchmark waits for the log's and the probe's lines through one tail process that
  sleeps until they are written: nothing of its own takes a CPU beside the program, nor
  beside the runs by hand.
- Start-up: from just before the process is started to the end of the first paint of its
  window (the first turn of the event loop after the window's first expose), seen by a
  probe loaded with LD_PRELOAD (bench/guiprobe.cpp). The floor is bench/barewindow.cpp: a
  bare Qt window with the program's picture, size, place, title and settings (no OpenGL),
  started in the same environment, its standard error read the same way.
- Quit: the bus empty, the worker idle, xdotool presses Q; the time runs to the end of the
  process as its parent sees it. The floor: the same key in the bare window.
- GUI: from the first paint (idle) or from the click (upgrade) a thread of the probe posts an
  event to the GUI thread every 5 ms; the figure is the longest time one of them waited to
  be handled. The scheduler's account of the GUI thread (/proc/thread-self/schedstat) tells
  how much of that longest wait it spent runnable but kept from a CPU.
- Phases: the stamped log lines of the program (the dfu-util command lines as they start,
  "SM_A: /sig_FwDownloaded", "The written device is back", "Device connected with:",
  "Uploaded FW matches", "Outcome: "). The extra time of a phase is the program's time less
  the same step by hand; phases the hand does not have count whole.
- Progress bar: during the write, at every change of the bar's value (read at each posted
  event) and at every block the emulated flash programs (\`KELVANE_USBEMU_WRITES\`, the same
  clock), the gap between the bar and the percentage of the image programmed so far.
  dfu-util 0.9 redraws its own bar when it has grown by 4 % or a second has passed.

EOF
    cat "$work/idle.md"
} >"$out.new"
mv "$out.new" "$out"
say "written: $out (raw figures: $work/figures.tsv)"
