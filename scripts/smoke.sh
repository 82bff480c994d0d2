#!/usr/bin/env bash
# scripts/smoke.sh BUILD_DIR: a short headless load test, end to end.
set -euo pipefail
bin="$1/bin"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$bin/loadtest" --headless --cycles 2 --jobs 15 --threads 7 --out "$out" > "$out.log"
cat "$out.log"
test "$(grep -c '^ElapsedMilliseconds=' "$out.log")" = 2
test "$(grep -c '^Over$' "$out.log")" = 2
! grep -q '^Error:' "$out.log"
rm -f "$out.log"
echo "smoke test passed"
