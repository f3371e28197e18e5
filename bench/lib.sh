# Shared by bench/run.sh and bench/idle_detect.sh, sourced by both: their options, the
# built tree's parts, the device they plug in, the wait for a log line and the tables.
# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # variables set for the scripts, and $log set by them

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly serial=4A3B2C1D0E5F
clk_tck=$(getconf CLK_TCK)
# The probes and the line stamper are test equipment: built by the scripts, never into the
# program.
flags=(-std=c++17 -O2 -Wall -Wextra -Wpedantic)

# bench_options ARGS...: [BUILD_DIR] [--rounds N] [--fast-rounds N] [--starts N]
# [--idle SECONDS] [--out FILE] [--section FILE]; sets build, rounds, fast_rounds, starts,
# idle, out and section (the defaults give a whole run of a few minutes).
bench_options() {
    build=$top/build
    rounds=3
    fast_rounds=5
    # A median of ten start-up ratios moves by several hundredths from run to run.
    starts=30
    idle=20
    out=$top/BENCHMARKS.md
    section=
    while (($#)); do
        case "$1" in
        --rounds) rounds=${2:?} && shift ;;
        --fast-rounds) fast_rounds=${2:?} && shift ;;
        --starts) starts=${2:?} && shift ;;
        --idle) idle=${2:?} && shift ;;
        --out) out=${2:?} && shift ;;
        --section) section=${2:?} && shift ;;
        -*) bench_usage ;;
        *) build=$1 ;;
        esac
        shift
    done
    build=$(cd "$build" && pwd)
    out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
}
bench_usage() {
    echo "usage: $0 [BUILD_DIR] [--rounds N] [--fast-rounds N] [--starts N] [--idle SECONDS]" \
        "[--out FILE]" >&2
    exit 64
}

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# bench_setup WORK [FILE...]: the built tree's parts (and FILE...) checked; WORK made afresh
# with the line stamper and the device's contents: a Flux-8 with firmware C4, as the device
# arrives from the field.
bench_setup() {
    program=$build/bin/kelvane-upgrade
    usbemu=$build/bin/kelvane-usbemu
    fwgen=$build/bin/kelvane-fwgen
    usblib=$(cache KELVANE_USBEMU_LIBRARY_DIR)
    dfu=$(cache KELVANE_EMBEDDED_DFU_UTIL)
    local f
    for f in "$program" "$usbemu" "$fwgen" "$usblib/libusb-1.0.so.0" "$dfu" "${@:2}"; do
        [ -e "$f" ] || {
            echo "missing: $f (build the tree first: tools/setup.sh test)" >&2
            exit 2
        }
    done
    work=$1
    rm -rf "$work"
    mkdir -p "$work"
    c++ "${flags[@]}" "$top/bench/stamp.cpp" -o "$work/stamp"
    "$fwgen" --revision C4 --bin "$work/c4.bin" >/dev/null
    {
        printf '\x11\x47\x23\x01\x03\xff\xff\xff\x21\x04\x15\x09\x00\x00\x2a\x07'
        head -c 496 /dev/zero | tr '\0' '\377'
    } >"$work/otp.bin"
}

now() { echo "${EPOCHREALTIME/./}"; } # microseconds
say() { printf '== %s\n' "$*" >&2; }
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# record NAME VALUE: one figure of this round.
record() { printf '%s\t%s\n' "$1" "$2" >>"$work/figures.tsv"; }
ms() { echo $((($1 + 500) / 1000)); } # microseconds to milliseconds, rounded

# follow FILE: from here on, seen reads the lines of FILE (made, empty, if it is not there yet)
# from its first, as they are written, through one tail process that waits for them. Polling
# the file with new processes every few milliseconds took CPU from the program measured.
follower=
follow() {
    unfollow
    : >>"$1"
    log=$1
    exec {follow_fd}< <(exec tail -n +1 -f "$1" 2>/dev/null)
    follower=$!
}
unfollow() {
    [ -n "$follower" ] || return 0
    kill "$follower" 2>/dev/null || true
    exec {follow_fd}<&-
    follower=
}

# seen TEXT [SECONDS]: waits for the next line of the followed file that holds TEXT; the line
# goes into $line and its first word (the stamp's time in us, in a log) into $at.
seen() {
    local text=$1 limit=${2:-30} deadline left fraction
    deadline=$((${EPOCHREALTIME/./} + limit * 1000000))
    while :; do
        left=$((deadline - ${EPOCHREALTIME/./}))
        ((left > 0)) || fail "not seen within ${limit}s: $text (log: $log)"
        printf -v fraction %06d $((left % 1000000))
        if IFS= read -r -t "$((left / 1000000)).$fraction" -u "$follow_fd" line; then
            if [[ $line == *"$text"* ]]; then
                at=${line%% *}
                return 0
            fi
        elif (($? <= 128)); then
            fail "the follower of $log ended before: $text"
        fi
    done
}

# run_rounds PREFIX: the script's round 1 to $rounds, each announced as PREFIX"round R of N",
# into a new figures file; the start time and the load average before and after into
# started, loadavg_start and loadavg_end.
run_rounds() {
    loadavg_start=$(cut -d' ' -f1-3 /proc/loadavg)
    started=$(date -u '+%Y-%m-%d %H:%M UTC')
    : >"$work/figures.tsv"
    local r
    for ((r = 1; r <= rounds; r++)); do
        say "${1}round $r of $rounds"
        round "$r"
    done
    loadavg_end=$(cut -d' ' -f1-3 /proc/loadavg)
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# stats NAME: "median | min | max" of the figure over the rounds.
stats() {
    awk -F'\t' -v k="$1" '$1 == k { print $2 }' "$work/figures.tsv" | sort -g |
        awk '{ a[NR] = $1 } END {
            if (!NR) { print "- | - | -"; exit }
            m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
            printf "%s | %s | %s", m, a[1], a[NR] }'
}
median() { stats "$1" | cut -d'|' -f1 | tr -d ' '; }
# verdict NAME LIMIT: met when the median is below LIMIT; no figure when there is none.
verdict() {
    awk -v m="$(median "$1")" -v l="$2" \
        'BEGIN { print (m == "" || m == "-" ? "no figure" : m < l ? "met" : "missed") }'
}
# row TITLE NAME TARGET: a table row.
row() { printf '| %s | %s | %s |\n' "$1" "$(stats "$2")" "$3"; }
