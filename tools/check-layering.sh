#!/usr/bin/env bash
# Holds the layering of software/: each library may include and link only the layers below
# it, and the core layers link Qt Core only.
#   device <- dfu <- control <- present <- app;  view <- present;  view <- ui <- app;
#   presence <- control;  present <- cli <- app (the terminal face, which never reaches ui)
# Usage: check-layering.sh [SOURCE_ROOT]   (prints each breach; exit 1 when there is one)
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
software="$root/software"

# The layers each layer may reach, besides itself.
declare -A allowed=(
    [device]=""
    [presence]=""
    [dfu]="device"
    [control]="dfu device presence"
    [view]=""
    [present]="view control dfu device presence"
    [ui]="view"
    [cli]="present view control dfu device presence"
    [app]="cli present view control dfu device presence ui resources"
    [resources]=""
)
# Layers that must not need more of Qt than its core.
core_only="device presence dfu control view present cli"

layers=" ${!allowed[*]} "
breaches=0
breach() {
    printf '%s\n' "$*"
    breaches=$((breaches + 1))
}

for dir in "$software"/*/; do
    layer=$(basename "$dir")
    if [[ $layers != *" $layer "* ]]; then
        breach "software/$layer: a folder the layering rule does not know"
        continue
    fi
    ok=" $layer ${allowed[$layer]} "

    # Includes of the project's own headers name their layer: "layer/file.h".
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        line=${rest%%:*}
        target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${rest#*:}")
        rel=${file#"$root"/}
        if [[ $target != */* ]]; then
            # A bare name hides the layer it reaches; generated headers (moc) are not ours.
            if compgen -G "$software/*/$target" >/dev/null; then
                breach "$rel:$line: include \"$target\" should name its layer"
            fi
            continue
        fi
        reached=${target%%/*}
        if [[ $layers != *" $reached "* ]]; then
            continue # not one of ours (a library's own folder-qualified header)
        fi
        [[ $ok == *" $reached "* ]] ||
            breach "$rel:$line: $layer may not include \"$target\" ($layer reaches only:${allowed[$layer]:- nothing})"
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" --include='*.h' --include='*.cpp' --include='*.in' || true)

    # Qt modules beyond Core in the core layers.
    if [[ " $core_only " == *" $layer "* ]]; then
        while IFS= read -r hit; do
            breach "software/$layer/${hit#"$dir"}: $layer needs Qt Core only"
        done < <(grep -rnE '#[[:space:]]*include[[:space:]]*<(QtWidgets|QtGui|QWidget|QApplication|QGuiApplication|QPixmap|QImage|QFont|QColor|QWindow|QScreen|QIcon|QMessageBox|QDialog|QProgressDialog|QPalette)\b' "$dir" || true)
    fi

    # Link lines: kelvane_<layer> targets, and Qt modules in the core layers.
    cml="$dir/CMakeLists.txt"
    [ -f "$cml" ] || continue
    links=$(awk '/target_link_libraries\(/ { on = 1 } on { print } on && /\)/ { on = 0 }' "$cml")
    for target in $(grep -oE 'kelvane_[a-z]+' <<<"$links" | sort -u); do
        reached=${target#kelvane_}
        [[ $layers == *" $reached "* ]] || continue
        [[ $ok == *" $reached "* ]] ||
            breach "software/$layer/CMakeLists.txt: $layer may not link $target"
    done
    if [[ " $core_only " == *" $layer "* ]] && grep -qE 'Qt5::(Gui|Widgets)' <<<"$links"; then
        breach "software/$layer/CMakeLists.txt: $layer links more of Qt than Core"
    fi
done

if ((breaches)); then
    echo "layering: $breaches breach(es) of device <- dfu <- control <- present <- app, view <- present, view <- ui <- app, presence <- control, present <- cli <- app" >&2
    exit 1
fi
echo "layering: holds"
