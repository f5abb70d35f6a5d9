#!/usr/bin/env bash
# Builds the client and runs it against the bundled device simulator on 127.0.0.1:8888.
# The client opens on the connect page with 127.0.0.1 and 8888 filled in (unless an earlier
# connection is remembered); type the pairing code printed below and press Connect.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
bin=build/default
sim=$bin/tools/device-sim/ko-device-sim
if [ -x "$sim" ]; then
  # No pipeline here: under pipefail a reader that stops early would fail the script.
  code=${KO_DEMO_CODE:-$(printf '%08d' $(( (RANDOM << 15 | RANDOM) % 100000000 )))}
  simlog=$(mktemp)
  "$sim" --port 8888 --code "$code" >"$simlog" 2>&1 &
  sim_pid=$!
  trap 'kill $sim_pid 2>/dev/null || true; rm -f "$simlog"' EXIT
  # Start the client only once the device listens, so the first Connect finds it.
  for _ in $(seq 50); do
    grep -q listening "$simlog" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$simlog" >&2; echo "demo: the simulator did not start" >&2; exit 1; }
    sleep 0.1
  done
  echo
  echo "  Device simulator on 127.0.0.1:8888"
  echo "  Pairing code: $code"
  echo
fi
"$bin/src/app/shell/KoWinClient" "$@"
