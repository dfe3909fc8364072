#!/usr/bin/env bash
# The space scan over 10,000 files of mixed sizes in a fresh temporary folder, next to
# sha256sum over the same files. Last line:
#   scan: <files/s> files/s, <MB/s> MB/s (sha256sum: <MB/s> MB/s)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench scan}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-scan.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_scan" "$work/space"
