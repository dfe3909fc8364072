#!/usr/bin/env bash
# Bulk arrivals in a watched space: cp -r of 1,000 files, then a tar archive of 10,000
# files unpacked; every file's items are counted on the local-change broadcast (once
# each, none lost), next to the same tar -x into an unwatched folder. Last line:
#   unpack: 10000 files announced in <s> s, <n> items, <n> lost, <n> repeated (tar -x alone: <s> s)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench unpack}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-unpack.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_unpack" "$work"
