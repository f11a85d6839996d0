#!/usr/bin/python3
"""Quitting the real application while a cloud request is still waiting.

The cloud service here accepts every connection, reads the request and never
answers. The test starts the application itself (so that its end is the
test's to see, not the driver's to force), leaves a cloud command waiting on
that service, and asks the window to close the way a window manager does when
the user clicks its close button. The process must then end on its own.

Usage: quit_e2e.py --app PATH [unittest arguments]  (needs DISPLAY: run it
under xvfb-run).
"""

import ctypes
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from window_session import SESSION_TIMEOUT, Session, suite_arguments

APP = None

# A hang guard, generous for a sanitizer build: without the mend the process
# never ends at all.
QUIT_LIMIT = 10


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


class QuittingWithACloudRequestWaiting(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tb-quit-"))
        self.service = SilentService()
        self.session = Session(APP, self.tmp / "data", self.tmp, attach=True)

    def tearDown(self):
        self.session.close()
        self.service.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_the_process_ends_when_the_window_is_closed(self):
        session = self.session
        # The page's start-up calls are answered once its footer shows.
        session.wait_for("return document.querySelector('.sidebar-footer .platform-label');")
        credentials = {"access_token": "a0", "refresh_token": "r0", "session_id": "s0"}
        status, value = session.call("cloud_restore",
                                     {"session": {"base_url": self.service.url, "credentials": credentials}})
        self.assertEqual(status, "ok", value)
        # Started and left waiting: the service never answers it.
        session.driver.execute_script("window.__TARNBECK__.invoke('cloud_workspaces', {}).catch(() => {});")
        self.assertTrue(self.service.arrived.wait(SESSION_TIMEOUT), "the request never reached the service")
        self.assertEqual(self.service.requests, ["GET /api/v1/workspaces HTTP/1.1"])

        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tarnbeck$"],
                               capture_output=True, text=True)
        self.assertEqual(found.returncode, 0, "no visible X window titled Tarnbeck")
        ask_to_close(int(found.stdout.split()[0]))
        try:
            code = session.app_process.wait(timeout=QUIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail(f"the application was still running {QUIT_LIMIT} s after its window was closed")
        self.assertEqual(code, 0, session.output()[-4000:])


if __name__ == "__main__":
    known, argv = suite_arguments("quit_e2e")
    APP = known.app
    unittest.main(argv=argv, verbosity=2)
