#!/usr/bin/python3
"""The window keeps the application's page against what content inside it tries.

Each test mounts the attack itself in the real window: a frame from a loopback
server that moves the top window once it is clicked, links of the kinds a model
answer can hold, and a web process that ends under the page. The system's
handler for external addresses is a desktop entry of the test's own, found the
way the system finds any (XDG data and config folders), which writes down every
address it is given.

Usage: trust_e2e.py --app PATH [unittest arguments]  (needs DISPLAY: run it
under xvfb-run).
"""

import os
import pathlib
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest
import urllib.parse

from selenium.webdriver.common.by import By

from window_session import REMOTE_PAGE, SCRIPT_TIMEOUT, QuietHandler, RecordingServer, Session, SystemOpener, suite_arguments

APP = None

# What the window logs (at info) each time it turns a navigation of the main
# frame away: the sign that a refusal has happened, rather than not yet.
REFUSED = "navigation away from the page stopped"

READY = 'document.querySelector(\'.sidebar-footer [aria-label="模型设置"]\')'


class HostileServer(RecordingServer):
    """Serves /frame?to=ADDRESS, a page that sends the top window to ADDRESS when
    clicked, and a plain page at any other path; records every path asked for."""

    def __init__(self):
        super().__init__(HostileHandler)


class HostileHandler(QuietHandler):
    def do_GET(self):
        self.server.record(self.path)
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/frame":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            body = ("<!doctype html><body style='margin:0'>"
                    "<div id='bait' style='height:100vh'>click me</div><script>"
                    "document.getElementById('bait').addEventListener('click', () => {"
                    f" top.location = {to!r}; }});</script>").encode()
        else:
            body = REMOTE_PAGE
        self.reply(200, "text/html", body)


class DroppingServer:
    """Accepts connections and closes them at once: the engine shows its error page."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen()
        self.url = f"http://127.0.0.1:{self.socket.getsockname()[1]}"
        self.accepted = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.socket.close()


class WindowTest(unittest.TestCase):
    """One application for the class, with the recording opener as the system's handler."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tb-trust-"))
        cls.opener = SystemOpener(cls.tmp)
        cls.session = Session(APP, cls.opener.data_home, cls.tmp, env=dict(cls.opener.env, TARNBECK_LOG="info"))
        cls.driver = cls.session.driver
        cls.session.wait_for("return " + READY)
        cls.page_url = cls.driver.current_url

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def mark_page(self):
        """Marks the page's document, so that a replaced or reloaded one shows."""
        self.driver.switch_to.default_content()
        self.driver.execute_script("window.__sameDocument = true;")

    def refusals(self):
        return [line for line in self.session.output().splitlines() if REFUSED in line]

    def wait_for_refusal(self, target, seen):
        """Waits until the window has logged turning `target` away, after the
        first `seen` refusals."""
        deadline = time.monotonic() + SCRIPT_TIMEOUT
        while not any(target in line for line in self.refusals()[seen:]):
            if time.monotonic() > deadline:
                self.fail(f"{target}: the window never turned the navigation away")
            time.sleep(0.05)

    def page_stayed(self):
        """Whether the marked document is still the one shown."""
        return (self.driver.execute_script("return window.__sameDocument === true")
                and self.driver.current_url == self.page_url)

    def assert_page_stayed(self, what):
        stayed = self.page_stayed()
        if not stayed:
            # Brings the page back for the cases after this one.
            self.driver.get(self.page_url)
            self.session.wait_for("return " + READY)
        self.assertTrue(stayed, f"{what}: the window no longer shows the page")
        self.assertEqual(self.session.call("platform_capabilities")[0], "ok")


class FramesInsideThePage(WindowTest):
    def setUp(self):
        self.hostile = HostileServer()
        threading.Thread(target=self.hostile.serve_forever, daemon=True).start()
        self.dropping = DroppingServer()

    def tearDown(self):
        self.driver.switch_to.default_content()
        self.driver.execute_script("document.querySelectorAll('iframe.tb-hostile').forEach((f) => f.remove())")
        self.hostile.shutdown()
        self.hostile.server_close()
        self.dropping.close()

    def test_a_clicked_frame_cannot_move_the_window_off_the_page(self):
        remote = self.hostile.url + "/elsewhere"
        gone = self.dropping.url + "/gone"
        cases = [
            ("about:blank", None),
            # The engine's own error page would replace the application.
            (gone, gone),
            ("foo-bar:x", None),
            # The application's own scheme, but not its page.
            (urllib.parse.urlunsplit(urllib.parse.urlsplit(self.page_url)._replace(path="/missing.html")), None),
            # Web addresses go to the system's browser.
            (remote, remote),
        ]
        for target, opened in cases:
            with self.subTest(target=target):
                before = self.opener.opened()
                seen = len(self.refusals())
                self.mark_page()
                frame_url = self.hostile.url + "/frame?" + urllib.parse.urlencode({"to": target})
                self.driver.execute_script(
                    """
                    const f = document.createElement('iframe');
                    f.className = 'tb-hostile';
                    f.src = arguments[0];
                    f.style = 'position:fixed;left:0;top:0;width:300px;height:200px;z-index:99999';
                    document.body.append(f);
                    """, frame_url)
                self.driver.switch_to.frame(self.driver.find_element(By.CSS_SELECTOR, "iframe.tb-hostile"))
                self.driver.find_element(By.ID, "bait").click()
                self.driver.switch_to.default_content()
                self.wait_for_refusal(target, seen)
                self.assert_page_stayed(target)
                if opened is not None:
                    self.assertEqual(self.opener.wait_for(len(before) + 1), before + [opened])
                else:
                    self.assertEqual(self.opener.opened(), before)
                self.driver.execute_script("document.querySelector('iframe.tb-hostile').remove()")
        # Web addresses are stopped before their request goes out: only the
        # frame itself was fetched, and the dropping server never reached.
        self.assertFalse(self.hostile.saw("/elsewhere"))
        self.assertEqual(self.dropping.accepted, 0)


