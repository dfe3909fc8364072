#!/usr/bin/env bash
# The peak memory of a plug-in run whose module asks for the largest memory, table and
# blocks it can, beside an empty module's run, and the time the default instruction
# budget takes to run out. Last line:
#   wasm-limits: <peak> MiB peak for the largest asks (empty module <peak> MiB; ...)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench wasm-limits}"
"$build/bench/bench_wasm_limits"
