#!/usr/bin/env python3
"""The README's quick start, step by step, as a newcomer would type it: device A makes a
folder a space and serves it, device B serves without one, discovers A and connects, both
answer the PIN, B takes A's offer, an edit on each side reaches the other, a `disconnect` on
B holds until B connects again, B restarts and the space it took syncs again, and a
`revoke` on A ends the sync at once; B stops redialling and says so once. Every command the test types
must stand in the README's quick start. Each device runs in a network namespace of its own.
Usage: quick_start.py TARV_EXE README"""
import os, re, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import two_devices as td  # noqa: E402

# The commands of the quick start, as the README writes them; the test fills the <...>.
STEPS = [
    "tarv create Notes --path ~/Notes",
    "tarv serve --space ~/Notes",
    "tarv serve",
    "tarv discover",
    "tarv connect <peer id of A>",
    "tarv pin <peer id of B> accept",
    "tarv pin <peer id of A> accept",
    "tarv offer <peer id of A> accept ~/Notes",
    "tarv peers",
    "tarv disconnect <peer id>",
    "tarv revoke <peer id>",
]
def quick_start_text(readme):
    text = td.read(readme) or ""
    m = re.search(r"^## Quick start.*?(?=^## )", text, re.S | re.M)
    if not m:
        td.fail("the README has no quick start section")
    return m.group(0)


def listed_id(listing):
    """The first peer id a `discover` or `peers` listing shows ("  ... — <id>")."""
    m = re.search(r"\u2014\s+(\S+)\s*$", listing, re.M)
    return m.group(1) if m else None


def ends_the_sync(tarv, env, args, said, side, edited, unreached, line):
    """Runs the command that ends a session on `side`, then shows that the session ended
    and that a line added to `edited` meanwhile does not reach `unreached`."""
    done = td.run(tarv, env, *args)
    if said not in done.stdout:
        td.fail(f"{args[0]} did not say {said!r}:\n" + done.stdout + done.stderr)
    td.wait_until(f"{side}'s session to end", lambda: "No connected peers." in td.run(tarv, env, "peers").stdout)
    td.write(edited, (td.read(edited) or "") + line + "\n")
    time.sleep(6)
    if "No connected peers." not in td.run(tarv, env, "peers").stdout:
        td.fail(f"the session ended by {args[0]} came back by itself")
    if line in (td.read(unreached) or ""):
        td.fail(f"an edit made after {args[0]} still arrived")


def scenario(tarv, work, ns_a, ns_b, readme):
    guide = quick_start_text(readme)
    for step in STEPS:
        if step not in guide:
            td.fail(f"the README's quick start does not show {step!r}")

    env_a = dict(os.environ, TARV_DATA_DIR=os.path.join(work, "a-data"))
    env_b = dict(os.environ, TARV_DATA_DIR=os.path.join(work, "b-data"))
    notes_a, notes_b = os.path.join(work, "a", "Notes"), os.path.join(work, "b", "Notes")
    os.makedirs(notes_a)
    td.write(os.path.join(notes_a, "todo.md"), "# To do\n\n- milk\n")
    td.run(tarv, env_a, "create", "Notes", "--path", notes_a)

    a = td.Serve(tarv, env_a, ns_a, notes_a)
    b = td.Serve(tarv, env_b, ns_b)
    servers = [a, b]
    try:
        for s in servers:
            s.expect(r"Tarv daemon running in background\. Press Ctrl\+C to exit\.")

        # B lists A and connects to the id the listing shows.
        deadline = time.monotonic() + td.STEP_TIMEOUT
        a_id = None
        while a_id is None:
            found = td.run(tarv, env_b, "discover")
            a_id = listed_id(found.stdout)
            if a_id is None:
                if time.monotonic() > deadline:
                    td.fail("B never listed A:\n" + found.stdout + found.stderr)
                time.sleep(0.5)
        if found.stdout.startswith("Logging to:"):
            td.fail("the logging line is in discover's standard output:\n" + found.stdout)
        td.run(tarv, env_b, "connect", a_id)

        # Both daemons show the same PIN; each side answers with the other's id.
        on_a = a.expect(r"PIN Code: (\S+)[\s\S]*?Type 'pin (\S+) accept'")
        on_b = b.expect(r"PIN Code: (\S+)[\s\S]*?Type 'pin (\S+) accept'")
        if on_a.group(1) != on_b.group(1):
            td.fail(f"the two PINs differ: {on_a.group(1)} and {on_b.group(1)}")
        td.run(tarv, env_a, "pin", on_a.group(2), "accept")
        td.run(tarv, env_b, "pin", on_b.group(2), "accept")

        # B takes A's offer into its own folder.
        b.expect(r"Space Offer Received")
        took = td.run(tarv, env_b, "offer", a_id, "accept", notes_b)
        if "Space offer accepted. Downloading space\u2026" not in took.stdout:
            td.fail("the offer's acceptance was not confirmed:\n" + took.stdout + took.stderr)
        todo_a, todo_b = os.path.join(notes_a, "todo.md"), os.path.join(notes_b, "todo.md")
        td.wait_until("the space on B", lambda: td.read(todo_b) == "# To do\n\n- milk\n")

        td.write(todo_a, "# To do\n\n- milk\n- bread\n")
        td.wait_until("A's edit on B", lambda: "- bread" in (td.read(todo_b) or ""))
        td.write(todo_b, (td.read(todo_b) or "") + "- eggs\n")
        td.wait_until("B's edit on A", lambda: "- eggs" in (td.read(todo_a) or ""))

        # B disconnects: the session ends and stays ended, whoever would redial, until B
        # connects again.
        ends_the_sync(tarv, env_b, ["disconnect", a_id], "Disconnected from " + a_id, "B", todo_a, todo_b,
                      "- while apart")
        td.run(tarv, env_b, "connect", a_id)
        td.wait_until("A's edit on B after B connected again", lambda: "while apart" in (td.read(todo_b) or ""))

        # B restarts: the daemon takes the space it accepted up again, and it syncs.
        b.stop()
        b = td.Serve(tarv, env_b, ns_b)
        servers.append(b)
        b.expect(r"Tarv daemon running in background\. Press Ctrl\+C to exit\.")
        td.write(todo_a, (td.read(todo_a) or "") + "- tea\n")
        td.wait_until("A's edit on B after B restarted", lambda: "- tea" in (td.read(todo_b) or ""))

        # A withdraws its trust from B, named by the id `peers` shows.
        peers = td.run(tarv, env_a, "peers")
        b_id = listed_id(peers.stdout)
        if b_id is None:
            td.fail("A lists no connected peer:\n" + peers.stdout)
        ends_the_sync(tarv, env_a, ["revoke", b_id], "Trust withdrawn from " + b_id, "A", todo_a, todo_b,
                      "- after the revoke")
        # B's redials meet a device that no longer trusts it: B gives up and says so once.
        b.expect(r"not retrying", timeout=td.STEP_TIMEOUT * 2)
        time.sleep(4)
        if b.seen.count("not retrying") != 1:
            td.fail("B did not say once that it stopped retrying:\n" + b.seen)
        print("PASS", flush=True)
    finally:
        for s in servers:
            s.stop()


def main():
    if len(sys.argv) < 3:
        td.fail("usage: quick_start.py TARV_EXE README")
    tarv = os.path.abspath(sys.argv[1])
    td.in_two_namespaces("tarvqs", lambda work, a, b: scenario(tarv, work, a, b, sys.argv[2]))


if __name__ == "__main__":
    main()
