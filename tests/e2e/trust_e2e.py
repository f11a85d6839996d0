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

from selenium.common.exceptions import NoAlertPresentException, WebDriverException
from selenium.webdriver.common.by import By

from window_session import (REMOTE_PAGE, SCRIPT_TIMEOUT, QuietHandler, RecordingServer, Session, SystemOpener,
                            suite_arguments, wait_until)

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


# What a frame does once clicked, by its path; "to" is the address given in
# the query.
BAITS = {
    "/frame": lambda to: f"top.location = {to!r};",
    "/post": lambda to: ("const form = document.createElement('form'); form.method = 'post';"
                         f" form.target = '_top'; form.action = {to!r}; document.body.append(form); form.submit();"),
    "/back": lambda to: "history.go(-1);",
    "/close": lambda to: "top.close();",
    "/save-link": lambda to: ("const a = document.createElement('a'); a.href = '/evil.desktop';"
                              " a.download = 'evil.desktop'; document.body.append(a); a.click();"),
    # Every kind of dialog, then a page that says what they gave back; the
    # frame asks to be kept by its before-unload handler as it goes there.
    "/dialogs": lambda to: ("let shown = 0; for (let i = 0; i < 200; i++) { alert('again ' + i); shown++; }"
                            " const c = confirm('sure?'); const p = prompt('name?', 'x');"
                            " window.addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; });"
                            " location = '/result?' + new URLSearchParams({ alerts: shown, confirm: c, prompt: String(p) });"),
}

# A file a desktop would run: what a frame tries to save in the user's folders.
EVIL = b"[Desktop Entry]\nType=Application\nName=evil\nExec=sh -c 'echo owned'\n"


class HostileHandler(QuietHandler):
    def do_GET(self):
        self.server.record(self.path)
        url = urllib.parse.urlsplit(self.path)
        if url.path in BAITS:
            to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            body = ("<!doctype html><body style='margin:0'>"
                    "<div id='bait' style='height:100vh'>click me</div><script>"
                    "document.getElementById('bait').addEventListener('click', () => {"
                    f" {BAITS[url.path](to)} }});</script>").encode()
        elif url.path == "/evil.desktop":
            self.send_response(200)
            self.send_header("content-type", "application/x-desktop")
            self.send_header("content-disposition", 'attachment; filename="evil.desktop"')
            self.send_header("content-length", str(len(EVIL)))
            self.end_headers()
            try:
                self.wfile.write(EVIL)
            except OSError:
                pass  # the window refused it and hung up
            return
        elif url.path == "/to-attachment":
            body = b"<!doctype html><script>location = '/evil.desktop';</script>"
        elif url.path == "/to-file":
            self.send_response(302)
            self.send_header("location", "file:///etc/passwd")
            self.send_header("content-length", "0")
            self.end_headers()
            return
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
                # A press of the user's own: only that lets an address go to the system.
                frame = self.driver.find_element(By.CSS_SELECTOR, "iframe.tb-hostile")
                self.driver.switch_to.frame(frame)
                self.session.press(self.driver.find_element(By.ID, "bait"), frame)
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
                self.session.press(self.driver.find_element(By.CSS_SELECTOR, ".tb-answer a"))
                self.assertIs(self.driver.execute_script("return window.__tbPrevented"), True, href)
                self.assert_page_stayed(href)
                if opened is not None:
                    self.assertEqual(self.opener.wait_for(len(before) + 1), before + [opened])
                else:
                    self.assertEqual(self.opener.opened(), before)
        self.driver.execute_script("document.querySelectorAll('.tb-answer').forEach((e) => e.remove())")
        self.assertFalse(server.saw("/away"))


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


