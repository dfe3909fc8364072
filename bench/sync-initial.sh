#!/usr/bin/env bash
# First sync of one data set from device A to an empty device B over 127.0.0.1: two
# tarv-sync-node processes, timed from starting A (its files not yet loaded) until B's
# manifest digest equals A's; then the folder-sync program of ../shared/sync-bench on the
# same profile in the same run. Last line:
#   sync-initial PROFILE: <s> s, identical=<yes|no> (syncthing: <s> s, so <ratio>x)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench sync-initial PROFILE}"
profile=${1:-}
case $profile in small|big|mixed|text) ;; *) echo "usage: ./scripts/bench sync-initial small|big|mixed|text" >&2; exit 2;; esac
node="$build/tools/sync_node/tarv-sync-node"
bench_dir="$(cd "$(dirname "$0")/../../shared/sync-bench" 2>/dev/null && pwd || echo /work/shared/sync-bench)"
timeout_s=${SB_TIMEOUT:-300}
. "$(dirname "$0")/nodes.bash" sync

mkdir -p "$work/a" "$work/b/space"
(cd "$bench_dir" && ./make-data.sh "$work/a/space" "$profile") >&2
export SB_MANIFEST_SKIP=".tarv"
want=$(cd "$bench_dir" && ./manifest.sh --digest "$work/a/space")
want_files=$(find "$work/a/space" -type f -not -path '*/.tarv/*' | wc -l)
want_bytes=$(find "$work/a/space" -type f -not -path '*/.tarv/*' -printf '%s\n' | awk '{s+=$1} END {print s+0}')

start=${EPOCHREALTIME/./}
timeout "$((timeout_s + 30))" "$node" --space "$work/a/space" --data "$work/a/data" --addr-file "$work/a/addr" \
  --log "$work/a/node.log" & pids+=($!)
for _ in $(seq 1 6000); do [ -f "$work/a/addr" ] && break; sleep 0.01; done
read -r id hostport < "$work/a/addr"
timeout "$((timeout_s + 30))" "$node" --space "$work/b/space" --data "$work/b/data" --addr-file "$work/b/addr" \
  --log "$work/b/node.log" --peer "$id@$hostport" & pids+=($!)

identical=no
deadline=$(( start + timeout_s * 1000000 ))
while :; do
  files=$(find "$work/b/space" -type f -not -path '*/.tarv/*' -not -name '.tarv.tmp.*' | wc -l)
  if [ "$files" -ge "$want_files" ]; then
    bytes=$(find "$work/b/space" -type f -not -path '*/.tarv/*' -not -name '.tarv.tmp.*' -printf '%s\n' | awk '{s+=$1} END {print s+0}')
    if [ "$bytes" -eq "$want_bytes" ]; then
      stop=${EPOCHREALTIME/./}
      got=$(cd "$bench_dir" && ./manifest.sh --digest "$work/b/space")
      if [ "$got" = "$want" ]; then identical=yes; break; fi
    fi
  fi
  now=${EPOCHREALTIME/./}
  if [ "$now" -gt "$deadline" ]; then stop=$now; break; fi
  sleep 0.05
done
ours=$(awk -v us=$((stop - start)) 'BEGIN {printf "%.3f", us / 1e6}')
echo "tarv $profile: $ours s, identical=$identical ($want_files files, $want_bytes bytes)" >&2
if [ "$identical" != yes ]; then
  grep -h "too_large\|error" "$work"/*/node.log 2>/dev/null | head -5 >&2 || true
fi
for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done

theirs_line=$(cd "$bench_dir" && SB_UPDATES="${SB_UPDATES:-append1m}" ./syncthing-pair.sh "$profile" 2>/dev/null | tail -1 || true)
theirs=$(sed -n 's/^syncthing [a-z]*: \([0-9.]*\) s.*/\1/p' <<<"$theirs_line")
if [ -n "$theirs" ] && [ "$identical" = yes ]; then
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')
  echo "sync-initial $profile: $ours s, identical=$identical (syncthing: $theirs s, so ${ratio}x its time)"
else
  echo "sync-initial $profile: $ours s, identical=$identical (syncthing: ${theirs:-not measured} s)"
fi
