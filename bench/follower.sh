#!/usr/bin/env bash
# A whole `tarv status` process that forwards to a running leader over ipc.sock, from spawn to
# exit, next to `true` started the same way, in the same run. Last line:
#   follower: median <ms> ms, p99 <ms> ms over <n> runs (true: median <ms> ms, p99 <ms> ms)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench follower}"
tarv="$build/src/cli/tarv"
runs="${TARV_FOLLOWER_RUNS:-300}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-follower.XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$tarv" "$work/data" "$runs" <<'PY'
import os, select, subprocess, sys, time
tarv, data, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = dict(os.environ, TARV_DATA_DIR=data)
# The leader: a shell whose input stays open for the whole run.
leader = subprocess.Popen([tarv], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
seen, deadline = b"", time.monotonic() + 30
while b"tarv> " not in seen:
    if time.monotonic() > deadline:
        sys.exit("the leader did not start")
    r, _, _ = select.select([leader.stdout], [], [], 1.0)
    if r:
        seen += os.read(leader.stdout.fileno(), 4096)

def measure(argv):
    times = []
    for i in range(runs + 10):
        t0 = time.perf_counter()
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=30)
        t1 = time.perf_counter()
        if done.returncode != 0:
            sys.exit(f"{argv[0]} ended with {done.returncode}")
        if i >= 10:  # warm-up runs are not counted
            times.append((t1 - t0) * 1000.0)
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]

try:
    with open(os.path.join(data, "instance-owner.txt")) as f:
        owner = int(f.readline())
    if owner != leader.pid:
        sys.exit("the leader does not own the data directory")
    tm, tp = measure([tarv, "status"])
    # still the same leader: every run above was a follower
    with open(os.path.join(data, "instance-owner.txt")) as f:
        if int(f.readline()) != leader.pid:
            sys.exit("a run took over the data directory")
    bm, bp = measure(["true"])
finally:
    leader.stdin.close()
    try:
        leader.wait(timeout=10)
    except subprocess.TimeoutExpired:
        leader.kill()
print(f"follower: median {tm:.2f} ms, p99 {tp:.2f} ms over {runs} runs "
      f"(true: median {bm:.2f} ms, p99 {bp:.2f} ms)")
PY
