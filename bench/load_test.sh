#!/usr/bin/env bash
# bench/load_test.sh [BUILD_DIR] [RUNS]: the whole headless load test, 3
# cycles, with 1 and with 7 worker threads, RUNS times each (default 3,
# alternating so that a load change on the machine hits both alike). Prints
# the pages/s, peak RSS and CPU seconds per second of every run, then the
# medians and the ratio of 7 to 1 thread. Each run writes into a fresh temp folder, removed afterwards.
set -euo pipefail
build="${1:-build}"
runs="${2:-3}"
loadtest="$build/bin/loadtest"
[[ -x "$loadtest" ]] || { echo "no $loadtest: build first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/load_test_sh-XXXXXX")"
trap 'rm -rf "$work"' EXIT

declare -A rates rss
for ((r = 1; r <= runs; r++)); do
  for threads in 1 7; do
    out="$work/out"
    rm -rf "$out"
    /usr/bin/time -f '%e %U %S' -o "$work/time" \
      "$loadtest" --headless --cycles 3 --threads "$threads" --out "$out" >"$work/log" 2>"$work/err" || {
      echo "run failed (threads $threads):" >&2
      cat "$work/err" >&2
      exit 1
    }
    summary="$(grep '^summary:' "$work/err" | tail -1)"
    rate="$(sed -n 's/.* \([0-9.]*\) pages\/s.*/\1/p' <<<"$summary")"
    peak="$(sed -n 's/.*peak RSS \([0-9.]*\) MiB.*/\1/p' <<<"$summary")"
    [[ -n "$rate" && -n "$peak" ]] || { echo "no summary line: $summary" >&2; exit 1; }
    # CPU seconds per wall second: how many of the 2 cores the run really got.
    cores="$(awk '{ if ($1 > 0) printf "%.2f", ($2 + $3) / $1 }' "$work/time")"
    printf 'run %d, %d thread(s): %s; %s cores busy\n' "$r" "$threads" "$summary" "$cores"
    rates[$threads]+="$rate "
    rss[$threads]+="$peak "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
m1="$(median <<<"${rates[1]}")"
m7="$(median <<<"${rates[7]}")"
printf 'median over %d runs: 1 thread %s pages/s, peak RSS %s MiB; 7 threads %s pages/s, peak RSS %s MiB\n' \
  "$runs" "$m1" "$(median <<<"${rss[1]}")" "$m7" "$(median <<<"${rss[7]}")"
awk -v a="$m7" -v b="$m1" 'BEGIN { if (b > 0) printf "7 threads / 1 thread: %.2fx\n", a / b }'
