#!/usr/bin/env python3
"""Saves a text file on device A again and again and times until device B's copy holds the
new bytes. Usage: sync_latency.py A_FILE B_FILE ROUNDS. Prints one line per round to stderr
and "median p99" (seconds) on stdout."""
import os, sys, time

a_file, b_file, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = ["line %d of a note that is edited\n" % i for i in range(200)]
times = []
for r in range(rounds):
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
        times.append(10.0)
        continue
    took = time.monotonic() - saved
    times.append(took)
    print("round %d: %.3f s" % (r, took), file=sys.stderr)
    time.sleep(0.5)  # the next save is a separate edit, not part of this burst
times.sort()
median = times[len(times) // 2]
p99 = times[min(len(times) - 1, int(round(0.99 * (len(times) - 1))))]
print("%.3f %.3f" % (median, p99))
