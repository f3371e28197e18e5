#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian (no error, no warning) and its AppStream
# metadata with appstreamcli (no finding), installs it on this machine with apt-get, checks
# that its files are where README.md says, runs the whole simulated upgrade with the program that
# the menu entry starts, checks the udev rule with udevadm, and removes the package again.
#
#   packaging/check-package.sh [--build-dir DIR] [--keep]
#
# --build-dir  where the package is built (default: build/deb in the clone)
# --keep       leave the package installed afterwards
#
# Root only: it installs and removes the system package kelvane-upgrade (one that was
# installed before is replaced, then removed too unless --keep). Safe to run again.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$top/build/deb
keep=0
while (($#)); do
    case $1 in
    --build-dir)
        build=${2:?--build-dir needs a folder}
        shift 2
        ;;
    --keep)
        keep=1
        shift
        ;;
    *)
        echo "usage: $0 [--build-dir DIR] [--keep]" >&2
        exit 64
        ;;
    esac
done

readonly package=kelvane-upgrade prefix=/usr
readonly bin=$prefix/bin/kelvane-upgrade
readonly desktop=$prefix/share/applications/kelvane-upgrade.desktop
readonly rules=$prefix/lib/udev/rules.d/70-kelvane-upgrade.rules
readonly simdir=$prefix/share/kelvane-upgrade/simulator
readonly icons=$prefix/share/icons/hicolor
readonly docdir=$prefix/share/doc/kelvane-upgrade
readonly manpage=$prefix/share/man/man1/kelvane-upgrade.1.gz
readonly metainfo=$prefix/share/metainfo/com.example.kelvane.upgrade.metainfo.xml

say() { printf '== %s\n' "$*"; }
ok() { printf 'ok: %s\n' "$*"; }
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

[ "$(id -u)" = 0 ] || fail "run as root: the check installs a system package"

installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; }

stage=
touched=0 # set once this run has installed the package
cleanup() {
    local rc=$?
    [ -z "$stage" ] || rm -rf "$stage"
    if ((touched && !keep)) && installed; then
        say "removing $package"
        if ! DEBIAN_FRONTEND=noninteractive apt-get purge -y -o DPkg::Lock::Timeout=300 \
            "$package" >/dev/null; then
            echo "FAIL: could not remove $package" >&2
            rc=1
        elif installed || [ -e "$bin" ] || [ -e "$rules" ]; then
            echo "FAIL: $package still present after removal" >&2
            rc=1
        fi
    fi
    ((rc == 0)) && echo "PASS: package" || echo "FAIL: package (exit status $rc)" >&2
    exit "$rc"
}
trap cleanup EXIT

# --- Tools, dfu-util 0.9, build, package ------------------------------------------------
say "installing the build and check tools"
bash "$top/tools/setup.sh" deps
# The check's own tools: udevadm, desktop-file-validate, dpkg-shlibdeps (for cpack),
# lintian, appstreamcli, man (to render the manual page).
check_tools=(udev desktop-file-utils dpkg-dev binutils lintian appstream man-db)
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${check_tools[@]}" >/dev/null
for tool in cpack dpkg-shlibdeps strings udevadm desktop-file-validate xvfb-run xdotool lintian \
    appstreamcli man; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done

say "building the package in $build"
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_INSTALLED_LAYOUT=ON
    "-DCMAKE_INSTALL_PREFIX=$prefix" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
dfu=$top/build/deps/dfu-util-0.9/usr/bin/dfu-util
[ -x "$dfu" ] && args+=("-DKELVANE_DFU_UTIL=$dfu")
cmake -S "$top" -B "$build" "${args[@]}" >/dev/null
# The package needs the program, the icons and the documents only, not the tests.
cmake --build "$build" -j2 --target kelvane-upgrade kelvane-icons kelvane-docs
rm -f "$build/${package}"_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build/${package}"_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no package"
deb=${debs[0]}
ok "built ${deb##*/}"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt5widgets5 libqt5gui5 libqt5core5a libusb-1.0-0 bash; do
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
ok "depends on $depends"

# --- lintian: Debian's policy checks; any error or warning fails -------------------------
findings=$(lintian --fail-on none "$deb" 2>&1) || fail "lintian did not run: $findings"
if grep -E '^[EW]: ' <<<"$findings"; then fail "lintian finds errors or warnings in ${deb##*/}"; fi
ok "lintian: no errors, no warnings"

# --- Install ----------------------------------------------------------------------------
installed && say "$package is installed already: replacing it"
# A folder that apt's unprivileged download user may read.
stage=$(mktemp -d)
chmod 755 "$stage"
install -m 644 "$deb" "$stage/"
say "installing ${deb##*/}"
touched=1
DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall -o DPkg::Lock::Timeout=300 \
    "$stage/${deb##*/}" >/dev/null
installed || fail "$package is not installed after apt-get install"
[ "$(dpkg-query -W -f='${Version}' "$package")" = "$(dpkg-deb -f "$deb" Version)" ] ||
    fail "installed version differs from the built one"
dpkg --verify "$package" || fail "installed files differ from the package's"
ok "installed $package $(dpkg-query -W -f='${Version}' "$package")"

# --- Files where the README says --------------------------------------------------------
documented=("$bin" "$desktop" "$rules" "$icons/scalable/apps/kelvane-upgrade.svg"
    "$icons/48x48/apps/kelvane-upgrade.png" "$simdir/dfu-util_simulator.sh"
    "$simdir/configs/" "$simdir/firmware.bin" "$docdir/copyright" "$docdir/changelog.gz"
    "$docdir/README.md.gz" "$docdir/guide/index.html" "$docdir/guide/de/index.html"
    "$docdir/guide/device-model-button.png"
    "$manpage" "$metainfo")
