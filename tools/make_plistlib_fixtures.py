#!/usr/bin/env python3
"""Writes the fixtures that come from plistlib, an independent plist writer.

    make_plistlib_fixtures.py OUTPUT_DIRECTORY
"""
import datetime
import plistlib
import sys
from pathlib import Path


def all_types():
    return {
        "ascii": "plain text",
        "utf16": "Caf\u00e9 \U0001F516 \u2B50",
        "empty": "",
        "small": 7,
        "negative": -123456789,
        "int64max": 2**63 - 1,
        "int64min": -(2**63),
        "uint64max": 2**64 - 1,
        "beyondInt64": 2**63 + 5,
        "real": 3.141592653589793,
        "negativeZero": -0.0,
        "true": True,
        "false": False,
        "date": datetime.datetime(2024, 2, 29, 12, 34, 56, 250000),
        "data": bytes(range(40)),
        "emptyData": b"",
        "uid": plistlib.UID(300),
        "array": [1, "two", [3.5, {"four": 4}], []],
        "dict": {"nested": {"deeper": {"deepest": "x"}}, "empty": {}},
    }


def bookmarks():
    leaf = lambda uuid, title, url: {
        "URIDictionary": {"title": title},
        "URLString": url,
        "WebBookmarkType": "WebBookmarkTypeLeaf",
        "WebBookmarkUUID": uuid,
    }
    return {
        "Children": [
            {"Title": "History", "WebBookmarkType": "WebBookmarkTypeProxy", "WebBookmarkUUID": "P-1"},
            {
                "Title": "BookmarksBar",
                "WebBookmarkType": "WebBookmarkTypeList",
                "WebBookmarkUUID": "BAR",
                "Children": [
                    leaf("B-1", "Caf\u00e9", "https://example.com/1"),
                    {"URLString": "https://example.com/2", "WebBookmarkType": "WebBookmarkTypeLeaf"},
                    {"Title": "", "WebBookmarkType": "WebBookmarkTypeList", "ShouldOmitFromUI": True},
                ],
            },
            {"Title": "", "URIDictionary": {"title": "Top"}, "URLString": "https://example.com/3",
             "WebBookmarkType": "WebBookmarkTypeLeaf", "WebBookmarkUUID": "B-3"},
            {"Title": "com.apple.ReadingList", "ShouldOmitFromUI": True,
             "WebBookmarkType": "WebBookmarkTypeList", "WebBookmarkUUID": "RL", "Children": []},
        ],
        "Title": "",
        "WebBookmarkFileVersion": 1,
        "WebBookmarkType": "WebBookmarkTypeList",
        "WebBookmarkUUID": "ROOT",
    }


# Dates across the whole calendar plistlib holds, and one second either side
# of what 32-bit seconds since 2001 reach.
FAR_DATES = [
    datetime.datetime(1, 1, 1),
    datetime.datetime(1582, 10, 15, 1, 2, 3),
    datetime.datetime(1900, 1, 1),
    datetime.datetime(1932, 12, 13, 20, 45, 51),
    datetime.datetime(1932, 12, 13, 20, 45, 52),
    datetime.datetime(2024, 2, 29, 23, 59, 59),
    datetime.datetime(2069, 1, 19, 3, 14, 7),
    datetime.datetime(2069, 1, 19, 3, 14, 8),
    datetime.datetime(2100, 3, 1, 12, 30, 45),
    datetime.datetime(9999, 12, 31, 23, 59, 59),
]


