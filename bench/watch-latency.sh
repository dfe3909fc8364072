#!/usr/bin/env bash
# Save-to-broadcast latency of a watched space with the real 0.3 s settle window, next to
# a bare settle-window timer on the same runtime. Last line:
#   watch-latency: <ms> ms median save-to-broadcast (bare 300 ms settle timer: <ms> ms, so +<ms> ms)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench watch-latency}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-watch.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_watch_latency" "$work/space"
