#!/usr/bin/env bash
# Bulk arrivals in a watched space: cp -r of 1,000 files, then a tar archive of 10,000
# files unpacked (and, unless told "quick", one of 100,000); every file's items are
# counted on the local-change broadcast (once each, none lost), next to the same tar -x
# into an unwatched folder. Last line:
#   unpack: 10000 files announced in <s> s, <n> items, <n> lost, <n> repeated (tar -x alone: <s> s)[; 100000 files: ...]
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench unpack}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-unpack.XXXXXX")"
trap 'rm -rf "$work"' EXIT
small="$("$build/bench/bench_unpack" "$work/small" 10000 2>/dev/null)"
echo "$small"
rm -rf "$work/small"
if [ "${1:-}" = "quick" ]; then
  tail -1 <<<"$small"
  exit 0
fi
large="$("$build/bench/bench_unpack" "$work/large" 100000 2>/dev/null)"
echo "$large"
echo "$(tail -1 <<<"$small"); $(tail -1 <<<"$large" | sed -E 's/^unpack: //')"
