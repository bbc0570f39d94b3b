#!/usr/bin/env python3
"""Exits 0 when every pair of property-list files reads back equal in plistlib.

    plist_compare.py [--without UUID] ORIGINAL REWRITTEN [ORIGINAL REWRITTEN ...]

plistlib is an independent reader: the tests use it to check that what our
writer produced holds the same values as the file it was read from. With
--without, the bookmark item of that WebBookmarkUUID, which a write added, is
left out of each rewritten file before the comparison.
"""
import plistlib
import sys


def without(value, uuid):
    if isinstance(value, dict):
        return {key: without(item, uuid) for key, item in value.items()}
    if isinstance(value, list):
        return [without(item, uuid) for item in value
                if not (isinstance(item, dict) and item.get("WebBookmarkUUID") == uuid)]
    return value


def main(paths):
    uuid = None
    if paths[:1] == ["--without"] and len(paths) > 1:
        uuid, paths = paths[1], paths[2:]
    if len(paths) % 2 != 0 or not paths:
        print(__doc__, file=sys.stderr)
        return 2
    status = 0
    for original, rewritten in zip(paths[0::2], paths[1::2]):
        with open(original, "rb") as f:
            a = plistlib.load(f)
        with open(rewritten, "rb") as f:
            b = plistlib.load(f)
        if uuid is not None:
            b = without(b, uuid)
        if a != b:
            print(f"{rewritten} differs from {original}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
