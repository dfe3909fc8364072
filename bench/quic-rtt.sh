#!/usr/bin/env bash
# QUIC handshake time (median of 30 dials with both keys checked) and the median round
# trip of 64-byte messages on one stream, against the same ping-pong over loopback TCP in
# the same run. Last line:
#   quic-rtt: handshake <ms> ms, median rtt <us> us (TCP loopback ping-pong: <us> us)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench quic-rtt}"
out=$("$build/bench/bench_quic" rtt 5000)
hs=$(printf '%s\n' "$out" | awk '/^handshake_ms/ {print $2}')
rtt=$(printf '%s\n' "$out" | awk '/^rtt_us/ {print $2}')
tcp=$(printf '%s\n' "$out" | awk '/^tcp_rtt_us/ {print $2}')
echo "quic-rtt: handshake $hs ms, median rtt $rtt us (TCP loopback ping-pong: $tcp us)"
