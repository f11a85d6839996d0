#!/usr/bin/python3
"""The install step: `cmake --install BUILD --prefix DIR` into an empty folder
whose bin/ is not on the PATH, then that folder read as a desktop reads it. The
desktop entry must start the program that landed in bin/ from there, and name an
icon that landed in the hicolor theme at the sizes it claims, and the entry must
pass desktop-file-validate.

Usage: install_test.py --build BUILD [unittest arguments]
(needs DISPLAY for the start: run it under xvfb-run).
"""

import argparse
import configparser
import os
import pathlib
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

BUILD = None
APP_ID = "com.tarnbeck.client"


# A hang guard only: nothing here is timed.
START_TIMEOUT = 120


def exec_argv(value):
    """The command line of an Exec value, read as a desktop reads it: the
    value's own escapes first, then words split at blanks outside double
    quotes, where a backslash escapes ", `, $ and itself; %% is a % and every
    other field code is dropped."""
    plain = []
    chars = iter(value)
    for c in chars:
        plain.append({"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[next(chars)] if c == "\\" else c)
    words, word, quoted, started = [], [], False, False
    chars = iter(plain)
    for c in chars:
        if quoted:
            if c == '"':
                quoted = False
            elif c == "\\":
                escaped = next(chars)
                if escaped not in '"`$\\':
                    raise AssertionError(f"Exec escapes {escaped!r} inside quotes: {value!r}")
                word.append(escaped)
            else:
                word.append(c)
        elif c == '"':
            quoted = started = True
        elif c in " \t":
            if started:
                words.append("".join(word))
            word, started = [], False
        else:
            word.append(c)
            started = True
    if quoted:
        raise AssertionError(f"Exec has an unclosed quote: {value!r}")
    if started:
        words.append("".join(word))
    out = []
    for w in words:
        if w.startswith("%") and len(w) == 2 and w != "%%":
            continue
        out.append(w.replace("%%", "%"))
    return out


def png_size(path):
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError(f"{path} is no PNG")
    return struct.unpack(">II", data[16:24])


def read_until(process, line):
    """What the process wrote until line appeared, it ended, or the hang guard."""
    seen = b""
    deadline = time.monotonic() + START_TIMEOUT
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while line not in seen and time.monotonic() < deadline:
            if not selector.select(timeout=1):
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            seen += chunk
    return seen


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A blank in the prefix too: the entry's command line must quote it.
        cls.prefix = pathlib.Path(tempfile.mkdtemp(prefix="tb install "))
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

    def test_the_entry_names_the_installed_program_by_its_path(self):
        self.assertTrue(self.entry_path.is_file(), "no desktop entry under share/applications")
        program = exec_argv(self.entry["Exec"])[0]
        installed = self.prefix / "bin" / "tarnbeck_app"
        self.assertEqual(program, str(installed), "Exec does not name the program where it was installed")
        self.assertTrue(os.access(installed, os.X_OK))
        self.assertEqual(installed.read_bytes()[:4], b"\x7fELF")

    def test_the_entry_starts_the_program_with_its_bin_off_the_path(self):
        # As a desktop starts it: the entry's command line as it stands, with a
        # PATH that holds only the system's folders.
        argv = exec_argv(self.entry["Exec"])
        data = pathlib.Path(tempfile.mkdtemp(prefix="tb-install-data-"))
        self.addCleanup(shutil.rmtree, data, ignore_errors=True)
        env = {"PATH": "/usr/bin:/bin", "HOME": str(data), "XDG_DATA_HOME": str(data),
               "DISPLAY": os.environ["DISPLAY"], "TARNBECK_LOG": "info", "ASAN_OPTIONS": "detect_leaks=0"}
        if "XAUTHORITY" in os.environ:
            env["XAUTHORITY"] = os.environ["XAUTHORITY"]
        try:
            app = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        except FileNotFoundError as error:
            self.fail(f"Exec={self.entry['Exec']} does not start with PATH=/usr/bin:/bin: {error}")
        try:
            seen = read_until(app, b"first page command answered")
            self.assertIn(b"first page command answered", seen, seen.decode(errors="replace")[-4000:])
        finally:
            if app.poll() is None:
                os.killpg(app.pid, signal.SIGTERM)
            app.wait(timeout=START_TIMEOUT)
            app.stdout.close()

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

    def test_the_command_watcher_lands_where_the_installed_program_looks(self):
        # Every command the program runs starts through it, from
        # ../lib/tarnbeck beside the program's own folder.
        watcher = self.prefix / "lib" / "tarnbeck" / "tarnbeck_command_watcher"
        self.assertTrue(watcher.is_file(), f"{watcher.relative_to(self.prefix)} missing")
        self.assertTrue(os.access(watcher, os.X_OK))
        self.assertEqual(watcher.read_bytes()[:4], b"\x7fELF")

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
