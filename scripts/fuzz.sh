#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with clang and runs
# each for the given number of seconds (default 30) on a scratch copy of its
# seed corpus (tests/fuzz/corpus/<fuzzer>/), so the checked-in corpus never
# grows. Fails on the first crash, leak, timeout or broken property; the
# input that caused it is left in build-fuzz/ as <fuzzer>-crash-*.
#
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"

# The libraries are built with coverage instrumentation too (fuzzer-no-link),
# or the fuzzers would be blind to the code they exercise. clang does not
# know every GCC warning option the project enables, hence the last flag.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -Wno-unknown-warning-option" \
  -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF >/dev/null

fuzzers=()
for src in "$root"/tests/fuzz/*_fuzz.cpp; do
  fuzzers+=("$(basename "$src" .cpp)")
done
cmake --build "$build" --target "${fuzzers[@]}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

for fuzzer in "${fuzzers[@]}"; do
  corpus="$scratch/$fuzzer"
  mkdir -p "$corpus"
  if [ -d "$root/tests/fuzz/corpus/$fuzzer" ]; then
    cp "$root/tests/fuzz/corpus/$fuzzer"/* "$corpus"/
  fi
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/$fuzzer-")
  if [ -f "$root/tests/fuzz/$fuzzer.dict" ]; then
    args+=(-dict="$root/tests/fuzz/$fuzzer.dict")
  fi
  echo "== $fuzzer: ${seconds}s"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$build/$fuzzer" "${args[@]}" "$corpus"; then
    echo "== $fuzzer FAILED (see $build/$fuzzer-*)" >&2
    exit 1
  fi
done
echo "== all fuzzers ran ${seconds}s without a failure"
