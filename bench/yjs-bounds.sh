#!/usr/bin/env bash
# Peak memory of `ytool state` on updates a peer forged at the Yjs engine's bounds: a chain of
# 999,998 one-character structs (the most one update may add), the same run of collected
# structs one past the bound (refused), and a chain of 20,000 one-character structs; against
# npm yjs applying the same bytes in the same run ("failed" when a side fails). Last line:
#   yjs-bounds: <MiB> MiB at the bound, <MiB> MiB past it, <MiB> MiB 20,000 chained (yjs <MiB>, <MiB>, <MiB>)
set -euo pipefail
. "$(dirname "$0")/yjs.bash" yjs-bounds

PYTHONPATH="$work" python3 - "$work" <<'PY'
import sys
from yjs_bytes import u, s
out = sys.argv[1]
def chain(n):  # client 7: "a" under "content", then each next one after the one before
    b = bytearray(u(1) + u(n) + u(7) + u(0))
    b += bytes([4]) + u(1) + s("content") + s("a")
    step = bytes([4 | 0x80]) + u(7)
    for i in range(1, n):
        b += step + u(i - 1) + s("a")
    return bytes(b + u(0))
open(out + "/bound.bin", "wb").write(chain(999998))
open(out + "/chain.bin", "wb").write(chain(20000))
past = bytearray(u(1) + u(1000001) + u(7) + u(0)) + bytes([0, 1]) * 1000001
open(out + "/past.bin", "wb").write(bytes(past + u(0)))
PY

peak_mib() {  # peak resident memory of a command, in MiB; a refusal still counts
  local kb
  /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>&1 || true
  kb=$(tail -1 "$work/peak" 2>/dev/null || true)
  case "$kb" in ''|*[!0-9]*) echo failed ;; *) echo $(( kb / 1024 )) ;; esac
}

ours=() theirs=()
for f in bound past chain; do
  ours+=("$(peak_mib "$build/tools/ytool/ytool" state "$work/$f.bin")")
  theirs+=("$(cd "$root/tests/interop" && peak_mib node "$apply_js" "$work/$f.bin")")
done
echo "yjs-bounds: ${ours[0]} MiB at the bound, ${ours[1]} MiB past it, ${ours[2]} MiB 20,000 chained" \
     "(yjs ${theirs[0]}, ${theirs[1]}, ${theirs[2]})"
