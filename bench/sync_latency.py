#!/usr/bin/env python3
"""Saves a text file on device A again and again and times until device B's copy holds the
new bytes. Usage: sync_latency.py A_FILE B_FILE ROUNDS. Prints one line per round to stderr
and "median p99" (seconds) on stdout."""
import os, sys, time

a_file, b_file, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = ["line %d of a note that is edited\n" % i for i in range(200)]
times = []
# The first save is a warm-up and is not counted: it replaces the whole starting note, and
# it may fall into a settle window that the start-up's own writes opened, which times it
# short of the window.
for r in range(-1, rounds):
    lines[(r * 37) % len(lines)] = "edit %d made on A at round %d\n" % (r, r)
    text = "".join(lines).encode()
    # An editor's save: a temporary file renamed over the file.
    tmp = os.path.join(os.path.dirname(a_file), ".%s.swp" % os.path.basename(a_file))
    with open(tmp, "wb") as f:
        f.write(text)
    os.rename(tmp, a_file)
    saved = time.monotonic()
    deadline = saved + 10
    while time.monotonic() < deadline:
        try:
            with open(b_file, "rb") as f:
                if f.read() == text:
                    break
        except OSError:
            pass
        time.sleep(0.002)
    else:
        print("round %d: B never held the bytes" % r, file=sys.stderr)
        if r >= 0:
            times.append(10.0)
        continue
    took = time.monotonic() - saved
    if r >= 0:
        times.append(took)
    print("round %d: %.3f s%s" % (r, took, " (warm-up)" if r < 0 else ""), file=sys.stderr)
    time.sleep(0.5)  # the next save is a separate edit, not part of this burst
times.sort()
median = times[len(times) // 2]
p99 = times[min(len(times) - 1, int(round(0.99 * (len(times) - 1))))]
print("%.3f %.3f" % (median, p99))