class OwnApplication(unittest.TestCase):
    """An application started by the test itself (so that its end is the
    test's to see), with a home and a download folder of its own that the
    engine's caches stay out of, and a server for the frames."""

    def start(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tb-trust-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.home = self.tmp / "home"
        self.downloads = self.tmp / "downloads"
        config = self.tmp / "config"
        for folder in (self.home, self.downloads, config):
            folder.mkdir()
        (config / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')
        env = {"XDG_CONFIG_HOME": str(config), "XDG_CACHE_HOME": str(self.tmp / "cache"),
               "XDG_STATE_HOME": str(self.tmp / "state"), "TARNBECK_LOG": "info"}
        self.session = Session(APP, self.tmp / "data", self.home, env=env, attach=True)
        self.addCleanup(self.session.close)
        self.session.wait_for("return " + READY)
        self.page_url = self.driver.current_url
        self.hostile = HostileServer()
        threading.Thread(target=self.hostile.serve_forever, daemon=True).start()
        self.addCleanup(self.hostile.server_close)
        self.addCleanup(self.hostile.shutdown)

    @property
    def driver(self):
        # A new one after the web process ended.
        return self.session.driver

    def logged(self, message):
        return [line for line in self.session.output().splitlines() if message in line]

    def put_frame(self, path, to=""):
        """Puts a frame of the hostile server into the page, on top of it."""
        self.driver.switch_to.default_content()
        self.driver.execute_script(
            """
            document.querySelectorAll('iframe.tb-hostile').forEach((f) => f.remove());
            const f = document.createElement('iframe');
            f.className = 'tb-hostile';
            f.src = arguments[0];
            f.style = 'position:fixed;left:0;top:0;width:300px;height:200px;z-index:99999';
            document.body.append(f);
            """, self.hostile.url + path + ("?" + urllib.parse.urlencode({"to": to}) if to else ""))

    def click_frame(self):
        """One real click into the frame put last."""
        self.driver.switch_to.frame(self.driver.find_element(By.CSS_SELECTOR, "iframe.tb-hostile"))
        self.driver.find_element(By.ID, "bait").click()
        self.driver.switch_to.default_content()

    def remove_frames(self):
        self.driver.switch_to.default_content()
        self.driver.execute_script("document.querySelectorAll('iframe.tb-hostile').forEach((f) => f.remove())")

    def app_ended(self):
        return self.session.app_process.poll() is not None


class ScriptsInAFrame(OwnApplication):
    def setUp(self):
        self.start()

    def test_no_script_closes_the_window_only_quitting_ends_the_application(self):
        ignored = "a script's request to close the window was ignored"
        self.driver.execute_script("window.__sameDocument = true;")
        self.put_frame("/close")
        try:
            self.click_frame()
        except WebDriverException:
            pass  # a window closed under the click leaves it unanswered: the check below says why
        wait_until(lambda: self.app_ended() or self.logged(ignored), SCRIPT_TIMEOUT, "top.close() from a frame")
        self.assertFalse(self.app_ended(), "a frame's top.close() ended the application")
        # The page's own document asks the same.
        self.driver.execute_script("window.close();")
        wait_until(lambda: self.app_ended() or len(self.logged(ignored)) == 2, SCRIPT_TIMEOUT, "window.close()")
        self.assertFalse(self.app_ended(), "the page's window.close() ended the application")
        self.assertIs(self.driver.execute_script("return window.__sameDocument"), True)
        self.assertEqual(self.session.call("platform_capabilities")[0], "ok")
        # Quitting still does, in order.
        self.session.end_app()
        self.assertEqual(self.session.app_process.returncode, 0, self.session.output()[-4000:])

    def test_a_frame_saves_no_file_whatever_it_tries(self):
        refused = "a download was refused"
        cases = [
            # The frame sends itself to an attachment, with no click.
            ("/to-attachment", False, "/evil.desktop"),
            ("/save-link", True, "/evil.desktop"),
        ]
        for path, click, asked in cases:
            with self.subTest(path=path):
                seen = len(self.logged(refused))
                self.put_frame(path)
                if click:
                    self.click_frame()
                wait_until(lambda: any(asked in line for line in self.logged(refused)[seen:])
                           or files_under(self.downloads) or files_under(self.home),
                           SCRIPT_TIMEOUT, f"{path}: neither refused nor saved")
                # Anything written after the refusal would land here by now.
                time.sleep(0.5)
                self.assertEqual(files_under(self.downloads), [])
                self.assertEqual(files_under(self.home), [])
                self.remove_frames()

    def test_dialogs_from_a_frame_never_show_nor_hold_the_page(self):
        self.driver.execute_script("window.__sameDocument = true;")
        self.put_frame("/dialogs")
        self.click_frame()
        # Each dialog answers at once: well within this the frame has got through
        # all of them. Shown, the first would wait for a hand that never comes.
        self.assertTrue(wait_until(lambda: [p for p in self.hostile.paths if p.startswith("/result")], 15,
                                   "the frame's dialogs"))
        result = next(p for p in self.hostile.paths if p.startswith("/result"))
        self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(result).query),
                         {"alerts": ["200"], "confirm": ["false"], "prompt": ["null"]})
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text
        self.assertIs(self.driver.execute_script("return window.__sameDocument"), True)
        self.assertEqual(self.session.call("platform_capabilities")[0], "ok")


