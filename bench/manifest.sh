#!/usr/bin/env bash
# Whole-manifest save and load for a space of 10,000 files, next to the JSON library's own
# parse and write of the same bytes in the same run. Last line:
#   manifest: load <ms> ms, save <ms> ms for 10000 files (plain nlohmann::json parse <ms> ms, dump+write <ms> ms)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench manifest}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-manifest.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_manifest" "$work/space" 10000
