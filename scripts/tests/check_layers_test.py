#!/usr/bin/env python3
"""check-layers on a small tree of two layers: it passes while each library links what it
includes and the folder list runs in link order, and names the file and the library when a layer
goes from a link list or the folder list runs the wrong way."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layers")


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check-layers-")
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(CHECK, os.path.join(self.root, "scripts", "check-layers"))
        self.write("base/CMakeLists.txt", "vorn_library(vorn_base SOURCES Base.cpp)\n")
        self.write("base/Base.h", "#pragma once\n")
        self.write("base/Base.cpp", '#include "base/Base.h"\n')
        self.write("upper/Upper.cpp", '#include "base/Base.h"\n')
        self.folders("base upper")
        self.links("vorn_base")

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def folders(self, order):
        self.write("CMakeLists.txt", "set(VORN_FOLDERS\n  %s)\n" % order)

    def links(self, deps):
        self.write("upper/CMakeLists.txt", "vorn_library(vorn_upper SOURCES Upper.cpp DEPS %s)\n" % deps)

    def check(self):
        run = subprocess.run([sys.executable, os.path.join(self.root, "scripts", "check-layers")],
                             capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout + run.stderr

    def test_a_tree_that_keeps_to_its_layers_passes(self):
        code, out = self.check()
        self.assertEqual(code, 0, out)
        self.assertIn("2 targets in 2 folders keep to their layers", out)

    def test_a_layer_removed_from_a_link_list_fails(self):
        self.links("")
        code, out = self.check()
        self.assertEqual(code, 1, out)
        self.assertIn('upper/Upper.cpp: includes "base/Base.h" of base/ (vorn_base), which vorn_upper does not link',
                      out)

    def test_a_folder_list_against_the_link_order_fails(self):
        self.folders("upper base")
        code, out = self.check()
        self.assertEqual(code, 1, out)
        self.assertIn("vorn_upper links vorn_base of base/, which VORN_FOLDERS lists after upper", out)


if __name__ == "__main__":
    unittest.main()
