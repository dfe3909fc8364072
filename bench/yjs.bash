# Sourced by the benchmarks that give `ytool state` and npm yjs the same forged updates:
# `. yjs.bash NAME` sets $build and $root, makes the work folder $work with yjs_bytes.py in
# it (the update encoding's unsigned varint `u` and length-prefixed string `s`, for a
# generator run with PYTHONPATH="$work"), and writes $apply_js, which npm yjs runs from
# tests/interop on the update file it is given. At exit both are removed.
build="${TARV_BUILD_DIR:?run through ./scripts/bench $1}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work=$(mktemp -d)
apply_js="$root/tests/interop/.bench-$1.mjs"
trap 'rm -rf "$work" "$apply_js"' EXIT

cat >"$work/yjs_bytes.py" <<'PY'
def u(v):
    b = bytearray()
    while v >= 0x80:
        b.append((v & 0x7f) | 0x80); v >>= 7
    b.append(v); return bytes(b)
def s(x): x = x.encode(); return u(len(x)) + x
PY

cat >"$apply_js" <<'JS'
import * as Y from 'yjs'
import fs from 'fs'
const doc = new Y.Doc()
Y.applyUpdate(doc, new Uint8Array(fs.readFileSync(process.argv[2])))
JS
