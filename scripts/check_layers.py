#!/usr/bin/env python3
"""Checks that no library of the build calls into a library above it.

The configure-time check sees only the links each library declares. Code can
still reach up without a declared link (a lower library calling a function
that only a higher one defines): it links today because the executables
happen to pull in both, and breaks the first program that links the lower
library alone. This reads the built archives and fails on every such call.

Input: a file of lines "name archive", bottom layer first (written by CMake).
"""

import subprocess
import sys


def symbols(archive, undefined):
    flag = "--undefined-only" if undefined else "--defined-only"
    out = subprocess.run(["nm", "-P", "-A", flag, archive], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        # "archive[member.o]: symbol type value size"
        fields = line.split(": ", 1)[-1].split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if undefined:
            if kind in ("U", "w", "v"):
                names.add(name)
        elif kind.isupper() and kind != "U" or kind in ("u", "i"):
            names.add(name)
    return names


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return out.splitlines()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_layers.py LAYERS_FILE")
    layers = []
    with open(sys.argv[1]) as f:
        for line in f:
            if line.strip():
                name, archive = line.split(None, 1)
                layers.append((name, archive.strip()))

    defined = [symbols(archive, False) for _, archive in layers]
    failures = 0
    for rank, (name, archive) in enumerate(layers):
        below = set().union(*defined[: rank + 1])
        reaching = {}
        for symbol in symbols(archive, True) - below:
            for upper in range(rank + 1, len(layers)):
                if symbol in defined[upper]:
                    reaching.setdefault(layers[upper][0], []).append(symbol)
                    break
        for upper, names in sorted(reaching.items()):
            failures += len(names)
            print(f"{name} calls into {upper}, which is above it:")
            for text in sorted(demangle(names)):
                print(f"    {text}")
    if failures:
        print(f"{failures} call(s) from a library into one above it")
        return 1
    print(f"{len(layers)} libraries, no call into a library above")
    return 0


if __name__ == "__main__":
    sys.exit(main())
