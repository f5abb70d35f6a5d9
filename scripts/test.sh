#!/usr/bin/env bash
# Builds everything and runs every test: the layer check, the default build through ctest, the
# thread-safety tests under ThreadSanitizer, every test under AddressSanitizer and
# UndefinedBehaviorSanitizer, and, when clang is present, every fuzzer over its kept inputs and
# then for a short bounded time.
# Starts what the tests need (a virtual X server) itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/check-layers.sh
bash scripts/install-deps.sh
jobs=$(nproc)
# Four builds of one tree (default, ThreadSanitizer, AddressSanitizer, fuzzing). The compiler
# cache takes paths relative to the checkout and leaves the working directory out of its key
# (it would otherwise go in with the debug information), so a later run, in this clone or
# another, reuses what an earlier one compiled.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
# The demo's own tree (build/demo) too, before the tests run: the demo tests then only check
# that it has nothing more to build, instead of compiling beside the other tests.
bash scripts/demo.sh --build-only >/dev/null

services=$(mktemp -d)
cleanup() {
  if [ -f "$services/xvfb.pid" ]; then kill "$(cat "$services/xvfb.pid")" 2>/dev/null || true; fi
  rm -rf "$services"
}
trap cleanup EXIT

# A virtual X server for the tests that draw a real window (the others use offscreen). It must
# not reset when its last client leaves: it refuses connections while it does.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$services/display" >/dev/null 2>&1 &
echo $! >"$services/xvfb.pid"
for _ in $(seq 50); do [ -s "$services/display" ] && break; sleep 0.1; done
display=$(cat "$services/display")
export KOC_TEST_DISPLAY=":$display"

ctest --preset default -j "$jobs"

cmake --preset tsan >/dev/null
cmake --build --preset tsan --target koc_tsan_tests -j "$jobs"
# ThreadSanitizer slows everything several times over, and these tests run side by side: a test
# that misses one of its waits gets one more run. A race report is never given one: it fails
# the run at once.
tsan_options="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
tsan_log=$root/build/tsan/last-run.log
if ! TSAN_OPTIONS=$tsan_options ctest --preset tsan -j "$jobs" --output-on-failure 2>&1 | tee "$tsan_log"; then
  if grep -q "WARNING: ThreadSanitizer" "$tsan_log"; then
    echo "test: ThreadSanitizer reported a race (above); no second run" >&2
    exit 1
  fi
  TSAN_OPTIONS=$tsan_options ctest --preset tsan --rerun-failed --output-on-failure
fi

# AddressSanitizer and UndefinedBehaviorSanitizer, with leak checking. Child processes that the
# tests start (the client, the simulator) inherit the options. Mesa unloads its software GL
# driver before the leak report, so a driver allocation would reach the report with no module to
# name: preloading the driver keeps it mapped, and the report then shows no such leak at all.
# Qt's software scene graph never frees the textures of QML images when its window goes (a Qt
# fault; its library has no frame pointers, so the report cannot name what to suppress): the
# tests whose windows draw on it still run under both sanitizers, with leak checking off. So
# does the Wayland clipboard test with a seat: Qt's Wayland clipboard (6.4) never frees the data
# a program hands to QClipboard (not when it is replaced, not on clear), and the report names
# the program's allocation, not Qt's. The sanitizers slow everything several times over, so a
# test that misses one of its waits gets one more run; a fault it finds each time still fails
# the run.
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
leaks_left_to_qt='^(.*_software_x11|koc_qml_live_tests|koc_qml_live_dual_tests|koc_qml_login_ui_tests|koc_qml_crossnet_tests|koc_qml_update_feed_tests|koc_qml_layout_guard|ClientInTestMode\..*|ClientEndToEnd\..*|ClientMountTest\..*|Signals/QuitSignalTest\..*|HostFileDialogTest\..*|ClipboardFocus\.UnderAWaylandCompositorWithAKeyboard.*)$'
gl_driver=/usr/lib/$(gcc -print-multiarch)/dri/swrast_dri.so
preload=""
[ -f "$gl_driver" ] && preload=$gl_driver
asan_run() {
  LD_PRELOAD=$preload \
  ASAN_OPTIONS="detect_leaks=$1:halt_on_error=1:verify_asan_link_order=0" \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --preset asan -j "$jobs" --repeat until-pass:2 "${@:2}"
}
asan_run 1 -E "$leaks_left_to_qt"
asan_run 0 -R "$leaks_left_to_qt"

if command -v clang++ >/dev/null 2>&1; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  # First every kept input of every fuzzer, each once: a fixed step, so an input that once
  # found a fault fails the run whatever the timed runs below happen to explore. A folder
  # whose fuzzer is missing is an error rather than a replay silently skipped.
  for seeds in "$root"/fuzz/corpus/*/; do
    name=$(basename "$seeds")
    f="$root/build/fuzz/fuzz/$name"
    if [ ! -x "$f" ]; then
      echo "fuzz: fuzz/corpus/$name has no fuzzer" >&2
      exit 1
    fi
    if ! "$f" -timeout=10 -rss_limit_mb=2048 "$seeds"* >"$root/build/fuzz/$name.replay.log" 2>&1; then
      echo "fuzz: $name fails on a kept input:" >&2
      tail -n 60 "$root/build/fuzz/$name.replay.log" >&2
      exit 1
    fi
  done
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
