#!/usr/bin/env bash
# bench/load_test.sh [BUILD_DIR] [RUNS] [-- LOADTEST OPTIONS...]: the whole
# headless load test, 3 cycles, with 1 and with 7 worker threads, RUNS times
# each (default 3, alternating so that a load change on the machine hits both
# alike). Options after -- go to every run (for instance --compression lzw or
# --size 1500x1000). Reads each run's figures from its JSON report
# (harness/run_report.schema.json): pages/s, job latency p50/p99, peak RSS,
# CPU seconds per wall second, and the machine's load average; then prints
# the medians and the ratio of 7 to 1 thread. Each run writes into a fresh
# temp folder, removed afterwards.
set -euo pipefail
build="${1:-build}"
runs="${2:-3}"
shift $(($# < 2 ? $# : 2))
[[ "${1:-}" == "--" ]] && shift
loadtest="$build/bin/loadtest"
[[ -x "$loadtest" ]] || { echo "no $loadtest: build first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/load_test_sh-XXXXXX")"
trap 'rm -rf "$work"' EXIT

for ((r = 1; r <= runs; r++)); do
  for threads in 1 7; do
    rm -rf "$work/out"
    "$loadtest" --headless --cycles 3 --threads "$threads" --out "$work/out" --json "$work/run-$threads-$r.json" \
      "$@" >"$work/log" 2>"$work/err" || {
      echo "run failed (threads $threads):" >&2
      cat "$work/err" >&2
      exit 1
    }
    python3 - "$work/run-$threads-$r.json" "$r" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
t, l = j["totals"], j["latency_ms"]
cores = (t["cpu_user_s"] + t["cpu_system_s"]) / t["seconds"] if t["seconds"] > 0 else 0
print(f'run {sys.argv[2]}, {j["options"]["threads"]} thread(s): {t["pages"]} pages, {t["pages_per_second"]:.2f} pages/s, '
      f'job p50 {l["p50"]:.0f} ms p99 {l["p99"]:.0f} ms, peak RSS {t["peak_memory_bytes"] / 2**20:.1f} MiB, '
      f'CPU {t["cpu_user_s"]:.2f} s user + {t["cpu_system_s"]:.2f} s system in {t["seconds"]:.2f} s wall '
      f'({cores:.2f} cores busy), load average {j["machine"]["load_average_1min"]:.2f} at the start')
PY
  done
done

python3 - "$work" "$runs" <<'PY'
import glob, json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
def median(threads, pick):
    return statistics.median(pick(json.load(open(f))) for f in glob.glob(f"{work}/run-{threads}-*.json"))
rate = {n: median(n, lambda j: j["totals"]["pages_per_second"]) for n in (1, 7)}
rss = {n: median(n, lambda j: j["totals"]["peak_memory_bytes"] / 2**20) for n in (1, 7)}
print(f"median over {runs} runs: 1 thread {rate[1]:.2f} pages/s, peak RSS {rss[1]:.1f} MiB; "
      f"7 threads {rate[7]:.2f} pages/s, peak RSS {rss[7]:.1f} MiB")
if rate[1] > 0:
    print(f"7 threads / 1 thread: {rate[7] / rate[1]:.2f}x")
PY
