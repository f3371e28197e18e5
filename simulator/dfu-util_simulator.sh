#!/usr/bin/env bash
# Stands in for dfu-util 0.9 and a Flux-8 in its STM32 DFU boot-loader, so that the
# upgrade tool can be run and tested without hardware.
#
#   dfu-util_simulator.sh --dfu-util-command NAME [--fast-progress] ARGS...
#
# NAME is one of the commands the tool runs (version, list, upload_OTP, upload_FW,
# download_FW, with dfu-util's own arguments in ARGS) or one of the simulator's own:
#   setup_prepared_config CONFIG [KNOB=VALUE...]   load configs/CONFIG.conf
#   plug [SLOT [KEY=VALUE...]]   connect a device (a new one when SLOT is unused)
#   unplug [SLOT|all]            disconnect a device
#   readdress SLOT               a new bus address (devnum), same path, as a hub reset gives
#   set KNOB VALUE|default       change a timing knob
#   show                         print the simulated world
# The state lives in $KELVANE_SIM_STATE (default: a folder in the temporary directory)
# and survives between runs; see README.md.

set -u
export LC_ALL=C

readonly EX_USAGE=64 EX_NOINPUT=66 EX_SOFTWARE=70 EX_IOERR=74 EX_NOPERM=77
readonly self=${0##*/}
script_dir=$(cd "${BASH_SOURCE[0]%/*}" && pwd)
readonly script_dir config_dir=$script_dir/configs
readonly state_root=${KELVANE_SIM_STATE:-${TMPDIR:-/tmp}/kelvane-dfu-sim-$UID}

readonly version_banner='dfu-util 0.9

Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.
Copyright 2010-2016 Tormod Volden and Stefan Schmidt
This program is Free Software and has ABSOLUTELY NO WARRANTY
Please report bugs to http://sourceforge.net/p/dfu-util/tickets/
'

# The boot-loader's four alternate settings, as it names them.
readonly alt_names=(
    '@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg'
    '@Option Bytes  /0x1FFFC000/01*016 e'
    '@OTP Memory /0x1FFF7800/01*512 e,01*016 e'
    '@Device Feature/0xFFFF0000/01*004 e'
)
readonly alt_base=(0x08000000 0x1FFFC000 0x1FFF7800 0xFFFF0000)
readonly alt_size=(0x100000 16 528 4)
readonly transfer_size=2048

# Timing knobs: name, then the default for timing=realistic and for timing=fast.
declare -A knob_realistic=([write_rate]=18000 [read_rate]=160000 [leave_absent_ms]=1500
    [appear_delay_ms]=3000)
declare -A knob_fast=([write_rate]=0 [read_rate]=0 [leave_absent_ms]=300 [appear_delay_ms]=3000)

fast_progress=0

# ---------------------------------------------------------------------------------------
# Small helpers

die() { # code, message: the simulator's own complaints
    printf '%s: %s\n' "$self" "$2" >&2
    exit "$1"
}

errx() { # code, message: dfu-util's way of failing
    printf 'dfu-util: %s\n' "$2" >&2
    exit "$1"
}

usage() {
    cat >&2 <<EOF
usage: $self --dfu-util-command NAME [--fast-progress] ARGUMENTS...
  NAME is version, list, upload_OTP, upload_FW or download_FW, followed by dfu-util's
  own arguments:
    version       -V
    list          [-d VID[:PID]] [-S SERIAL] [-p PATH] -l
    upload_OTP    [-d VID[:PID]] [-S SERIAL] [-p PATH] -a 2 -s ADDRESS[:LENGTH] -U FILE
    upload_FW     [-d VID[:PID]] [-S SERIAL] [-p PATH] -a 0 -s ADDRESS[:LENGTH] -U FILE
    download_FW   [-d VID[:PID]] [-S SERIAL] [-p PATH] -a 0 -s ADDRESS[:leave] -D FILE
  or one of the simulator's own commands:
    setup_prepared_config CONFIG [KNOB=VALUE...]
    plug [SLOT [KEY=VALUE...]]
    unplug [SLOT|all]
    readdress SLOT
    set KNOB VALUE|default
    show
  --fast-progress makes reads and writes take no time.
EOF
    exit $EX_USAGE
}

now_ms() { # sets now
    local t=${EPOCHREALTIME/[.,]/}
    now=$((t / 1000))
}

sleep_ms() {
    (($1 > 0)) && sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"
}

read_value() { # file, default: sets value
    value=$2
    [ -f "$1" ] && IFS= read -r value <"$1"
    [ -n "$value" ] || value=$2
}

put() { # file, text: replaced in one rename, never seen half written
    local tmp=${1%/*}/.put.$$.$RANDOM
    printf '%s\n' "$2" >"$tmp" && mv -f "$tmp" "$1" || {
        rm -f "$tmp"
        die $EX_SOFTWARE "cannot write $1"
    }
}

put_from() { # file, then a command whose output becomes the file
    local file=$1 tmp=${1%/*}/.put.$$.$RANDOM
    shift
    "$@" >"$tmp" && mv -f "$tmp" "$file" || {
        rm -f "$tmp"
        die $EX_SOFTWARE "cannot write $file"
    }
}

ff_bytes() { # count
    (($1 > 0)) && head -c "$1" /dev/zero | tr '\0' '\377'
    return 0
}

bytes_of() { # file, offset, count: that part of the file, 0xFF beyond its end
    local size=0 have
    [ -f "$1" ] && size=$(stat -c %s "$1")
    have=$((size - $2))
    ((have > $3)) && have=$3
    ((have < 0)) && have=0
    ((have > 0)) && tail -c "+$(($2 + 1))" "$1" | head -c "$have"
    ff_bytes $(($3 - have))
}

hex_bytes() { # hex digits, two per byte
    local h=$1 out=
    while [ -n "$h" ]; do
        out+="\\x${h:0:2}"
        h=${h:2}
    done
    printf %b "$out"
}

text32() { # a NUL-terminated 32-byte text field
    local t=${1:0:31} pad
    printf -v pad '%*s' $((32 - ${#t})) ''
    printf "%s${pad// /\\0}" "$t"
}

# ---------------------------------------------------------------------------------------
# Images and OTP dumps

# A raw flash image with a firmware information block at offset 428: revision, product
# field (eight hex digits in file order), total size, firmware name.
make_image() {
    local rev=$1 product=$2 size=${3:-393216} name=${4:-FLUX8}
    local -a pairs=(
        "Creation date" "2023-11-02 09:14:37"
        "Git tag" "flux8-$rev"
        "Firmware compiler version" "arm-none-eabi-gcc 10.3.1"
        "Build type" "release"
    )
    local used=$((428 + 72 + 32 * ${#pairs[@]} + 4)) i
    hex_bytes 000002200110000800000000 # initial stack pointer, reset handler
    head -c $((428 - 12)) /dev/zero
    hex_bytes 12472301"$product"
    text32 "$name"
    text32 "$rev"
    for ((i = 0; i < ${#pairs[@]}; i++)); do
        text32 "${pairs[i]}"
    done
    hex_bytes 13472301
    ((size > used)) && yes "$name $rev $product code and data" | head -c $((size - used))
    return 0
}

# The 512-byte OTP area: blank, or one product record at offset 0 whose eight data bytes
# carry the serial.
make_otp() { # product byte (hex) or "blank", serial
    if [ "$1" = blank ]; then
        ff_bytes 512
        return
    fi
    local data serial=$2
    [[ $serial =~ ^[0-9A-Fa-f]*$ ]] || serial=0
    data=$(printf '%-16s' "$serial" | tr ' ' 0)
    hex_bytes "11472301${1}ffffff${data:0:16}"
    ff_bytes $((512 - 16))
}

# Revision and product field of an image's information block, for "show".
describe_image() {
    local at
    at=$(head -c 2048 "$1" 2>/dev/null | grep -obUaP '\x12\x47\x23\x01' | head -n 1)
    at=${at%%:*}
    if [ -z "$at" ]; then
        echo "no information block"
        return
    fi
    local product rev
    product=$(bytes_of "$1" $((at + 4)) 4 | od -An -tx1 | tr -d ' \n')
    rev=$(bytes_of "$1" $((at + 40)) 32 | tr -d '\0' | tr -c '[:print:]' '?')
    printf 'revision %s, product field %s, %s bytes\n' "$rev" "$product" "$(stat -c %s "$1")"
}

# ---------------------------------------------------------------------------------------
# State: $state_root/current points at the live generation; a configuration is built in a
# new generation and switched in with one rename. Knobs stay across configurations.

# The state folder is the user's own and private: made here with mode 0700, and refused when
# it is a symbolic link, another user's, or writable by others, since whoever could plant a
# link in it could make the simulator write through that link.
private_state_root() {
    [ -e "$state_root" ] || [ -L "$state_root" ] || mkdir -m 700 -- "$state_root" 2>/dev/null ||
        [ -d "$state_root" ] || die $EX_SOFTWARE "cannot create $state_root"
    local why=""
    if [ -L "$state_root" ]; then
        why="it is a symbolic link"
    elif [ ! -d "$state_root" ]; then
        why="it is not a folder"
    elif [ ! -O "$state_root" ]; then
        why="it belongs to another user"
    elif (($(stat -c '0%a' -- "$state_root") & 022)); then
        why="others can write to it"
    fi
    [ -z "$why" ] || die $EX_NOPERM "refusing the state folder $state_root: $why"
    for entry in knobs .lock; do
        [ ! -L "$state_root/$entry" ] ||
            die $EX_NOPERM "refusing the state folder $state_root: $entry is a symbolic link"
    done
}

state="" lock_fd=""
lock() { # one descriptor for the whole run, so taking the lock twice cannot deadlock
    if [ -z "$lock_fd" ]; then
        private_state_root
        mkdir -p "$state_root/knobs" || die $EX_SOFTWARE "cannot create $state_root"
        exec {lock_fd}>>"$state_root/.lock" || die $EX_SOFTWARE "cannot lock $state_root"
    fi
    flock "$lock_fd"
}
unlock() { flock -u "$lock_fd"; }

open_state() { # loads "default" on first use
    lock
    if [ ! -d "$state_root/current/" ]; then
        load_config default
    fi
    state=$(readlink -f "$state_root/current")
    unlock
}

knob() { # name: sets value
    local timing
    read_value "$state_root/knobs/timing" realistic
    timing=$value
    if [ "$timing" = fast ]; then
        read_value "$state_root/knobs/$1" "${knob_fast[$1]}"
    else
        read_value "$state_root/knobs/$1" "${knob_realistic[$1]}"
    fi
}

check_knob() { # name, value
    local name=$1 v=$2
    case $name in
    timing) [[ $v == @(realistic|fast|default) ]] || die $EX_USAGE "timing is realistic or fast" ;;
    write_rate | read_rate | leave_absent_ms | appear_delay_ms)
        [[ $v == default || $v =~ ^[0-9]+$ ]] || die $EX_USAGE "$name takes a number" ;;
    *) die $EX_USAGE "unknown knob '$name' (timing, write_rate, read_rate, leave_absent_ms, appear_delay_ms)" ;;
    esac
}

set_knob() { # name, value ("default" removes it)
    local name=$1 v=$2
    check_knob "$name" "$v"
    if [ "$v" = default ]; then
        rm -f "$state_root/knobs/$name"
    else
        put "$state_root/knobs/$name" "$v"
    fi
}

new_serial() {
    printf '%04X%08X' $((SRANDOM & 0xFFFF)) $((SRANDOM & 0xFFFFFFFF))
}

# A device enumerated anew gets an address (devnum) that no device of the generation has:
# one past the highest, or the lowest free one once 127 is taken; a new device in SLOT
# prefers 3 + 2 * SLOT.
next_devnum() { # generation folder, [preferred]: sets value
    local d max=0 used=' ' n
    for d in "$1"/dev/*/; do
        [ -f "$d/devnum" ] || continue
        read_value "$d/devnum" 0
        used+="$value "
        ((value > max)) && max=$value
    done
    n=${2:-$((max + 1))}
    [[ $used == *" $n "* ]] && n=$((max + 1))
    if ((n > 127)); then
        for ((n = 2; n < 127; n++)); do
            [[ $used == *" $n "* ]] || break
        done
    fi
    value=$n
}

# The slot of another device of the generation that has this path, if any.
path_holder() { # generation folder, slot, path: sets value
    local d
    value=''
    for d in "$1"/dev/*/; do
        [ "$(basename "$d")" != "$2" ] && [ -f "$d/path" ] || continue
        if [ "$(cat "$d/path")" = "$3" ]; then
            value=$(basename "$d")
            return
        fi
    done
}

# One device of a configuration, or one plugged in by hand. Keys:
#   serial=HEX|none                 USB serial number (default: a new random one); none: a
#                                   device without a readable one, listed as UNKNOWN
#   otp=PP|blank                    OTP record naming product byte PP (hex), or blank
#   firmware=REV:PRODUCT8           generated image, e.g. C4:03ffffff
#   firmware=image[:PATH]           the image at PATH, default $KELVANE_SIM_FIRMWARE
#   present=yes|no|first-list       connected now, unplugged, or appearing appear_delay_ms
#                                   after the first listing
#   otp_read=ok|fail                the OTP read fails with exit code 74
#   writes=ok|corrupt|corrupt-once  writes leave a corrupted image (every time / once)
#   path=BUS-PORT[.PORT...]         dfu-util's USB path (default 1-SLOT), no other device's
#   error_at_block=N|off            data block N of every upload or download fails
#   error_at_block_once=N|off       the same, for the next transfer that reaches block N
#   error_in=both|download|upload   where the error knobs act
make_device() { # generation folder, slot, keys...
    local gen=$1 slot=$2 dir key val arg
    shift 2
    [[ $slot =~ ^[1-9]$ ]] || die $EX_USAGE "device slots are 1 to 9, not '$slot'"
    dir=$gen/dev/$slot
    mkdir -p "$dir" || die $EX_SOFTWARE "cannot create $dir"
    if [ ! -f "$dir/serial" ]; then
        put "$dir/serial" "$(new_serial)"
        next_devnum "$gen" $((3 + 2 * slot))
        put "$dir/devnum" "$value"
        path_holder "$gen" "$slot" "1-$slot"
        [ -z "$value" ] || die $EX_USAGE "path 1-$slot is taken by device $value: give device $slot a path="
        put "$dir/path" "1-$slot"
        put "$dir/plugged" 1
        put "$dir/visible_from" 0
        put "$dir/fresh" 1
        put "$dir/otp_read" ok
        put "$dir/writes" ok
        # The serial first: the OTP record carries it.
        local serials=() others=()
        for arg in "$@"; do
            if [[ $arg == serial=* ]]; then serials+=("$arg"); else others+=("$arg"); fi
        done
        set -- "${serials[@]}" otp=03 firmware=C4:03ffffff "${others[@]}"
    fi
    for arg in "$@"; do
        key=${arg%%=*}
        val=${arg#*=}
        [ "$key" != "$arg" ] || die $EX_USAGE "device setting '$arg' is not KEY=VALUE"
        case $key in
        serial)
            # dfu-util 0.9 lists a device whose serial string cannot be read, or is empty,
            # as UNKNOWN, and "-S UNKNOWN" selects it.
            [ "$val" = none ] && val=UNKNOWN
            [[ $val =~ ^([0-9A-Fa-f]+|UNKNOWN)$ ]] || die $EX_USAGE "serial '$val' is not hexadecimal or none"
            put "$dir/serial" "$val" ;;
        otp)
            [[ $val == blank || $val =~ ^[0-9A-Fa-f]{2}$ ]] || die $EX_USAGE "otp is blank or a hex byte"
            local serial
            read_value "$dir/serial" 0
            serial=$value
            put_from "$dir/otp.bin" make_otp "$val" "$serial" ;;
        firmware)
            if [[ $val == image || $val == image:* ]]; then
                local image=${val#image}
                image=${image#:}
                [ -n "$image" ] || image=${KELVANE_SIM_FIRMWARE:-}
                # An installed simulator has the program's image beside it; a source tree
                # has it in the default build folder.
                if [ -z "$image" ] && [ -f "$script_dir/firmware.bin" ]; then
                    image=$script_dir/firmware.bin
                elif [ -z "$image" ] && [ -f "$script_dir/../build/software/resources/stage/firmware.bin" ]; then
                    image=$script_dir/../build/software/resources/stage/firmware.bin
                fi
                [ -n "$image" ] || die $EX_NOINPUT "no firmware image: set KELVANE_SIM_FIRMWARE to the program's firmware.bin"
                [ -f "$image" ] || die $EX_NOINPUT "firmware image '$image' not found"
                put_from "$dir/flash.bin" cat "$image"
            elif [[ $val =~ ^([^:]{1,31}):([0-9A-Fa-f]{8})$ ]]; then
                put_from "$dir/flash.bin" make_image "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
            else
                die $EX_USAGE "firmware is REV:PRODUCT8 or image[:PATH], not '$val'"
            fi ;;
        present)
            case $val in
            yes) put "$dir/plugged" 1; put "$dir/visible_from" 0 ;;
            no) put "$dir/plugged" 0 ;;
            first-list) put "$dir/plugged" 1; put "$dir/visible_from" first-list ;;
            *) die $EX_USAGE "present is yes, no or first-list" ;;
            esac ;;
        otp_read)
            [[ $val == @(ok|fail) ]] || die $EX_USAGE "otp_read is ok or fail"
            put "$dir/otp_read" "$val" ;;
        writes)
            [[ $val == @(ok|corrupt|corrupt-once) ]] || die $EX_USAGE "writes is ok, corrupt or corrupt-once"
            put "$dir/writes" "$val" ;;
        path)
            [[ $val =~ ^[1-9][0-9]*-[1-9][0-9]*(\.[1-9][0-9]*){0,6}$ ]] || die $EX_USAGE "path is BUS-PORT[.PORT...], e.g. 1-3 or 1-2.4, not '$val'"
            path_holder "$gen" "$slot" "$val"
            [ -z "$value" ] || die $EX_USAGE "path $val is taken by device $value"
            put "$dir/path" "$val" ;;
        error_at_block | error_at_block_once)
            [[ $val == off || $val =~ ^[1-9][0-9]*$ ]] || die $EX_USAGE "$key is a block number from 1, or off"
            if [ "$val" = off ]; then rm -f "$dir/$key"; else put "$dir/$key" "$val"; fi ;;
        error_in)
            [[ $val == @(both|download|upload) ]] || die $EX_USAGE "error_in is both, download or upload"
            put "$dir/error_in" "$val" ;;
        *) die $EX_USAGE "unknown device setting '$key'" ;;
        esac
    done
}

config_names() {
    local f names=()
    for f in "$config_dir"/*.conf; do
        [ -f "$f" ] && names+=("$(basename "$f" .conf)")
    done
    echo "${names[*]}"
}

load_config() { # name; the caller holds the lock
    local name=$1 file=$config_dir/$1.conf gen old
    if [[ ! $name =~ ^[A-Za-z0-9_-]+$ ]] || [ ! -f "$file" ]; then
        die 2 "unknown configuration '$name' (known: $(config_names))"
    fi
    gen=$(mktemp -d "$state_root/gen.XXXXXX") || die $EX_SOFTWARE "cannot create a state folder"
    mkdir -p "$gen/dev"
    put "$gen/config" "$name"
    # The configuration file calls "device SLOT KEY=VALUE..." for each simulated device.
    (
        device() { make_device "$gen" "$@"; }
        # shellcheck source=/dev/null
        source "$file"
    ) || {
        local rc=$?
        rm -rf "$gen"
        exit $rc
    }
    ln -sfn "${gen##*/}" "$state_root/.current.new" &&
        mv -fT "$state_root/.current.new" "$state_root/current" || die $EX_SOFTWARE "cannot switch state"
    # Earlier generations, and any left by a run that was cut off.
    for old in "$state_root"/gen.*; do
        [ "$old" = "$gen" ] || rm -rf "$old"
    done
    return 0
}

# Devices currently on the bus, in the order dfu-util finds them (newest first).
present=()
scan() {
    local dir slot plugged from
    present=()
    now_ms
    for dir in "$state"/dev/*/; do
        [ -d "$dir" ] || continue
        slot=$(basename "$dir")
        read_value "$dir/plugged" 0
        plugged=$value
        read_value "$dir/visible_from" 0
        from=$value
        [ "$plugged" = 1 ] && [[ $from =~ ^[0-9]+$ ]] && ((now >= from)) && present=("$slot" "${present[@]}")
    done
}

# ---------------------------------------------------------------------------------------
# dfu-util's arguments

opt_mode='' opt_alt='' opt_dfuse='' opt_file='' opt_serial='' opt_path='' opt_vendor=-1 opt_product=-1

parse_dfu_args() {
    local a v
    while (($#)); do
        a=$1
        shift
        case $a in
        -V | --version) opt_mode=version ;;
        -l | --list) opt_mode=list ;;
        -h | --help) usage ;;
        -v | --verbose | -e | --detach | -R | --reset) ;;
        -d | --device | -p | --path | -c | --cfg | -i | --intf | -S | --serial | -a | --alt | \
            -t | --transfer-size | -U | --upload | -Z | --upload-size | -D | --download | \
            -s | --dfuse-address | -E | --detach-delay)
            (($#)) || {
                printf 'dfu-util: option requires an argument -- %s\n' "$a" >&2
                usage
            }
            v=$1
            shift
            case $a in
            -d | --device)
                local ids=${v%%,*}
                [[ $ids =~ ^([0-9A-Fa-f]{1,4})?(:([0-9A-Fa-f]{1,4}))?$ ]] || errx $EX_SOFTWARE "Unable to parse '$v'"
                [ -n "${BASH_REMATCH[1]}" ] && opt_vendor=$((16#${BASH_REMATCH[1]}))
                [ -n "${BASH_REMATCH[3]}" ] && opt_product=$((16#${BASH_REMATCH[3]})) ;;
            -S | --serial) opt_serial=${v%%,*} ;;
            -p | --path) opt_path=$v ;;
            -a | --alt)
                [[ $v =~ ^[0-3]$ ]] || errx $EX_SOFTWARE "No such alternate setting '$v' on the simulated device"
                opt_alt=$v ;;
            -U | --upload) opt_mode=upload opt_file=$v ;;
            -D | --download) opt_mode=download opt_file=$v ;;
            -s | --dfuse-address) opt_dfuse=$v ;;
            esac ;;
        *)
            printf "dfu-util: unrecognized option '%s'\n" "$a" >&2
            usage ;;
        esac
    done
}

# "-s ADDRESS[:LENGTH|:leave]" into dfuse_address, dfuse_length, dfuse_leave.
dfuse_address=0 dfuse_length=0 dfuse_leave=0
parse_dfuse() {
    local rest
    [ -n "$opt_dfuse" ] || return 0
    rest=${opt_dfuse#*:}
    [ "$rest" = "$opt_dfuse" ] && rest=
    if [[ ! ${opt_dfuse%%:*} =~ ^(0[xX][0-9A-Fa-f]+|[0-9]+)$ ]]; then
        errx $EX_IOERR "Invalid dfuse address: ${opt_dfuse%%:*}"
    fi
    dfuse_address=$((${opt_dfuse%%:*}))
    local m
    while [ -n "$rest" ]; do
        m=${rest%%:*}
        case $m in
        leave) dfuse_leave=1 ;;
        force | will-reset) ;;
        *)
            [[ $m =~ ^(0[xX][0-9A-Fa-f]+|[0-9]+)$ ]] || errx $EX_IOERR "Invalid dfuse modifier: $m"
            dfuse_length=$((m)) ;;
        esac
        [ "$rest" = "${rest#*:}" ] && break
        rest=${rest#*:}
    done
}

# ---------------------------------------------------------------------------------------
# dfu-util's progress bar: redrawn in place when the bar grows or a second has passed.

bar_last=-1 bar_time=-1
progress_bar() { # description, current, maximum
    local desc=$1 curr=$2 max=$3 progress t bar
    ((max < curr)) && max=$((curr + 1))
    ((max == 0 && curr == 0)) && max=1
    progress=$((25 * curr / max))
    ((progress > 25)) && progress=25
    t=${EPOCHREALTIME%[.,]*}
    ((progress == bar_last && t == bar_time)) && return
    bar_last=$progress bar_time=$t
    printf -v bar '%*s' "$progress" ''
    bar=${bar// /=}
    printf '\r%s\t[%-25s] %3d%% %12d bytes' "$desc" "$bar" $((100 * curr / max)) "$curr"
    ((progress == 25)) && printf '\n%s done.\n' "$desc"
}

# Waits until byte "done" of a transfer at "rate" bytes per second is due.
pace() { # start ms, bytes done, rate
    (($3 > 0)) || return 0
    now_ms
    local due=$(($1 + $2 * 1000 / $3))
    ((due - now >= 20)) && sleep_ms $((due - now))
    return 0
}

still_there() { # slot
    read_value "$state/dev/$1/plugged" 0
    [ "$value" = 1 ]
}

# ---------------------------------------------------------------------------------------
# The dfu-util commands

cmd_version() {
    printf '%s\n' "$version_banner"
    exit 0
}

cmd_list() {
    # A device that waits for the first listing starts its countdown now.
    lock
    local dir slot devnum path serial alt
    now_ms
    for dir in "$state"/dev/*/; do
        [ -f "$dir/visible_from" ] || continue
        read_value "$dir/visible_from" 0
        if [ "$value" = first-list ]; then
            knob appear_delay_ms
            put "$dir/visible_from" $((now + value))
        fi
    done
    unlock
    scan
    # Every simulated device is a 0483:df11.
    if ((opt_vendor >= 0 && opt_vendor != 0x0483)) || ((opt_product >= 0 && opt_product != 0xdf11)); then
        present=()
    fi
    for slot in "${present[@]}"; do
        dir=$state/dev/$slot
        read_value "$dir/devnum" 5
        devnum=$value
        read_value "$dir/path" 1-1
        path=$value
        read_value "$dir/serial" 0
        serial=$value
        # With -S or -p, dfu-util lists only the devices of that serial and path.
        [ -z "$opt_serial" ] || [ "$opt_serial" = "$serial" ] || continue
        [ -z "$opt_path" ] || [ "$opt_path" = "$path" ] || continue
        for alt in 3 2 1 0; do
            printf 'Found DFU: [0483:df11] ver=2200, devnum=%u, cfg=1, intf=0, path="%s", alt=%u, name="%s", serial="%s"\n' \
                "$devnum" "$path" "$alt" "${alt_names[alt]}" "$serial"
        done
    done
    exit 0
}

# Picks the one device an upload or download talks to and prints dfu-util's opening
# dialogue with it. Sets dev (its folder) and slot.
dev='' slot=''
open_device() {
    local candidates=() s serial
    scan
    if ((opt_vendor >= 0 && opt_vendor != 0x0483)) || ((opt_product >= 0 && opt_product != 0xdf11)); then
        present=()
    fi
    for s in "${present[@]}"; do
        read_value "$state/dev/$s/serial" 0
        serial=$value
        read_value "$state/dev/$s/path" "1-$s"
        [ -z "$opt_path" ] || [ "$opt_path" = "$value" ] || continue
        [ -z "$opt_serial" ] || [ "$opt_serial" = "$serial" ] && candidates+=("$s")
    done
    ((${#candidates[@]} > 0)) || errx $EX_IOERR "No DFU capable USB device available"
    ((${#candidates[@]} == 1)) || errx $EX_IOERR "More than one DFU capable USB device found! Try \`--list' and specify the serial number or disconnect all but one device"
    slot=${candidates[0]}
    dev=$state/dev/$slot
    local alt=${opt_alt:-0}
    printf 'Opening DFU capable USB device...\nID 0483:df11\nRun-time device DFU version 011a\n'
    printf 'Claiming USB DFU Interface...\nSetting Alternate Setting #%d ...\n' "$alt"
    # A boot-loader that has just started answers its first status request with an error,
    # and one whose last transfer failed is still in dfuERROR with that status.
    local status=0
    read_value "$dev/fresh" 0
    [ "$value" = 1 ] && status=10
    read_value "$dev/error_status" 0
    ((status == 0)) && status=$value
    if ((status != 0)); then
        printf 'Determining device status: state = dfuERROR, status = %d\ndfuERROR, clearing status\n' "$status"
        lock
        put "$dev/fresh" 0
        rm -f "$dev/error_status"
        unlock
    fi
    printf 'Determining device status: state = dfuIDLE, status = 0\ndfuIDLE, continuing\n'
    printf 'DFU mode device DFU version 011a\nDevice returned transfer size %d\n' $transfer_size
    local name=${alt_names[alt]#@}
    printf 'DfuSe interface name: "%s"\n' "${name%%/*}"
}

# The data block of this transfer (counted from 1) that fails, from the device's error knobs;
# 0: none. A once knob is used up when its block is reached.
fail_at=0
failing_block() { # download|upload, blocks in the transfer: sets fail_at
    local every once
    fail_at=0
    read_value "$dev/error_in" both
    [ "$value" = both ] || [ "$value" = "$1" ] || return 0
    read_value "$dev/error_at_block" 0
    every=$value
    read_value "$dev/error_at_block_once" 0
    once=$value
    ((every > $2)) && every=0
    ((once > $2)) && once=0
    if ((once > 0 && (every == 0 || once <= every))); then
        fail_at=$once
        lock
        rm -f "$dev/error_at_block_once"
        unlock
    else
        fail_at=$every
    fi
    return 0
}

# Memory behind an alternate setting: file and the offset of "address" in it.
memory_file() {
    case ${opt_alt:-0} in
    0) echo "$dev/flash.bin" ;;
    2) echo "$dev/otp.bin" ;;
    *) echo /dev/null ;;
    esac
}

cmd_upload() {
    local alt=${opt_alt:-0} base size offset limit file
    parse_dfuse
    open_device
    base=${alt_base[alt]} size=${alt_size[alt]}
    [ -n "$opt_dfuse" ] || dfuse_address=$base
    offset=$((dfuse_address - base))
    ((offset >= 0 && offset < size)) || errx $EX_IOERR "$(printf 'Page at 0x%08x is not readable' "$dfuse_address")"
    limit=$dfuse_length
    if ((limit == 0)); then
        if [ -n "$opt_dfuse" ]; then
            limit=$((size - offset))
            printf 'Limiting upload to end of memory segment, %i bytes\n' "$limit"
        else
            limit=16384
            printf 'Limiting default upload to %i bytes\n' "$limit"
        fi
    fi
    ((offset + limit > size)) && limit=$((size - offset))

    # dfu-util creates the file exclusively.
    [ -e "$opt_file" ] && errx $EX_IOERR "Cannot open file $opt_file for writing: File exists"
    if ! : 2>/dev/null >"$opt_file"; then
        local why="Permission denied"
        [ -d "$(dirname "$opt_file")" ] || why="No such file or directory"
        errx $EX_IOERR "Cannot open file $opt_file for writing: $why"
    fi

    progress_bar Upload 0 1
    if [ "$alt" = 2 ]; then
        read_value "$dev/otp_read" ok
        [ "$value" = fail ] && errx $EX_IOERR "dfuse_upload: libusb_control_msg returned -9"
    fi
    file=$(memory_file)
    failing_block upload $(((limit + transfer_size - 1) / transfer_size))
    local rate=0 start total=0 chunk
    ((fast_progress)) || {
        knob read_rate
        rate=$value
    }
    now_ms
    start=$now
    while ((total < limit)); do
        chunk=$((limit - total < transfer_size ? limit - total : transfer_size))
        if ((total / transfer_size + 1 == fail_at)); then
            # The block stalls: the file holds the blocks before it, the device is in
            # dfuERROR (errUNKNOWN) until the next run clears it.
            bytes_of "$file" "$offset" "$total" >"$opt_file"
            lock
            put "$dev/error_status" 14
            unlock
            errx $EX_IOERR "dfuse_upload: libusb_control_msg returned -9"
        fi
        total=$((total + chunk))
        pace "$start" "$total" "$rate"
        still_there "$slot" || errx $EX_IOERR "dfuse_upload: libusb_control_msg returned -4"
        ((total < limit)) && progress_bar Upload "$total" "$limit"
    done
    # dfu-util writes the file block by block and stops at the first that does not fit.
    local failed
    failed=$(bytes_of "$file" "$offset" "$limit" 2>&1 >"$opt_file") ||
        errx $EX_IOERR "Cannot open file $opt_file for writing: Input/output error"
    if (($(stat -c %s "$opt_file") != limit)); then
        local why="Input/output error"
        [[ $failed == *"No space left on device"* ]] && why="No space left on device"
        errx $EX_IOERR "Could not write $transfer_size bytes to file 3: $why"
    fi
    progress_bar Upload "$total" "$total"
    exit 0
}

# The flash after a write of the image at offset: the sectors it touches are erased, then
# the first "written" bytes of the image are programmed.
sector_start() { # offset: sets sector
    if (($1 < 0x10000)); then
        sector=$(($1 & ~0x3FFF))
    elif (($1 < 0x20000)); then
        sector=0x10000
    else
        sector=$(($1 & ~0x1FFFF))
    fi
    sector=$((sector))
}
sector_end() { # offset: sets sector to the end of the sector holding it
    sector_start "$1"
    if ((sector < 0x10000)); then
        sector=$((sector + 0x4000))
    elif ((sector < 0x20000)); then
        sector=0x20000
    else
        sector=$((sector + 0x20000))
    fi
    sector=$((sector))
}
flashed() { # old flash, image, image offset in file, flash offset, length, written
    local old=$1 image=$2 ioff=$3 off=$4 len=$5 written=$6 es ee oldsize=0
    sector_start "$off"
    es=$sector
    sector_end $((off + len - 1))
    ee=$sector
    [ -f "$old" ] && oldsize=$(stat -c %s "$old")
    bytes_of "$old" 0 "$es"
    ff_bytes $((off - es))
    ((written > 0)) && bytes_of "$image" "$ioff" "$written"
    ff_bytes $((ee - off - written))
    ((oldsize > ee)) && tail -c "+$((ee + 1))" "$old"
    return 0
}

# Flips the bits of 16 bytes in the middle of the written range.
corrupted() { # flash file, offset, length
    local at=$(($2 + $3 / 2)) bytes b out=
    head -c "$at" "$1"
    bytes=$(bytes_of "$1" "$at" 16 | od -An -tu1 -v)
    for b in $bytes; do
        out+=$(printf '\\x%02x' $((255 - b)))
    done
    printf %b "$out"
    tail -c "+$((at + 17))" "$1"
}

cmd_download() {
    local alt=${opt_alt:-0} size total_size ioff=0
    [ -f "$opt_file" ] && [ -r "$opt_file" ] ||
        errx $EX_IOERR "Could not open file $opt_file for reading: No such file or directory"
    total_size=$(stat -c %s "$opt_file")
    size=$total_size
    # A raw image has no DFU suffix; dfu-util 0.9 only warns about it.
    if ((size >= 16)) && [ "$(tail -c 8 "$opt_file" | head -c 3 | tr -d '\0')" = UFD ]; then
        size=$((size - $(tail -c 5 "$opt_file" | od -An -tu1 -N1)))
    else
        printf 'dfu-util: Invalid DFU suffix signature\n' >&2
        printf 'dfu-util: A valid DFU suffix will be required in a future dfu-util release!!!\n' >&2
    fi
    parse_dfuse
    open_device
    if [ -z "$opt_dfuse" ] || ((dfuse_address == 0)); then
        printf 'dfu-util: Only DfuSe file version 1.1a is supported\n' >&2
        errx $EX_IOERR "(for raw binary download, use the --dfuse-address option)"
    fi
    [ "$(head -c 5 "$opt_file" | tr -d '\0')" = DfuSe ] && errx $EX_IOERR "This is a DfuSe file, not meant for raw download"
    [ "$alt" = 0 ] || die $EX_SOFTWARE "writing alternate setting $alt is not simulated"
    local off=$((dfuse_address - alt_base[0]))
    if ((off < 0 || off + size > alt_size[0])); then
        errx $EX_IOERR "$(printf 'Last page at 0x%08x is not writeable' $((dfuse_address + size - 1)))"
    fi
    printf 'Downloading to address = 0x%08x, size = %i\n' "$dfuse_address" "$size"

    local rate=0 start p=0 chunk
    ((fast_progress)) || {
        knob write_rate
        rate=$value
    }
    failing_block download $(((size + transfer_size - 1) / transfer_size))
    progress_bar Download 0 1
    now_ms
    start=$now
    while ((p < size)); do
        chunk=$((size - p < transfer_size ? size - p : transfer_size))
        progress_bar Download "$p" "$size"
        pace "$start" $((p + chunk)) "$rate"
        if ((p / transfer_size + 1 == fail_at)); then
            # The device cannot program the block: GETSTATUS says dfuERROR, errWRITE.
            printf ' failed!\nstate(10) = dfuERROR, status(3) = Device is unable to write memory\n'
            lock
            put_from "$dev/flash.bin" flashed "$dev/flash.bin" "$opt_file" "$ioff" "$off" "$size" "$p"
            put "$dev/error_status" 3
            unlock
            errx $EX_IOERR "Failed to write whole chunk: -1 of $chunk bytes"
        fi
        if ! still_there "$slot"; then
            lock
            put_from "$dev/flash.bin" flashed "$dev/flash.bin" "$opt_file" "$ioff" "$off" "$size" "$p"
            unlock
            errx $EX_IOERR "dfuse_download: libusb_control_transfer returned -4"
        fi
        p=$((p + chunk))
    done
    progress_bar Download "$size" "$size"

    lock
    put_from "$dev/flash.bin" flashed "$dev/flash.bin" "$opt_file" "$ioff" "$off" "$size" "$size"
    read_value "$dev/writes" ok
    case $value in
    corrupt) put_from "$dev/flash.bin" corrupted "$dev/flash.bin" "$off" "$size" ;;
    corrupt-once)
        put_from "$dev/flash.bin" corrupted "$dev/flash.bin" "$off" "$size"
        put "$dev/writes" ok ;;
    esac
    unlock
    printf 'File downloaded successfully\n'
    if ((dfuse_leave)); then
        printf 'Transitioning to dfuMANIFEST state\n'
        # The device starts the new firmware, drops off the bus and comes back enumerated anew.
        lock
        knob leave_absent_ms
        local absent=$value
        now_ms
        next_devnum "$state"
        put "$dev/devnum" "$value"
        put "$dev/fresh" 1
        put "$dev/visible_from" $((now + absent))
        unlock
    fi
    exit 0
}

run_dfu_command() { # simulator name, dfu-util arguments
    local name=$1
    shift
    parse_dfu_args "$@"
    case $name:$opt_mode in
    version:version) cmd_version ;;
    list:list) ;;
    upload_OTP:upload | upload_FW:upload) ;;
    download_FW:download) ;;
    *) usage ;;
    esac
    [ -n "$opt_mode" ] || usage
    open_state
    printf '%s\n' "$version_banner"
    case $opt_mode in
    list) cmd_list ;;
    upload) cmd_upload ;;
    download) cmd_download ;;
    esac
}

