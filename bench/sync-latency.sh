#!/usr/bin/env bash
# From the end of a save on device A until device B's file holds the new bytes, with the
# watcher (0.3 s settle window) on both sides: two tarv-sync-node processes on 127.0.0.1,
# 100 saves after one warm-up save (with 40, the p99 was simply the slowest save). The
# comparison, measured in the same run, is the folder-sync program of ../shared/sync-bench
# noticing an edit with its own watcher. Last line:
#   sync-latency: <median> s median, <p99> s p99 (aim 0.4 s; syncthing with its watcher: <s> s)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench sync-latency}"
node="$build/tools/sync_node/tarv-sync-node"
here="$(cd "$(dirname "$0")" && pwd)"
bench_dir="$(cd "$here/../../shared/sync-bench" 2>/dev/null && pwd || echo /work/shared/sync-bench)"
rounds=${SB_ROUNDS:-100}
. "$(dirname "$0")/nodes.bash" latency
mkdir -p "$work/a/space" "$work/b/space"
printf 'a note\n' > "$work/a/space/note.md"
timeout 600 "$node" --space "$work/a/space" --data "$work/a/data" --addr-file "$work/a/addr" --log "$work/a/node.log" & pids+=($!)
for _ in $(seq 1 3000); do [ -f "$work/a/addr" ] && break; sleep 0.01; done
read -r id hostport < "$work/a/addr"
timeout 600 "$node" --space "$work/b/space" --data "$work/b/data" --addr-file "$work/b/addr" --log "$work/b/node.log" \
  --peer "$id@$hostport" & pids+=($!)
for _ in $(seq 1 3000); do cmp -s "$work/a/space/note.md" "$work/b/space/note.md" && break; sleep 0.01; done
sleep 1
read -r median p99 < <(python3 "$here/sync_latency.py" "$work/a/space/note.md" "$work/b/space/note.md" "$rounds")
for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done

theirs=$(cd "$bench_dir" && SB_ST_WATCH=1 SB_UPDATES=edit4k ./syncthing-pair.sh small 2>/dev/null \
  | sed -n 's/.*update latency: edit4k \([0-9.]*\) s.*/\1/p' | tail -1 || true)
echo "sync-latency: $median s median, $p99 s p99 over $rounds saves (aim 0.4 s; syncthing with its watcher: ${theirs:-not measured} s)"
