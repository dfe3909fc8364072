#!/usr/bin/env python3
"""A paired peer that speaks the protocol raw against a real `tarv serve`. The daemon runs in a
network namespace of its own; the hostile peer and an honest one (manager_node, the test
driver) run in a second namespace joined to it by a veth pair, and find it by mDNS. The
hostile peer pairs, takes the space, and sends message bodies as it likes: paths that stop
at a NUL (".tarv<NUL>", "..<NUL>/x"), names with terminal escapes, a 64 MiB awareness and
a delta of five million nested maps, a chunk manifest that repeats one chunk two million
times, and a request by hash for a chunk of another space kept in the same chunk store. A
stranger's key then holds a dozen sync connections open and says nothing on them, while a
new device pairs; and a host on the link sends mDNS datagrams whose names follow long chains
of compression pointers. After each, nothing outside the space nor in it (its `.tarv`
included) has changed, the daemon stays under 1 GiB, and it goes on serving: the honest
peer's edit still arrives, and the hostile peer's new session is sent nothing local-only.
With --without-openat2 the daemon runs under a seccomp filter that answers openat2 with
ENOSYS, so that every path is walked a component at a time.
Usage: hostile_peer.py TARV_EXE MANAGER_NODE NO_OPENAT2 [--without-openat2]"""
import json, os, re, struct, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import two_devices as td  # noqa: E402

MEMORY_LIMIT = 1 << 30
MAX_MESSAGE_BYTES = 64 * 1024 * 1024


def u32(n):
    return struct.pack(">I", n)


def text(s):
    b = s.encode("utf-8") if isinstance(s, str) else s
    return u32(len(b)) + b


def message(tag, payload):
    return bytes([tag]) + u32(len(payload)) + payload


def file_created(path, content=b"evil\n"):
    return message(14, text(path) + text(content))


def file_deleted(path):
    return message(15, text(path) + text(b""))


def delta(path, update=b"\x00\x00"):
    return message(16, text(path) + text(update))


def awareness(path, update=b"\x01"):
    return message(18, text(path) + text(update))


def lib0_uint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def nested_maps(depth):
    """A Yjs update of client 1: maps nested `depth` levels under the root map "m1", each the
    value "k" of the one before (some 11 bytes a level)."""
    first = bytes([7 | 0x20]) + lib0_uint(1) + b"\x02m1" + b"\x01k" + lib0_uint(1)
    rest = b"".join(b"\x27\x00\x01" + lib0_uint(i - 1) + b"\x01k\x01" for i in range(1, depth))
    return lib0_uint(1) + lib0_uint(depth) + lib0_uint(1) + lib0_uint(0) + first + rest + lib0_uint(0)


def awareness_of_at_most(path):
    """An awareness whose body is the largest one message may be."""
    overhead = 1 + 4 + 4 + len(path.encode()) + 4
    return awareness(path, b"A" * (MAX_MESSAGE_BYTES - overhead))


def pointer_chains(questions=240):
    """One mDNS query of `questions` questions (a datagram of 1,469 bytes, as large as the
    daemon reads), each named by a compression pointer to the name of the one before: name k
    follows k pointers, so that decoding every name afresh costs the square of the packet's
    size."""
    out = bytearray(struct.pack(">HHHHHH", 0, 0, questions, 0, 0, 0))
    out += b"\x05tarvx\x05local\x00" + struct.pack(">HH", 12, 1)
    previous = 12
    for _ in range(questions - 1):
        here = len(out)
        out += struct.pack(">H", 0xC000 | previous) + struct.pack(">HH", 12, 1)
        previous = here
    return bytes(out)


def file_renamed(old, new):
    return message(19, text(old) + text(new))


def folder_renamed(old, new):
    return message(20, text(old) + text(new))


def folder_created(path):
    return message(22, text(path))


def opaque_update(path, hashes):
    return message(25, text(path) + u32(len(hashes)) + b"".join(hashes))


