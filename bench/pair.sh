#!/usr/bin/env bash
# Dialling a trusted peer: from connect_to_peer to the registered session, and to both
# sides handing the stream to file synchronisation (including the handshake's fixed 100 ms
# pause), against the bare QUIC handshake between the same endpoints in the same run.
# Medians of 20 dials. Last line:
#   pair: dial to trusted session <ms> ms, to file-sync hand-over <ms> ms (bare QUIC handshake: <ms> ms)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench pair}"
out=$("$build/bench/bench_pair" 20)
field() { printf '%s\n' "$out" | awk -v k="$1" '$1 == k {print $2}'; }
echo "pair: dial to trusted session $(field dial_ms) ms, to file-sync hand-over $(field session_ms) ms" \
  "(bare QUIC handshake: $(field quic_ms) ms)"
