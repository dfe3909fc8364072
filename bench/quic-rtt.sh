#!/usr/bin/env bash
# QUIC handshake time (median of 30 dials with both keys checked) and the median round
# trip of 64-byte messages on one stream, with a network thread per endpoint (the default)
# and with both endpoints on the callers' executor, against the same ping-pong over
# loopback TCP in the same run. Last line:
#   quic-rtt: handshake <ms> ms, median rtt <us> us (on the callers' executor: <ms> ms, <us> us; TCP loopback ping-pong: <us> us)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench quic-rtt}"
out=$("$build/bench/bench_quic" rtt 5000)
field() { printf '%s\n' "$out" | awk -v k="$1" '$1 == k {print $2}'; }
echo "quic-rtt: handshake $(field handshake_ms) ms, median rtt $(field rtt_us) us" \
  "(on the callers' executor: $(field shared_handshake_ms) ms, $(field shared_rtt_us) us;" \
  "TCP loopback ping-pong: $(field tcp_rtt_us) us)"