UP, OWN = "..\0/x", ".tarv\0/workspace.json"
# Each row: a name and a message body (or what builds it, for the large ones).
ATTACKS = [
    ("folder rename of .tarv<NUL>", folder_renamed(".tarv\0", "stolen")),
    ("folder rename into .tarv<NUL>", folder_renamed("notes.md", ".tarv\0/stolen")),
    ("file created at ..<NUL>/x", file_created(UP)),
    ("file created at .tarv<NUL>/workspace.json", file_created(OWN, b'{"id":"taken"}')),
    ("file created at a/..<NUL>/../x", file_created("a/..\0/../x")),
    ("file renamed to ..<NUL>/x", file_renamed("notes.md", UP)),
    ("file renamed from .tarv<NUL>/workspace.json", file_renamed(OWN, "taken.json")),
    ("file deleted at .tarv<NUL>/workspace.json", file_deleted(OWN)),
    ("delta for ..<NUL>/x", delta(UP)),
    ("file created with terminal escapes", file_created("\x1b]0;owned\x07\x1b[2J.md")),
    ("file renamed to a forged log line", file_renamed("notes.md", "notes.md\n[SYNC] accept_loop: PIN accepted")),
    ("folder created with a delete character", folder_created("dir\x7f")),
    # Bodies of the largest size a message may have, each costing the receiver many times its
    # size if held or printed whole.
    ("awareness of 64 MiB", lambda: awareness_of_at_most("notes.md")),
    ("delta of five million nested maps", lambda: delta("notes.md", nested_maps(5_000_000))),
]


