"""The include check of the layer test, on a small layered tree: a file may
include headers of its own folder and of folders below it, never above, and
the failure names the file, the line and the header."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")

# Bottom first; two folders of one library share its place.
FOLDERS = """\
low_lib base
mid_lib middle
mid_lib middle/extra
top_lib top
"""

# Includes that keep the order: own folder, lower folders, a relative path
# that stays in its folder, headers of no layer folder.
CLEAN = {
    "base/a.h": "#pragma once\n#include <cstdint>\n",
    "base/a.cpp": '#include "base/a.h"\n#include "a.h"\n',
    "middle/m.h": '#pragma once\n#include "base/a.h"\n#include "tests/support/x.h"\n#include "middle/extra/e.h"\n',
    "middle/extra/e.h": '#pragma once\n#include "middle/m.h"\n',
    "middle/sub/deep.cpp": '#include "middle/m.h"\n  #  include "base/a.h"\n',
    "top/t.h": '#pragma once\n#include "middle/m.h"\n#include "base/a.h"\n',
    "top/t.cpp": '#include "top/t.h"\n// #include "nowhere/above.h"\n',
    "unlayered/u.cpp": '#include "top/t.h"\n',
}


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.folders = os.path.join(self.root, "folders.txt")
        with open(self.folders, "w") as f:
            f.write(FOLDERS)
        for path, text in CLEAN.items():
            self.write(path, text)

    def write(self, path, text):
        full = os.path.join(self.root, "src", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def check(self):
        return subprocess.run([sys.executable, "-B", SCRIPT, "--includes", self.folders,
                               os.path.join(self.root, "src")], capture_output=True, text=True)

    def test_a_tree_in_order_passes(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("7 files in 4 folders", result.stdout)

    def test_each_upward_include_fails_naming_file_line_and_header(self):
        cases = [
            # (file, its text, the line the failure must show)
            ("base/a.h", '#pragma once\n#include "middle/m.h"\n',
             "base/a.h:2: includes middle/m.h, of middle (mid_lib), which is above base (low_lib)"),
            ("middle/m.cpp", '#include "middle/m.h"\n#include "top/t.h"\n',
             "middle/m.cpp:2: includes top/t.h, of top (top_lib), which is above middle (mid_lib)"),
            # Deeper in a folder, and with a system-style include.
            ("base/deep/er/z.cpp", "#include <top/t.h>\n",
             "base/deep/er/z.cpp:1: includes top/t.h, of top (top_lib), which is above base (low_lib)"),
            # A relative path that steps out of its folder.
            ("middle/r.cpp", '#include "../top/t.h"\n',
             "middle/r.cpp:1: includes ../top/t.h, of top (top_lib), which is above middle (mid_lib)"),
            # A nested folder of a lower library reaching its parent's place
            # is fine, but not above it.
            ("middle/extra/x.h", '#include "top/t.h"\n',
             "middle/extra/x.h:1: includes top/t.h, of top (top_lib), which is above middle/extra (mid_lib)"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                self.write(path, text)
                try:
                    result = self.check()
                finally:
                    os.remove(os.path.join(self.root, "src", path))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stdout.splitlines(),
                                 [expected, "1 include(s) of a header from a folder above the including file's"])
        self.assertEqual(self.check().returncode, 0)

    def test_every_upward_include_is_reported(self):
        self.write("base/b.h", '#include "middle/m.h"\n#include "top/t.h"\n')
        self.write("middle/n.cpp", '#include "top/t.h"\n')
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len([line for line in result.stdout.splitlines() if ": includes " in line]), 3)


if __name__ == "__main__":
    unittest.main()
