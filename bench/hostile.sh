#!/usr/bin/env bash
# A receiver under a paired peer that sends 64 MiB hostile messages without pause (an
# awareness of 64 MiB, a delta and a file update of five million nested maps, a delta of
# one value of sixty million elements), while an honest peer of the same space edits a
# file: the receiver's peak memory (VmHWM) and the honest peer's edit latency (from its
# save until the receiver's file holds the new bytes), beside the same edits with the
# hostile peer idle, in the same run. Three manager_node processes on 127.0.0.1. Last line:
#   hostile: <MiB> MiB peak, <s> s median edit latency under attack (idle: <s> s, <ratio>x; aim 512 MiB, 2x)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench hostile}"
node="$build/tools/manager_node/manager_node"
rounds=${HOSTILE_ROUNDS:-20}
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-hostile.XXXXXX")"
trap 'rm -rf "$work"' EXIT

timeout 1200 python3 - "$node" "$work" "$rounds" <<'PY'
import os, struct, subprocess, sys, threading, time, queue, statistics

node, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])

class Node:
    def __init__(self, name, space=None):
        data = os.path.join(work, "data-" + name)
        os.makedirs(data, exist_ok=True)
        args = [node, "--data", data, "--settle-ms", "100"]
        if space: args += ["--space", space]
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.wait("ready ", 30)
        _, self.id, self.ip, self.port = ready.split()[:4]
    def _read(self):
        for line in self.p.stdout: self.lines.put(line.rstrip("\n"))
    def send(self, line):
        self.p.stdin.write(line + "\n"); self.p.stdin.flush()
    def wait(self, prefix, limit, contains=""):
        until = time.time() + limit
        while time.time() < until:
            try: line = self.lines.get(timeout=max(0.01, until - time.time()))
            except queue.Empty: break
            if line.startswith(prefix) and contains in line: return line
        raise SystemExit(f"timed out waiting for {prefix!r} {contains!r}")
    def peak_mib(self):
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"): return int(line.split()[1]) / 1024
        return 0.0

def introduce(a, b): a.send(f"peer {b.id} {b.ip} {b.port}")

def share(v, peer, folder):
    introduce(v, peer); introduce(peer, v)
    v.wait("event sync-peer-discovered", 15, peer.id)
    v.send("connect " + peer.id)
    v.wait("event sync-pin-verify", 15, peer.id); peer.wait("event sync-pin-verify", 15, v.id)
    v.send(f"pin {peer.id} yes"); peer.send(f"pin {v.id} yes")
    peer.wait("event sync-space-offer", 15)
    peer.send(f"offer {v.id} yes {folder}")
    wait_file(os.path.join(folder, "notes.md"), b"hello\n", 30)

def wait_file(path, content, limit):
    until = time.time() + limit
    while time.time() < until:
        try:
            with open(path, "rb") as f:
                if f.read() == content: return
        except FileNotFoundError: pass
        time.sleep(0.002)
    raise SystemExit(f"{path} never held the edit")

def u(v):
    b = bytearray()
    while v >= 0x80: b.append((v & 0x7f) | 0x80); v >>= 7
    b.append(v); return bytes(b)
def s(x): x = x.encode(); return u(len(x)) + x
def message(tag, *fields):
    payload = b"".join(struct.pack(">I", len(f)) + f for f in fields)
    return bytes([tag]) + struct.pack(">I", len(payload)) + payload
def nested(depth):
    out = bytearray(u(1) + u(depth) + u(1) + u(0))
    out += bytes([7 | 0x20]) + u(1) + s("m1") + s("k") + u(1)
    level = bytes([7 | 0x20]) + u(0) + u(1)
    for i in range(1, depth): out += level + u(i - 1) + s("k") + u(1)
    return bytes(out + u(0))
def nulls(n):
    return u(1) + u(1) + u(1) + u(0) + bytes([8 | 0x20]) + u(1) + s("m1") + s("v") + u(1) + bytes([117]) + u(n) + bytes([126]) * n + u(0)

MAX = 67108864
path = b"notes.md"
bodies = {
    "awareness": message(18, path, b"A" * (MAX - 1 - 4 - 4 - len(path) - 4)),
    "delta-nested": message(16, path, nested(5_000_000)),
    "delta-value": message(16, path, nulls(60_000_000)),
    "update-nested": message(13, path, nested(5_000_000)),
}
files = []
for name, body in bodies.items():
    assert len(body) <= MAX, name
    f = os.path.join(work, "body-" + name)
    with open(f, "wb") as out: out.write(body)
    files.append(f)
del bodies

space_v, space_h, space_o = (os.path.join(work, "space-" + n) for n in ("victim", "hostile", "honest"))
os.makedirs(space_v)
subprocess.run([node, "--data", os.path.join(work, "data-victim"), "--space", space_v, "--new-space", "Bench"], check=True)
with open(os.path.join(space_v, "notes.md"), "wb") as f: f.write(b"hello\n")
v = Node("victim", space_v)
h = Node("hostile")
o = Node("honest")
share(v, h, space_h)
share(v, o, space_o)
time.sleep(1)

edit = 0
def latencies(n):
    global edit
    out = []
    for _ in range(n):
        edit += 1
        text = f"hello\nedit {edit}\n".encode()
        tmp = os.path.join(space_o, ".notes.tmp")
        with open(tmp, "wb") as f: f.write(text)
        t0 = time.time()
        os.replace(tmp, os.path.join(space_o, "notes.md"))
        wait_file(os.path.join(space_v, "notes.md"), text, 60)
        out.append(time.time() - t0)
        time.sleep(0.2)
    return out

idle = latencies(rounds)
idle_peak = v.peak_mib()
stop = threading.Event()
sent = [0]
def attack():
    while not stop.is_set():
        for f in files:
            if stop.is_set(): break
            h.send("raw " + f)
            h.wait("ok raw", 60)
            sent[0] += 1
            time.sleep(0.5)  # lets the hostile peer's send queue drain rather than grow
attacker = threading.Thread(target=attack, daemon=True)
attacker.start()
time.sleep(2)
hostile = latencies(rounds)
stop.set()
attacker.join(120)
peak = v.peak_mib()
alive = v.p.poll() is None
for n in (o, h, v):
    try: n.send("quit")
    except BrokenPipeError: pass
for n in (o, h, v):
    try: n.p.wait(30)
    except subprocess.TimeoutExpired: n.p.kill()
mi, mh = statistics.median(idle), statistics.median(hostile)
print(f"idle: median {mi:.3f} s, peak {idle_peak:.0f} MiB; under attack: {sent[0]} hostile messages, median {mh:.3f} s,"
      f" max {max(hostile):.3f} s, receiver {'alive' if alive else 'DIED'}")
print(f"hostile: {peak:.0f} MiB peak, {mh:.3f} s median edit latency under attack "
      f"(idle: {mi:.3f} s, {mh / mi:.1f}x; aim 512 MiB, 2x)")
PY
