#!/usr/bin/env bash
# bench/headless_vs_encode.sh [BUILD_DIR] [RUNS] [REFERENCE_LOADTEST]
#
# The headless load test, one cycle of 101 jobs on 7 threads and on 1 thread,
# beside the in-process encode-only rate of the same page (101 bare
# libjpeg-turbo encodes on 7 threads, BM_EncodeOnly101Pages of
# bench_load_test), run in turn RUNS times (default 3) so that a change of the
# machine's load hits all alike. Prints every run's pages/s, CPU seconds
# (user + system), wall seconds and peak RSS with the load average, then the
# medians and the ratios: headless 7 threads / encode-only, 7 threads /
# 1 thread, and the CPU per page of the load test / of the encode. On a
# shared machine the CPU figures are the ones to compare; pages/s depend on
# what else runs.
#
# Beside them, each run also times the bare store jobs (BM_BareStoreCycle):
# the same road of a job without the toolkit (a white page written into an
# unlinked temporary file, mapped back, encoded with bare libjpeg-turbo,
# written out) on 7 threads and on 1. Their ratio is how far jobs of this
# shape scale on this machine, against which the load test's own 7 / 1 ratio
# is to be read.
#
# Also checks that no temporary file is left in the run's TMPDIR and, with
# REFERENCE_LOADTEST (another build's loadtest), that the TIFFs of one cycle
# are byte-identical to that program's. Needs -DBUILD_BENCHMARKS=ON.
set -euo pipefail
build="${1:-build}"
runs="${2:-3}"
reference="${3:-}"
loadtest="$build/bin/loadtest"
bench="$build/bin/bench_load_test"
[[ -x "$loadtest" && -x "$bench" ]] || { echo "no $loadtest or $bench: build with -DBUILD_BENCHMARKS=ON" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/headless_vs_encode-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
export TMPDIR="$work/tmp"

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# csv_field NAME [ROW]: the value of counter NAME in the row of benchmark ROW
# (default BM_EncodeOnly101Pages) of the benchmark's CSV output.
csv_field() {
  awk -F, -v want="$1" -v row="${2:-BM_EncodeOnly101Pages}" '/^name/ { for (i = 1; i <= NF; ++i) { gsub(/"/, "", $i); h[i] = $i } next }
    index($1, row) { for (i = 1; i <= NF; ++i) if (h[i] == want) print $i }'
}

# run_loadtest THREADS OUT: prints "pages/s cpu_s wall_s peak_MiB".
run_loadtest() {
  rm -rf "$2"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    "$loadtest" --headless --cycles 1 --jobs 101 --threads "$1" --out "$2" >"$work/log" 2>"$work/err" || {
    echo "loadtest failed (threads $1):" >&2
    cat "$work/err" >&2
    exit 1
  }
  if grep -q '^Error:' "$work/log"; then
    echo "jobs logged errors:" >&2
    grep '^Error:' "$work/log" | head -3 >&2
    exit 1
  fi
  local summary rate
  summary="$(grep '^summary:' "$work/err" | tail -1)"
  rate="$(sed -n 's/.* \([0-9.]*\) pages\/s.*/\1/p' <<<"$summary")"
  awk -v r="$rate" '{ printf "%s %.2f %.2f %.0f\n", r, $2 + $3, $1, $4 / 1024 }' "$work/time"
}

declare -A rate cpu
for ((r = 1; r <= runs; r++)); do
  read -r p7 c7 w7 m7 < <(run_loadtest 7 "$work/out7")
  read -r p1 c1 w1 m1 < <(run_loadtest 1 "$work/out1")
  "$bench" --benchmark_filter='^BM_EncodeOnly101Pages|^BM_BareStoreCycle' \
    --benchmark_format=csv >"$work/bench.csv" 2>/dev/null
  pe="$(csv_field pages_per_s <"$work/bench.csv")"
  ce="$(csv_field cpu_ms_per_page <"$work/bench.csv")"
  pb1="$(csv_field pages_per_s BM_BareStoreCycle/1/ <"$work/bench.csv")"
  pb7="$(csv_field pages_per_s BM_BareStoreCycle/7/ <"$work/bench.csv")"
  printf 'run %d (load %s): 7 threads %s pages/s, %s s CPU, %s s wall, peak %s MiB; 1 thread %s pages/s, %s s CPU, %s s wall, peak %s MiB; encode-only 7 threads %.1f pages/s, %.1f ms CPU per page; bare store jobs 7 threads %.1f, 1 thread %.1f pages/s\n' \
    "$r" "$(cut -d' ' -f1-3 /proc/loadavg)" "$p7" "$c7" "$w7" "$m7" "$p1" "$c1" "$w1" "$m1" "$pe" "$ce" "$pb7" "$pb1"
  rate[7]+="$p7 "
  rate[1]+="$p1 "
  rate[e]+="$pe "
  rate[b7]+="$pb7 "
  rate[b1]+="$pb1 "
  cpu[7]+="$(awk -v c="$c7" 'BEGIN { printf "%.2f", c * 1000 / 101 }') "
  cpu[e]+="$ce "
  if [[ -n "$(ls -A "$TMPDIR")" ]]; then
    echo "temporary files left behind:" >&2
    ls -la "$TMPDIR" >&2
    exit 1
  fi
done

m7="$(median <<<"${rate[7]}")"
m1="$(median <<<"${rate[1]}")"
me="$(median <<<"${rate[e]}")"
mb7="$(median <<<"${rate[b7]}")"
mb1="$(median <<<"${rate[b1]}")"
mc7="$(median <<<"${cpu[7]}")"
mce="$(median <<<"${cpu[e]}")"
printf 'medians over %d runs: 7 threads %s pages/s, 1 thread %s pages/s, encode-only %s pages/s\n' "$runs" "$m7" "$m1" "$me"
awk -v a="$m7" -v b="$me" -v c="$m1" -v x="$mc7" -v y="$mce" -v b7="$mb7" -v b1="$mb1" 'BEGIN {
  printf "headless 7 threads / encode-only: %.2f (target >= 0.42)\n", a / b
  printf "7 threads / 1 thread: %.2fx (target >= 1.9); bare store jobs, the same road without the toolkit: %.2fx\n", a / c, b7 / b1
  printf "CPU per page: load test %.1f ms (whole process, start-up included), bare encode %.1f ms: %.2fx\n", x, y, x / y
}'
echo "no temporary file left in $TMPDIR"

if [[ -n "$reference" ]]; then
  rm -rf "$work/ref"
  "$reference" --headless --cycles 1 --jobs 101 --threads 7 --out "$work/ref" >/dev/null 2>&1
  differ=0
  for f in "$work/ref"/*.TIFF; do
    cmp -s "$f" "$work/out7/$(basename "$f")" || { echo "differs: $(basename "$f")"; differ=1; }
  done
  [[ "$differ" == 0 ]] && echo "all $(ls "$work/ref" | wc -l) TIFFs byte-identical to $reference"
fi