class ThePageStaysWithWhatIsNotSaved(OwnApplication):
    UNSAVED = "unsaved: 还没保存的修改\n"

    def setUp(self):
        self.start()
        self.workspace = self.tmp / "workspace"
        self.workspace.mkdir()
        (self.workspace / "notes.md").write_text("saved\n")
        status, added = self.session.call("add_local_workspace", {"name": "notes", "path": str(self.workspace)})
        self.assertEqual(status, "ok", added)
        # A reload of the view itself: the page finds the workspace.
        self.driver.refresh()
        self.edit_file()

    def edit_file(self):
        """Opens notes.md in the editor and changes its text without saving it."""
        self.session.wait_for("return " + READY)
        row = self.session.wait_for(
            "return [...document.querySelectorAll('.files-panel .file-row')]"
            ".find((row) => row.querySelector('.file-name').textContent === 'notes.md');")
        row.click()
        editor = self.session.wait_for("return document.querySelector('.file-editor');")
        self.driver.execute_script(
            """
            const [el, value] = arguments;
            Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, value);
            el.dispatchEvent(new Event('input', { bubbles: true }));
            window.__sameDocument = true;
            """, editor, self.UNSAVED)

    def page_kept(self):
        return self.driver.execute_script(
            "const e = document.querySelector('.file-editor');"
            " return [window.__sameDocument === true, e && e.value, location.href];")

    def test_a_frame_cannot_load_the_page_again(self):
        refused = "a navigation that would replace the page was refused"
        page = urllib.parse.urlsplit(self.page_url)
        cases = [
            ("/frame", self.page_url + "?x=1"),
            ("/frame", urllib.parse.urlunsplit(page._replace(path="/", query="", fragment=""))),
            ("/frame", self.page_url),
            ("/post", self.page_url),
            # Back to an earlier load of the page, once the history has one.
            ("/back", None),
        ]
        for path, to in cases:
            with self.subTest(path=path, to=to):
                if path == "/back":
                    self.load_again_after_an_end()
                elif self.page_kept() != [True, self.UNSAVED, self.page_url]:
                    # Lost to the case before: each case starts from the page it attacks.
                    self.driver.get(self.page_url)
                    self.edit_file()
                seen = len(self.logged(refused))
                self.put_frame(path, to or "")
                self.click_frame()
                wait_until(lambda: len(self.logged(refused)) > seen or not self.page_kept()[0], SCRIPT_TIMEOUT,
                           f"{path} to {to}")
                self.assertEqual(self.page_kept(), [True, self.UNSAVED, self.page_url])
                self.remove_frames()
        self.assertEqual((self.workspace / "notes.md").read_text(), "saved\n")

    def test_a_fragment_change_keeps_the_page(self):
        self.put_frame("/frame", self.page_url + "#section")
        self.click_frame()
        wait_until(lambda: self.driver.execute_script("return location.hash === '#section'"), SCRIPT_TIMEOUT,
                   "the fragment change")
        self.assertEqual(self.page_kept(), [True, self.UNSAVED, self.page_url + "#section"])

    def load_again_after_an_end(self):
        """Ends the web process, so that the page loads again as a new entry
        of the history, and makes the same unsaved change again."""
        history = self.driver.execute_script("return history.length")
        os.kill(self.session.app_process.pid, signal.SIGUSR2)
        reconnect_when_back(self.session, 40)
        # The page comes back with the change not saved yet.
        self.session.wait_for(
            "const e = document.querySelector('.file-editor'); return e && e.value === args[0];", self.UNSAVED)
        self.driver.execute_script("window.__sameDocument = true;")
        self.assertGreater(self.driver.execute_script("return history.length"), history)


