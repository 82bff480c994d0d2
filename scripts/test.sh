#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test:
#   build/        the release build with debug info, all tests, warnings as errors
#   build-asan/   the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan/   the thread, harness and text-canvas tests under ThreadSanitizer
#   build-shared/ the shared library, for the consumer test
#   build-fuzz/   the libFuzzer targets, each run for a short while
# and then the API reference (any Doxygen warning fails) and the consumer
# test: the examples built against an installed toolkit, static and shared.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# Formatting is part of the build's contract.
git ls-files -- '*.cpp' '*.h' | xargs -r clang-format --dry-run -Werror

export QT_QPA_PLATFORM=offscreen
jobs="$(nproc)"

scripts/build.sh build -DIE_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"
scripts/smoke.sh build
cmake --build build --target docs
scripts/consumer_test.sh build

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
scripts/build.sh build-asan -DSANITIZE=address,undefined -DBUILD_GUI=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
scripts/build.sh build-tsan -DSANITIZE=thread -DBUILD_GUI=OFF
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'platform|harness|canvas'
scripts/build.sh build-shared -DBUILD_SHARED_LIBS=ON -DIE_WERROR=ON -DBUILD_TESTING=OFF -DBUILD_GUI=OFF \
  -DBUILD_EXAMPLES=OFF
scripts/consumer_test.sh build-shared shared

# The fuzz targets, about 20 s each (clang, ASan + UBSan), so they keep
# building and their seeds, past findings included, keep passing.
FUZZ_SEED=1 scripts/fuzz.sh 20
echo "all tests passed"
