#!/usr/bin/env bash
# Style checks of the tree, run as tests:
#   check-style.sh format SOURCE_ROOT             clang-format in check mode
#   check-style.sh tidy SOURCE_ROOT BUILD_DIR     clang-tidy with the committed configuration
set -euo pipefail

what=$1
root=$2
cd "$root"
mapfile -t sources < <(git ls-files -- 'software/*.cpp' 'software/*.h' 'tests/*.cpp' 'tests/*.h' \
    'tools/*.cpp' 'bench/*.cpp' 'packaging/*.cpp' 2>/dev/null ||
    find software tests tools bench packaging -name '*.cpp' -o -name '*.h')

case "$what" in
format)
    clang-format --dry-run -Werror "${sources[@]}"
    echo "format: ${#sources[@]} files formatted"
    ;;
tidy)
    build=$3
    # The program's sources that this build compiles (a platform's alternative is left out).
    mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '^software/.*\.cpp$' |
        while read -r f; do grep -qF "\"$root/$f\"" "$build/compile_commands.json" && echo "$f"; done)
    printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet
    echo "tidy: ${#units[@]} files clean"
    ;;
*)
    echo "usage: $0 format SOURCE_ROOT | tidy SOURCE_ROOT BUILD_DIR" >&2
    exit 64
    ;;
esac
