#!/usr/bin/env bash
# check_examples.sh BIN_DIR WORK_DIR: runs the example programs in BIN_DIR
# and checks their files with libtiff's and libjpeg's own tools.
set -euo pipefail
bin="$1"
work="$2"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
fail() {
  echo "check_examples: $*" >&2
  exit 1
}

# Four pages of one picture, one compression each.
"$bin/multipage_tiff" pages.tif
schemes="$(tiffinfo pages.tif 2>&1 | sed -n 's/^ *Compression Scheme: //p' | tr '\n' ' ')"
[ "$schemes" = "LZW Deflate PackBits JPEG " ] || fail "pages.tif compressions: $schemes"
# Every page decodes, and the lossless pages hold the same pixels.
tiffcp -c none pages.tif plain.tif || fail "pages.tif does not decode"
tiffsplit plain.tif page-
for p in page-aab.tif page-aac.tif; do
  tiffcmp page-aaa.tif "$p" >/dev/null || fail "$p differs from the first page"
done

# A new page inserted as page 1 of that file; the others keep their order.
"$bin/insert_page" pages.tif 1
info="$(tiffinfo pages.tif 2>&1)"
[ "$(grep -c 'Image Width' <<<"$info")" = 5 ] || fail "pages.tif does not have 5 pages after the insertion"
grep 'Image Width' <<<"$info" | sed -n 2p | grep -q 'Image Width: 160 Image Length: 100' ||
  fail "page 1 is not the inserted one"
schemes="$(sed -n 's/^ *Compression Scheme: //p' <<<"$info" | tr '\n' ' ')"
[ "$schemes" = "LZW LZW Deflate PackBits JPEG " ] || fail "compressions after the insertion: $schemes"
tiffcp -c none pages.tif plain5.tif || fail "pages.tif does not decode after the insertion"
pixels="$(convert 'pages.tif[1]' -format '%[pixel:p{0,0}] %[pixel:p{80,50}] %[pixel:p{159,99}]' info:)"
[ "$pixels" = "gray(0) gray(200) gray(0)" ] || fail "the inserted page is not grey 200 in a black frame: $pixels"

# Red text on a white page, as JPEG.
"$bin/text_to_jpeg" hello.jpg "Hello, imaging!"
djpeg -pnm hello.jpg >hello.ppm || fail "hello.jpg does not decode"
python3 - hello.ppm <<'PY' || fail "hello.jpg does not show red text on white"
import sys
data = open(sys.argv[1], "rb").read()
magic, width, height, maxval, pixels = data.split(maxsplit=4)
assert (magic, int(width), int(height), int(maxval)) == (b"P6", 800, 200, 255), data[:20]
rgb = [pixels[i:i + 3] for i in range(0, len(pixels), 3)]
red = sum(1 for r, g, b in rgb if r > 180 and g < 90 and b < 90)
white = sum(1 for r, g, b in rgb if min(r, g, b) > 240)
assert red > 1000 and white > 0.8 * len(rgb), (red, white)
PY
# Two pages: red text on white as JPEG, then a plain blue page as LZW.
"$bin/two_page_tiff" two.tif
schemes="$(tiffinfo two.tif 2>&1 | sed -n 's/^ *Compression Scheme: //p' | tr '\n' ' ')"
[ "$schemes" = "JPEG LZW " ] || fail "two.tif compressions: $schemes"
for p in 0 1; do
  convert "two.tif[$p]" -depth 8 "two-$p.ppm" || fail "page $p of two.tif does not decode"
done
python3 - two-0.ppm two-1.ppm <<'PY' || fail "two.tif is not red text on white, then blue"
import sys
pages = []
for name in sys.argv[1:]:
    magic, width, height, maxval, pixels = open(name, "rb").read().split(maxsplit=4)
    assert (magic, int(width), int(height), int(maxval)) == (b"P6", 640, 200, 255), name
    pages.append([tuple(pixels[i:i + 3]) for i in range(0, len(pixels), 3)])
red = sum(1 for r, g, b in pages[0] if r > 180 and g < 90 and b < 90)
white = sum(1 for r, g, b in pages[0] if min(r, g, b) > 240)
assert red > 500 and white > 0.8 * len(pages[0]), (red, white)
assert set(pages[1]) == {(0, 64, 160)}, set(pages[1])
PY

# The README shows the same program.
readme_example="$(sed -n '/^## Using the library$/,/^## /p' "$source_dir/README.md" | sed -n '/^```cpp$/,/^```$/p' | sed '1d;$d')"
[ "$readme_example" = "$(cat "$source_dir/examples/two_page_tiff.cpp")" ] ||
  fail "README's \"Using the library\" example differs from examples/two_page_tiff.cpp"

echo "examples: all outputs check out"
