#!/usr/bin/env bash
# Hostile updates through `ytool state`: 80,000 map keys, 10,000 nested maps (the deepest
# an update may nest) deleted at the top, and one value that is an object of 80,000 keys;
# against npm yjs applying the same bytes in the same run ("failed" when a side fails).
# Each time is the best of three. Last line:
#   yjs-hostile: <ms> ms 80,000 keys, <ms> ms 10,000 nested, <ms> ms 80,000-key value (yjs <ms>, <ms>, <ms>)
set -euo pipefail
. "$(dirname "$0")/yjs.bash" yjs-hostile

PYTHONPATH="$work" python3 - "$work" <<'PY'
import sys
from yjs_bytes import u, s
out = sys.argv[1]
keys = bytearray(u(1) + u(80000) + u(1) + u(0))
for i in range(80000):
    keys += bytes([8 | 0x20]) + u(1) + s("m1") + s("k%05d" % i) + u(1) + bytes([119]) + s("v")
open(out + "/keys.bin", "wb").write(bytes(keys + u(0)))
nested = bytearray(u(1) + u(10000) + u(1) + u(0))
for i in range(10000):
    nested += bytes([7 | 0x20]) + ((u(1) + s("m1")) if i == 0 else (u(0) + u(1) + u(i - 1))) + s("k") + u(1)
open(out + "/nested.bin", "wb").write(bytes(nested + u(1) + u(1) + u(1) + u(0) + u(1)))
value = bytearray(u(1) + u(1) + u(1) + u(0) + bytes([8 | 0x20]) + u(1) + s("m1") + s("v") + u(1) + bytes([118]) + u(80000))
for i in range(80000):
    value += s("k%05d" % i) + bytes([126])
open(out + "/value.bin", "wb").write(bytes(value + u(0)))
PY

best_ms() {  # best of three runs of a command, in milliseconds; "failed" when it fails
  local best=
  for _ in 1 2 3; do
    local t0 t1 ms
    t0=$(date +%s%N)
    if ! "$@" >/dev/null 2>&1; then echo failed; return; fi
    t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

ours=() theirs=()
for f in keys nested value; do
  ours+=("$(best_ms "$build/tools/ytool/ytool" state "$work/$f.bin")")
  theirs+=("$(cd "$root/tests/interop" && best_ms node "$apply_js" "$work/$f.bin")")
done
echo "yjs-hostile: ${ours[0]} ms 80,000 keys, ${ours[1]} ms 10,000 nested, ${ours[2]} ms 80,000-key value" \
     "(yjs ${theirs[0]}, ${theirs[1]}, ${theirs[2]})"
