#!/usr/bin/env python3
"""The interactive shell on a real terminal answers the prompts a peer brings. Device A runs
`tarv serve` with a space; device B runs the shell on a pseudo-terminal as the leader of its
data directory. From B's shell the user connects to A, sees the PIN prompt, types the answer,
then sees A's space offered and types the acceptance; the space arrives in B's folder. Each
device is in a network namespace of its own (made here, joined by a veth pair), so discovery
never leaves them. Needs root (ip netns); skips without.
Usage: shell_prompts.py TARV_EXE"""
import os, pty, re, select, signal, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import two_devices as td  # noqa: E402

STEP_TIMEOUT = td.STEP_TIMEOUT
BORDER = "\u2550" * 40


class Terminal:
    """A process on the slave side of a pseudo-terminal; the test types on the master side.
    Output is read as it comes, with the terminal's CR LF turned back into LF."""

    def __init__(self, argv, env):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.raw = b""
        self.consumed = 0
        self.status = None

    def text(self):
        return self.raw.decode("utf-8", "replace").replace("\r\n", "\n")

    def type(self, line):
        os.write(self.fd, (line + "\n").encode())

    def expect(self, pattern, timeout=STEP_TIMEOUT):
        """Waits for a regular expression after what was matched before; returns the match."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            m = regex.search(self.text(), self.consumed)
            if m:
                self.consumed = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(min(left, 0.5)) and self._ended():
                td.fail(f"no {pattern!r} on the terminal:\n{self.text()}")

    def expect_text(self, literal, timeout=STEP_TIMEOUT):
        return self.expect(re.escape(literal), timeout)

    def _read(self, wait):
        r, _, _ = select.select([self.fd], [], [], wait)
        if not r:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:  # EIO once the slave side is closed
            return False
        self.raw += chunk
        return bool(chunk)

    def _ended(self):
        if self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(st)
        return self.status is not None

    def wait_exit(self, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not self._ended() and time.monotonic() < deadline:
            self._read(0.2)
        return self.status

    def close(self):
        if not self._ended():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.status = -9
        os.close(self.fd)


def start_sync_through_a_follower(tarv, env):
    """`tarv serve` in a follower asks the leader to start sync, then waits for Ctrl+C."""
    serve = subprocess.Popen([tarv, "serve"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    seen, deadline = b"", time.monotonic() + STEP_TIMEOUT
    try:
        while b"Tarv daemon running in background. Press Ctrl+C to exit.\n" not in seen:
            if time.monotonic() > deadline or serve.poll() is not None:
                if serve.poll() is not None:
                    seen += serve.stdout.read()  # what it said before it ended
                td.fail(f"the follower's serve did not start sync (status {serve.poll()}):\n" +
                        seen.decode("utf-8", "replace"))
            r, _, _ = select.select([serve.stdout], [], [], 0.5)
            if r:
                seen += os.read(serve.stdout.fileno(), 4096)
        serve.send_signal(signal.SIGINT)
        if serve.wait(timeout=10) != 0:
            td.fail(f"the follower's serve ended with {serve.returncode}")
    finally:
        if serve.poll() is None:
            serve.kill()
            serve.wait(timeout=10)
        serve.stdout.close()


def pin_box(pin, short):
    return ("\n" + "\u2554" + BORDER + "\u2557\n"
            "\u2551      PIN Verification Required         \u2551\n"
            "\u255a" + BORDER + "\u255d\n"
            "\n"
            f"  PIN Code: {pin}\n"
            "\n"
            f"  Peer: {short}\n"
            "\n"
            "  Type to accept or reject:\n"
            f"    pin {short} accept\n"
            f"    pin {short} reject\n"
            "\n"
            "tarv> \n")


def offer_box(short, space, files, size):
    return ("\n" + "\u2554" + BORDER + "\u2557\n"
            "\u2551         Space Offer Received           \u2551\n"
            "\u255a" + BORDER + "\u255d\n"
            "\n"
            f"  Peer   : {short}\n"
            f"  Space  : {space}\n"
            f"  Files  : {files}  ({size})\n"
            "\n"
            "  Accept into your current space:\n"
            f"    offer {short} accept\n"
            "\n"
            "  Accept into a specific path:\n"
            f"    offer {short} accept <path>\n"
            "\n"
            "  Reject:\n"
            f"    offer {short} reject\n"
            "\n"
            "tarv> \n")


def scenario(tarv, work, ns_a, ns_b):
    env_a = dict(os.environ, TARV_DATA_DIR=os.path.join(work, "a-data"), TARV_LOG_PATH=os.path.join(work, "a.log"))
    env_b = dict(os.environ, TARV_DATA_DIR=os.path.join(work, "b-data"), TARV_LOG_PATH=os.path.join(work, "b.log"))
    space_a = os.path.join(work, "a-space")
    space_b = os.path.join(work, "b-space")
    notes = "# Notes\n\nfrom A\n"
    td.write(os.path.join(space_a, "notes.md"), notes)
    td.run(tarv, env_a, "create", "Shared", "--path", space_a)

    a = td.Serve(tarv, env_a, ns_a, space_a)
    shell = Terminal(["ip", "netns", "exec", ns_b, tarv], env_b)
    try:
        a.expect(r"Tarv daemon running in background\. Press Ctrl\+C to exit\.")
        shell.expect_text("Tarv CLI \u2014 type 'help' for commands, 'quit' to exit\n")
        shell.expect_text("tarv> ")
        start_sync_through_a_follower(tarv, env_b)

        # B finds A; the user connects from the shell.
        a_id = td.discover_peer(tarv, env_b)
        a_short = a_id[:8]
        shell.type("connect " + a_id)
        shell.expect_text("Connecting\u2026 PIN code will appear shortly. Then type:\n"
                          "  pin <peer-id> accept\n  pin <peer-id> reject\n")

        # The PIN prompt on the terminal: the notice, then the box, the same PIN as A shows.
        m = shell.expect(r"\n\[ACTION REQUIRED\] Peer wants to connect!\nPIN Code: (\S+)\n"
                         r"Type 'pin (\S+) accept' \(or 'reject'\) to respond\.\ntarv> \n")
        pin, prompted_id = m.group(1), m.group(2)
        if prompted_id != a_id:
            td.fail(f"the PIN prompt names {prompted_id}, not {a_id}")
        shell.expect_text(pin_box(pin, a_short))
        on_a = a.expect(r"PIN Code: (\S+)\nType 'pin (\S+) accept' \(or 'reject'\) to respond\.")
        if on_a.group(1) != pin:
            td.fail(f"the two sides show different PINs: {pin} and {on_a.group(1)}")

        # The user answers in the shell, with the short name the box suggests; A accepts too.
        shell.type(f"pin {a_short} accept")
        td.run(tarv, env_a, "pin", on_a.group(2), "accept")

        # A offers its space; the offer prompt shows on the terminal and is accepted there.
        m = shell.expect(r"\n\u2554" + BORDER + r"\u2557\n\u2551         Space Offer Received           \u2551\n"
                         r"(?:.*\n){2}  Peer   : " + re.escape(a_short) + r"\n")
        shell.consumed = m.start()
        files = shell.expect(r"  Files  : (\d+)  \((\S+)\)\n")
        shell.consumed = m.start()
        shell.expect_text(offer_box(a_short, "Shared", files.group(1), files.group(2)))
        if files.group(1) != "1" or files.group(2) != f"{len(notes)}B":
            td.fail(f"the offer counts {files.group(1)} file(s) of {files.group(2)}, not 1 of {len(notes)}B")
        shell.type(f"offer {a_short} accept {space_b}")
        td.wait_until("the space in B's folder", lambda: td.read(os.path.join(space_b, "notes.md")) == notes)

        # Paired: A is a connected peer of the shell, and trusted by B from now on.
        shell.type("peers")
        shell.expect_text(f"  {a_short} \u2014 {a_id}\n")
        trusted = td.read(os.path.join(work, "b-data", "trusted-peers.json")) or ""
        if a_id not in trusted:
            td.fail("A is not in B's trusted peers: " + trusted)
        shell.type("quit")
        status = shell.wait_exit()
        if status != 0:
            td.fail(f"the shell ended with {status}:\n{shell.text()}")
        print("PASS (PIN prompt answered, offer accepted from the shell, space synced)", flush=True)
    finally:
        shell.close()
        a.stop()


def main():
    if len(sys.argv) < 2:
        td.fail("usage: shell_prompts.py TARV_EXE")
    tarv = os.path.abspath(sys.argv[1])
    td.in_two_namespaces("tarvsh", lambda work, a, b: scenario(tarv, work, a, b))


if __name__ == "__main__":
    main()
