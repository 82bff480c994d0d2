#!/usr/bin/env bash
# scripts/fuzz.sh SECONDS [NAME...]: builds the libFuzzer targets into
# build-fuzz/ (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each one (or the NAMEs given) for SECONDS seconds. A run starts by replaying
# the target's seeds in fuzz/corpus/<name>/, which include every input that
# once found a fault; new inputs go to build-fuzz/corpus/<name>/, and a
# finding to build-fuzz/findings/ (the script then fails). FUZZ_SEED fixes
# libFuzzer's random seed, so that a short run in the test command explores
# the same inputs each time instead of failing by chance on a new one. A
# dictionary fuzz/<name>.dict, where there is one, is passed to its target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: scripts/fuzz.sh SECONDS [NAME...]}"
shift
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "scripts/fuzz.sh: SECONDS must be a whole number above 0 (libFuzzer takes 0 as no limit)" >&2
  exit 2
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_GUI=OFF -DSANITIZE=address,undefined "${launcher[@]}"
cmake --build build-fuzz --target fuzzers -j "$(nproc)"

names=("$@")
if ((${#names[@]} == 0)); then
  for source in fuzz/*.cpp; do names+=("$(basename "$source" .cpp)"); done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p build-fuzz/findings
for name in "${names[@]}"; do
  work="build-fuzz/corpus/$name"
  mkdir -p "$work" "fuzz/corpus/$name"
  dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict"); fi
  echo "== fuzz_$name for ${seconds}s"
  build-fuzz/bin/"fuzz_$name" -max_total_time="$seconds" ${FUZZ_SEED:+-seed="$FUZZ_SEED"} -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="build-fuzz/findings/$name-" "$work" "fuzz/corpus/$name"
done
echo "fuzzing found nothing"
