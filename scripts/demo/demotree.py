"""The demo's file tree: generated from a fixed seed, and summed up in one
SHA-256 so that two trees can be compared by one line each.

The full tree (1 GiB asked for, 827 MiB made) holds one 512 MiB file,
10,000 files of 0 to 64 KiB in nested directories, empty files, empty
directories, and names with blanks and UTF-8. A smaller size scales the big file and the
number of small files with it; the odd cases (empty files and directories,
the unusual names) are always there.
"""

import hashlib
import os
import random
import re

GIB = 1 << 30
FULL_BIG_FILE = 512 << 20
FULL_SMALL_FILES = 10000
SMALL_FILE_MAX = 64 << 10
FILES_PER_DIRECTORY = 100
SEED = 20261215
_CHUNK = 4 << 20

# Names that trip up careless path handling: blanks (also leading and
# trailing), UTF-8 in several scripts. No names beginning with ".": a
# directory's manifest leaves those out on purpose.
ODD_DIRECTORY = "Größe Übersicht"
ODD_FILE_NAMES = ["naïve café.txt", "日本語のファイル.bin", " leading and trailing blank ",
                  "Ελληνικά αρχεία.dat"]


def parse_size(text):
    """Bytes from a size such as "1G", "64M", "512K" or "1000" (binary
    units)."""
    match = re.fullmatch(r"\s*(\d+)\s*([KMGkmg]?)(i?[Bb])?\s*", text)
    if not match:
        raise ValueError("not a size: %r (try 1G, 64M, 8M)" % text)
    factor = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[match.group(2).upper()]
    size = int(match.group(1)) * factor
    if size < (1 << 20):
        raise ValueError("the demo tree needs at least 1M")
    return size


def _write_random(path, size, rng):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            chunk = min(left, _CHUNK)
            out.write(rng.randbytes(chunk))
            left -= chunk


def generate(root, size=GIB, seed=SEED):
    """Writes the tree under root (which must not exist yet); returns
    (files, bytes)."""
    rng = random.Random(seed)
    os.makedirs(root)
    scale = size / GIB
    big = int(FULL_BIG_FILE * scale)
    small_count = max(20, round(FULL_SMALL_FILES * scale))
    files = 0
    total = 0

    _write_random(os.path.join(root, "big file.bin"), big, rng)
    files += 1
    total += big

    for index in range(small_count):
        group = index // FILES_PER_DIRECTORY
        directory = os.path.join(root, "small", "group %03d" % (group // 10), "batch-%04d" % group)
        os.makedirs(directory, exist_ok=True)
        length = rng.randint(0, SMALL_FILE_MAX)
        _write_random(os.path.join(directory, "file %05d.dat" % index), length, rng)
        files += 1
        total += length

    odd = os.path.join(root, ODD_DIRECTORY)
    os.makedirs(odd)
    for name in ODD_FILE_NAMES:
        length = rng.randint(1, 4096)
        _write_random(os.path.join(odd, name), length, rng)
        files += 1
        total += length

    empty_files = max(3, small_count // 100)
    for index in range(empty_files):
        open(os.path.join(root, "small", "empty %03d.txt" % index), "wb").close()
        files += 1
    open(os.path.join(odd, "leer ✓.txt"), "wb").close()
    files += 1

    for name in ["empty", "empty/nested empty", "leere Ordner ☐", "small/zero"]:
        os.makedirs(os.path.join(root, name), exist_ok=True)

    # The servers work as the demo account: everything readable by all.
    for directory, dirnames, filenames in os.walk(root):
        os.chmod(directory, 0o755)
        for name in filenames:
            os.chmod(os.path.join(directory, name), 0o644)
    return files, total


def _file_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while True:
            chunk = source.read(_CHUNK)
            if not chunk:
                break
            digest.update(chunk)
    return digest.hexdigest()


def entries(root):
    """Every entry under root as (relative path bytes, kind, content hash),
    sorted by path; kind is "d" for a directory, "f" for a regular file,
    "?" for anything else (which a copied tree should not hold)."""
    found = []
    root_bytes = os.fsencode(root)
    for directory, dirnames, filenames in os.walk(root_bytes):
        for name in dirnames:
            path = os.path.join(directory, name)
            found.append((os.path.relpath(path, root_bytes), "d" if not os.path.islink(path) else "?", ""))
        for name in filenames:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append((os.path.relpath(path, root_bytes), "f", _file_hash(path)))
            else:
                found.append((os.path.relpath(path, root_bytes), "?", ""))
    found.sort()
    return found


def tree_digest(root):
    """One SHA-256 over the sorted relative paths, their kinds and file
    hashes: equal digests mean the same names, directories and contents."""
    digest = hashlib.sha256()
    for relative, kind, content in entries(root):
        digest.update(relative + b"\0" + kind.encode() + b"\0" + content.encode() + b"\n")
    return digest.hexdigest()


def summary(root):
    """(files, bytes, directories) under root."""
    files = size = directories = 0
    for directory, dirnames, filenames in os.walk(root):
        directories += len(dirnames)
        for name in filenames:
            files += 1
            size += os.lstat(os.path.join(directory, name)).st_size
    return files, size, directories
