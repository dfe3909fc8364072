#!/usr/bin/env python3
"""Two devices on one machine, the way a user would try it: two data directories, two
`tarv serve`, connect, PIN accepted on both sides, the space offered, accepted and synced,
an edit on each side merged, a file deleted on one side brought back from the trash on
the other, and a file too large for one message pulled as chunks. Each daemon runs in a network namespace of its own, made here and joined by a veth
pair on documentation addresses, so discovery traffic never leaves them; the other commands
reach their daemon through its data directory's socket. Needs root (ip netns); skips without.
Usage: two_devices.py TARV_EXE [--until-synced]"""
import contextlib, hashlib, os, re, select, shutil, subprocess, sys, tempfile, time

STEP_TIMEOUT = 30.0
# Just over the largest sync message (64 MiB), so the file must move as chunks.
BIG_FILE_BYTES = 64 * 1024 * 1024 + 4096
BIG_FILE_TIMEOUT = 120.0


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


class Serve:
    """A `tarv serve` whose output is read as it comes."""

    def __init__(self, tarv, env, namespace, space=None):
        args = ["ip", "netns", "exec", namespace, tarv, "serve"] + (["--space", space] if space else [])
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.seen = ""
        self.consumed = 0

    def expect(self, pattern, timeout=STEP_TIMEOUT):
        """Waits for a regular expression in the output after what was matched before."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            m = regex.search(self.seen, self.consumed)
            if m:
                self.consumed = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and not self._read(0):
                fail(f"no {pattern!r} in serve output:\n{self.seen}")
            self._read(min(left, 0.5))

    def _read(self, wait):
        r, _, _ = select.select([self.proc.stdout], [], [], wait)
        if not r:
            return False
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return False
        self.seen += chunk.decode("utf-8", "replace")
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


def run(tarv, env, *args, ok=True):
    done = subprocess.run([tarv, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=STEP_TIMEOUT)
    if ok and done.returncode != 0:
        fail(f"tarv {' '.join(args)} ended with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done


def sha256_of(path):
    try:
        with open(path, "rb") as f:
            return hashlib.file_digest(f, "sha256").hexdigest()
    except OSError:
        return None


def wait_until(what, check, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def discover_peer(tarv, env, context=lambda: ""):
    """The id of the first peer `discover` lists on this side, polled until STEP_TIMEOUT."""
    deadline = time.monotonic() + STEP_TIMEOUT
    while True:
        found = run(tarv, env, "-o", "json", "discover", ok=False)
        m = re.search(r'"peer_id":"([^"]+)"', found.stdout)
        if m:
            return m.group(1)
        if time.monotonic() >= deadline:
            fail("B never discovered A: " + found.stdout + found.stderr + context())
        time.sleep(0.5)


def scenario(tarv, work, ns_a, ns_b, until_synced):
    env_a = dict(os.environ, TARV_DATA_DIR=os.path.join(work, "a-data"), TARV_LOG_PATH=os.path.join(work, "a.log"))
    env_b = dict(os.environ, TARV_DATA_DIR=os.path.join(work, "b-data"), TARV_LOG_PATH=os.path.join(work, "b.log"))
    space_a = os.path.join(work, "a-space")
    space_b = os.path.join(work, "b-space")
    os.makedirs(space_a)
    write(os.path.join(space_a, "notes.md"), "# Notes\n\nfirst line\n")
    write(os.path.join(space_a, "keep.txt"), "keep me\n")
    big = os.urandom(BIG_FILE_BYTES)
    with open(os.path.join(space_a, "video.bin"), "wb") as f:
        f.write(big)
    big_sha256 = hashlib.sha256(big).hexdigest()
    run(tarv, env_a, "create", "Shared", "--path", space_a)

    a = Serve(tarv, env_a, ns_a, space_a)
    b = Serve(tarv, env_b, ns_b)
    servers = [a, b]
    try:
        a.expect(r"Tarv daemon running in background\. Press Ctrl\+C to exit\.")
        b.expect(r"Tarv daemon running in background\. Press Ctrl\+C to exit\.")

        # B finds A through discovery and connects.
        a_id = discover_peer(tarv, env_b, lambda: "\nA: " + a.seen + "\nB: " + b.seen)
        run(tarv, env_b, "connect", a_id)

        # Both sides show the PIN prompt; the user accepts on both.
        pin_on_a = a.expect(r"Type 'pin (\S+) accept' \(or 'reject'\) to respond\.")
        pin_on_b = b.expect(r"Type 'pin (\S+) accept' \(or 'reject'\) to respond\.")
        run(tarv, env_a, "pin", pin_on_a.group(1), "accept")
        run(tarv, env_b, "pin", pin_on_b.group(1), "accept")

        # A offers its space; B accepts into its own folder.
        offer = b.expect(r"offer (\S+) accept <path>")
        run(tarv, env_b, "offer", offer.group(1), "accept", space_b)
        wait_until("the space on B", lambda: read(os.path.join(space_b, "notes.md")) == "# Notes\n\nfirst line\n")
        wait_until("keep.txt on B", lambda: read(os.path.join(space_b, "keep.txt")) == "keep me\n")

        # One edit on each side; both sides end with both.
        write(os.path.join(space_a, "notes.md"), "# Notes\n\nfirst line\nfrom A\n")
        wait_until("A's edit on B", lambda: "from A" in (read(os.path.join(space_b, "notes.md")) or ""))
        if until_synced:
            print("PASS (paired, offered, accepted, synced, A's edit on B)", flush=True)
            return
        text_b = read(os.path.join(space_b, "notes.md"))
        write(os.path.join(space_b, "notes.md"), text_b.replace("# Notes\n", "# Notes\nfrom B\n"))
        for side, space in (("A", space_a), ("B", space_b)):
            wait_until(f"both edits on {side}", lambda space=space: all(
                part in (read(os.path.join(space, "notes.md")) or "") for part in ("from A", "from B")))

        # A deletes a file; it goes on B too, into B's trash, and comes back from there.
        os.remove(os.path.join(space_a, "keep.txt"))
        wait_until("the delete on B", lambda: read(os.path.join(space_b, "keep.txt")) is None)
        listed = run(tarv, env_b, "--space", space_b, "trash", "list")
        m = re.search(r"^  (\S+)  keep\.txt  \(\S+, peer-delete", listed.stdout, re.M)
        if not m:
            fail("keep.txt not in B's trash:\n" + listed.stdout)
        run(tarv, env_b, "--space", space_b, "trash", "restore", m.group(1))
        wait_until("keep.txt back on B", lambda: read(os.path.join(space_b, "keep.txt")) == "keep me\n")

        # The file too large for one sync message went as chunks, pulled by B from A's store.
        wait_until("video.bin on B", lambda: sha256_of(os.path.join(space_b, "video.bin")) == big_sha256,
                   BIG_FILE_TIMEOUT)

        # Files that are not text, made or changed while both run, go as chunks at once; the
        # version B put in place is the one A records as shared once B has it.
        live = [("photo.jpg", b"\xff\xd8" + os.urandom(300_000)),
                ("menu.txt", "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e\n".encode("latin-1")),
                ("photo.jpg", b"\xff\xd8" + os.urandom(200_000))]
        for name, content in live:
            with open(os.path.join(space_a, name), "wb") as f:
                f.write(content)
            digest = hashlib.sha256(content).hexdigest()
            wait_until(f"{name} ({len(content)} bytes) on B",
                       lambda name=name, digest=digest: sha256_of(os.path.join(space_b, name)) == digest, 5.0)
        record = os.path.join(".tarv", "states", "photo.jpg.manifest")
        wait_until("the shared version of photo.jpg recorded on both", lambda: (
            sha256_of(os.path.join(space_a, record)) is not None and
            sha256_of(os.path.join(space_a, record)) == sha256_of(os.path.join(space_b, record))))
        for log in ("a.log", "b.log"):
            text = read(os.path.join(work, log)) or ""
            if "handling failed" in text:
                fail("a file that is not text was reported as a failure in " + log + ":\n" + text[-4000:])
        print("PASS", flush=True)
    finally:
        for s in servers:
            s.stop()


def sh(*cmd):
    return subprocess.run(list(cmd), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode == 0


# Joins the mDNS group as discovery does: IPv6 on any interface (the namespaces have no IPv4
# route for the group, so only this one can succeed there).
JOIN_MDNS_GROUP = (
    "import socket, struct\n"
    "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
    "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,"
    " socket.inet_pton(socket.AF_INET6, 'ff02::fb') + struct.pack('@I', 0))\n")


def wait_for_multicast(ns):
    """Waits until a socket in `ns` can join the mDNS group. A link that was just set up
    gets its IPv6 multicast route only some hundreds of milliseconds later, and a daemon
    started before then cannot start discovery, so it cannot start sync."""
    deadline = time.monotonic() + STEP_TIMEOUT
    while not sh("ip", "netns", "exec", ns, sys.executable, "-c", JOIN_MDNS_GROUP):
        if time.monotonic() > deadline:
            fail(f"namespace {ns} cannot join the mDNS group after {STEP_TIMEOUT:.0f} s")
        time.sleep(0.05)


# What a test that cannot run exits with; CTest counts it as skipped (SKIP_RETURN_CODE).
SKIP_STATUS = 77


def skip(why):
    """Reports the test as skipped. Under CI a skip is a failure: the run must not look green
    with the two-device tests never having run."""
    if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
        fail("cannot run under CI: " + why)
    print("SKIP: " + why, flush=True)
    sys.exit(SKIP_STATUS)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_leftover_namespaces(prefix):
    """Deletes the namespaces a killed earlier run left behind: they are named `prefix`, the
    pid of the run that made them and one letter, and that pid is no longer alive."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30)
    for line in listed.stdout.splitlines():
        m = re.fullmatch(re.escape(prefix) + r"(\d+)[ab]", line.split(" ")[0])
        if m and int(m.group(1)) != os.getpid() and not pid_alive(int(m.group(1))):
            sh("ip", "netns", "del", m.group(0))


