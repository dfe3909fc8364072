#!/usr/bin/env bash
# A whole `tarv status` process that forwards to a running leader over ipc.sock, from spawn to
# exit, next to `true` started the same way, in the same run: a small launcher
# (bench/spawn_timer.c: posix_spawn and wait, the two commands in turn) times both, so the
# launcher's own cost is not in the figures. Last line:
#   follower: median <ms> ms, p99 <ms> ms, cpu <ms> ms over <n> runs (true: median <ms> ms, p99 <ms> ms, cpu <ms> ms)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench follower}"
tarv="$build/src/cli/tarv"
timer="$build/bench/bench_spawn_timer"
runs="${TARV_FOLLOWER_RUNS:-300}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-follower.XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$tarv" "$work/data" "$runs" "$timer" <<'PY'
import os, select, shutil, subprocess, sys, time
tarv, data, runs, timer = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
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

def owner_pid():
    with open(os.path.join(data, "instance-owner.txt")) as f:
        return int(f.readline())

try:
    if owner_pid() != leader.pid:
        sys.exit("the leader does not own the data directory")
    true = shutil.which("true")
    done = subprocess.run([timer, str(runs), "10", tarv, "status", "--", true], env=env,
                          stdout=subprocess.PIPE, timeout=600, check=True, text=True)
    (tm, tp, tc), (bm, bp, bc) = [map(float, line.split()) for line in done.stdout.splitlines()]
    # still the same leader: every run above was a follower
    if owner_pid() != leader.pid:
        sys.exit("a run took over the data directory")
finally:
    leader.stdin.close()
    try:
        leader.wait(timeout=10)
    except subprocess.TimeoutExpired:
        leader.kill()
print(f"follower: median {tm:.2f} ms, p99 {tp:.2f} ms, cpu {tc:.2f} ms over {runs} runs "
      f"(true: median {bm:.2f} ms, p99 {bp:.2f} ms, cpu {bc:.2f} ms)")
PY
