#!/usr/bin/env bash
# The automerge-paper editing trace (259,778 edits) replayed by this engine and by npm yjs
# under Node.js, side by side: replay time, time to load the final state from its update,
# encoded state size, and peak RSS of a process holding the loaded document (times: the
# best of TARV_TRACE_ROUNDS alternating rounds, 3 by default). Last line:
#   crdt-trace: <x>x yjs replay speed (ours <ms> ms, yjs <ms> ms; load <x>x, <ms> vs <ms> ms; state <n> vs <n> bytes; hold RSS <mb> vs <mb> MB)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench crdt-trace}"
root="$(cd "$(dirname "$0")/.." && pwd)"
trace="${TARV_TRACE:-$root/../shared/data/editing-traces/automerge-paper.json.gz}"
interop="$root/tests/interop"
[ -d "$interop/node_modules/yjs" ] || { echo "npm yjs missing: run ./scripts/setup" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Rounds alternate between the two engines and each side keeps its best times, so that a
# burst of load from elsewhere on the machine does not land on one side only.
rounds="${TARV_TRACE_ROUNDS:-3}"
field() { sed -E "s/.*\"$2\":([0-9.]+|true|false).*/\1/" <<<"$1"; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
ro="" lo="" ry="" ly=""
for ((r = 0; r < rounds; r++)); do
  ours=$("$build/bench/bench_crdt_trace" "$trace" "$tmp/ours.bin")
  theirs=$(cd "$interop" && node trace-bench.mjs "$trace" "$tmp/yjs.bin")
  ro=$(best "$ro" "$(field "$ours" replay_ms)"); lo=$(best "$lo" "$(field "$ours" load_ms)")
  ry=$(best "$ry" "$(field "$theirs" replay_ms)"); ly=$(best "$ly" "$(field "$theirs" load_ms)")
done
ours_hold=$("$build/bench/bench_crdt_trace" "$trace" --hold "$tmp/ours.bin")
theirs_hold=$(cd "$interop" && node trace-bench.mjs --hold "$tmp/yjs.bin")
echo "ours: $ours"
echo "yjs:  $theirs"
echo "ours holding the state: $ours_hold"
echo "yjs holding the state:  $theirs_hold"
if cmp -s "$tmp/ours.bin" "$tmp/yjs.bin"; then echo "encoded states: byte-identical"; else echo "encoded states: differ"; fi
echo "best of $rounds rounds: replay $ro vs $ry ms, load $lo vs $ly ms"
awk -v ro="$ro" -v ry="$ry" -v lo="$lo" -v ly="$ly" \
    -v bo="$(field "$ours" bytes)" -v by="$(field "$theirs" bytes)" \
    -v mo="$(field "$ours_hold" peak_rss_mb)" -v my="$(field "$theirs_hold" peak_rss_mb)" \
    'BEGIN { printf "crdt-trace: %.1fx yjs replay speed (ours %.0f ms, yjs %.0f ms; load %.1fx, %.1f vs %.1f ms; state %d vs %d bytes; hold RSS %.1f vs %.1f MB)\n", ry/ro, ro, ry, ly/lo, lo, ly, bo, by, mo, my }'
