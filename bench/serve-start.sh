#!/usr/bin/env bash
# Start of a sync manager (the one `tarv serve` runs) for a space of 10,000 small text
# files, from launch until it is ready (endpoint bound, one actor per file loaded, tasks
# and watcher running), next to just reading those files, in the same run; also when peers
# are first taken (the watcher's first reconcile pass done). Last line:
#   serve-start: <ms> ms to ready for 10000 files (reading them: <ms> ms)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench serve-start}"
node="$build/tools/manager_node/manager_node"
files="${TARV_SERVE_FILES:-10000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-serve.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/space"
python3 - "$work/space" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "note-%05d.md" % i), "w") as f:
        f.write("# Note %d\n\nSome text of note %d, a line or two long.\n" % (i, i))
PY
now_ms() { date +%s%3N; }
# The space's configuration, written by a first start.
"$node" --data "$work/data0" --space "$work/space" --new-space Bench </dev/null >/dev/null
t0=$(now_ms)
coproc NODE { "$node" --data "$work/data" --space "$work/space"; }
ready="" taking=""
for _ in $(seq 100000); do  # bounded: the node prints a few lines per file at most
  IFS= read -r -t 600 line <&"${NODE[0]}" || { echo "the node fell silent" >&2; exit 1; }
  case "$line" in
    ready*) ready=$(now_ms) ;;
    space-ready*) taking=$(now_ms); break ;;
    err*) echo "$line" >&2; exit 1 ;;
  esac
done
[ -n "$ready" ] && [ -n "$taking" ] || { echo "the node never got ready" >&2; exit 1; }
echo quit >&"${NODE[1]}"
wait "$NODE_PID" || true
t1=$(now_ms)
find "$work/space" -name '*.md' -print0 | xargs -0 cat >/dev/null
t2=$(now_ms)
echo "start returned after $((ready - t0)) ms; peers taken (first reconcile pass done) after $((taking - t0)) ms"
echo "serve-start: $((ready - t0)) ms to ready for $files files (reading them: $((t2 - t1)) ms)"
