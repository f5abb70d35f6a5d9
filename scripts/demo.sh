#!/usr/bin/env bash
# Builds the client and runs it against the bundled device simulator on 127.0.0.1:8888.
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
  "$sim" --port 8888 --code "$code" &
  sim_pid=$!
  trap 'kill $sim_pid 2>/dev/null || true' EXIT
  echo "Device simulator on 127.0.0.1:8888, pairing code: $code"
fi
"$bin/src/app/shell/KoWinClient" "$@"
