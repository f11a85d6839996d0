"""The real application window driven over WebDriver, shared by the end-to-end tests.

WebKitWebDriver starts the application (with --automation, the only way it
serves a WebDriver session) under the display this process runs in, with the
data folder given.
"""

import argparse
import http.server
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions
from selenium.webdriver.remote.remote_connection import RemoteConnection

# A page that is not the application's, as a loopback server stands in for the web.
REMOTE_PAGE = b"<!doctype html><title>elsewhere</title><p>a remote page</p>"

# Hang guards only: nothing here is timed.
SESSION_TIMEOUT = 60
SCRIPT_TIMEOUT = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, name="WebKitWebDriver"):
    """Returns once something accepts connections on port; fails when process ends first."""
    deadline = time.monotonic() + SESSION_TIMEOUT
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{name} never listened on port {port}")
            time.sleep(0.02)


class Session:
    """The application started by WebKitWebDriver, driven over WebDriver.

    With attach=True the application is started here instead and the driver
    attaches to it, so that it outlives a WebDriver session: the driver ends
    its session when the page's web process ends, and reconnect() opens a
    new one on the same application. env: further variables for the
    application, on top of this process's own."""

    def __init__(self, app, data_home, home, env=None, attach=False):
        self.port = free_port()
        self.app = app
        env = dict(os.environ, XDG_DATA_HOME=str(data_home), HOME=str(home),
                   ASAN_OPTIONS="detect_leaks=0", **(env or {}))
        self.log = tempfile.TemporaryFile()
        self.app_process = None
        self.driver_process = None
        self.driver = None
        options = ArgOptions()
        options.set_capability("browserName", "Tarnbeck")
        driver_args = ["WebKitWebDriver", f"--port={self.port}"]
        RemoteConnection.set_timeout(SESSION_TIMEOUT)
        try:
            if attach:
                inspector = free_port()
                self.app_process = subprocess.Popen(
                    [app, "--automation"], env=dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}"),
                    stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
                wait_for_port(inspector, self.app_process, "the application's inspector server")
                driver_args.append(f"--target=127.0.0.1:{inspector}")
            else:
                options.set_capability("webkitgtk:browserOptions", {"binary": app, "args": ["--automation"]})
            self.options = options
            self.driver_process = subprocess.Popen(
                driver_args, env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
            wait_for_port(self.port, self.driver_process)
            self.reconnect()
        except BaseException:
            self.close()
            raise

    def reconnect(self):
        """Opens a new WebDriver session, the old one ended or not."""
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}", options=self.options)
        self.driver.set_script_timeout(SCRIPT_TIMEOUT)

    def call(self, cmd, args=None):
        """Calls a command through the page's adapter: ("ok", value) or ("error", reason)."""
        return self.driver.execute_async_script(
            """
            const [cmd, args, done] = arguments;
            window.__TARNBECK__.invoke(cmd, args).then(
              (value) => done(['ok', JSON.stringify(value)]),
              (reason) => done(['error', typeof reason === 'string' ? reason : 'not a text: ' + String(reason)]));
            """, cmd, args or {})

    def wait_for(self, condition, *args):
        """Waits inside the page until `condition`, the body of a JavaScript function
        of `args`, returns something truthy, and gives that back. The body becomes part
        of the script's own text: the page's policy allows no eval there."""
        result = self.driver.execute_async_script(
            """
            const done = arguments[arguments.length - 1];
            const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
            const condition = (args) => {
            """ + condition + """
            };
            const check = () => {
              let value;
              try { value = condition(args); } catch (error) { done({ waitFailed: String(error) }); return; }
              if (value) done(value); else setTimeout(check, 20);
            };
            check();
            """, *args)
        if isinstance(result, dict) and "waitFailed" in result:
            raise AssertionError("the page's condition threw: " + result["waitFailed"])
        return result

    def press(self, element, frame=None):
        """Clicks the middle of `element` with the first mouse button as a
        user's hand would: through the X server, as GTK sees a real press.
        A WebDriver click reaches the page without passing through GTK, so
        the window takes it for no press of the user's at all. `frame`: the
        frame element `element` is in, when it is; the driver is left in the
        top document."""
        self.driver.switch_to.default_content()
        x, y = 0, 0
        if frame is not None:
            box = self.driver.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.x, r.y];", frame)
            x, y = box
            self.driver.switch_to.frame(frame)
        box = self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];", element)
        self.driver.switch_to.default_content()
        x, y = int(x + box[0]), int(y + box[1])
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tarnbeck$"],
                                 capture_output=True, text=True, check=True).stdout.split()
        if len(windows) != 1:
            raise RuntimeError(f"not one visible window named Tarnbeck: {windows}")
        subprocess.run(["xdotool", "mousemove", "--window", windows[0], str(x), str(y), "click", "1"], check=True)

    def output(self):
        """What the driver and an own application wrote so far."""
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def app_pid(self):
        """The application's process: the one started here, or the driver's child."""
        if self.app_process is not None:
            return self.app_process.pid if self.app_process.poll() is None else None
        if self.driver_process is None:
            return None
        for task in pathlib.Path(f"/proc/{self.driver_process.pid}/task").glob("*"):
            try:
                children = (task / "children").read_text().split()
            except OSError:
                continue
            for child in children:
                try:
                    if os.readlink(f"/proc/{child}/exe") == self.app:
                        return int(child)
                except OSError:
                    pass
        return None

    def end_app(self):
        """Ends the application as quitting does (SIGTERM), so that its
        sanitizer reports are kept, and waits for it. A script's
        window.close() does not end it, and neither does ending the session."""
        pid = self.app_pid()
        if pid is None:
            return
        os.kill(pid, signal.SIGTERM)
        if self.app_process is not None:
            try:
                self.app_process.wait(SESSION_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.app_process.pid, 9)
                self.app_process.wait()
            return
        # The driver's child: gone, or left for the driver to reap.
        deadline = time.monotonic() + SESSION_TIMEOUT
        while time.monotonic() < deadline:
            try:
                if pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                    return
            except OSError:
                return
            time.sleep(0.02)
        os.kill(pid, signal.SIGKILL)

    def close(self):
        try:
            self.end_app()
        finally:
            if self.driver_process is not None:
                if self.driver_process.poll() is None:
                    os.killpg(self.driver_process.pid, 9)
                self.driver_process.wait()
            self.log.close()


