#!/usr/bin/env bash
# A 50,000-character file rewritten whole on device A, and a one-line edit of another file
# saved at the same moment: how long until device B holds each, with the watcher (0.3 s
# settle window) on both sides, two tarv-sync-node processes on 127.0.0.1, the median of 5
# rounds. The other file's edit must not wait for the rewrite. Last line:
#   rewrite: <s> s for the other file's edit (the rewrite itself: <s> s; aim 0.5 s and 1 s)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench rewrite}"
node="$build/tools/sync_node/tarv-sync-node"
rounds=${TARV_REWRITE_ROUNDS:-5}
. "$(dirname "$0")/nodes.bash" rewrite
mkdir -p "$work/a/space" "$work/b/space"
python3 - "$work/a/space/big.md" <<'PY'
import random, sys
random.seed(1)
words = ["alpha", "beta", "gamma", "delta", "sync", "text", "line", "note"]
out = []
while sum(len(l) for l in out) < 50000:
    out.append(" ".join(random.choice(words) for _ in range(8)) + "\n")
open(sys.argv[1], "w").write("".join(out)[:50000])
PY
printf 'a small note\n' > "$work/a/space/small.md"
timeout 900 "$node" --space "$work/a/space" --data "$work/a/data" --addr-file "$work/a/addr" --log "$work/a/node.log" & pids+=($!)
for _ in $(seq 1 3000); do [ -f "$work/a/addr" ] && break; sleep 0.01; done
read -r id hostport < "$work/a/addr"
timeout 900 "$node" --space "$work/b/space" --data "$work/b/data" --addr-file "$work/b/addr" --log "$work/b/node.log" \
  --peer "$id@$hostport" & pids+=($!)
for _ in $(seq 1 6000); do
  cmp -s "$work/a/space/big.md" "$work/b/space/big.md" && cmp -s "$work/a/space/small.md" "$work/b/space/small.md" && break
  sleep 0.01
done
sleep 1
python3 - "$work/a/space" "$work/b/space" "$rounds" <<'PY'
import os, random, statistics, sys, time
a, b, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
def read(p):
    try:
        with open(p) as f:
            return f.read()
    except OSError:
        return None
others, rewrites = [], []
for r in range(rounds):
    random.seed(100 + r)
    letters = "abcdefghijklmnopqrstuvwxyz      \n"
    new_big = "".join(random.choice(letters) for _ in range(50000))
    line = f"edited at the same moment {r}\n"
    new_small = read(os.path.join(a, "small.md")) + line
    start = time.monotonic()
    with open(os.path.join(a, "big.md"), "w") as f:
        f.write(new_big)
    with open(os.path.join(a, "small.md"), "w") as f:
        f.write(new_small)
    other = rewrite = None
    while time.monotonic() - start < 120 and (other is None or rewrite is None):
        now = time.monotonic() - start
        if other is None and read(os.path.join(b, "small.md")) == new_small:
            other = now
        if rewrite is None and read(os.path.join(b, "big.md")) == new_big:
            rewrite = now
        time.sleep(0.005)
    if other is None or rewrite is None:
        sys.exit(f"round {r}: B did not get the edits within 120 s (other {other}, rewrite {rewrite})")
    others.append(other)
    rewrites.append(rewrite)
    time.sleep(1)
print(f"rounds: other file {', '.join(f'{x:.2f}' for x in others)} s; rewrite {', '.join(f'{x:.2f}' for x in rewrites)} s")
print(f"rewrite: {statistics.median(others):.2f} s for the other file's edit "
      f"(the rewrite itself: {statistics.median(rewrites):.2f} s; aim 0.5 s and 1 s)")
PY