@contextlib.contextmanager
def two_namespaces(prefix):
    """Two network namespaces joined by a veth pair on documentation addresses, named `prefix`
    plus this process's id plus a or b; yields their names and removes them after. Skips
    when ip netns is not permitted."""
    tag = f"{prefix}{os.getpid()}"
    ns_a, ns_b = tag + "a", tag + "b"
    if shutil.which("ip") is None:
        skip("ip netns is not permitted here (needs root and iproute2)")
    remove_leftover_namespaces(prefix)
    if not sh("ip", "netns", "add", ns_a):
        skip("ip netns is not permitted here (needs root and iproute2)")
    try:
        if not sh("ip", "netns", "add", ns_b):
            fail("cannot add namespace " + ns_b)
        va, vb = tag[-10:] + "x", tag[-10:] + "y"
        steps = [
            ["ip", "link", "add", va, "netns", ns_a, "type", "veth", "peer", "name", vb, "netns", ns_b],
            ["ip", "-n", ns_a, "addr", "add", "192.0.2.1/24", "dev", va],
            ["ip", "-n", ns_b, "addr", "add", "192.0.2.2/24", "dev", vb],
        ]
        for ns in (ns_a, ns_b):
            steps += [["ip", "-n", ns, "link", "set", "lo", "up"],
                      ["ip", "netns", "exec", ns, "sysctl", "-w", "net.ipv6.conf.all.accept_dad=0"],
                      ["ip", "netns", "exec", ns, "sysctl", "-w", "net.ipv6.conf.default.accept_dad=0"]]
        steps += [["ip", "-n", ns_a, "link", "set", va, "up"], ["ip", "-n", ns_b, "link", "set", vb, "up"]]
        for step in steps:
            if not sh(*step):
                fail("network set-up failed: " + " ".join(step))
        for ns in (ns_a, ns_b):
            wait_for_multicast(ns)
        yield ns_a, ns_b
    finally:
        sh("ip", "netns", "del", ns_a)
        sh("ip", "netns", "del", ns_b)


def in_two_namespaces(prefix, body):
    """Runs body(work, ns_a, ns_b) with two fresh namespaces and a scratch folder, both
    removed after (the folder is kept when TARV_E2E_KEEP is set)."""
    with two_namespaces(prefix) as (ns_a, ns_b):
        work = tempfile.mkdtemp(prefix=f"{prefix}-")
        try:
            body(work, ns_a, ns_b)
        finally:
            if not os.environ.get("TARV_E2E_KEEP"):
                shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        fail("usage: two_devices.py TARV_EXE")
    tarv = os.path.abspath(sys.argv[1])
    in_two_namespaces("tarve2e", lambda work, a, b: scenario(tarv, work, a, b, "--until-synced" in sys.argv))


if __name__ == "__main__":
    main()
