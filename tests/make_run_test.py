#!/usr/bin/python3
"""What `make run` would do, read from make's and ninja's own plans (make -n,
ninja -n) rather than from how long a run takes.

What `make run` and `make test` install is read from install-deps' own dry
run of its lists.

--built is a folder that is configured and built, with the page built before
it (the test build itself, after `make build`): pointed at it, `make run` has
nothing to redo but start the program. Nothing is built or changed here; a
changed page file is only pretended (make -W).

Usage: make_run_test.py --source DIR --built DIR [unittest arguments]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
BUILT = None

PAGE_BUILD = "npm run --silent build"
EMBEDDING = "Embedding the page's built files"


def quiet_env():
    # Run from within `make test`: the outer make's flags and job server are
    # not this make's.
    return {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}


def make_plan(*args):
    """The commands `make -n` would run, one per line."""
    done = subprocess.run(["make", "--no-print-directory", "-n", "-C", SOURCE, *args],
                          capture_output=True, text=True, env=quiet_env(), check=True)
    return done.stdout.splitlines()


# Packages that only the tests and benchmarks use: what `make run` installs
# holds none of them, and what `make test` installs holds every one.
TEST_ONLY = [
    "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "zlib1g-dev", "age", "desktop-file-utils",
    "docker.io", "mmdebstrap", "bubblewrap", "webkit2gtk-driver", "x11-utils", "xdotool",
    "python3-selenium", "python3-pil", "chromium",
]
# What the program is built from and shows its window with.
RUN_NEEDS = ["build-essential", "cmake", "ninja-build", "pkg-config", "libgtk-3-dev", "libwebkit2gtk-4.1-dev",
             "libcurl4-openssl-dev", "libsqlite3-dev", "libsodium-dev", "libbrotli-dev", "python3",
             "fonts-wqy-microhei"]


def listed(*args):
    """The Debian packages install-deps would install, from its dry run."""
    done = subprocess.run([os.path.join(SOURCE, "scripts", "install-deps"), *args, "--dry-run"],
                          capture_output=True, text=True, check=True)
    return done.stdout.split()


def installs(plan):
    return [line for line in plan if "install-deps" in line]


def configures(plan):
    return [line for line in plan if line.startswith("cmake -S ")]


class MakeRun(unittest.TestCase):
    def test_with_nothing_changed_only_the_program_starts(self):
        plan = make_plan("run", f"RUN_BUILD={BUILT}")
        self.assertFalse([line for line in plan if PAGE_BUILD in line], plan)
        self.assertEqual(configures(plan), [])
        self.assertIn(f"cmake --build {BUILT} ", "\n".join(plan))
        # ninja's own plan for the program: the page is not embedded again.
        ninja = subprocess.run(["ninja", "-C", BUILT, "-n", "tarnbeck_app_program"],
                               capture_output=True, text=True, check=True)
        self.assertNotIn(EMBEDDING, ninja.stdout)

    def test_a_changed_page_file_rebuilds_the_page_but_configures_nothing(self):
        for changed in ["page/index.html", "page/src", "page/package-lock.json"]:
            with self.subTest(changed=changed):
                plan = make_plan("-W", changed, "run", f"RUN_BUILD={BUILT}")
                self.assertEqual([line for line in plan if PAGE_BUILD in line], [f"cd page && {PAGE_BUILD}"])
                self.assertEqual(configures(plan), [])

    def test_its_own_folder_is_configured_optimised_without_sanitizers(self):
        with tempfile.TemporaryDirectory(prefix="tb-run-") as folder:
            plan = make_plan("run", f"RUN_BUILD={folder}")
            [configure] = configures(plan)
            self.assertIn(f"-B {folder} ", configure)
            self.assertIn("-DCMAKE_BUILD_TYPE=Release", configure)
            self.assertIn("-DTARNBECK_SANITIZE=OFF", configure)
        # By default too: never the sanitizer build of `make test`.
        default = "\n".join(make_plan("run"))
        self.assertNotIn("cmake --build build ", default)
        self.assertNotIn("./build/tarnbeck/tarnbeck_app", default)


class WhatIsInstalled(unittest.TestCase):
    def test_make_run_installs_what_the_program_needs_and_nothing_only_the_tests_use(self):
        self.assertEqual(installs(make_plan("run", f"RUN_BUILD={BUILT}")), ["./scripts/install-deps --run"])
        run = listed("--run")
        self.assertEqual([p for p in run if p in TEST_ONLY], [])
        self.assertEqual([p for p in RUN_NEEDS if p not in run], [])

    def test_make_test_installs_the_rest_as_well(self):
        self.assertIn("./scripts/install-deps", installs(make_plan("test")))
        everything = listed()
        self.assertEqual([p for p in listed("--run") + TEST_ONLY if p not in everything], [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--built", required=True)
    known, rest = parser.parse_known_args()
    SOURCE = os.path.abspath(known.source)
    BUILT = os.path.abspath(known.built)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