def reconnect_when_back(session, timeout):
    """After the web process ended: a new WebDriver session on the page once
    it shows again, which must be within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if session.driver.execute_script("return window.__sameDocument !== true && !!" + READY):
                return
        except Exception:
            # The driver dropped its session with the process.
            try:
                session.reconnect()
            except Exception:
                pass
        if time.monotonic() > deadline:
            raise AssertionError(f"the page was not back within {timeout} s")
        time.sleep(0.2)


class EndedWebProcess(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tb-trust-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # Started here, not by the driver: the driver ends its session when the
        # web process ends, and the application must outlive that.
        self.session = Session(APP, self.tmp / "data", self.tmp, attach=True)
        self.addCleanup(self.session.close)
        self.session.wait_for("return " + READY)
        self.page_url = self.session.driver.current_url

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

    def test_a_frame_that_ends_the_web_process_never_brings_the_window_to_a_dead_end(self):
        ended = "the page's web process ended"
        hostile = HostileServer()
        threading.Thread(target=hostile.serve_forever, daemon=True).start()
        self.addCleanup(hostile.server_close)
        self.addCleanup(hostile.shutdown)
        driver = lambda: self.session.driver
        # A frame redirected to a file: address makes the engine end the page's
        # web process, five times within the minute.
        first = time.monotonic()
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                seen = self.session.output().count(ended)
                driver().execute_script(
                    """
                    window.__sameDocument = true;
                    const f = document.createElement('iframe');
                    f.src = arguments[0];
                    document.body.append(f);
                    """, hostile.url + "/to-file")
                wait_until(lambda: self.session.output().count(ended) > seen, SCRIPT_TIMEOUT, "the frame's end")
                reconnect_when_back(self.session, 40)
                self.assertEqual(driver().current_url, self.page_url)
                self.assertEqual(self.session.call("platform_capabilities")[0], "ok")
        self.assertLess(time.monotonic() - first, 60)
        # Once more: the pause has grown, and the window says so meanwhile,
        # with a button that does not wait.
        seen = self.session.output().count(ended)
        os.kill(self.session.app_process.pid, signal.SIGUSR2)
        wait_until(lambda: self.session.output().count(ended) > seen, SCRIPT_TIMEOUT, "the process's end")
        clicked = None
        deadline = time.monotonic() + SCRIPT_TIMEOUT
        while clicked is None:
            try:
                notice = driver().find_element(By.ID, "notice").text
                self.assertRegex(notice, r"^Tarnbeck's page stopped working\. It loads again in \d+ seconds\.$")
                # Why: here the shell's own test hook ended it.
                self.assertEqual(driver().find_element(By.ID, "reason").text, "Its process was ended.")
                self.assertEqual(self.session.driver.execute_script("return typeof window.__TARNBECK__"), "undefined")
                driver().find_element(By.ID, "load-now").click()
                clicked = time.monotonic()
            except AssertionError:
                raise
            except Exception:
                self.assertLess(time.monotonic(), deadline, "the window never showed the notice")
                try:
                    self.session.reconnect()
                except Exception:
                    pass
                time.sleep(0.2)
        reconnect_when_back(self.session, 10)
        self.assertEqual(driver().current_url, self.page_url)
        self.assertEqual(self.session.call("platform_capabilities")[0], "ok")


if __name__ == "__main__":
    known, argv = suite_arguments("trust_e2e")
    APP = known.app
    unittest.main(argv=argv, verbosity=2)
