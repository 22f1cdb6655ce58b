#!/usr/bin/env bash
# A long run of the dataset fuzz test (tests/cpp/test_fuzz_datasets.cpp) in the
# AddressSanitizer + UndefinedBehaviorSanitizer build: damaged files of small
# datasets of every kind must set up or give an error naming a file, never crash,
# hang or grow memory without bound.
#
#   tools/fuzz_datasets.sh [SECONDS] [JOBS] [FIRST_SEED]
#
# runs JOBS processes (default: the number of cores) with the seeds FIRST_SEED,
# FIRST_SEED+1, ... (default: taken from the clock), each for SECONDS (default 600).
# A failing case prints its seed and case number; replay it alone with
#   VANTOR_FUZZ_SEED=<seed> VANTOR_FUZZ_CASE=<case> .test-work/build-asan/tests/cpp/vantor_tests \
#       --gtest_filter='DatasetFuzz.*'
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/.test-work"
seconds=${1:-600}
jobs=${2:-$(nproc 2>/dev/null || echo 2)}
first=${3:-$(date +%s)}
export PATH="$work/tools-venv/bin:$PATH"
mkdir -p "$work/fuzz"

cmake -S "$root" -B "$work/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_BUILD_PYTHON=OFF \
      -DVANTOR_BUILD_TESTS=ON -DVANTOR_SANITIZE=ON >/dev/null
cmake --build "$work/build-asan" -j "$jobs" --target vantor_tests

pids=()
for ((k = 0; k < jobs; ++k)); do
    seed=$((first + k))
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 VANTOR_FUZZ_SECONDS="$seconds" \
        VANTOR_FUZZ_SEED="$seed" "$work/build-asan/tests/cpp/vantor_tests" --gtest_filter='DatasetFuzz.*' \
        >"$work/fuzz/seed-$seed.log" 2>&1 &
    pids+=($!)
done
failed=0
for ((k = 0; k < jobs; ++k)); do
    seed=$((first + k))
    if wait "${pids[$k]}"; then
        grep -h "\[ fuzz" "$work/fuzz/seed-$seed.log" || true
    else
        failed=1
        echo "seed $seed FAILED (log: $work/fuzz/seed-$seed.log):"
        grep -h -E "case [0-9]+:|runtime error|ERROR: AddressSanitizer|hangs" "$work/fuzz/seed-$seed.log" | head -5
    fi
done
exit $failed
