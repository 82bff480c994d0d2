#!/usr/bin/env bash
# scripts/smoke.sh BUILD_DIR: a short headless load test, end to end.
set -euo pipefail
bin="$1/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/loadtest" --headless --cycles 2 --jobs 15 --threads 7 --verify --out "$work/Test" > "$work/run.log"
cat "$work/run.log"
# Each cycle logs its time, then its "Over".
test "$(grep -c '^ElapsedMilliseconds=' "$work/run.log")" = 2
test "$(grep -c '^Over$' "$work/run.log")" = 2
test "$(sed -n '1s/=.*//p;2p;3s/=.*//p;4p' "$work/run.log" | tr '\n' ' ')" = "ElapsedMilliseconds Over ElapsedMilliseconds Over "
# Every job of the last cycle left its page: a 3000 x 2000 JPEG-compressed TIFF that libtiff reads.
for fid in $(seq 0 14); do
  info="$(tiffinfo "$work/Test/$fid.TIFF" 2>&1)" || true
  if ! grep -q 'Image Width: 3000 Image Length: 2000' <<<"$info" || ! grep -q 'Compression Scheme: JPEG' <<<"$info"; then
    echo "smoke test: $fid.TIFF is not a 3000 x 2000 JPEG-compressed TIFF:" >&2
    echo "$info" >&2
    exit 1
  fi
done
test "$(find "$work/Test" -type f | wc -l)" = 15
# A negated command does not trip set -e, so job errors are checked explicitly.
if grep -q '^Error:' "$work/run.log"; then
  echo "smoke test: the run logged job errors" >&2
  exit 1
fi
echo "smoke test passed"