# ---------------------------------------------------------------------------------------
# The simulator's own commands

cmd_setup() {
    (($# >= 1)) || usage
    local name=$1 kv
    shift
    for kv in "$@"; do
        [[ $kv == *=* ]] || die $EX_USAGE "'$kv' is not KNOB=VALUE"
        check_knob "${kv%%=*}" "${kv#*=}"
    done
    lock
    load_config "$name"
    for kv in "$@"; do
        set_knob "${kv%%=*}" "${kv#*=}"
    done
    unlock
    read_value "$state_root/knobs/timing" realistic
    printf 'Prepared configuration "%s" loaded (timing %s)\n' "$name" "$value"
    exit 0
}

cmd_plug() {
    local s=${1:-1}
    (($#)) && shift
    open_state
    lock
    local fresh_slot=0
    [ -d "$state/dev/$s" ] || fresh_slot=1
    make_device "$state" "$s" "$@"
    now_ms
    if ((!fresh_slot)); then
        next_devnum "$state"
        put "$state/dev/$s/devnum" "$value"
    fi
    put "$state/dev/$s/plugged" 1
    put "$state/dev/$s/visible_from" "$now"
    put "$state/dev/$s/fresh" 1
    unlock
    read_value "$state/dev/$s/serial" '?'
    printf 'Device %s plugged in (serial %s)\n' "$s" "$value"
    exit 0
}

cmd_unplug() {
    local s=${1:-1} dir n=0
    open_state
    lock
    for dir in "$state"/dev/*/; do
        [ -d "$dir" ] || continue
        if [ "$s" = all ] || [ "$(basename "$dir")" = "$s" ]; then
            put "$dir/plugged" 0
            n=$((n + 1))
        fi
    done
    unlock
    ((n > 0)) || die 1 "no device in slot '$s'"
    printf 'Unplugged: %s\n' "$s"
    exit 0
}

# A hub resets the device's port: it is enumerated anew with another address, on the same
# path, and stays in DFU mode.
cmd_readdress() {
    (($# == 1)) || usage
    local s=$1
    open_state
    lock
    [ -d "$state/dev/$s" ] || die 1 "no device in slot '$s'"
    scan
    [[ " ${present[*]} " == *" $s "* ]] || die 1 "device $s is not on the bus"
    next_devnum "$state"
    put "$state/dev/$s/devnum" "$value"
    unlock
    read_value "$state/dev/$s/path" "1-$s"
    printf 'Device %s readdressed: devnum %s on path %s\n' "$s" "$(cat "$state/dev/$s/devnum")" "$value"
    exit 0
}

cmd_set() {
    (($# == 2)) || usage
    lock
    set_knob "$1" "$2"
    unlock
    exit 0
}

cmd_show() {
    open_state
    local config k dir s
    read_value "$state/config" '?'
    config=$value
    printf 'state folder: %s\nconfiguration: %s\nknobs:' "$state_root" "$config"
    for k in timing write_rate read_rate leave_absent_ms appear_delay_ms; do
        if [ "$k" = timing ]; then
            read_value "$state_root/knobs/timing" realistic
        else
            knob "$k"
        fi
        printf ' %s=%s' "$k" "$value"
    done
    printf '\nconfigurations: %s\n' "$(config_names)"
    scan
    for dir in "$state"/dev/*/; do
        [ -d "$dir" ] || continue
        s=$(basename "$dir")
        local where=absent
        [[ " ${present[*]} " == *" $s "* ]] && where=present
        read_value "$dir/plugged" 0
        [ "$value" = 1 ] || where=unplugged
        read_value "$dir/serial" '?'
        printf 'device %s: %s, serial %s' "$s" "$where" "$value"
        read_value "$dir/path" "1-$s"
        printf ', path %s' "$value"
        read_value "$dir/devnum" '?'
        printf ', devnum %s' "$value"
        printf ', OTP %s' "$(head -c 5 "$dir/otp.bin" | od -An -tx1 | tr -d '\n')"
        read_value "$dir/otp_read" ok
        printf ', OTP read %s' "$value"
        read_value "$dir/writes" ok
        printf ', writes %s\n' "$value"
        printf '  flash: %s\n' "$(describe_image "$dir/flash.bin")"
    done
    exit 0
}

# ---------------------------------------------------------------------------------------

main() {
    [ "${1:-}" = --dfu-util-command ] && (($# >= 2)) || usage
    local name=$2
    shift 2
    if [ "${1:-}" = --fast-progress ]; then
        fast_progress=1
        shift
    fi
    case $name in
    version | list | upload_OTP | upload_FW | download_FW) run_dfu_command "$name" "$@" ;;
    setup_prepared_config) cmd_setup "$@" ;;
    plug) cmd_plug "$@" ;;
    unplug) cmd_unplug "$@" ;;
    readdress) cmd_readdress "$@" ;;
    set) cmd_set "$@" ;;
    show) cmd_show ;;
    *)
        printf '%s: unknown command "%s"\n' "$self" "$name" >&2
        usage ;;
    esac
}

main "$@"
