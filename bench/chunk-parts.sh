#!/usr/bin/env bash
# The cut points alone, BLAKE3 alone and both together over 256 MiB of random bytes in
# memory, one thread: where the chunk benchmark's time goes. Last line:
#   chunk-parts: <GB/s> GB/s cut and hashed (cut alone <GB/s>, BLAKE3 alone <GB/s>)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench chunk-parts}"
exec "$build/bench/bench_chunk_parts" "$@"
