#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads tessaly-report's JSON or CSV back as a script would, and opens every path it lists.

    read_back.py json|csv FILE

Prints each distinct path's bytes in hex, one a line; exits 1 when a path cannot be opened."""

import base64
import csv
import json
import os
import sys


def json_paths(name):
    with open(name, "rb") as document:
        report = json.load(document)
    entries = list(report["namedFiles"])
    for folder in report["folders"]:
        entries += folder["entries"]
    # The exact bytes where the path is not UTF-8, else the path itself.
    return [base64.b64decode(e["pathBytes"]) if "pathBytes" in e else e["path"].encode() for e in entries]


def csv_paths(name):
    # The cells are the names' own bytes: surrogateescape gives back those that are not UTF-8.
    with open(name, newline="", encoding="utf-8", errors="surrogateescape") as table:
        rows = list(csv.reader(table))
    column = rows[0].index("Path")
    return [row[column].encode("utf-8", "surrogateescape") for row in rows[1:]]


def main():
    kind, name = sys.argv[1], sys.argv[2]
    paths = sorted(set(json_paths(name) if kind == "json" else csv_paths(name)))
    missing = 0
    for path in paths:
        try:
            os.close(os.open(path, os.O_RDONLY | os.O_NOFOLLOW))
        except OSError as error:
            print(f"cannot open {path!r}: {error}", file=sys.stderr)
            missing += 1
        print(path.hex())
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
