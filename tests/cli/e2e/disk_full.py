#!/usr/bin/env python3
"""Two devices where the one that accepts the space has a full disk: B takes A's space into a
folder on a small tmpfs with little room left, so the first sync cannot write every file. B's
`tarv serve` says so once, in a sentence; once room is made, every file arrives without either
daemon restarted, and no temporary file is left. The same holds when the disk fills again while
the devices are connected and files that are not text come as chunks. Then B is stopped, temporary files such as a
kill -9 leaves are put in its space (in a folder of the user's and in .tarv), and the restarted
`tarv serve` removes them. The tmpfs lives in a mount namespace this script makes for itself
(the daemons' network namespaces inherit it), so nothing outside sees it. Needs root (ip netns,
unshare, mount); prints SKIP without.
Usage: disk_full.py TARV_EXE"""
import hashlib, os, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import (Serve, discover_peer, fail, in_two_namespaces, read, run, sha256_of, skip,  # noqa: E402
                         wait_until, write)

READY = r"Tarv daemon running in background\. Press Ctrl\+C to exit\."
DISK_BYTES = 16 * 1024 * 1024
ROOM_LEFT = 1536 * 1024  # enough for the space's bookkeeping, not for its files
DISK_FULL_SENTENCE = "The disk that holds this space is full"
IN_OWN_MOUNTS = "TARV_E2E_OWN_MOUNTS"


def temp_files_below(root):
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.join(folder, f) for f in files if f.startswith(".tarv.tmp.")]
    return found


