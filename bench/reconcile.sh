#!/usr/bin/env bash
# One reconcile pass over a space of unchanged files (median of 7), next to a bare lstat
# walk of the same folder, at 10,000 and at 100,000 files. Last line:
#   reconcile: <x>x the bare lstat walk at 10000 files, <x>x at 100000 (<ms> ms vs <ms> ms; <ms> ms vs <ms> ms)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench reconcile}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-reconcile.XXXXXX")"
trap 'rm -rf "$work"' EXIT
lines=()
for files in 10000 100000; do
  line="$("$build/bench/bench_reconcile" "$work/space-$files" "$files" 2>/dev/null | tail -1)"
  echo "$line"
  lines+=("$line")
  rm -rf "$work/space-$files"
done
# "reconcile: A ms per pass over N unchanged files (bare lstat walk: B ms, Rx)"
ratio() { sed -E 's/.*, ([0-9.]+)x\)$/\1/' <<<"$1"; }
pass() { sed -E 's/^reconcile: ([0-9.]+) ms.*/\1/' <<<"$1"; }
walk() { sed -E 's/.*bare lstat walk: ([0-9.]+) ms.*/\1/' <<<"$1"; }
echo "reconcile: $(ratio "${lines[0]}")x the bare lstat walk at 10000 files, $(ratio "${lines[1]}")x at 100000" \
  "($(pass "${lines[0]}") ms vs $(walk "${lines[0]}") ms; $(pass "${lines[1]}") ms vs $(walk "${lines[1]}") ms)"
