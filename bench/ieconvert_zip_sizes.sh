#!/usr/bin/env bash
# bench/ieconvert_zip_sizes.sh [BUILD_DIR]: the size of zip-compressed TIFF
# pages from ieconvert beside tiffcp and ImageMagick's convert on the same
# pages. The pages are photograph-like (ImageMagick's plasma fractal: smooth
# shading with fine noise, fixed seeds): five 2000 x 1500 8-bit RGB pages,
# the same five in 16 bits, and five 8-bit grey ones. Prints one line per
# writer and page set with the bytes and the ratio to `tiffcp -c zip:2`
# (zip with the horizontal predictor, zlib's default level); the target for
# `ieconvert --compression zip` is at most 1.05.
set -euo pipefail
build="${1:-build}"
ieconvert="$build/bin/ieconvert"
[[ -x "$ieconvert" ]] || { echo "no $ieconvert: build first" >&2; exit 1; }
for tool in tiffcp convert; do
  command -v "$tool" >/dev/null || { echo "no $tool (libtiff-tools, imagemagick)" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/ieconvert_zip-XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "load at start: $(cat /proc/loadavg)"
for set in rgb8 rgb16 grey8; do
  pages=()
  for seed in 1 2 3 4 5; do
    case "$set" in
      rgb8) opts=(-depth 8 -type TrueColor) ;;
      rgb16) opts=(-depth 16 -type TrueColor) ;;
      grey8) opts=(-depth 8 -colorspace Gray -type Grayscale) ;;
    esac
    convert -seed "$seed" -size 2000x1500 plasma:fractal -blur 0x0.6 "${opts[@]}" \
      -compress none "$work/$set-$seed.tif"
    pages+=("$work/$set-$seed.tif")
  done
  tiffcp -c none "${pages[@]}" "$work/$set.tif"
  tiffcp -c zip:2 "$work/$set.tif" "$work/$set-tiffcp.tif"
  base=$(stat -c %s "$work/$set-tiffcp.tif")
  convert "$work/$set.tif" -compress zip "$work/$set-convert.tif"
  "$ieconvert" "$work/$set.tif" -o "$work/$set-zip.tif" --compression zip
  "$ieconvert" "$work/$set.tif" -o "$work/$set-deflate.tif" --compression deflate
  "$ieconvert" "$work/$set.tif" -o "$work/$set-lzw.tif" --compression lzw
  tiffcp -c lzw:2 "$work/$set.tif" "$work/$set-tiffcp-lzw.tif"
  for out in "none|$work/$set.tif" "tiffcp -c zip:2|$work/$set-tiffcp.tif" \
    "convert -compress zip|$work/$set-convert.tif" "ieconvert --compression zip|$work/$set-zip.tif" \
    "ieconvert --compression deflate|$work/$set-deflate.tif" \
    "ieconvert --compression lzw|$work/$set-lzw.tif" "tiffcp -c lzw:2|$work/$set-tiffcp-lzw.tif"; do
    name="${out%%|*}"
    size=$(stat -c %s "${out#*|}")
    printf '%-6s %-32s %10d bytes  %5.3f x tiffcp zip:2\n' "$set" "$name" "$size" \
      "$(awk -v s="$size" -v b="$base" 'BEGIN { print s / b }')"
  done
done
echo "load at end: $(cat /proc/loadavg)"
