"""The demo tree: generated the same from the same seed, and a digest that
notices every difference the demo's "identical" must rule out."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo"))

import demotree  # noqa: E402


class DemoTreeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.root = os.path.join(self.dir, "tree")
        self.files, self.bytes = demotree.generate(self.root, 2 << 20)

    def test_same_seed_same_tree_with_the_odd_cases(self):
        again = os.path.join(self.dir, "again")
        self.assertEqual(demotree.generate(again, 2 << 20), (self.files, self.bytes))
        self.assertEqual(demotree.tree_digest(again), demotree.tree_digest(self.root))
        self.assertEqual(demotree.summary(self.root)[:2], (self.files, self.bytes))

        entries = demotree.entries(self.root)
        names = [relative.decode() for relative, kind, content in entries]
        self.assertIn("Größe Übersicht/ leading and trailing blank ", names)
        self.assertIn("Größe Übersicht/日本語のファイル.bin", names)
        self.assertIn("empty/nested empty", names)
        empty_hash = demotree._file_hash(os.devnull)
        self.assertGreaterEqual(sum(1 for e in entries if e[1] == "f" and e[2] == empty_hash), 3)
        self.assertEqual(os.path.getsize(os.path.join(self.root, "big file.bin")), 1 << 20)
        other = os.path.join(self.dir, "other seed")
        demotree.generate(other, 2 << 20, seed=demotree.SEED + 1)
        self.assertNotEqual(demotree.tree_digest(other), demotree.tree_digest(self.root))

    def test_digest_sees_every_kind_of_difference(self):
        original = demotree.tree_digest(self.root)
        odd = "Größe Übersicht/naïve café.txt"

        def flip_last_byte(root):
            with open(os.path.join(root, odd), "r+b") as f:
                f.seek(-1, os.SEEK_END)
                last = f.read(1)
                f.seek(-1, os.SEEK_END)
                f.write(bytes([last[0] ^ 1]))

        def empty_file_becomes_directory(root):
            path = os.path.join(root, "small", "empty 000.txt")
            os.remove(path)
            os.mkdir(path)

        changes = {
            "one byte changed": flip_last_byte,
            "file renamed": lambda root: os.rename(os.path.join(root, odd), os.path.join(root, odd + " ")),
            "file moved to another directory":
                lambda root: os.rename(os.path.join(root, odd), os.path.join(root, "naïve café.txt")),
            "empty directory missing": lambda root: os.rmdir(os.path.join(root, "empty", "nested empty")),
            "empty file missing": lambda root: os.remove(os.path.join(root, "small", "empty 001.txt")),
            "empty file turned directory": empty_file_becomes_directory,
            "extra empty file": lambda root: open(os.path.join(root, "extra"), "w").close(),
            "file truncated": lambda root: os.truncate(os.path.join(root, "big file.bin"), 1000),
        }
        for name, change in changes.items():
            with self.subTest(name):
                copy = os.path.join(self.dir, "copy")
                shutil.copytree(self.root, copy)
                self.assertEqual(demotree.tree_digest(copy), original)
                change(copy)
                self.assertNotEqual(demotree.tree_digest(copy), original)
                shutil.rmtree(copy)
        self.assertEqual(demotree.tree_digest(self.root), original)

    def test_sizes(self):
        for text, size in [("1G", 1 << 30), ("64M", 64 << 20), ("8m", 8 << 20), ("2048K", 2 << 20),
                           ("1GiB", 1 << 30), ("3000000", 3000000)]:
            self.assertEqual(demotree.parse_size(text), size, text)
        for text in ["", "1T", "-8M", "8 MB MB", "512K", "0"]:
            with self.assertRaises(ValueError, msg=text):
                demotree.parse_size(text)


if __name__ == "__main__":
    unittest.main()