class SystemOpener:
    """The system's default handler for web, mail and phone addresses while the
    application runs: a desktop entry that appends each address to a file."""

    SCHEMES = ["http", "https", "mailto", "tel"]

    def __init__(self, folder):
        self.log = folder / "opened.txt"
        self.log.touch()
        script = folder / "record-address"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.log}"\n')
        script.chmod(0o755)
        data = folder / "data"
        config = folder / "config"
        (data / "applications").mkdir(parents=True)
        config.mkdir()
        mime = ";".join(f"x-scheme-handler/{s}" for s in self.SCHEMES) + ";"
        (data / "applications" / "tb-e2e-opener.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec={script} %u\nMimeType={mime}\nNoDisplay=true\n")
        (config / "mimeapps.list").write_text(
            "[Default Applications]\n"
            + "".join(f"x-scheme-handler/{s}=tb-e2e-opener.desktop\n" for s in self.SCHEMES))
        self.data_home = data
        self.env = {"XDG_CONFIG_HOME": str(config)}

    def opened(self):
        return self.log.read_text().splitlines()

    def wait_for(self, count):
        deadline = time.monotonic() + SCRIPT_TIMEOUT
        while len(self.opened()) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.opened()


class FakeModelProgram:
    """The fake model endpoint as a program of its own (program: its path):
    scripted answers, every request recorded."""

    def __init__(self, program, folder, script):
        self.script_path = folder / "model-script.json"
        self.requests_path = folder / "model-requests.jsonl"
        self.script_path.write_text(json.dumps(script, ensure_ascii=False))
        self.process = subprocess.Popen(
            [program, str(self.script_path), str(self.requests_path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base_url = self.process.stdout.readline().strip()
        if not self.base_url.startswith("http://127.0.0.1:"):
            self.close()
            raise RuntimeError(f"the fake model program gave no base URL: {self.base_url!r}")

    def requests(self):
        if not self.requests_path.exists():
            return []
        return [json.loads(line) for line in self.requests_path.read_text().splitlines()]

    def close(self):
        # Its stdin closing is what ends it.
        self.process.stdin.close()
        try:
            self.process.wait(timeout=SESSION_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def suite_arguments(name, *extra):
    """The command line of a window suite: --app PATH, the `extra` options,
    and what is left for unittest. The suite needs a display to open windows in."""
    parser = argparse.ArgumentParser(prog=name)
    parser.add_argument("--app", required=True)
    for option in extra:
        parser.add_argument(option)
    known, rest = parser.parse_known_args()
    if not os.environ.get("DISPLAY"):
        sys.exit(f"{name}: no DISPLAY; run under xvfb-run")
    known.app = str(pathlib.Path(known.app).resolve())
    return known, [sys.argv[0]] + rest


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A loopback server's handler that logs nothing and answers whole bodies."""

    def log_message(self, *args):
        pass

    def read_body(self):
        return self.rfile.read(int(self.headers.get("content-length", "0")))

    def reply(self, status, content_type, body):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class RecordingServer(http.server.ThreadingHTTPServer):
    """A loopback server that keeps the path of every request; its handler
    calls record()."""

    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.paths = []
        self.seen = threading.Condition()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def record(self, path):
        with self.seen:
            self.paths.append(path)
            self.seen.notify_all()

    def saw(self, path):
        with self.seen:
            return path in self.paths

    def wait_for(self, path, timeout):
        with self.seen:
            return self.seen.wait_for(lambda: path in self.paths, timeout)


def wait_until(condition, timeout, what):
    """Polls `condition` (a function) until it gives something truthy, and
    gives that back; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.05)
