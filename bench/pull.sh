#!/usr/bin/env bash
# A 1 GiB file of random bytes pulled between two endpoints on 127.0.0.1 (missing chunks
# fetched, verified, stored, then the file assembled and put in place), against iperf3 over
# loopback TCP moving 1 GiB in the same run. Before it, what bounds the pull here, from the
# same run: the same chunks fetched and stored with no file landed (the wire and the store),
# and the disk alone writing 1 GiB and flushing it (the landing must be on stable storage
# before it is put in place). Last line:
#   pull: <MB/s> MB/s (iperf3 TCP: <MB/s> MB/s)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench pull}"
work=$(mktemp -d /tmp/tarv-bench-pull-XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/file.bin"

ours=$("$build/bench/bench_tier2" pull "$work/file.bin" | awk '/^MBps/ {print $2}')
fetch=$("$build/bench/bench_tier2" fetch "$work/file.bin" | awk '/^MBps/ {print $2}')
sync
disk_start=${EPOCHREALTIME/./}
dd if="$work/file.bin" of="$work/disk.bin" bs=4M conv=fsync status=none
disk_us=$((${EPOCHREALTIME/./} - disk_start))
rm -f "$work/disk.bin"

tcp_bps=""
for attempt in 1 2 3 4 5; do
  port=$((30000 + RANDOM % 30000))
  iperf3 -s -1 -p "$port" -B 127.0.0.1 >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 50); do
    if out=$(iperf3 -c 127.0.0.1 -p "$port" -n 1G -J 2>/dev/null); then
      tcp_bps=$(printf '%s\n' "$out" | grep -A12 '"sum_received"' | grep -m1 '"bits_per_second"' | awk -F: '{gsub(/[ \t,]/, "", $2); print $2}')
      break
    fi
    sleep 0.1
  done
  wait "$server" 2>/dev/null || true
  [ -n "$tcp_bps" ] && break
done
[ -n "$tcp_bps" ] || { echo "pull: iperf3 did not run" >&2; exit 1; }
awk -v f="$fetch" -v us="$disk_us" 'BEGIN { printf "pull floors: fetched and stored alone %.0f MB/s, disk alone (1 GiB written and flushed) %.0f MB/s\n", f, 1073741824 / us }' >&2
awk -v p="$ours" -v b="$tcp_bps" 'BEGIN { printf "pull: %.0f MB/s (iperf3 TCP: %.0f MB/s)\n", p, b / 8 / 1e6 }'
