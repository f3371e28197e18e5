#!/usr/bin/env bash
# Renders every view of the status area (each state of an upgrade, as tests/support/moments.h
# lists them) into docs/views/, with an index page the README links to. Run after a build;
# needs ImageMagick. The pictures come from the same test that checks that each view fits.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$top/docs/views
raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT
KELVANE_VIEW_SHOTS=$raw QT_FONT_DPI=96 QT_QPA_PLATFORM=offscreen \
    "$top/build/bin/tst_viewfit_96" >/dev/null
rm -rf "$out"
mkdir -p "$out"
{
    echo "# Every view of the window's status area"
    echo
    echo "What the window shows at each moment of an upgrade: the button or the progress bar, and"
    echo "the status area with its sign, headline and detail. Made by \`tools/render-views.sh\`."
    echo
} >"$out/README.md"
for shot in "$raw"/*.png; do
    name=$(basename "$shot")
    title=${name#[0-9][0-9]-}
    title=${title%.png}
    # The foot of the window: the button or the bar, and the status area below it.
    convert "$shot" -crop 665x112+0+405 +repage "$out/$name"
    printf '## %s\n\n![%s](%s)\n\n' "$title" "$title" "$name" >>"$out/README.md"
done
ls "$out" | wc -l
