#!/usr/bin/env bash
# One QUIC stream carrying 256 MiB between two endpoints on loopback (the large datagrams
# of a loopback path), against iperf3 over loopback TCP moving as much in the same run, and
# the same stream in the 1,452-byte datagrams of network paths. Before the last line, the CPU
# time per byte of each side's network thread, and the rate the busier one allows on a core of
# its own, then of the endpoints' sending threads. Last line:
#   quic-stream: <MB/s> MB/s (iperf3 TCP: <MB/s> MB/s, ratio <x>; 1452-byte datagrams: <MB/s> MB/s)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench quic-stream}"

big_out=$("$build/bench/bench_quic" stream 256)
small_out=$("$build/bench/bench_quic" stream 256 1452)
quic=$(printf '%s\n' "$big_out" | awk '/^MBps/ {print $2}')
small=$(printf '%s\n' "$small_out" | awk '/^MBps/ {print $2}')
for row in "loopback datagrams:$big_out" "1452-byte datagrams:$small_out"; do
  printf '%s\n' "${row#*:}" | awk -v name="${row%%:*}" '
    /^thread_ns_per_byte/ { top = ($2 > $3) ? $2 : $3; a = $2; b = $3; rest = $4 }
    /^send_thread_ns_per_byte/ { s1 = $2; s2 = $3 }
    END {
      printf "quic-stream %s: network threads %.2f and %.2f ns/B (cap %.0f MB/s), sending threads %.2f and %.2f ns/B, others %.2f ns/B\n", name, a, b, 1000 / top, s1, s2, rest
    }'
done

tcp_bps=""
for attempt in 1 2 3 4 5; do
  port=$((30000 + RANDOM % 30000))
  iperf3 -s -1 -p "$port" -B 127.0.0.1 >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 50); do
    if out=$(iperf3 -c 127.0.0.1 -p "$port" -n 256M -J 2>/dev/null); then
      tcp_bps=$(printf '%s\n' "$out" | grep -A12 '"sum_received"' | grep -m1 '"bits_per_second"' | awk -F: '{gsub(/[ \t,]/, "", $2); print $2}')
      break
    fi
    sleep 0.1
  done
  wait "$server" 2>/dev/null || true
  [ -n "$tcp_bps" ] && break
done
[ -n "$tcp_bps" ] || { echo "quic-stream: iperf3 did not run" >&2; exit 1; }

awk -v q="$quic" -v b="$tcp_bps" -v s="$small" 'BEGIN {
  t = b / 8 / 1e6
  printf "quic-stream: %.0f MB/s (iperf3 TCP: %.0f MB/s, ratio %.2f; 1452-byte datagrams: %.0f MB/s)\n", q, t, q / t, s
}'
