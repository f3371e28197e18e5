#!/usr/bin/env bash
# One-command set-up for Debian 12, run as root from anywhere in the clone.
#   tools/setup.sh run [program arguments...]   install, build, start the program
#   tools/setup.sh test                         install, build, run the whole test suite,
#                                               then again built with ASan and UBSan
#   tools/setup.sh fuzz [SECONDS]               install clang as well, run every fuzzer
#   tools/setup.sh bench [OPTIONS]              install, build, measure into BENCHMARKS.md
#   tools/setup.sh deps                         install only
# All are idempotent: a second run installs nothing and rebuilds only what changed.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build"
deps="$build/deps"

packages=(
    cmake g++ make pkg-config
    qtbase5-dev qtbase5-dev-tools
    dfu-util libusb-1.0-0 libusb-1.0-0-dev
    fonts-cantarell libfontconfig-dev
    xvfb xauth xdotool imagemagick x11-utils
    dbus python3-dbusmock
    clang-format clang-tidy
)
# Only for the fuzzers: clang, and its run-time libraries, which hold libFuzzer.
fuzz_packages=(clang libclang-rt-14-dev)

say() { printf '== %s\n' "$*"; }

install_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if ((${#missing[@]})); then
        say "installing: ${missing[*]}"
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# The archive address that this machine's own apt sources name for Debian.
debian_archive() {
    local f uri
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' "$f")
        [ -n "$uri" ] && { echo "$uri"; return; }
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($i !~ /security/) { print $i; exit } } }' "$f")
        [ -n "$uri" ] && { echo "$uri"; return; }
    done
}

# dfu-util 0.9 from Debian 11, fetched through apt into the build tree only; the
# system keeps its own dfu-util. Falls back to the installed one when 0.9 can't be had.
fetch_dfu_util_09() {
    local dest="$deps/dfu-util-0.9"
    [ -x "$dest/usr/bin/dfu-util" ] && return 0
    local uri
    uri=$(debian_archive || true)
    if [ -z "$uri" ]; then
        say "no Debian archive named in the apt sources; dfu-util 0.9 not fetched"
        return 0
    fi
    local apt="$deps/apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bullseye main" >"$apt/bullseye.list"
    local opts=(-o "Dir::Etc::SourceList=$apt/bullseye.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Get::List-Cleanup=0
        -o APT::Sandbox::User=root)
    if apt-get "${opts[@]}" update >"$apt/update.log" 2>&1 &&
        (cd "$apt" && apt-get "${opts[@]}" download dfu-util=0.9-1+b1 >"$apt/download.log" 2>&1); then
        rm -rf "$dest"
        dpkg-deb -x "$apt"/dfu-util_0.9-1+b1_*.deb "$dest"
        say "dfu-util 0.9 fetched into $dest"
    else
        say "dfu-util 0.9 could not be had (see $apt); the build falls back to the installed dfu-util"
    fi
}

# build_tree DIR [CMAKE ARGUMENTS...]: configures and builds one build tree.
build_tree() {
    local dir=$1
    shift
    local dfu="$deps/dfu-util-0.9/usr/bin/dfu-util"
    local args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "$@")
    [ -x "$dfu" ] && args+=("-DKELVANE_DFU_UTIL=$dfu")
    cmake -S "$top" -B "$dir" "${args[@]}" >/dev/null
    cmake --build "$dir" -j2
}

build_all() {
    build_tree "$build" "$@"
}

# The same sources with AddressSanitizer and UndefinedBehaviorSanitizer (g++), in a tree of
# their own: a finding ends the process, so the test that met it fails.
build_sanitized() {
    build_tree "$build/sanitize" -DKELVANE_SANITIZE=ON -DKELVANE_WERROR=ON
}

prepare() {
    install_packages "${packages[@]}"
    fetch_dfu_util_09
    build_all "$@"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
deps)
    install_packages "${packages[@]}"
    fetch_dfu_util_09
    ;;
run)
    prepare
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "No display: the program is built ($build/bin/kelvane-upgrade) but needs a desktop session." >&2
        echo "Start it from a graphical terminal, or under a virtual display: xvfb-run -a $0 run $*" >&2
        exit 2
    fi
    exec "$build/bin/kelvane-upgrade" "$@"
    ;;
test)
    # Warnings fail the test build; a plain build keeps them as warnings.
    prepare -DKELVANE_WERROR=ON
    say "test suite"
    (cd "$build" && ctest --output-on-failure -j2)
    say "test suite built with AddressSanitizer and UndefinedBehaviorSanitizer"
    build_sanitized
    (cd "$build/sanitize" && ctest --output-on-failure -j2)
    ;;
fuzz)
    install_packages "${packages[@]}" "${fuzz_packages[@]}"
    fetch_dfu_util_09
    exec bash "$top/tools/fuzz.sh" "$@"
    ;;
bench)
    prepare
    exec bash "$top/bench/run.sh" "$build" "$@"
    ;;
*)
    echo "usage: $0 run [program arguments...] | test | fuzz [SECONDS] | bench [OPTIONS] | deps" >&2
    exit 64
    ;;
esac
