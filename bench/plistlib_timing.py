#!/usr/bin/env python3
"""Times Python's plistlib on one binary property list, for bench_plist.

    plistlib_timing.py FILE REPEATS

Prints the best read time and the best write time in seconds, on one line.
"""
import plistlib
import sys
import time


def best(repeats, action):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def main(path, repeats):
    with open(path, "rb") as f:
        data = f.read()
    tree = plistlib.loads(data)
    read = best(repeats, lambda: plistlib.loads(data))
    write = best(repeats, lambda: plistlib.dumps(tree, fmt=plistlib.FMT_BINARY))
    print(f"{read:.6f} {write:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
