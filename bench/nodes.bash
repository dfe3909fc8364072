# Sourced by the benchmarks that run tarv-sync-node processes: `. nodes.bash NAME` makes
# the work folder $work, and at exit every process whose id was added to `pids` is
# stopped and the folder removed.
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-$1.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
