#!/usr/bin/env bash
# Fails when a source file under src/ includes a folder that stands above its own. The order is
# the layout's, from the ground up; a folder may include its own layer and any layer below it.
# The RTC stack sits under the session, whose transport is built on it.
#
# Inside src/controller each folder is one feature of the session controller. A feature may
# include the shared context (controller/context), its own files and another feature's narrow
# interface (that feature's interface.h), never the rest of another feature.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(platform base crossnet/rtc session media udp locale files clipboard dualscreen hosts
        crossnet controller/context controller ui/qt/qml ui/qt app)

# Index of the longest layer that prefixes the given path below src/, or -1.
layer_of() {
  local path=$1 best=-1 best_len=0 i
  for i in "${!layers[@]}"; do
    local l=${layers[$i]}
    if [[ $path == "$l" || $path == "$l"/* ]] && ((${#l} > best_len)); then
      best=$i best_len=${#l}
    fi
  done
  echo "$best"
}

status=0
while IFS= read -r -d '' file; do
  rel=${file#src/}
  own=$(layer_of "$(dirname "$rel")")
  ((own >= 0)) || continue
  while IFS= read -r inc; do
    [[ $inc == */* ]] || continue           # a file of the same folder
    [[ -e src/$inc ]] || continue            # not one of ours (a relative or system path)
    target=$(layer_of "$(dirname "$inc")")
    if ((target > own)); then
      echo "layers: $file includes \"$inc\" (${layers[$target]} stands above ${layers[$own]})" >&2
      status=1
    elif [[ $rel == controller/* && $inc == controller/* ]]; then
      feature=$(cut -d/ -f2 <<<"$rel") other=$(cut -d/ -f2 <<<"$inc")
      if [[ $other != context && $other != "$feature" && $inc != controller/$other/interface.h ]]; then
        echo "layers: $file includes \"$inc\" (a feature reaches controller/$other only through its interface.h)" >&2
        status=1
      fi
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

((status == 0)) && echo "layers: every include points down or across"
exit $status
