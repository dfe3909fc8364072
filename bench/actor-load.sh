#!/usr/bin/env bash
# Small files of one space loaded into one CRDT actor each, at 10,000 and at 100,000 files.
# Last line:
#   actor-load: <ms> ms for 10000 files (<x>x reading them: <ms> ms), peak <MiB> MiB, <n> threads; 100000 files: <ms> ms, peak <MiB> MiB
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench actor-load}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-actors.XXXXXX")"
trap 'rm -rf "$work"' EXIT
small="$("$build/bench/bench_actor_load" "$work/space-10000" 10000 2>/dev/null)"
echo "$small"
rm -rf "$work/space-10000"
large="$("$build/bench/bench_actor_load" "$work/space-100000" 100000 2>/dev/null)"
echo "$large"
# "actor-load: L ms for N files, T threads, peak P MiB (just reading the files: R ms)"
field() { sed -E "s/^actor-load: ([0-9]+) ms for [0-9]+ files, ([0-9]+) threads, peak ([0-9]+) MiB \(just reading the files: ([0-9]+) ms\)$/\\$2/" <<<"$(tail -1 <<<"$1")"; }
load=$(field "$small" 1); read_ms=$(field "$small" 4)
ratio=$(awk -v a="$load" -v b="$read_ms" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
echo "actor-load: $load ms for 10000 files (${ratio}x reading them: $read_ms ms), peak $(field "$small" 3) MiB," \
  "$(field "$small" 2) threads; 100000 files: $(field "$large" 1) ms, peak $(field "$large" 3) MiB"
