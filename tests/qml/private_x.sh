#!/bin/sh
# Runs a command on an Xvfb server of its own, with DISPLAY pointing at it. The active window
# and the keyboard focus are one per display: QML runs that activate their windows would take
# them from each other, and from the other tests, on the shared display. Exits 77 (skipped)
# when the test command started no X server, as every X test does.
[ -n "$KOC_TEST_DISPLAY" ] || exit 77
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
[ -s "$dir/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(cat "$dir/display")" "$@"