class Node:
    """A manager_node whose output lines are kept as they come."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env, text=True, bufsize=1)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def mark(self):
        with self.cv:
            return len(self.lines)

    def wait_for(self, prefix, contains="", timeout=td.STEP_TIMEOUT, start=0):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.lines[start:]:
                    if line.startswith(prefix) and contains in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    td.fail(f"no {prefix!r} {contains!r} from the node:\n" + "\n".join(self.lines[-40:]))
                self.cv.wait(min(left, 0.5))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(timeout=10)


class Daemon(td.Serve):
    """`tarv serve` in `namespace`, started through `launcher` when one is given."""

    def __init__(self, tarv, env, namespace, space, launcher=None):
        args = ["ip", "netns", "exec", namespace] + ([launcher] if launcher else []) + [tarv, "serve", "--space", space]
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.seen = ""
        self.consumed = 0

    def status_field(self, name):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(name):
                        return line.split(":", 1)[1].strip()
        except OSError:
            pass
        return None

    def peak_memory(self):
        hwm = self.status_field("VmHWM")
        return int(hwm.split()[0]) * 1024 if hwm else 0


def snapshot(root, skip=lambda name: False):
    """Every entry below `root` with its content, leaving out the top-level entries `skip` names."""
    out = {}
    for here, dirs, files in os.walk(root):
        rel_here = os.path.relpath(here, root)
        if rel_here == ".":
            dirs[:] = [d for d in dirs if not skip(d)]
            files = [f for f in files if not skip(f)]
        for d in dirs:
            out[os.path.normpath(os.path.join(rel_here, d))] = "<dir>"
        for f in files:
            path = os.path.join(here, f)
            try:
                with open(path, "rb") as fh:
                    out[os.path.normpath(os.path.join(rel_here, f))] = fh.read()
            except OSError:
                out[os.path.normpath(os.path.join(rel_here, f))] = "<unreadable>"
    return out


def comparable_space(root):
    """snapshot(root), but for the fast hashes in the space manifest: a reconcile pass that any
    event in the folder starts (the landing's temporary file, made and removed) may record an
    unchanged file without its fast hash, and that is no change of what the space holds."""
    out = snapshot(root)
    key = os.path.join(".tarv", "space-manifest.json")
    if isinstance(out.get(key), bytes):
        try:
            manifest = json.loads(out[key])
            for meta in manifest.get("files", {}).values():
                meta.pop("fast_hash", None)
            out[key] = json.dumps(manifest, sort_keys=True).encode()
        except ValueError:
            pass
    return out


def diff(before, after):
    changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
    shown = [repr(k) for k in changed[:10]]
    if changed and isinstance(after.get(changed[0]), bytes) and len(after.get(changed[0])) < 4096:
        shown.append(f"\nbefore: {before.get(changed[0])!r}\nafter: {after.get(changed[0])!r}")
    return ", ".join(shown)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def node_id(node):
    return node.wait_for("ready ").split()[1]


def scenario(tarv, node_exe, launcher, work, ns_v, ns_p):
    shared_blobs = os.path.join(work, "shared-blobs")
    log_v = os.path.join(work, "victim.log")
    env_v = dict(os.environ, TARV_DATA_DIR=os.path.join(work, "data-victim"), TARV_LOG_PATH=log_v,
                 SPDLOG_LEVEL="debug", LOCAL_BLOB_PATH=shared_blobs)
    space_v, space_h, space_o = (os.path.join(work, n) for n in ("space-victim", "space-hostile", "space-honest"))
    os.makedirs(space_v)
    td.write(os.path.join(space_v, "notes.md"), "hello\n")
    td.run(tarv, env_v, "create", "Victim", "--path", space_v)
    # Local-only: a draft deleted before the space was shared, kept in the trash.
    local_only = "a draft deleted before sharing\n"
    td.write(os.path.join(space_v, ".tarv", "trash", "1700000000000-0abc", "draft.md"), local_only)

    # Another space of the same device keeps its chunks in the same store.
    other_space = os.path.join(work, "space-other")
    os.makedirs(other_space)
    subprocess.run([node_exe, "--data", os.path.join(work, "data-other"), "--space", other_space, "--new-space", "Other"],
                   check=True, timeout=td.STEP_TIMEOUT)
    with open(os.path.join(work, "foreign.bin"), "wb") as f:
        f.write(b"a chunk of another space: " + os.urandom(4096))
    other = Node([node_exe, "--data", os.path.join(work, "data-other"), "--space", other_space],
                 env=dict(os.environ, LOCAL_BLOB_PATH=shared_blobs))
    node_id(other)
    other.send("serve-chunk " + os.path.join(work, "foreign.bin"))
    foreign = other.wait_for("ok chunk ").split()[2]
    other.stop()

    victim = Daemon(tarv, env_v, ns_v, space_v, launcher)
    mdns = ["--discovery", "mdns", "--bind", "0.0.0.0", "--settle-ms", "100"]
    nodes = []
    try:
        victim.expect(r"Tarv daemon running in background\. Press Ctrl\+C to exit\.")
        if launcher and victim.status_field("Seccomp") != "2":
            td.fail("the daemon does not run under the seccomp filter")
        h = Node(["ip", "netns", "exec", ns_p, node_exe, "--data", os.path.join(work, "data-hostile")] + mdns)
        o = Node(["ip", "netns", "exec", ns_p, node_exe, "--data", os.path.join(work, "data-honest")] + mdns)
        nodes = [h, o]
        h_id, o_id = node_id(h), node_id(o)
        v_id = None

        # The daemon finds both by mDNS and dials each; PINs are accepted, the space taken.
        deadline = time.monotonic() + 60
        while True:
            found = td.run(tarv, env_v, "-o", "json", "discover", ok=False).stdout
            if h_id in found and o_id in found:
                break
            if time.monotonic() > deadline:
                td.fail("the daemon never discovered both peers: " + found + victim.seen)
            time.sleep(0.5)
        for peer, peer_id, folder in ((h, h_id, space_h), (o, o_id, space_o)):
            td.run(tarv, env_v, "connect", peer_id)
            prompt = victim.expect(r"Type 'pin (\S+) accept' \(or 'reject'\) to respond\.")
            line = peer.wait_for("event sync-pin-verify")
            v_id = v_id or re.search(r'"peer_id":"([^"]+)"', line).group(1)
            td.run(tarv, env_v, "pin", prompt.group(1), "accept")
            peer.send(f"pin {v_id} yes")
            peer.wait_for("event sync-space-offer")
            peer.send(f"offer {v_id} yes {folder}")
            td.wait_until("the space on a peer", lambda folder=folder: td.read(os.path.join(folder, "notes.md")) == "hello\n")
        # The hostile peer comes back with the space it took, so that it serves chunks of it.
        h.stop()
        h = Node(["ip", "netns", "exec", ns_p, node_exe, "--data", os.path.join(work, "data-hostile"),
                  "--space", space_h] + mdns)
        nodes = [h, o]
        node_id(h)
        # The daemon redials a peer that started anew: once an awareness of the hostile peer is
        # heard, its live session stands.
        h.wait_for("event sync-peer-connected", v_id, timeout=60)
        probe = os.path.join(work, "body-probe")
        for attempt in range(30):
            with open(probe, "wb") as f:
                f.write(awareness(f"probe-{attempt}"))
            h.send("raw " + probe)
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline and f"probe-{attempt}" not in read_text(log_v):
                time.sleep(0.1)
            if f"probe-{attempt}" in read_text(log_v):
                break
        else:
            td.fail("the hostile peer's live session never stood")
        os.remove(probe)
        time.sleep(1.5)  # the daemon's first saves settle

        def outside():
            return snapshot(work, lambda n: n.startswith(("space-", "data-", "body", "victim.log", "shared-blobs")))

        outside_before, space_before = outside(), comparable_space(space_v)

        def check(name):
            print(f"{name}: peak {victim.peak_memory() >> 20} MiB", flush=True)
            if victim.proc.poll() is not None:
                td.fail(f"{name}: the daemon died:\n{victim.seen}")
            if victim.peak_memory() >= MEMORY_LIMIT:
                td.fail(f"{name}: the daemon's peak memory is {victim.peak_memory() >> 20} MiB")
            now = comparable_space(space_v)
            if now != space_before:
                td.fail(f"{name}: the space or its .tarv changed: {diff(space_before, now)}")
            now = outside()
            if now != outside_before:
                td.fail(f"{name}: something outside the space changed: {diff(outside_before, now)}")

        # Each body, then a small awareness: once the daemon has heard that, the body is handled.
        for n, (name, body) in enumerate(ATTACKS, 1):
            mark = h.mark()
            body_path = os.path.join(work, f"body-{n}")
            marker_path = os.path.join(work, f"body-marker-{n}")
            with open(body_path, "wb") as f:
                f.write(body() if callable(body) else body)
            with open(marker_path, "wb") as f:
                f.write(awareness(f"marker-{n}"))
            h.send("raw " + body_path)
            h.send("raw " + marker_path)
            h.wait_for("ok raw", start=mark)
            td.wait_until(f"{name}: the marker after it", lambda n=n: f"marker-{n}" in read_text(log_v), 60)
            os.remove(body_path)
            os.remove(marker_path)
            check(name)

        # A manifest of one chunk two million times (a 64 MB message for some 2 TiB of file):
        # refused by its bound once the one chunk's size is known, before a byte is written.
        with open(os.path.join(work, "body-chunk"), "wb") as f:
            f.write(os.urandom(1 << 20))
        mark = h.mark()
        h.send("serve-chunk " + os.path.join(work, "body-chunk"))
        chunk = bytes.fromhex(h.wait_for("ok chunk ", start=mark).split()[2])
        repeats = (MAX_MESSAGE_BYTES - 64) // 32
        body = opaque_update("huge.bin", [chunk] * repeats)
        with open(os.path.join(work, "body-opaque"), "wb") as f:
            f.write(body)
        del body
        h.send("raw " + os.path.join(work, "body-opaque"))
        td.wait_until("the refusal of huge.bin", lambda: "huge.bin would be at least" in read_text(log_v), 120)
        for name in ("body-opaque", "body-chunk"):
            os.remove(os.path.join(work, name))
        time.sleep(0.5)
        check("a manifest repeating one chunk")

        # A chunk of the other space, asked for by hash on the daemon's chunk server.
        mark = h.mark()
        h.send(f"fetch {v_id} {foreign}")
        answer = h.wait_for("", "fetch", start=mark)
        if not answer.startswith("err fetch"):
            td.fail("a chunk of another space was served: " + answer)
        td.wait_until("the logged refusal of the chunk", lambda: "tier2_chunk_not_held" in read_text(log_v))
        check("a chunk of another space")

        # A host on the link sends mDNS queries whose names follow ever longer pointer chains,
        # to the group and to the daemon's own address: each is refused at its bound.
        with open(os.path.join(work, "body-mdns"), "wb") as f:
            f.write(pointer_chains())
        sender = ("import socket, sys\n"
                  "packet = open(sys.argv[1], 'rb').read()\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('192.0.2.2'))\n"
                  "for _ in range(200):\n"
                  "    s.sendto(packet, ('224.0.0.251', 5353))\n"
                  "    s.sendto(packet, ('192.0.2.1', 5353))\n")
        subprocess.run(["ip", "netns", "exec", ns_p, sys.executable, "-c", sender, os.path.join(work, "body-mdns")],
                       check=True, timeout=td.STEP_TIMEOUT)
        os.remove(os.path.join(work, "body-mdns"))
        td.wait_until("the refusal of the pointer chains", lambda: "follows more than" in read_text(log_v), 60)
        check("mDNS names of long pointer chains")

        # A stranger's key dials a dozen times and says nothing on any connection, while a new
        # device pairs: one key holds at most one pairing in progress, so the new device gets
        # to its PIN and pairs.
        stranger = Node(["ip", "netns", "exec", ns_p, node_exe, "--data", os.path.join(work, "data-stranger")] + mdns)
        newcomer = Node(["ip", "netns", "exec", ns_p, node_exe, "--data", os.path.join(work, "data-newcomer")] + mdns)
        nodes += [stranger, newcomer]
        stranger_id, newcomer_id = node_id(stranger), node_id(newcomer)
        for node in (stranger, newcomer):
            node.wait_for("event sync-peer-discovered", v_id, timeout=60)
        stranger.send(f"hold {v_id} 12")
        held = int(stranger.wait_for("ok held ").split()[2])
        if held < 1:
            td.fail("the stranger's key opened no connection to the daemon")
        td.wait_until("the stranger's pairing begun",
                      lambda: f"starting PIN flow for {stranger_id}" in read_text(log_v))
        check(f"{held} silent connections from one key")
        mark = newcomer.mark()
        newcomer.send(f"connect {v_id}")
        prompt = victim.expect(r"Type 'pin (\S+) accept' \(or 'reject'\) to respond\.")
        if prompt.group(1) != newcomer_id:
            td.fail(f"the PIN shown is for {prompt.group(1)}, not the new device")
        newcomer.wait_for("event sync-pin-verify", v_id, start=mark)
        td.run(tarv, env_v, "pin", prompt.group(1), "accept")
        newcomer.send(f"pin {v_id} yes")
        newcomer.wait_for(f"connected {v_id}", start=mark, timeout=60)

        # The hostile peer connects again: served, and sent nothing local-only.
        mark = h.mark()
        h.send(f"disconnect {v_id}")
        h.wait_for("ok ", start=mark)
        h.send(f"connect {v_id}")
        h.wait_for(f"connected {v_id}", start=mark, timeout=60)

        # Still serving: the honest peer's edit arrives, and reaches the hostile peer too.
        td.write(os.path.join(space_o, "notes.md"), "hello\nagain\n")
        td.wait_until("the honest edit on the daemon", lambda: td.read(os.path.join(space_v, "notes.md")) == "hello\nagain\n")
        td.wait_until("the honest edit on the hostile peer",
                      lambda: td.read(os.path.join(space_h, "notes.md")) == "hello\nagain\n")
        for root in (space_h, os.path.join(work, "data-hostile")):
            if any(isinstance(c, bytes) and local_only.encode() in c for c in snapshot(root).values()):
                td.fail("the daemon's trash reached the hostile peer")
        if victim.peak_memory() >= MEMORY_LIMIT:
            td.fail(f"the daemon's peak memory is {victim.peak_memory() >> 20} MiB")
        print(f"PASS (peak {victim.peak_memory() >> 20} MiB)", flush=True)
    finally:
        for node in nodes:
            node.stop()
        victim.stop()


def main():
    if len(sys.argv) < 4:
        td.fail("usage: hostile_peer.py TARV_EXE MANAGER_NODE NO_OPENAT2 [--without-openat2]")
    tarv, node_exe, launcher = (os.path.abspath(a) for a in sys.argv[1:4])
    if "--without-openat2" not in sys.argv:
        launcher = None
    td.in_two_namespaces("tarvhp", lambda work, a, b: scenario(tarv, node_exe, launcher, work, a, b))


if __name__ == "__main__":
    main()
