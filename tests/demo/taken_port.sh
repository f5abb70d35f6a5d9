#!/usr/bin/env bash
# With 127.0.0.1:8888 taken by another program, the demo starts the simulator on a free port,
# prints that port, and the simulator accepts connections there. Runs the demo with its own
# process group, so that ending the group ends the client and the simulator with it.
set -euo pipefail
root=$1
work=$(mktemp -d)
blocker=""
demo=""
cleanup() {
  [ -n "$demo" ] && kill -TERM -- "-$demo" 2>/dev/null || true
  [ -n "$blocker" ] && kill "$blocker" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$root/scripts/demo.sh" --build-only >/dev/null
# The port is taken: by this listener, or already by another program (a demo the user runs).
"$root/build/demo/tools/device-sim/ko-device-sim" --port 8888 --no-udp --video off --audio off >"$work/blocker.log" 2>&1 &
blocker=$!
for _ in $(seq 100); do
  grep -q listening "$work/blocker.log" 2>/dev/null && break
  kill -0 "$blocker" 2>/dev/null || break
  sleep 0.1
done
if ! (exec 3<>/dev/tcp/127.0.0.1/8888) 2>/dev/null; then
  echo "taken port: nothing listens on 127.0.0.1:8888" >&2
  exit 1
fi

# The client has no display to draw on here; it stays until the group ends.
KO_DEMO_CODE=13572468 QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software \
  setsid bash "$root/scripts/demo.sh" >"$work/demo.out" 2>&1 &
demo=$!
for _ in $(seq 600); do
  grep -q 13572468 "$work/demo.out" 2>/dev/null && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
cat "$work/demo.out"
port=$(sed -n 's/^  The device simulator listens on 127.0.0.1, port \([0-9]*\)\.$/\1/p' "$work/demo.out")
if [ -z "$port" ] || [ "$port" = 8888 ]; then
  echo "taken port: the demo printed no port other than 8888" >&2
  exit 1
fi
grep -q "127.0.0.1:8888 is taken" "$work/demo.out" || { echo "taken port: the demo did not say why" >&2; exit 1; }
if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "taken port: nothing listens on the printed port $port" >&2
  exit 1
fi
kill -0 "$demo" 2>/dev/null || { echo "taken port: the demo ended" >&2; exit 1; }
