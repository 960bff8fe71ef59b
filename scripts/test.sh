#!/usr/bin/env bash
# Builds korvane and runs every test: the regular build and its Debian
# package, the same tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# the same again under ThreadSanitizer, and a short bounded run of each
# fuzzer. Installs the Debian packages it needs first. Exits non-zero on the
# first failure.
#
#   bash scripts/test.sh            everything
#   bash scripts/test.sh --quick    the regular build, its tests and its package only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {  # name, build dir, extra cmake args..., -- ctest args...
  local name=$1 dir=$2; shift 2
  local cmake_args=() ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ctest_args=("$@")
  echo "=== $name: build ($dir)"
  cmake -S . -B "$dir" -G Ninja -DKORVANE_WERROR=ON "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: test"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

run_suite "regular" build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
echo "=== package"
bash scripts/package-check.sh build

if [ $quick -eq 1 ]; then exit 0; fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite "asan+ubsan" build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=address,undefined

# ThreadSanitizer needs a low-entropy address space layout on recent kernels.
tsan_prefix=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_prefix=(setarch "$(uname -m)" -R)
fi
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
echo "=== tsan: build (build-tsan)"
cmake -S . -B build-tsan -G Ninja -DKORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs"
echo "=== tsan: test"
"${tsan_prefix[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "=== fuzz (bounded)"
if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh "${KORVANE_FUZZ_SECONDS:-20}"
fi
echo "=== all suites passed"
