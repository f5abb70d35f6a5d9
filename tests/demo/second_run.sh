#!/usr/bin/env bash
# Runs `scripts/demo.sh --build-only` twice; the second run must build nothing: the build
# tool reports that it has no work, and no build step runs.
set -euo pipefail
root=$1
bash "$root/scripts/demo.sh" --build-only >/dev/null
second=$(bash "$root/scripts/demo.sh" --build-only 2>&1)
printf '%s\n' "$second"
if ! grep -q 'ninja: no work to do' <<<"$second"; then
  echo "second run: the build tool did work" >&2
  exit 1
fi
if grep -Eq '^\[[0-9]+/[0-9]+\] (Building|Linking|Automatic|Running|Generating)' <<<"$second"; then
  echo "second run: build steps ran" >&2
  exit 1
fi
