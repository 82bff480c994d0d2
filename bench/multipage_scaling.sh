#!/usr/bin/env bash
# bench/multipage_scaling.sh [BUILD_DIR] [RUNS]: the cost of many small
# pages. Builds 1000- and 10,000-page TIFFs of 120 x 100 RGB LZW pages and
# copies each with ieconvert and with tiffcp, alternating, RUNS times
# (default 3), so a load change on the machine hits both alike. Prints the
# median wall and CPU time (user + system) of each copy, ieconvert's ratio
# to tiffcp, and what ten times the pages cost each tool, with the load
# average at the start and at the end. Targets: 10 x the pages at most
# 11 x the time; ieconvert within 1.5 x tiffcp's time.
#
# Then, once each (no peer does it): 100 pages inserted in place in the
# middle of a copy of each file (--insert-at), where the chain is walked
# once; the 100 pages are made durable (fdatasync) before the one write that
# links them, so this line measures the disk as much as the program.
set -euo pipefail
build="${1:-build}"
runs="${2:-3}"
ieconvert="$build/bin/ieconvert"
[[ -x "$ieconvert" ]] || { echo "no $ieconvert: build first" >&2; exit 1; }
for tool in tiffcp ppm2tiff tiffinfo python3; do
  command -v "$tool" >/dev/null || { echo "no $tool (libtiff-tools, python3)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/multipage_scaling-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Sixteen different 120 x 100 pages (gradients with a little noise, so LZW
# works as on a scan), each an LZW TIFF with the horizontal predictor; the
# multi-page inputs cycle through them.
python3 - "$work" <<'PY'
import random, sys
w, h = 120, 100
random.seed(21)
for k in range(16):
    rows = bytearray()
    for y in range(h):
        for x in range(w):
            n = random.randrange(8)
            rows += bytes(((x * 2 + k * 16 + n) & 255, (y * 2 + n) & 255, (x + y + k * 7) & 255))
    with open("%s/p%02d.ppm" % (sys.argv[1], k), "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(rows)
PY
for k in $(seq -w 0 15); do ppm2tiff -c lzw:2 "$work/p$k.ppm" "$work/p$k.tif"; done
pages_of() {
  local n="$1" i
  for ((i = 0; i < n; i++)); do printf '%s/p%02d.tif\n' "$work" $((i % 16)); done
}
for n in 100 1000 10000; do
  mapfile -t names < <(pages_of "$n")
  tiffcp "${names[@]}" "$work/m$n.tif"
done

# Pages in a TIFF that libtiff reads, counted by tiffinfo.
count_pages() { tiffinfo "$1" 2>/dev/null | grep -c '^TIFF Directory'; }

# measure NAME COMMAND...: appends "cpu_seconds wall_ms" to $work/NAME.
# CPU from bash's times (getrusage of the children, in milliseconds).
measure() {
  local name="$1"
  shift
  local cpu start end
  start="$(date +%s%N)"
  cpu="$( ("$@" >/dev/null 2>"$work/err" || {
    echo "failed: $*" >&2
    cat "$work/err" >&2
    exit 1
  }
  times) | awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')"
  end="$(date +%s%N)"
  [[ -n "$cpu" ]] || exit 1
  echo "$cpu $(((end - start) / 1000000))" >>"$work/$name"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cpu_of() { cut -d' ' -f1 "$work/$1" | median; }
wall_of() { cut -d' ' -f2 "$work/$1" | median; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= runs; r++)); do
  for n in 1000 10000; do
    rm -f "$work/ie$n.tif" "$work/peer$n.tif"
    measure "ie$n" "$ieconvert" "$work/m$n.tif" -o "$work/ie$n.tif" --compression lzw
    measure "peer$n" tiffcp -c lzw:2 "$work/m$n.tif" "$work/peer$n.tif"
  done
done
echo "load average after the copies: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in 1000 10000; do
  for f in "ie$n" "peer$n"; do
    got="$(count_pages "$work/$f.tif")"
    [[ "$got" == "$n" ]] || { echo "$f.tif has $got pages, not $n" >&2; exit 1; }
  done
done

echo "median of $runs runs (CPU = user + system), copying N pages of 120 x 100 RGB LZW:"
for n in 1000 10000; do
  awk -v n="$n" -v ic="$(cpu_of "ie$n")" -v iw="$(wall_of "ie$n")" -v pc="$(cpu_of "peer$n")" \
    -v pw="$(wall_of "peer$n")" 'BEGIN {
    printf "%6d pages: ieconvert %6.3f s CPU %6d ms wall | tiffcp %6.3f s CPU %6d ms wall | ratio CPU %.2f wall %.2f (target <= 1.5)\n",
      n, ic, iw, pc, pw, (pc > 0 ? ic / pc : 0), (pw > 0 ? iw / pw : 0) }'
done
awk -v ic1="$(cpu_of ie1000)" -v ic2="$(cpu_of ie10000)" -v iw1="$(wall_of ie1000)" \
  -v iw2="$(wall_of ie10000)" -v pc1="$(cpu_of peer1000)" -v pc2="$(cpu_of peer10000)" \
  -v pw1="$(wall_of peer1000)" -v pw2="$(wall_of peer10000)" 'BEGIN {
  printf "10 x the pages: ieconvert CPU x %.1f wall x %.1f | tiffcp CPU x %.1f wall x %.1f (target <= 11)\n",
    (ic1 > 0 ? ic2 / ic1 : 0), (iw1 > 0 ? iw2 / iw1 : 0), (pc1 > 0 ? pc2 / pc1 : 0), (pw1 > 0 ? pw2 / pw1 : 0) }'

# Insertion in place: 100 pages into the middle of each file.
for n in 1000 10000; do
  cp "$work/m$n.tif" "$work/ins$n.tif"
  measure "insert$n" "$ieconvert" "$work/m100.tif" -o "$work/ins$n.tif" --insert-at $((n / 2)) --compression lzw
  got="$(count_pages "$work/ins$n.tif")"
  [[ "$got" == "$((n + 100))" ]] || { echo "ins$n.tif has $got pages, not $((n + 100))" >&2; exit 1; }
  awk -v n="$n" -v c="$(cpu_of "insert$n")" -v w="$(wall_of "insert$n")" 'BEGIN {
    printf "100 pages inserted at page %d of %d: %.3f s CPU, %d ms wall\n", n / 2, n, c, w }'
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
