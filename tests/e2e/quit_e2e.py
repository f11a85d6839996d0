#!/usr/bin/python3
"""Quitting the real application while commands are still going.

The cloud service here accepts every connection, reads the request and never
answers. The test starts the application itself (so that its end is the
test's to see, not the driver's to force), leaves a cloud command waiting on
that service, a vault command sealing its snapshot, and local runs whose shell
commands detach in every way the shared table of command shapes knows, and
asks the window to close the way a window manager does when the user clicks
its close button. The process must then end on its own, answer nothing from
a thread other than the window's, and leave no process of any command.

Usage: quit_e2e.py --app PATH --fake-model PATH [unittest arguments] (needs
DISPLAY: run it under xvfb-run).
"""

import ctypes
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from window_session import SESSION_TIMEOUT, FakeModelProgram, Session, suite_arguments

APP = None
FAKE_MODEL = None
SHAPES = pathlib.Path(__file__).resolve().parent.parent / "command_shapes.json"
# What the window logs should an answer ever reach it off its own thread.
OFF_THREAD_ANSWER = "answer arrived off the window's thread"

# A hang guard, generous for a sanitizer build, where the vault's sealing
# left running at the close takes seconds: a process that does not
# end on its own never ends at all.
QUIT_LIMIT = 30


class SilentService:
    """Accepts connections on 127.0.0.1, reads each request head, never answers."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.connections = []
        self.requests = []
        self.lock = threading.Lock()
        self.arrived = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}"

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(conn)
            threading.Thread(target=self.read_head, args=(conn,), daemon=True).start()

    def read_head(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            try:
                chunk = conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            data += chunk
        with self.lock:
            self.requests.append(data.split(b"\r\n", 1)[0].decode())
        self.arrived.set()

    def close(self):
        self.listener.close()
        with self.lock:
            for conn in self.connections:
                conn.close()


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def ask_to_close(window_id):
    """Sends WM_DELETE_WINDOW, as a window manager does for the close button."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the display")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window_id
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def processes_working_in(folders):
    """The processes whose working folder is one of `folders`: every process
    of a command starts in its workspace folder, however it detaches."""
    wanted = {str(folder.resolve()) for folder in folders}
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/cwd") in wanted:
                found.append(int(entry))
        except OSError:
            pass
    return found


def wait_for_file(path, timeout):
    deadline = time.monotonic() + timeout
    while not (path.exists() and path.read_text()):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class QuittingWithCommandsGoing(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tb-quit-"))
        self.service = SilentService()
        table = json.loads(SHAPES.read_text())
        self.job = table["job"]
        # A run whose command returns asks the model once more, and that
        # answer ends it; the runs start one after the other, each once the
        # one before has asked all it will, so each gets its own answers.
        self.shapes = table["shapes"]
        script = []
        for shape in self.shapes:
            script.append({"tool_calls": [{"name": "run_command",
                                           "arguments": {"command": shape["command"], "timeout_secs": 60}}]})
            if shape.get("returns"):
                script.append({"text": ["Started."]})
        self.model = FakeModelProgram(FAKE_MODEL, self.tmp, script)
        self.workspaces = []
        self.session = None
        try:
            self.session = Session(APP, self.tmp / "data", self.tmp, attach=True, env={"TARNBECK_LOG": "warn"})
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        try:
            if self.session is not None:
                self.session.close()
        finally:
            self.model.close()
            self.service.close()
            for pid in processes_working_in(self.workspaces):
                os.kill(pid, 9)
            shutil.rmtree(self.tmp, ignore_errors=True)

    def start_runs(self):
        """One local run per shape, each in a folder of its own, started one
        after the other so that each gets its own answer of the script; gives
        back once every command's job runs."""
        config = {"api_key": "sk-test", "base_url": self.model.base_url, "model": "fake",
                  "max_context_tokens": 32000, "max_tool_rounds": 4}
        asked = 0
        for number, shape in enumerate(self.shapes):
            folder = self.tmp / f"shape-{number}"
            folder.mkdir()
            (folder / "job.sh").write_text(self.job)
            self.workspaces.append(folder)
            status, added = self.session.call("add_local_workspace", {"name": f"shape {number}", "path": str(folder)})
            self.assertEqual(status, "ok", added)
            status, run = self.session.call("run_local_agent", {"workspaceId": json.loads(added)["summary"]["id"],
                                                                "content": "Start it", "config": config})
            self.assertEqual(status, "ok", run)
            self.assertTrue(wait_for_file(folder / "jobs", SESSION_TIMEOUT), f"the job of {shape['shape']} never ran")
            asked += 2 if shape.get("returns") else 1
            deadline = time.monotonic() + SESSION_TIMEOUT
            while len(self.model.requests()) < asked and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(self.model.requests()), asked, f"the run of {shape['shape']}")

    def test_the_process_ends_when_the_window_is_closed_and_takes_every_command_with_it(self):
        session = self.session
        # The page's start-up calls are answered once its footer shows.
        session.wait_for("return document.querySelector('.sidebar-footer .platform-label');")
        self.start_runs()
        for folder, shape in zip(self.workspaces, self.shapes):
            self.assertTrue(processes_working_in([folder]), f"nothing of {shape['shape']} runs")

        credentials = {"access_token": "a0", "refresh_token": "r0", "session_id": "s0"}
        status, value = session.call("cloud_restore",
                                     {"session": {"base_url": self.service.url, "credentials": credentials}})
        self.assertEqual(status, "ok", value)
        # Started and left waiting: the service never answers it.
        session.driver.execute_script("window.__TARNBECK__.invoke('cloud_workspaces', {}).catch(() => {});")
        self.assertTrue(self.service.arrived.wait(SESSION_TIMEOUT), "the request never reached the service")
        self.assertEqual(self.service.requests, ["GET /api/v1/workspaces HTTP/1.1"])
        # A native command that takes seconds: the vault seals a snapshot
        # with scrypt at full cost.
        snapshot = {"snapshotPath": str(self.tmp / "other.hold")}
        status, value = session.call("plugin:vault|initialize", dict(snapshot, password="closing"))
        self.assertEqual(status, "ok", value)
        session.driver.execute_script("window.__TARNBECK__.invoke('plugin:vault|save', arguments[0]).catch(() => {});",
                                      snapshot)

        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tarnbeck$"],
                               capture_output=True, text=True)
        self.assertEqual(found.returncode, 0, "no visible X window titled Tarnbeck")
        ask_to_close(int(found.stdout.split()[0]))
        try:
            code = session.app_process.wait(timeout=QUIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail(f"the application was still running {QUIT_LIMIT} s after its window was closed")
        self.assertEqual(code, 0, session.output()[-4000:])
        self.assertNotIn(OFF_THREAD_ANSWER, session.output())

        deadline = time.monotonic() + 3
        while processes_working_in(self.workspaces) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = {}
        for pid in processes_working_in(self.workspaces):
            folder = pathlib.Path(os.readlink(f"/proc/{pid}/cwd"))
            left[pid] = self.shapes[self.workspaces.index(folder)]["shape"] if folder in self.workspaces else str(folder)
        self.assertEqual(left, {}, "processes of commands left 3 s after the application ended")


if __name__ == "__main__":
    known, argv = suite_arguments("quit_e2e", "--fake-model")
    APP = known.app
    FAKE_MODEL = str(pathlib.Path(known.fake_model).resolve())
    unittest.main(argv=argv, verbosity=2)
