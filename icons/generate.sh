#!/usr/bin/env bash
# Renders icons/logo.svg into the committed icon set. Needs rsvg-convert
# (librsvg2-bin) and icotool (icoutils). Run from anywhere; rerun after
# changing logo.svg and commit the results.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$here/logo.svg"

for tool in rsvg-convert icotool; do
  command -v "$tool" >/dev/null 2>&1 || { echo "generate.sh: $tool not found" >&2; exit 1; }
done

render() {
  local size="$1" out="$2"
  rsvg-convert --format=png --width="$size" --height="$size" \
    --keep-aspect-ratio --output="$out" "$src"
}

render 32 "$here/32x32.png"
render 128 "$here/128x128.png"
render 256 "$here/128x128@2x.png"

# The executable's icon group lists its images in this order; the first one
# is the 32x32 window and tray icon.
ico_sizes=(32 16 24 48 64 256)

mkdir -p "$here/win"
raw_args=()
for size in "${ico_sizes[@]}"; do
  if [[ $size == 32 ]]; then
    png="$here/32x32.png"
  else
    png="$here/win/${size}x${size}.png"
    render "$size" "$png"
  fi
  raw_args+=("--raw=$png")
done

tmp="$(mktemp "$here/icon.ico.XXXXXX")"
trap 'rm -f "$tmp"' EXIT
icotool --create --output="$tmp" "${raw_args[@]}"
mv -f "$tmp" "$here/icon.ico"
trap - EXIT

icotool --list "$here/icon.ico"
