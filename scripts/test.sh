#!/usr/bin/env bash
# Builds everything and runs every test: the default build through ctest, the thread-safety
# tests under ThreadSanitizer, and each fuzzer for a short bounded time when clang is present.
# Starts what the tests need (a virtual X server) itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
jobs=$(nproc)

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"

services=$(mktemp -d)
cleanup() {
  [ -f "$services/xvfb.pid" ] && kill "$(cat "$services/xvfb.pid")" 2>/dev/null || true
  rm -rf "$services"
}
trap cleanup EXIT

# A virtual X server for the tests that draw a real window (the others use offscreen).
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$services/display" >/dev/null 2>&1 &
echo $! >"$services/xvfb.pid"
for _ in $(seq 50); do [ -s "$services/display" ] && break; sleep 0.1; done
export KOC_TEST_DISPLAY=":$(cat "$services/display")"

ctest --preset default -j "$jobs"

cmake --preset tsan >/dev/null
cmake --build --preset tsan --target koc_tsan_tests -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" ctest --preset tsan -j "$jobs"

if command -v clang++ >/dev/null 2>&1; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  pids=()
  for f in "$root"/build/fuzz/fuzz/*_fuzzer; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="$root/build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
    echo "fuzz: $name for 20 s"
    "$f" -max_total_time=20 -timeout=10 -rss_limit_mb=2048 "$corpus" "${seeds[@]}" \
      >"$root/build/fuzz/$name.log" 2>&1 &
    pids+=("$!:$name")
  done
  for entry in "${pids[@]}"; do
    if ! wait "${entry%%:*}"; then
      echo "fuzz: ${entry#*:} found a failure:" >&2
      tail -n 60 "$root/build/fuzz/${entry#*:}.log" >&2
      exit 1
    fi
  done
fi
echo "all tests passed"
