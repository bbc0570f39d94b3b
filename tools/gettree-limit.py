#!/usr/bin/env python3
"""Finds the largest generated library whose whole tree fits one "getTree" reply.

    tools/gettree-limit.py build [--low N] [--high N] [--seed S]

For each size tried, generates a library with tools/generate_bookmarks, lets
the built application publish its cache into a container of its own (offscreen,
in a temporary home), and asks the built extension for "getTree" the way a
browser would. Bisects between --low (must pass) and --high (must fail). The reply grows
with the library only on average (each bookmark's title and URL have their
own length), so near the limit a library can fail where a slightly larger one
passes: the bisection's answer counts only once the --margin libraries above
it all answer "reply_too_large", and a larger one that passes there starts
the check again from it. Prints N and the size of its reply.
"""

import argparse
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

CALLER = "quorvane@app.quorvane"


def reply_for(build, bookmarks, seed):
    """Returns (reply bytes, parsed reply) of "getTree" over a generated library."""
    app = os.path.join(build, "Quorvane.app/Contents/MacOS/Quorvane")
    host = os.path.join(
        build, "Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane Extension")
    with tempfile.TemporaryDirectory(prefix="gettree-limit-") as work:
        plist = os.path.join(work, "Bookmarks.plist")
        container = os.path.join(work, "container")
        home = os.path.join(work, "home")
        os.mkdir(home)
        subprocess.run([os.path.join(build, "tools/generate_bookmarks"), "--bookmarks", str(bookmarks),
                        "--seed", str(seed), "--output", plist], check=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), QT_QPA_PLATFORM="offscreen",
                   QUORVANE_SAFARI_BOOKMARKS=plist, QUORVANE_GROUP_CONTAINER=container)
        application = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            cache = os.path.join(container, "bookmarks-cache.json")
            deadline = time.monotonic() + 60
            while not os.path.exists(cache):
                if time.monotonic() > deadline or application.poll() is not None:
                    sys.exit(f"{bookmarks}: the application published no cache")
                time.sleep(0.1)
            request = json.dumps({"action": "getTree"}).encode()
            hostEnv = {k: v for k, v in env.items() if k != "QUORVANE_SAFARI_BOOKMARKS"}
            answered = subprocess.run([host, "manifest", CALLER], env=hostEnv, check=True, capture_output=True,
                                      input=struct.pack("=I", len(request)) + request)
        finally:
            application.send_signal(signal.SIGTERM)
            application.wait(timeout=30)
    frame = answered.stdout
    (length,) = struct.unpack("=I", frame[:4])
    body = frame[4:4 + length]
    return body, json.loads(body)


def passes(build, bookmarks, seed):
    body, reply = reply_for(build, bookmarks, seed)
    if "tree" in reply:
        print(f"{bookmarks}: tree of {len(body):,} bytes", flush=True)
        return True, len(body)
    if reply.get("error") == "reply_too_large":
        print(f"{bookmarks}: reply_too_large", flush=True)
        return False, None
    sys.exit(f"{bookmarks}: unexpected reply {body[:200]!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--low", type=int, default=1000)
    parser.add_argument("--high", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--margin", type=int, default=40)
    args = parser.parse_args()
    low, high = args.low, args.high
    if not passes(args.build, low, args.seed)[0] or passes(args.build, high, args.seed)[0]:
        sys.exit("--low must pass and --high must fail")
    while high - low > 1:
        middle = (low + high) // 2
        if passes(args.build, middle, args.seed)[0]:
            low = middle
        else:
            high = middle
    size = passes(args.build, low, args.seed)[1]
    above = low + 1
    while above <= low + args.margin:
        ok, larger = passes(args.build, above, args.seed)
        if ok:
            low, size = above, larger
        above += 1
    print(f"largest library whose tree passes: {low:,} bookmarks ({size:,} bytes); "
          f"{low + 1:,} to {low + args.margin:,} answer reply_too_large")


if __name__ == "__main__":
    main()
