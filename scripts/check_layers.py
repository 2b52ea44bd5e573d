#!/usr/bin/env python3
"""Checks that no library of the build reaches into a library above it.

The configure-time check sees only the links each library declares. Code can
still reach up without a declared link (a lower library calling a function
that only a higher one defines): it links today because the executables
happen to pull in both, and breaks the first program that links the lower
library alone. The default mode reads the built archives and fails on every
such call.

An include reaches up too, even when nothing is called: an inline member or
a type of a higher folder compiled into a lower one is a dependency that no
archive shows, and the next change turns it into a call. With --includes the
check reads the include lines of every source and header under the layer
folders and fails on each one that names a header of a folder above the
including file's folder.

Input: a file of lines "name archive", bottom layer first; or, with
--includes, a file of lines "name folder", bottom layer first, and the source
tree the folders are relative to (both files written by CMake).
"""

import os
import re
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


SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def folder_of(path, ranks):
    """The layer folder that holds path (relative, "/"-separated): the longest
    folder that is a prefix of it, or None."""
    best = None
    for folder in ranks:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def included_folder(source, header, root, ranks):
    """The layer folder of the header a line of source includes, or None for
    a header of no layer folder (system, third-party, test support). Paths
    from the source root come first, as the build's include path has it; a
    header found beside the including file is resolved from there, so that a
    relative path cannot step out of its folder unseen."""
    folder = folder_of(header, ranks)
    if folder is not None:
        return folder
    beside = os.path.normpath(os.path.join(os.path.dirname(source), header))
    if os.path.isfile(os.path.join(root, beside)):
        return folder_of(beside.replace(os.sep, "/"), ranks)
    return None


def check_includes(folders_file, root):
    ranks = {}
    names = {}
    with open(folders_file) as f:
        rank = -1
        previous = None
        for line in f:
            if not line.strip():
                continue
            name, folder = line.split(None, 1)
            folder = folder.strip().strip("/")
            # Folders of one library share its rank.
            if name != previous:
                rank += 1
                previous = name
            ranks[folder] = rank
            names[folder] = name

    failures = []
    files = 0
    for top in sorted(ranks):
        for directory, subdirs, filenames in os.walk(os.path.join(root, top)):
            subdirs.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                source = os.path.relpath(os.path.join(directory, filename), root).replace(os.sep, "/")
                own = folder_of(source, ranks)
                # A nested layer folder is walked as itself.
                if own != top:
                    continue
                files += 1
                with open(os.path.join(root, source), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        header = match.group(1)
                        target = included_folder(source, header, root, ranks)
                        if target is not None and ranks[target] > ranks[own]:
                            failures.append(
                                f"{source}:{number}: includes {header}, of {target} ({names[target]}),"
                                f" which is above {own} ({names[own]})")
    for text in failures:
        print(text)
    if failures:
        print(f"{len(failures)} include(s) of a header from a folder above the including file's")
        return 1
    print(f"{files} files in {len(ranks)} folders, no include of a header from a folder above")
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--includes":
        return check_includes(sys.argv[2], sys.argv[3])
    if len(sys.argv) != 2:
        sys.exit("usage: check_layers.py LAYERS_FILE\n       check_layers.py --includes FOLDERS_FILE SOURCE_DIR")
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