class LinksInAnAnswer(WindowTest):
    def test_a_link_never_moves_the_window_and_only_web_mail_and_phone_open_outside(self):
        server = HostileServer()
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        away = server.url + "/away"
        # As the Markdown view renders them: a relative link, schemes the view
        # keeps but the system should not open for the page, an address the
        # view emptied, and the kinds that open outside.
        cases = [
            ("notes.txt", None),
            ("irc://example.org/x", None),
            ("xmpp:someone@example.org", None),
            ("", None),
            ("#section", None),
            (away, away),
            ("mailto:someone@example.org", "mailto:someone@example.org"),
            ("tel:+441234", "tel:+441234"),
        ]
        for href, opened in cases:
            with self.subTest(href=href):
                before = self.opener.opened()
                self.mark_page()
                self.driver.execute_script(
                    """
                    document.querySelectorAll('.tb-answer').forEach((e) => e.remove());
                    const answer = document.createElement('div');
                    answer.className = 'markdown tb-answer';
                    answer.style = 'position:fixed;left:10px;top:10px;z-index:99999;background:#fff';
                    const a = document.createElement('a');
                    a.setAttribute('href', arguments[0]);
                    a.textContent = 'notes';
                    answer.append(a);
                    document.body.append(answer);
                    // Runs after the window's own click handler: a click whose
                    // default is prevented by then can never navigate.
                    window.__tbPrevented = null;
                    window.addEventListener('click', (e) => { window.__tbPrevented = e.defaultPrevented; },
                                            { once: true });
                    """, href)
                self.driver.find_element(By.CSS_SELECTOR, ".tb-answer a").click()
                self.assertIs(self.driver.execute_script("return window.__tbPrevented"), True, href)
                self.assert_page_stayed(href)
                if opened is not None:
                    self.assertEqual(self.opener.wait_for(len(before) + 1), before + [opened])
                else:
                    self.assertEqual(self.opener.opened(), before)
        self.driver.execute_script("document.querySelectorAll('.tb-answer').forEach((e) => e.remove())")
        self.assertFalse(server.saw("/away"))


class EndedWebProcess(unittest.TestCase):
    NOTICE = "Tarnbeck's page stopped working several times in a row. Restart Tarnbeck to continue."

    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tb-trust-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # Started here, not by the driver: the driver ends its session when the
        # web process ends, and the application must outlive that.
        self.session = Session(APP, self.tmp / "data", self.tmp, attach=True)
        self.addCleanup(self.session.close)
        self.session.wait_for("return " + READY)
        self.page_url = self.session.driver.current_url

    def end_web_process(self):
        # The application ends its web process on this signal only when it runs
        # under automation, as it does here.
        os.kill(self.session.app_process.pid, signal.SIGUSR2)
        # The driver drops its session with the process; this waits for that.
        deadline = time.monotonic() + SCRIPT_TIMEOUT
        while time.monotonic() < deadline:
            try:
                self.session.driver.execute_script("return 1")
            except Exception:
                break
            time.sleep(0.05)
        self.session.reconnect()

    def test_the_test_hook_leaves_the_engine_its_own_signal(self):
        # The bridge's messages are values of the engine's collector in this
        # process too; large ones soon make it collect, stopping threads with
        # its own signal. With that signal taken by the hook, the window froze
        # (or lost its page) within a few rounds.
        self.session.driver.execute_script("window.__firstPage = true;")
        for round_ in range(30):
            kept = self.session.driver.execute_async_script(
                """
                const done = arguments[arguments.length - 1];
                const big = 'x'.repeat(200000);
                const calls = Array.from({ length: 20 }, (_, k) =>
                  window.__TARNBECK__.invoke('local_files', { workspaceId: big + k, path: big }).catch(() => null));
                Promise.all(calls).then(() => done(window.__firstPage === true));
                """)
            self.assertTrue(kept, f"the page was loaded again by round {round_}")

    def test_the_page_loads_afresh_a_few_times_then_the_window_says_why_it_stopped(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                self.session.driver.execute_script("window.__sameDocument = true;")
                self.end_web_process()
                self.session.wait_for("return window.__sameDocument !== true && " + READY)
                self.assertEqual(self.session.driver.current_url, self.page_url)
                self.assertEqual(self.session.call("platform_capabilities")[0], "ok")
        # Once more within the minute: no further reload, and no bridge in the notice.
        self.end_web_process()
        text = self.session.wait_for("return document.body && document.body.innerText")
        self.assertEqual(text.strip(), self.NOTICE)
        self.assertEqual(self.session.driver.execute_script("return typeof window.__TARNBECK__"), "undefined")


if __name__ == "__main__":
    known, argv = suite_arguments("trust_e2e")
    APP = known.app
    unittest.main(argv=argv, verbosity=2)