def far_dated_bookmarks():
    """A bookmarks file whose items carry FAR_DATES where such files carry
    dates: on the item and in its reading-list entry. Each title is the date
    as the XML form writes it."""
    leaves = [
        {
            "URIDictionary": {"title": f"{d.year:04d}-{d:%m-%dT%H:%M:%SZ}"},
            "URLString": f"https://dates.example/{i}",
            "WebBookmarkType": "WebBookmarkTypeLeaf",
            "WebBookmarkUUID": f"DATE-{i}",
            "dateAdded": d,
        }
        for i, d in enumerate(FAR_DATES)
    ]
    reading = dict(leaves[0], WebBookmarkUUID="READING-1", ReadingList={
        "DateAdded": FAR_DATES[-1], "DateLastViewed": FAR_DATES[0], "PreviewText": "far"})
    return {
        "Children": [
            {"Title": "BookmarksBar", "WebBookmarkType": "WebBookmarkTypeList",
             "WebBookmarkUUID": "BAR", "Children": leaves},
            {"Title": "com.apple.ReadingList", "ShouldOmitFromUI": True,
             "WebBookmarkType": "WebBookmarkTypeList", "WebBookmarkUUID": "RL", "Children": [reading]},
        ],
        "WebBookmarkFileVersion": 1,
        "WebBookmarkType": "WebBookmarkTypeList",
        "WebBookmarkUUID": "ROOT",
    }


# Dates whose text an XML writer wrote with character references where the
# date's own characters stand: (the date, its text in the file).
REFERENCED_DATES = [
    (datetime.datetime(2024, 5, 6, 7, 8, 1), "2024-05-06T07:08:01&#90;"),
    (datetime.datetime(2024, 5, 6, 7, 8, 2), "2024-05-06T07:08:02&#x5A;"),
    (datetime.datetime(2024, 5, 6, 7, 8, 3), "2024-05-06T07:08:03Z&#10;"),
    (datetime.datetime(2024, 5, 6, 7, 8, 4), "&#50;024-05-06T07:08:04Z"),
    (datetime.datetime(2024, 5, 6, 7, 8, 5), "&#x32;&#x30;&#x32;&#x34;&#45;05-06&#x54;07&#58;08:05&#0000090;"),
    (datetime.datetime(2024, 5, 6, 7, 8, 6), "2024-05-06T07:08:06Z&#9;&#13;&#x20;"),
]


def referenced_dates():
    """A bookmarks file whose items carry REFERENCED_DATES, each titled with its
    text: the XML file with the references, and plistlib's binary form of what
    it reads from that file."""
    leaves = [
        {
            "URIDictionary": {"title": text},
            "URLString": f"https://references.example/{i}",
            "WebBookmarkType": "WebBookmarkTypeLeaf",
            "WebBookmarkUUID": f"REFERENCE-{i}",
            "dateAdded": date,
        }
        for i, (date, text) in enumerate(REFERENCED_DATES)
    ]
    value = {
        "Children": [
            {"Title": "BookmarksBar", "WebBookmarkType": "WebBookmarkTypeList",
             "WebBookmarkUUID": "BAR", "Children": leaves},
        ],
        "WebBookmarkFileVersion": 1,
        "WebBookmarkType": "WebBookmarkTypeList",
        "WebBookmarkUUID": "ROOT",
    }
    xml = plistlib.dumps(value, fmt=plistlib.FMT_XML).decode("utf-8")
    for date, text in REFERENCED_DATES:
        plain = f"<date>{date:%Y-%m-%dT%H:%M:%SZ}</date>"
        assert xml.count(plain) == 1, plain
        xml = xml.replace(plain, f"<date>{text}</date>")
    data = xml.encode("utf-8")
    assert plistlib.loads(data) == value, "plistlib reads other dates from the references"
    return data, plistlib.dumps(value, fmt=plistlib.FMT_BINARY)


def main(directory):
    out = Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    (out / "all-types.plistlib.bplist").write_bytes(plistlib.dumps(all_types(), fmt=plistlib.FMT_BINARY))
    (out / "bookmarks.plistlib.bplist").write_bytes(plistlib.dumps(bookmarks(), fmt=plistlib.FMT_BINARY))
    (out / "bookmarks.plistlib.xml").write_bytes(plistlib.dumps(bookmarks(), fmt=plistlib.FMT_XML))
    (out / "far-dates.plistlib.bplist").write_bytes(plistlib.dumps(far_dated_bookmarks(), fmt=plistlib.FMT_BINARY))
    (out / "far-dates.plistlib.xml").write_bytes(plistlib.dumps(far_dated_bookmarks(), fmt=plistlib.FMT_XML))
    xml, binary = referenced_dates()
    (out / "date-references.xml").write_bytes(xml)
    (out / "date-references.plistlib.bplist").write_bytes(binary)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/plist"))
