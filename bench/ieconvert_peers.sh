#!/usr/bin/env bash
# bench/ieconvert_peers.sh [BUILD_DIR] [RUNS]: ieconvert beside the Debian
# peers on one 3000 x 2000 PPM page. Each pair runs RUNS times (default 7),
# alternating, so a load change on the machine hits both alike; prints the
# median CPU seconds (user + system) and peak RSS of each command and the
# CPU ratio of ieconvert to its peer, with the load average at the start
# and at the end. Targets: JPEG <= 1.5 x cjpeg, TIFF with JPEG <= 1.5 x
# tiffcp -c jpeg, uncompressed TIFF <= 2 x ppm2tiff, peak RSS <= one page
# (17.2 MiB) + 30 MiB; and ten pages into one TIFF within 150 MB.
set -euo pipefail
build="${1:-build}"
runs="${2:-7}"
ieconvert="$build/bin/ieconvert"
[[ -x "$ieconvert" ]] || { echo "no $ieconvert: build first" >&2; exit 1; }
for tool in cjpeg tiffcp ppm2tiff; do
  command -v "$tool" >/dev/null || { echo "no $tool (libjpeg-turbo-progs, libtiff-tools)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/ieconvert_peers-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# A page with detail (so the codecs work as on a real picture): gradients,
# stripes and noise.
python3 - "$work/page.ppm" <<'PY'
import random, sys
w, h = 3000, 2000
random.seed(7)
noise = bytes(random.randrange(256) for _ in range(w * 3 + 997))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    for y in range(h):
        row = bytearray(noise[(y * 31) % 997:(y * 31) % 997 + w * 3])
        for x in range(0, w * 3, 3):
            row[x] = (row[x] // 4 + x // 12) & 255
            row[x + 1] = (row[x + 1] // 4 + y // 8) & 255
        f.write(row)
PY
ppm2tiff "$work/page.ppm" "$work/page.tif"

# measure NAME COMMAND...: appends "cpu_seconds peak_kib wall_ms" to $work/NAME.
# CPU from bash's times (getrusage of the children, in milliseconds, not the
# 10 ms steps of time(1)); the peak RSS from time(1).
measure() {
  local name="$1"
  shift
  local cpu start end
  start="$(date +%s%N)"
  cpu="$( (/usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/err" || {
    echo "failed: $*" >&2
    cat "$work/err" >&2
    exit 1
  }
  times) | awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')"
  end="$(date +%s%N)"
  [[ -n "$cpu" ]] || exit 1
  echo "$cpu $(tail -1 "$work/rss") $(((end - start) / 1000000))" >>"$work/$name"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= runs; r++)); do
  measure cjpeg cjpeg -quality 80 -outfile "$work/peer.jpg" "$work/page.ppm"
  measure ie_jpeg "$ieconvert" "$work/page.ppm" -o "$work/ie.jpg" --quality 80
  measure tiffcp tiffcp -c jpeg:80 "$work/page.tif" "$work/peer_jpeg.tif"
  measure ie_tiff_jpeg "$ieconvert" "$work/page.ppm" -o "$work/ie_jpeg.tif" --compression jpeg --quality 80
  measure ppm2tiff ppm2tiff "$work/page.ppm" "$work/peer.tif"
  measure ie_tiff "$ieconvert" "$work/page.ppm" -o "$work/ie.tif"
done
measure ie_ten "$ieconvert" "$work"/page.ppm "$work"/page.ppm "$work"/page.ppm "$work"/page.ppm \
  "$work"/page.ppm "$work"/page.ppm "$work"/page.ppm "$work"/page.ppm "$work"/page.ppm "$work"/page.ppm \
  -o "$work/ten.tif"
echo "load average at end:   $(cut -d' ' -f1-3 /proc/loadavg)"

row() {
  local label="$1" ours="$2" peer="$3" target="$4"
  local oc pc om pm ow pw
  ow="$(cut -d' ' -f3 "$work/$ours" | median)"
  pw="$(cut -d' ' -f3 "$work/$peer" | median)"
  oc="$(cut -d' ' -f1 "$work/$ours" | median)"
  pc="$(cut -d' ' -f1 "$work/$peer" | median)"
  om="$(cut -d' ' -f2 "$work/$ours" | median)"
  pm="$(cut -d' ' -f2 "$work/$peer" | median)"
  awk -v l="$label" -v oc="$oc" -v pc="$pc" -v om="$om" -v pm="$pm" -v ow="$ow" -v pw="$pw" -v t="$target" 'BEGIN {
    printf "%-20s ieconvert %.3f s CPU %4d ms wall %5.1f MiB | peer %.3f s CPU %4d ms wall %5.1f MiB | CPU ratio %.2f (target <= %s)\n",
      l, oc, ow, om / 1024, pc, pw, pm / 1024, (pc > 0 ? oc / pc : 0), t }'
}
echo "median of $runs runs, CPU = user + system:"
row "JPEG vs cjpeg" ie_jpeg cjpeg 1.5
row "TIFF+JPEG vs tiffcp" ie_tiff_jpeg tiffcp 1.5
row "TIFF vs ppm2tiff" ie_tiff ppm2tiff 2
awk '{ printf "ten pages into one TIFF: %.3f s CPU, %d ms wall, %.1f MiB peak (target <= 150 MB)\n", $1, $3, $2 / 1024 }' \
  "$work/ie_ten"
