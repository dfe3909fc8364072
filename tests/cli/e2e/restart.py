#!/usr/bin/env python3
"""Two devices that restart: B accepts A's space while serving without --space, then is
stopped and started the same way, and must resume that space (listed by `tarv spaces`,
syncing again); then each device in turn is killed with SIGKILL and started again, so that
both orders of the two endpoint ids are covered, and sync must resume in both directions
within a few seconds of the restart. Each daemon runs in a network namespace of its own
(see two_devices.py). Needs root (ip netns); prints SKIP without.
Usage: restart.py TARV_EXE"""
import os, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import Serve, discover_peer, fail, read, run, in_two_namespaces, wait_until, write  # noqa: E402

# How long the test waits for the two devices to be in step after a restart. On an idle
# machine it takes 2 to 4 s, and that figure is printed; the bound only has to stay well
# under the 30 s a dead session once took to time out, with room for a loaded CI machine.
RESUME_WITHIN = 15.0
READY = r"Tarv daemon running in background\. Press Ctrl\+C to exit\."


class Device:
    def __init__(self, tarv, work, name, namespace, space_arg):
        self.tarv, self.name, self.namespace, self.space_arg = tarv, name, namespace, space_arg
        self.env = dict(os.environ, TARV_DATA_DIR=os.path.join(work, name + "-data"),
                        TARV_LOG_PATH=os.path.join(work, name + ".log"))
        self.serve = None

    def start(self):
        self.serve = Serve(self.tarv, self.env, self.namespace, self.space_arg)
        self.serve.expect(READY)

    def kill(self):
        self.serve.proc.kill()
        self.serve.proc.wait(timeout=10)

    def log_tail(self):
        return f"\n{self.name} output:\n{self.serve.seen if self.serve else ''}"


def in_step_after(restarted, label, space_a, space_b):
    """A file written on each side after `restarted` came back arrives on the other side
    within RESUME_WITHIN seconds."""
    since = time.monotonic()
    for src, dst in ((space_a, space_b), (space_b, space_a)):
        name = f"{label}-{os.path.basename(src)}.md"
        write(os.path.join(src, name), f"{label} from {src}\n")
        left = RESUME_WITHIN - (time.monotonic() - since)
        wait_until(f"{name} on {os.path.basename(dst)} within {RESUME_WITHIN:.0f} s of restarting {restarted}",
                   lambda: read(os.path.join(dst, name)) == f"{label} from {src}\n", max(left, 0.1))
    print(f"ok: in step {time.monotonic() - since:.1f} s after restarting {restarted} ({label})", flush=True)


def scenario(tarv, work, ns_a, ns_b):
    space_a = os.path.join(work, "a-space")
    space_b = os.path.join(work, "b-space")
    os.makedirs(space_a)
    write(os.path.join(space_a, "notes.md"), "# Notes\n")
    a = Device(tarv, work, "a", ns_a, space_a)
    b = Device(tarv, work, "b", ns_b, None)  # B serves without --space and accepts A's
    run(tarv, a.env, "create", "Shared", "--path", space_a)
    devices = [a, b]
    try:
        a.start()
        b.start()
        a_id = discover_peer(tarv, b.env, lambda: a.log_tail() + b.log_tail())
        run(tarv, b.env, "connect", a_id)
        pin_on_a = a.serve.expect(r"Type 'pin (\S+) accept' \(or 'reject'\) to respond\.")
        pin_on_b = b.serve.expect(r"Type 'pin (\S+) accept' \(or 'reject'\) to respond\.")
        run(tarv, a.env, "pin", pin_on_a.group(1), "accept")
        run(tarv, b.env, "pin", pin_on_b.group(1), "accept")
        offer = b.serve.expect(r"offer (\S+) accept <path>")
        run(tarv, b.env, "offer", offer.group(1), "accept", space_b)
        wait_until("the space on B", lambda: read(os.path.join(space_b, "notes.md")) == "# Notes\n")
        in_step_after("nothing", "first", space_a, space_b)
        ids = {"a": a_id, "b": pin_on_a.group(1)}  # each side's PIN prompt names the other

        # B stopped and started the way it was first started: it resumes the space it accepted.
        b.serve.stop()
        b.start()
        listed = run(tarv, b.env, "spaces")
        if space_b not in listed.stdout:
            fail("`tarv spaces` on B does not list the accepted space:\n" + listed.stdout + b.log_tail())
        in_step_after("B (stopped)", "resumed", space_a, space_b)

        # Each side crashes and comes back; one of them has the id that sorts first.
        for d in (a, b):
            other = b if d is a else a
            order = "sorts first" if ids[d.name] < ids[other.name] else "sorts last"
            d.kill()
            d.start()
            in_step_after(f"{d.name.upper()} (killed, its id {order})", f"crash-{d.name}", space_a, space_b)
        print("PASS", flush=True)
    except SystemExit:
        for d in devices:
            print(d.log_tail(), flush=True)
        raise
    finally:
        for d in devices:
            if d.serve:
                d.serve.stop()


def main():
    if len(sys.argv) < 2:
        fail("usage: restart.py TARV_EXE")
    tarv = os.path.abspath(sys.argv[1])
    in_two_namespaces("tarvrs", lambda work, a, b: scenario(tarv, work, a, b))


if __name__ == "__main__":
    main()
