#!/usr/bin/env bash
# chunk_file (FastCDC cut points plus BLAKE3 of each chunk, one thread) over a 1 GiB file of
# random bytes, against b3sum hashing the same file on one thread in the same run, the file in
# the page cache for both. b3sum maps the file by default; on a virtual machine touching
# mapped pages costs several times what reading them does, so it runs both ways (mapped and
# --no-mmap) and the faster counts. Last line:
#   chunk: <GB/s> GB/s (b3sum one thread: <GB/s> GB/s)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench chunk}"
work=$(mktemp -d /tmp/tarv-bench-chunk-XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/file.bin"
cat "$work/file.bin" > /dev/null  # in the page cache for both

ours=$("$build/bench/bench_tier2" chunk "$work/file.bin" | awk '/^GBps/ {print $2}')
best=""
for round in 1 2 3; do
  for how in "" --no-mmap; do
    start=$(date +%s.%N)
    b3sum --num-threads 1 $how "$work/file.bin" > /dev/null
    end=$(date +%s.%N)
    t=$(awk -v s="$start" -v e="$end" 'BEGIN {print e - s}')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$t; fi
  done
done
awk -v o="$ours" -v t="$best" 'BEGIN {
  printf "chunk: %.2f GB/s (b3sum one thread: %.2f GB/s)\n", o, 1073741824 / t / 1e9
}'
