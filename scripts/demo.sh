#!/usr/bin/env bash
# Installs what the demo needs (no test tools), builds the client and the device simulator
# (nothing else, in a tree of their own: build/demo) and runs the client against the simulator
# on 127.0.0.1:8888, or on a free port when that one is taken. The client opens on the connect
# page with 127.0.0.1 and 8888 filled in (unless an earlier connection is remembered); type the
# port and pairing code printed last and press Connect. KO_DEMO_CODE=12345678 chooses the code
# (8 characters); without it the script makes one up.
#   scripts/demo.sh [--build-only] [client arguments...]
# --build-only builds what the demo runs and stops there.
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi
bash scripts/install-deps.sh --demo
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" --target KoWinClient ko-device-sim
[ "$build_only" -eq 1 ] && exit 0

bin=build/demo
sim=$bin/tools/device-sim/ko-device-sim
code=${KO_DEMO_CODE:-$(printf '%08d' $(( (RANDOM << 15 | RANDOM) % 100000000 )))}
if [ ${#code} -ne 8 ]; then
  echo "demo: KO_DEMO_CODE must have 8 characters" >&2
  exit 2
fi
runlog=$(mktemp -d)
sim_pid=""
client_pid=""
# An interrupted demo ends the client and the simulator with it.
trap 'kill $client_pid $sim_pid 2>/dev/null || true; rm -rf "$runlog"' EXIT
# Starts the simulator on port $1 (0: a free one) and waits until it listens, so that the
# first Connect finds it. False when it ended instead.
start_sim() {
  "$sim" --port "$1" --code "$code" >"$runlog/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q listening "$runlog/sim.log" 2>/dev/null && return 0
    kill -0 "$sim_pid" 2>/dev/null || { wait "$sim_pid" || true; sim_pid=""; return 1; }
    sleep 0.1
  done
  return 1
}
moved=""
if ! start_sim 8888; then
  if ! grep -q "cannot listen on .*:8888: Address already in use" "$runlog/sim.log"; then
    cat "$runlog/sim.log" >&2
    echo "demo: the simulator did not start" >&2
    exit 1
  fi
  moved=1
  start_sim 0 || { cat "$runlog/sim.log" >&2; echo "demo: the simulator did not start" >&2; exit 1; }
fi
# The simulator also moves off 8888 when that number is taken for its UDP media socket; the
# line names the port it listens on.
port=$(sed -n 's/^ko-device-sim listening on [^:]*:\([0-9]*\)$/\1/p' "$runlog/sim.log")
port=${port:-8888}
# The client's own start-up lines go to a file and are shown only if it fails, so the code
# stays the last thing on the screen.
status=0
"$bin/src/app/shell/KoWinClient" "$@" >"$runlog/client.log" 2>&1 &
client_pid=$!
echo
[ -n "$moved" ] && echo "  127.0.0.1:8888 is taken by another program."
echo "  The device simulator listens on 127.0.0.1, port $port."
echo "  In the client, type address 127.0.0.1, port $port and this pairing code:"
echo
echo "    $code"
echo
wait "$client_pid" || status=$?
if [ "$status" -ne 0 ]; then
  cat "$runlog/client.log" >&2
  echo "demo: the client ended with code $status" >&2
fi
exit "$status"
