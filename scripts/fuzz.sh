#!/usr/bin/env bash
# Builds one fuzz target with clang 14 and libFuzzer (ASan + UBSan) in build-fuzz/ and runs it.
#   scripts/fuzz.sh <target> <seconds> [extra libFuzzer arguments]
# e.g. scripts/fuzz.sh modbus_answer_fuzz 60
# The corpus is kept in build-fuzz/corpus/<target>; crashes land in build-fuzz/crashes/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh <target> <seconds> [libFuzzer arguments]" >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: seconds must be a whole number, got '$seconds'" >&2; exit 2 ;;
esac

dir=build-fuzz
# Libraries get coverage instrumentation too, so the fuzzer sees into the code under test.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja \
  -DKAVRIN_FUZZ=ON -DKAVRIN_SANITIZE=address -DKAVRIN_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$dir" --target "$target" -j "$(nproc)"

binary=$(find "$dir" -type f -name "$target" -perm -u+x | head -n 1)
if [ -z "$binary" ]; then
  echo "fuzz.sh: no executable named '$target' was built" >&2
  exit 1
fi

corpus="$dir/corpus/$target"
crashes="$dir/crashes/$target"
mkdir -p "$corpus" "$crashes"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$binary" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" "$@" "$corpus"
