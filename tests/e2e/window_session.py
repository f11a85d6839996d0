"""The real application window driven over WebDriver, shared by the end-to-end tests.

WebKitWebDriver starts the application (with --automation, the only way it
serves a WebDriver session) under the display this process runs in, with the
data folder given.
"""

import os
import socket
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions
from selenium.webdriver.remote.remote_connection import RemoteConnection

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

    With own_app the session starts the application itself and the driver
    attaches to it, so that how and when the application ends is the caller's
    to see (app_process) rather than the driver's to force: a driver ending its
    session kills an application it started."""

    def __init__(self, app, data_home, home, own_app=False):
        self.port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=str(data_home), HOME=str(home),
                   ASAN_OPTIONS="detect_leaks=0")
        self.log = tempfile.TemporaryFile()
        self.app_process = None
        driver_args = ["WebKitWebDriver", f"--port={self.port}"]
        if own_app:
            inspector_port = free_port()
            self.app_process = subprocess.Popen(
                [app, "--automation"], env=dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector_port}"),
                stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
            driver_args.append(f"--target=127.0.0.1:{inspector_port}")
        self.driver_process = subprocess.Popen(
            driver_args, env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        options = ArgOptions()
        options.set_capability("browserName", "Tarnbeck")
        if not own_app:
            options.set_capability("webkitgtk:browserOptions", {"binary": app, "args": ["--automation"]})
        RemoteConnection.set_timeout(SESSION_TIMEOUT)
        self.driver = None
        try:
            if own_app:
                wait_for_port(inspector_port, self.app_process, "the application's inspector server")
            wait_for_port(self.port, self.driver_process)
            self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}", options=options)
        except BaseException:
            self.close()
            raise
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

    def output(self):
        """What the driver and an own application wrote so far."""
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def close(self):
        try:
            # An application that has ended has no session left to end.
            if self.driver is not None and (self.app_process is None or self.app_process.poll() is None):
                self.driver.quit()
        finally:
            for process in (self.driver_process, self.app_process):
                if process is not None and process.poll() is None:
                    os.killpg(process.pid, 9)
                if process is not None:
                    process.wait()
            self.log.close()