expected=("${documented[@]}")
for size in 64 128 256; do
    expected+=("$icons/${size}x${size}/apps/kelvane-upgrade.png")
done
for path in "${documented[@]}"; do
    grep -qF -- "\`$path\`" "$top/README.md" || fail "README.md does not name $path"
done
for path in "${expected[@]}"; do
    [ -e "$path" ] || fail "missing: $path"
done
[ -x "$bin" ] || fail "$bin is not executable"
[ -x "$simdir/dfu-util_simulator.sh" ] || fail "the installed simulator script is not executable"
for config in "$top"/simulator/configs/*.conf; do
    cmp -s "$config" "$simdir/configs/${config##*/}" || fail "simulator configuration ${config##*/} differs"
done
# The installed guide is the one the help window shows, each picture it shows beside it.
while read -r file; do
    cmp -s "$top/docs/guide/$file" "$docdir/guide/$file" || fail "the installed guide's $file differs"
done < <(cd "$top/docs/guide" && find . -type f -printf '%P\n')
for page in "$docdir"/guide/index.html "$docdir"/guide/*/index.html; do
    while read -r picture; do
        [ -f "${page%/*}/$picture" ] || fail "$page shows $picture, which is not installed"
    done < <(grep -o '<img [^>]*src="[^"]*"' "$page" | sed 's/.*src="//; s/"$//')
done
# Every file of the package is one of the above or part of the simulator folder.
while read -r path; do
    [ -f "$path" ] || continue
    case "$path" in
    "$simdir"/*) ;;
    *) [[ " ${expected[*]} " == *" $path "* ]] || fail "not in the README: $path" ;;
    esac
done < <(dpkg -L "$package")
ok "files are where README.md says"

# The program's simulator mode uses the installed folder, not the clone's (a UTF-16 text).
folders=$(strings -el "$bin" | grep -F /simulator || true)
grep -qxF "$simdir" <<<"$folders" || fail "$bin does not name $simdir"
if grep -qF "$top/simulator" <<<"$folders"; then fail "$bin names the clone's simulator folder"; fi
ok "simulator mode uses $simdir"

# --- Manual page and AppStream metadata ------------------------------------------------
man_out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$manpage" 2>&1 >/dev/null) ||
    fail "man cannot render $manpage: $man_out"
[ -z "$man_out" ] || fail "man warns about $manpage: $man_out"
ok "manual page renders without warnings"
findings=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) ||
    fail "appstreamcli validate rejects $metainfo: $findings"
if grep -E '^[EWIP]: ' <<<"$findings"; then fail "appstreamcli validate has findings"; fi
grep -qF "<launchable type=\"desktop-id\">${desktop##*/}</launchable>" "$metainfo" ||
    fail "$metainfo does not launch ${desktop##*/}"
ok "appstreamcli validate: no findings"

# --- Menu entry -------------------------------------------------------------------------
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
entry() { # KEY [GROUP]: the key's value in that group of the desktop file
    awk -v group="[${2:-Desktop Entry}]" -v key="$1" '
        /^\[/ { in_group = ($0 == group); next }
        in_group && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }' "$desktop"
}
icon=$(entry Icon)
for path in "$icons/scalable/apps/$icon.svg" "$icons/48x48/apps/$icon.png"; do
    [ -f "$path" ] || fail "the entry's icon $icon is not installed: $path"
done
# The launcher's way: drop field codes, look the program up in a desktop session's PATH.
read -r -a words <<<"$(entry Exec | sed 's/ *%[fFuUdDnNickvm]//g')"
((${#words[@]} == 1)) || fail "Exec has arguments the check does not know: ${words[*]}"
program=$(PATH=/usr/local/bin:/usr/bin:/bin command -v "${words[0]}") ||
    fail "Exec program ${words[0]} not found"
[ "$program" = "$bin" ] || fail "Exec starts $program, not $bin (another installation first in PATH?)"
read -r -a action <<<"$(entry Exec 'Desktop Action simulator')"
[ "${action[*]}" = "${words[0]} -s" ] || fail "the simulator action runs '${action[*]}'"
ok "menu entry starts $program, icon $icon"

say "the whole simulated upgrade with $program -s"
KELVANE_PROGRAM=$program KELVANE_SIM=$simdir/dfu-util_simulator.sh \
    KELVANE_FIRMWARE=$simdir/firmware.bin \
    xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" bash "$top/tests/e2e/e2e.sh" upgrade ||
    fail "the simulated upgrade with the installed program"

# --- udev rule --------------------------------------------------------------------------
grep -E '^[^#]*ATTR\{idVendor\}=="0483".*ATTR\{idProduct\}=="df11".*TAG\+="uaccess"' "$rules" \
    >/dev/null || fail "$rules gives no uaccess to 0483:df11"
number=${rules##*/}
number=${number%%-*}
((10#$number < 73)) || fail "$rules sorts after 73-seat-late.rules, which applies uaccess"
if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rules" || fail "udevadm verify rejects $rules"
    ok "udevadm verify accepts $rules"
else
    # No verify (udev before 253): a test run parses every rules file and names each
    # line it rejects as FILE:LINE.
    syspath=
    for path in /sys/class/mem/null /sys/class/*/*; do
        [ -e "$path" ] && syspath=$path && break
    done
    [ -n "$syspath" ] || fail "no device in /sys for udevadm test"
    out=$(udevadm test --action=add "$syspath" 2>&1) || fail "udevadm test failed: $out"
    grep -qF "Reading rules file: $rules" <<<"$out" || fail "udevadm test did not read $rules"
    if grep -F "$rules:" <<<"$out"; then fail "udevadm test rejects lines of $rules"; fi
    ok "udevadm test reads $rules without complaint"
fi
