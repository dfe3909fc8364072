#!/usr/bin/env bash
# The extension runtime next to native code: a guest's tight loop in the interpreter
# against the same loop compiled natively, and a whole extension run deriving a PBKDF2 key
# (100,000 rounds) against the same call made directly. Last line:
#   wasm: tight loop <r>x native, PBKDF2 100,000 rounds <r>x native (loop ... ns/iteration; PBKDF2 ... ms)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench wasm}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-wasm.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_wasm" "$work"
