#!/usr/bin/env bash
# 10,000 small files of one space loaded into one CRDT actor each. Last line:
#   actor-load: <ms> ms for 10000 files, <n> threads, peak <MiB> MiB (just reading the files: <ms> ms)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench actor-load}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-actors.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_actor_load" "$work/space" 10000
