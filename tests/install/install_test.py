#!/usr/bin/python3
"""The install step: `cmake --install BUILD --prefix DIR` into an empty folder,
then that folder read as a desktop reads it. The desktop entry must name a
program that landed in bin/ and an icon that landed in the hicolor theme at the
sizes it claims, and the entry must pass desktop-file-validate.

Usage: install_test.py --build BUILD [unittest arguments]
"""

import argparse
import configparser
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

BUILD = None
APP_ID = "com.tarnbeck.client"


def png_size(path):
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError(f"{path} is no PNG")
    return struct.unpack(">II", data[16:24])


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = pathlib.Path(tempfile.mkdtemp(prefix="tb-install-"))
        run = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(cls.prefix)],
                             capture_output=True, text=True)
        if run.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise AssertionError(f"cmake --install failed:\n{run.stdout}{run.stderr}")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        cls.entry_path = cls.prefix / "share" / "applications" / f"{APP_ID}.desktop"
        entry.read(cls.entry_path, encoding="utf-8")
        cls.entry = entry["Desktop Entry"] if entry.has_section("Desktop Entry") else {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_the_entry_starts_the_installed_program(self):
        self.assertTrue(self.entry_path.is_file(), "no desktop entry under share/applications")
        program = self.entry["Exec"].split()[0]
        installed = self.prefix / "bin" / program
        self.assertTrue(installed.is_file(), f"Exec={program} is not in bin/")
        self.assertTrue(os.access(installed, os.X_OK))
        self.assertEqual(installed.read_bytes()[:4], b"\x7fELF")

    def test_the_entry_names_an_icon_the_theme_has_at_each_size(self):
        icon = self.entry["Icon"]
        self.assertEqual(icon, APP_ID)
        theme = self.prefix / "share" / "icons" / "hicolor"
        # (folder, pixel size): an @2 folder holds the size at twice its scale.
        for folder, size in (("32x32", 32), ("128x128", 128), ("128x128@2", 256)):
            path = theme / folder / "apps" / f"{icon}.png"
            with self.subTest(folder=folder):
                self.assertTrue(path.is_file(), f"{path.relative_to(self.prefix)} missing")
                self.assertEqual(png_size(path), (size, size))
                # The same picture the window draws from the embedded image, in
                # its 32-unit grid: a transparent corner, the pale square, the
                # teal star's middle.
                picture = Image.open(path).convert("RGBA")
                at = lambda ux, uy: picture.getpixel((int(ux * size / 32), int(uy * size / 32)))
                self.assertEqual(at(0, 0)[3], 0)
                self.assertEqual(at(26, 24), (0xe8, 0xf6, 0xf3, 255))
                self.assertEqual(at(12.5, 17), (0x11, 0x9d, 0x8e, 255))
        scalable = theme / "scalable" / "apps" / f"{icon}.svg"
        self.assertTrue(scalable.is_file())
        self.assertIn(b"<svg", scalable.read_bytes()[:200])

    def test_the_page_guard_lands_where_the_installed_program_looks(self):
        # The program looks in ../lib/tarnbeck/web-extension from its own
        # folder; without the guard it stops web navigations only at their
        # response, so a misplaced one would go unnoticed in use.
        guard = self.prefix / "lib" / "tarnbeck" / "web-extension" / "libtarnbeck_page_guard.so"
        self.assertTrue(guard.is_file(), f"{guard.relative_to(self.prefix)} missing")
        self.assertEqual(guard.read_bytes()[:4], b"\x7fELF")

    def test_the_entry_is_valid(self):
        run = subprocess.run(["desktop-file-validate", str(self.entry_path)], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # Its hints count too: two main categories, say, list the program
        # twice in a desktop's menu.
        self.assertEqual(run.stdout + run.stderr, "")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    known, rest = parser.parse_known_args()
    BUILD = str(pathlib.Path(known.build).resolve())
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
