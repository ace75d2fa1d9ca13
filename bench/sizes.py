#!/usr/bin/env python3
"""Stripped sizes of what ships for the camera: the libraries and the two
programs, per target, as `size` gives them for a stripped copy (text, data,
bss) and the stripped file's bytes.

    sizes.py [--against=OLD.json] OUT.json TARGET=BUILD_DIR [TARGET=BUILD_DIR ...]

TARGET is amd64, armhf or arm64; its tools are the host's strip and size,
or those of the triplet's cross binutils. A build folder that lacks a file
leaves that row out; a target whose tools are missing is skipped with a
line on standard error. --against takes the OUT.json of an earlier run
(another build of the same targets) and adds a table of the text sizes
then and now, with the change."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

TRIPLETS = {"amd64": "", "armhf": "arm-linux-gnueabihf-", "arm64": "aarch64-linux-gnu-"}
SHIPPED = [
    ("libgyrant_ports", "ports/libgyrant_ports.so.1"),
    ("libgyrant_common", "common/libgyrant_common.so.1"),
    ("libugpio", "ugpio/libugpio.so.1"),
    ("ptz-portmanagerd", "daemons/portmanagerd/ptz-portmanagerd"),
    ("ptz-port", "tools/ptz-port"),
]


def measure(prefix, path):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, os.path.basename(path))
        shutil.copyfile(os.path.realpath(path), copy)
        subprocess.run([prefix + "strip", "--strip-unneeded", copy], check=True)
        out = subprocess.run([prefix + "size", copy], check=True, capture_output=True, text=True).stdout
        text, data, bss = (int(field) for field in out.splitlines()[1].split()[:3])
        return {"text": text, "data": data, "bss": bss, "file": os.path.getsize(copy)}


def print_against(before, results):
    print()
    print(f"{'text':<18}" + "".join(f"{t:>28}" for t in results))
    print(f"{'':<18}" + "".join(f"{'before -> now':>28}" for _ in results))
    for name, _ in SHIPPED:
        cells = []
        for target in results:
            old = before.get(target, {}).get(name)
            new = results[target].get(name)
            if old and new:
                change = 100.0 * (new["text"] - old["text"]) / old["text"]
                cells.append(f"{old['text']:>9,} -> {new['text']:>9,} {change:>+5.1f}%")
            else:
                cells.append(f"{'-':>28}")
        print(f"{name:<18}" + "".join(f"{c:>28}" for c in cells))


def main():
    arguments = sys.argv[1:]
    before = None
    if arguments and arguments[0].startswith("--against="):
        with open(arguments.pop(0).partition("=")[2]) as old:
            before = json.load(old)
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    results = {}
    for argument in arguments[1:]:
        target, _, build = argument.partition("=")
        prefix = TRIPLETS.get(target)
        if prefix is None:
            print(f"sizes.py: unknown target {target}", file=sys.stderr)
            return 2
        if shutil.which(prefix + "strip") is None or shutil.which(prefix + "size") is None:
            print(f"sizes.py: {target}: {prefix}strip or {prefix}size not found; skipped", file=sys.stderr)
            continue
        rows = {}
        for name, relative in SHIPPED:
            path = os.path.join(build, relative)
            if os.path.exists(path):
                rows[name] = measure(prefix, path)
        results[target] = rows
    with open(arguments[0], "w") as out:
        json.dump(results, out, indent=1)
    print(f"{'stripped':<18}" + "".join(f"{t:>28}" for t in results))
    print(f"{'':<18}" + "".join(f"{'text / data / bss, file':>28}" for _ in results))
    for name, _ in SHIPPED:
        cells = []
        for target in results:
            row = results[target].get(name)
            cells.append(f"{row['text']:>9,} {row['data']:>6,} {row['bss']:>5,} {row['file'] // 1024:>4} kB" if row else
                         f"{'-':>28}")
        print(f"{name:<18}" + "".join(f"{c:>28}" for c in cells))
    if before is not None:
        print_against(before, results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
