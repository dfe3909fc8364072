#!/usr/bin/env bash
# Diff and apply of a 1 MB text into its CRDT document, a small edit and a 16 KiB
# rewrite, against replacing the whole text in one edit. Last line:
#   crdt-diff: <ms> ms small edit, <ms> ms 16 KiB rewrite of a 1 MB text (full replace <ms> ms, update <n> vs <n> bytes)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench crdt-diff}"
"$build/bench/bench_crdt_diff"
