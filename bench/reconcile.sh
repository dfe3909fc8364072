#!/usr/bin/env bash
# One reconcile pass over a space of 10,000 unchanged files (median of 7), next to a bare
# lstat walk of the same folder. Last line:
#   reconcile: <ms> ms per pass over 10000 unchanged files (bare lstat walk: <ms> ms, <x>x)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench reconcile}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-reconcile.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_reconcile" "$work/space"