def scenario(tarv, work, ns_a, ns_b):
    disk = os.path.join(work, "disk")
    os.makedirs(disk)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_BYTES}", "tmpfs", disk],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode != 0:
        skip("cannot mount a small file system here")
    try:
        body(tarv, work, disk, ns_a, ns_b)
    finally:
        subprocess.run(["umount", "-l", disk], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def body(tarv, work, disk, ns_a, ns_b):
    env_a = dict(os.environ, TARV_DATA_DIR=os.path.join(work, "a-data"), TARV_LOG_PATH=os.path.join(work, "a.log"))
    env_b = dict(os.environ, TARV_DATA_DIR=os.path.join(work, "b-data"), TARV_LOG_PATH=os.path.join(work, "b.log"))
    space_a = os.path.join(work, "a-space")
    space_b = os.path.join(disk, "b-space")
    expected = {}
    for i in range(12):
        rel = f"docs/t{i}.md"
        expected[rel] = hashlib.sha256(write_text(os.path.join(space_a, rel), i)).hexdigest()
    for i in range(3):
        rel = f"media/b{i}.bin"
        data = b"\xff" + os.urandom(256 * 1024)
        os.makedirs(os.path.join(space_a, "media"), exist_ok=True)
        with open(os.path.join(space_a, rel), "wb") as f:
            f.write(data)
        expected[rel] = hashlib.sha256(data).hexdigest()
    run(tarv, env_a, "create", "Shared", "--path", space_a)
    st = os.statvfs(disk)
    filler = os.path.join(disk, "filler")
    with open(filler, "wb") as f:
        f.write(b"\0" * max(st.f_bavail * st.f_frsize - ROOM_LEFT, 0))

    a = Serve(tarv, env_a, ns_a, space_a)
    b = Serve(tarv, env_b, ns_b)
    servers = [a, b]
    arrived = lambda: sum(sha256_of(os.path.join(space_b, rel)) == h for rel, h in expected.items())
    try:
        a.expect(READY)
        b.expect(READY)
        a_id = discover_peer(tarv, env_b, lambda: "\nA: " + a.seen + "\nB: " + b.seen)
        run(tarv, env_b, "connect", a_id)
        pin_on_a = a.expect(r"Type 'pin (\S+) accept' \(or 'reject'\) to respond\.")
        pin_on_b = b.expect(r"Type 'pin (\S+) accept' \(or 'reject'\) to respond\.")
        run(tarv, env_a, "pin", pin_on_a.group(1), "accept")
        run(tarv, env_b, "pin", pin_on_b.group(1), "accept")
        offer = b.expect(r"offer (\S+) accept <path>")
        run(tarv, env_b, "offer", offer.group(1), "accept", space_b)

        # B's daemon says once, in a sentence, that the disk is full.
        b.expect(DISK_FULL_SENTENCE, 60.0)
        missing = len(expected) - arrived()
        if missing == 0:
            fail("every file fitted on the small disk; the test did not fill it")
        print(f"ok: the disk was full with {missing} of {len(expected)} files missing", flush=True)
        os.remove(filler)
        since = time.monotonic()
        wait_until("every file on B once there is room", lambda: arrived() == len(expected), 90.0)
        print(f"ok: every file on B {time.monotonic() - since:.1f} s after room was made", flush=True)
        b._read(1.0)
        told = b.seen.count(DISK_FULL_SENTENCE)
        if told != 1:
            fail(f"B's daemon told of the full disk {told} times:\n{b.seen}")
        left = temp_files_below(space_b)
        if left:
            fail("temporary files left on B: " + ", ".join(left))

        # Full again while the devices are connected: files that are not text, made on A,
        # come as chunks and find no room; they arrive once there is room again.
        st = os.statvfs(disk)
        with open(filler, "wb") as f:
            f.write(b"\0" * (st.f_bavail * st.f_frsize))
        for i in range(2):
            rel = f"media/live{i}.bin"
            data = b"\xff" + os.urandom(256 * 1024)
            with open(os.path.join(space_a, rel), "wb") as f:
                f.write(data)
            expected[rel] = hashlib.sha256(data).hexdigest()
        wait_until("a landing on B failing for lack of room",
                   lambda: "op=tier2_landing_failed" in (read(env_b["TARV_LOG_PATH"]) or ""), 60.0)
        b.expect(DISK_FULL_SENTENCE, 30.0)
        os.remove(filler)
        since = time.monotonic()
        wait_until("the files made live on B once there is room", lambda: arrived() == len(expected), 90.0)
        print(f"ok: the files made live on B {time.monotonic() - since:.1f} s after room was made", flush=True)
        b._read(1.0)
        if b.seen.count(DISK_FULL_SENTENCE) != 2:
            fail("B's daemon did not tell once for each time the disk filled:\n" + b.seen)
        left = temp_files_below(space_b)
        if left:
            fail("temporary files left on B: " + ", ".join(left))

        # What a kill -9 in the middle of writes leaves, removed when B serves again.
        b.stop()
        planted = [os.path.join(space_b, "docs", ".tarv.tmp.left-by-a-kill"),
                   os.path.join(space_b, ".tarv", "states", ".tarv.tmp.left-by-a-kill")]
        for p in planted:
            write(p, "")
        b = Serve(tarv, env_b, ns_b)
        servers.append(b)
        b.expect(READY)
        wait_until("the leftover temporary files removed on B's start", lambda: not temp_files_below(space_b))
        if arrived() != len(expected):
            fail("files went missing on B's restart")
        print("PASS", flush=True)
    except SystemExit:
        print("\nA output:\n" + a.seen + "\nB output:\n" + b.seen, flush=True)
        raise
    finally:
        for s in servers:
            s.stop()


def write_text(path, i):
    text = (f"line of file {i}\n" * 20000)[: 300 * 1024]
    write(path, text)
    return text.encode()


def main():
    if len(sys.argv) < 2:
        fail("usage: disk_full.py TARV_EXE")
    tarv = os.path.abspath(sys.argv[1])
    if not os.environ.get(IN_OWN_MOUNTS):
        # Again, in a mount namespace of its own, where the small disk is mounted.
        try:
            done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                   os.path.abspath(__file__), *sys.argv[1:]], env=dict(os.environ, **{IN_OWN_MOUNTS: "1"}))
        except FileNotFoundError:
            skip("unshare is not installed")
        if done.returncode != 0 and os.geteuid() != 0:
            skip("a mount namespace needs root")
        sys.exit(done.returncode)
    in_two_namespaces("tarvdf", lambda work, a, b: scenario(tarv, work, a, b))


if __name__ == "__main__":
    main()
