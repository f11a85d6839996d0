#!/usr/bin/python3
"""What `make run` would do, read from make's and ninja's own plans (make -n,
ninja -n) rather than from how long a run takes.

What `make run` and `make test` install is read from install-deps' own dry
run of its lists.

--built is a folder that is configured and built, with the page built before
it (the test build itself, after `make build`): pointed at it, `make run` has
nothing to redo but start the program. Nothing is built or changed here; a
changed page file is only pretended (make -W).

How install-deps treats a user's own Node.js is seen from a real run of it on
a copy of the script, as a user who is not root, with stand-ins of that user's
node and npm first on the PATH; it brings the pinned npm from the npm
registry, as `make run` does.

Usage: make_run_test.py --source DIR --built DIR [unittest arguments]
"""

import argparse
import json
import os
import pwd
import shutil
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
        self.assertIn(" build-run/tarnbeck/tarnbeck_app", default)
        self.assertNotIn(" build/tarnbeck/tarnbeck_app", default)

    def test_without_a_display_the_program_starts_in_a_virtual_one_with_gsettings_in_memory(self):
        # The start command of make's own plan, run with a stand-in program
        # that tells what it was started with.
        with tempfile.TemporaryDirectory(prefix="tb-start-") as folder:
            os.makedirs(os.path.join(folder, "tarnbeck"))
            write(os.path.join(folder, "tarnbeck", "tarnbeck_app"),
                  '#!/bin/sh\necho "started: display ${DISPLAY:+set} gsettings ${GSETTINGS_BACKEND:-default}'
                  ' asan ${ASAN_OPTIONS:-none}"\n', 0o755)
            quiet = "started: display set gsettings memory"
            cases = [
                ("run", "RUN_BUILD", None, ["make run: no display; starting under xvfb-run", f"{quiet} asan none"]),
                ("run-debug", "BUILD", None,
                 ["make run: no display; starting under xvfb-run", f"{quiet} asan detect_leaks=0"]),
                # A display of the user's own keeps the user's GSettings.
                ("run", "RUN_BUILD", ":77", ["started: display set gsettings default asan none"]),
            ]
            for target, variable, display, expected in cases:
                with self.subTest(target=target, display=display):
                    [start] = [line for line in make_plan(target, f"{variable}={folder}")
                               if line.startswith("if [ -n \"$DISPLAY\" ]")]
                    env = {k: v for k, v in quiet_env().items()
                           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GSETTINGS_BACKEND", "ASAN_OPTIONS")}
                    if display:
                        env["DISPLAY"] = display
                    done = subprocess.run(["sh", "-c", start], cwd=SOURCE, env=env, capture_output=True, text=True)
                    self.assertEqual((done.returncode, done.stdout.splitlines()), (0, expected), done.stderr)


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


class MakeTest(unittest.TestCase):
    def test_it_ends_by_naming_the_skipped_tests_from_its_ctest_run(self):
        plan = make_plan("test", "BUILD=some-build")
        [ctest] = [line for line in plan if " ctest " in line]
        self.assertTrue(ctest.startswith("cd some-build && "), ctest)
        self.assertIn("--output-junit ", ctest)
        report = ctest.split("--output-junit ", 1)[1].split()[0]
        self.assertEqual(plan[-1], f"./scripts/skipped-tests some-build/{report}")
        self.assertTrue(os.access(os.path.join(SOURCE, "scripts", "skipped-tests"), os.X_OK))


# A user's own Node.js, as a version manager leaves it: a node new enough for
# the page (the real one, through a stand-in in the user's folder) with an
# npm 10 beside it. The npm stand-in hands what it is asked on to the real npm,
# except a global install, which it refuses as a user's npm would be changed
# by it; it and sudo log every call.
USER_NODE = """#!/bin/sh
exec {node} "$@"
"""
USER_NPM = """#!/bin/sh
echo "npm $*" >>{log}
[ "$1" = --version ] && {{ echo 10.9.11; exit 0; }}
for arg in "$@"; do
  case "$arg" in -g|--global|--location=global) echo "stand-in npm: no global install" >&2; exit 1 ;; esac
done
exec {npm} "$@"
"""
SUDO = """#!/bin/sh
echo "sudo $*" >>{log}
echo "sudo: $1: command not found" >&2
exit 1
"""
# A page whose one package lies beside it, so that npm ci has something to
# install without the registry.
PAGE_PACKAGE = {"name": "page", "version": "0.0.0", "private": True, "dependencies": {"part": "file:part"}}
PAGE_LOCK = {"name": "page", "version": "0.0.0", "lockfileVersion": 3, "requires": True,
             "packages": {"": {"name": "page", "version": "0.0.0", "dependencies": {"part": "file:part"}},
                          "node_modules/part": {"resolved": "part", "link": True},
                          "part": {"version": "1.0.0"}}}
PART_PACKAGE = {"name": "part", "version": "1.0.0"}


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class UsersOwnNode(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tb-own-node-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        # Run as root, the script runs as nobody: the user whose npm this is.
        # Where nobody cannot reach the real node and npm (a clone's own under
        # a closed home), it runs as root, whose sudo is none: a global
        # install still shows.
        self.as_user = {}
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            self.as_user = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}
            for tool in ("node", "npm"):
                probe = subprocess.run([shutil.which(tool), "--version"], capture_output=True, **self.as_user)
                if probe.returncode != 0:
                    print(f"make_run_test: nobody cannot run {shutil.which(tool)}; install-deps runs as root",
                          file=sys.stderr)
                    self.as_user = {}
                    break
        self.clone = os.path.join(self.folder, "clone")
        os.makedirs(os.path.join(self.clone, "scripts"))
        os.makedirs(os.path.join(self.clone, "page", "part"))
        write(os.path.join(self.clone, "page", "part", "package.json"), json.dumps(PART_PACKAGE))
        shutil.copy2(os.path.join(SOURCE, "scripts", "install-deps"), os.path.join(self.clone, "scripts"))
        write(os.path.join(self.clone, "page", "package.json"), json.dumps(PAGE_PACKAGE))
        write(os.path.join(self.clone, "page", "package-lock.json"), json.dumps(PAGE_LOCK))
        self.user_bin = os.path.join(self.folder, "user", "bin")
        os.makedirs(self.user_bin)
        self.log = os.path.join(self.folder, "calls.log")
        write(self.log, "")
        write(os.path.join(self.user_bin, "node"), USER_NODE.format(node=shutil.which("node")), 0o755)
        write(os.path.join(self.user_bin, "npm"), USER_NPM.format(log=self.log, npm=shutil.which("npm")), 0o755)
        write(os.path.join(self.user_bin, "sudo"), SUDO.format(log=self.log), 0o755)
        os.makedirs(os.path.join(self.folder, "home"))
        if self.as_user:
            for root, dirs, files in os.walk(self.folder):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, self.as_user["user"], self.as_user["group"])
        self.user_files = self.user_bin_now()
        registry = subprocess.run(["npm", "config", "get", "registry"], capture_output=True, text=True,
                                  check=True).stdout.strip()
        self.env = {"PATH": f"{self.user_bin}:{os.environ['PATH']}", "HOME": os.path.join(self.folder, "home"),
                    "npm_config_registry": registry}
        # A network that inspects TLS needs its certificate authority and proxy.
        for name in ("NODE_EXTRA_CA_CERTS", "http_proxy", "https_proxy", "no_proxy",
                     "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def run_as_user(self, *command, path=None):
        env = dict(self.env, PATH=path or self.env["PATH"])
        return subprocess.run(command, capture_output=True, text=True, env=env, cwd=self.clone, **self.as_user)

    def calls(self):
        return read(self.log).splitlines()

    def user_bin_now(self):
        return {name: read(os.path.join(self.user_bin, name)) for name in sorted(os.listdir(self.user_bin))}

    def test_an_older_npm_is_left_alone_and_the_pinned_one_runs_with_the_users_node(self):
        done = self.run_as_user(os.path.join(self.clone, "scripts", "install-deps"), "--run")
        calls = self.calls()
        self.assertEqual([c for c in calls if c.startswith("sudo")], [], done.stderr)
        self.assertEqual([c for c in calls if " -g" in c or "--global" in c], [], done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.user_bin_now(), self.user_files)
        brought = json.loads(read(os.path.join(self.clone, ".node", "node_modules", "npm", "package.json")))
        self.assertEqual(brought["version"].split(".")[0], "11")
        # As the Makefile's PATH has it: the clone's npm, the user's node.
        path = f"{self.clone}/.node/bin:{self.env['PATH']}"
        self.assertEqual(shutil.which("node", path=path), os.path.join(self.user_bin, "node"))
        self.assertEqual(shutil.which("npm", path=path), os.path.join(self.clone, ".node", "bin", "npm"))
        version = self.run_as_user("npm", "--version", path=path)
        self.assertEqual((version.returncode, version.stdout.split(".")[0]), (0, "11"), version.stderr)
        # The page's packages were installed by that npm, not the user's.
        self.assertTrue(os.path.isfile(os.path.join(self.clone, "page", "node_modules", "part", "package.json")))
        self.assertEqual([c for c in calls if c.startswith("npm ci")], [])
        self.assertIn("bringing npm@", done.stderr)

        # Once there, it is used: another run asks the user's npm nothing.
        before = self.calls()
        again = self.run_as_user(os.path.join(self.clone, "scripts", "install-deps"), "--run")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.calls(), before)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--built", required=True)
    known, rest = parser.parse_known_args()
    SOURCE = os.path.abspath(known.source)
    BUILT = os.path.abspath(known.built)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
