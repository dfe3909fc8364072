#!/usr/bin/env bash
# A 64 MiB binary made on device A during a live session, timed from the start of its
# write until it is whole on device B; beside it, in the same run, a binary of the same
# size that is on A before B first connects, timed from starting B until it is whole
# there (a first sync). Two tarv-sync-node processes on 127.0.0.1. Last line:
#   live-blob: <s> s (first sync of the same size: <s> s, so <ratio>x)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench live-blob}"
node="$build/tools/sync_node/tarv-sync-node"
size=$((64 * 1024 * 1024))
limit_s=${LIVE_BLOB_TIMEOUT:-120}
. "$(dirname "$0")/nodes.bash" live-blob

now_us() { echo "${EPOCHREALTIME/./}"; }
# Waits until $2 is a byte-exact copy of $1; gives the time it was seen so, or fails.
whole_at() {
  local want=$1 got=$2 deadline=$(( $(now_us) + limit_s * 1000000 ))
  while [ "$(now_us)" -lt "$deadline" ]; do
    if [ "$(stat -c %s "$got" 2>/dev/null || echo 0)" -eq "$size" ] && cmp -s "$want" "$got"; then
      now_us
      return 0
    fi
    sleep 0.02
  done
  echo "live-blob: $got did not arrive within ${limit_s}s" >&2
  tail -20 "$work"/*/node.log >&2 || true
  return 1
}
start_node() {  # name, extra arguments
  local n=$1; shift
  "$node" --space "$work/$n/space" --data "$work/$n/data" --addr-file "$work/$n/addr" --log "$work/$n/node.log" \
    --settle-ms 100 "$@" & pids+=($!)
  for _ in $(seq 1 3000); do [ -f "$work/$n/addr" ] && return 0; sleep 0.01; done
  echo "live-blob: node $n did not start" >&2
  return 1
}

mkdir -p "$work/a/space" "$work/b/space" "$work/src"
head -c "$size" /dev/urandom > "$work/src/first.bin"
head -c "$size" /dev/urandom > "$work/src/live.bin"
cp "$work/src/first.bin" "$work/a/space/first.bin"

start_node a
read -r id hostport < "$work/a/addr"
sleep 1  # A has loaded its space
first_from=$(now_us)
start_node b --peer "$id@$hostport"
first_at=$(whole_at "$work/src/first.bin" "$work/b/space/first.bin")
sleep 1  # the session is past its handshake

live_from=$(now_us)
cp "$work/src/live.bin" "$work/a/space/live.bin"
live_at=$(whole_at "$work/src/live.bin" "$work/b/space/live.bin")

awk -v l=$((live_at - live_from)) -v f=$((first_at - first_from)) \
  'BEGIN { printf "live-blob: %.2f s (first sync of the same size: %.2f s, so %.2fx)\n", l / 1e6, f / 1e6, l / f }'
