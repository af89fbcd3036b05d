#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite.
#   scripts/test.sh                      plain build in build/
#   scripts/test.sh --sanitize=address   ASan + UBSan build in build-asan/
#   scripts/test.sh --sanitize=thread    TSan build in build-tsan/
#   scripts/test.sh --long               also the long-running integration modes
#   any other argument is passed to ctest (e.g. -R Variant)
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --sanitize=address|--sanitize=thread) sanitize="${arg#--sanitize=}" ;;
    --sanitize=*) echo "test.sh: unknown sanitizer '${arg#--sanitize=}' (address or thread)" >&2; exit 2 ;;
    --long) export KAVRIN_LONG_TESTS=1 ;;
    *) ctest_args+=("$arg") ;;
  esac
done

scripts/install-deps.sh

case "$sanitize" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) dir=build ;;
esac

jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DKAVRIN_SANITIZE="$sanitize" -DKAVRIN_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(pwd)/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp}"
cd "$dir"
ctest --output-on-failure -j "$jobs" "${ctest_args[@]}"
