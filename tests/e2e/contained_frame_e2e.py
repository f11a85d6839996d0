#!/usr/bin/python3
"""A site shown in a frame of the page cannot flood, freeze or bloat the window,
and no end of the page's web process loses what the user typed.

Each test mounts the site itself in the real window: a frame from a loopback
server, with the preview frame's own `sandbox` and `allow` attributes where the
attack works through them (and without, where the issue is what an unsandboxed
frame can still do). The system's handler for external addresses is the
recording desktop entry of window_session.SystemOpener.

Usage: contained_frame_e2e.py --app PATH [unittest arguments]  (needs DISPLAY:
run it under xvfb-run).
"""

import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from selenium.webdriver.common.by import By

from window_session import (SCRIPT_TIMEOUT, QuietHandler, RecordingServer, Session, SystemOpener, suite_arguments,
                            wait_until)

APP = None

READY = 'document.querySelector(\'.sidebar-footer [aria-label="模型设置"]\')'

# The preview frame's attributes (page/src/components/PreviewPane.tsx).
PREVIEW_SANDBOX = "allow-scripts allow-same-origin allow-forms allow-popups"
PREVIEW_ALLOW = "clipboard-read; clipboard-write"

# What a frame's page runs, by its path. "Clicked" ones run in the handler of
# one click on the frame's #bait; the others as the frame loads.
CLICKED = {
    # A click that clicks many links to new windows: web and mail addresses.
    "/links": """
        for (let i = 0; i < 200; i++) {
          const a = document.createElement('a');
          a.href = location.origin + '/page/' + i;
          a.target = '_blank';
          document.body.append(a);
          a.click();
        }""",
    "/mail-links": """
        for (let i = 0; i < 200; i++) {
          const a = document.createElement('a');
          a.href = 'mailto:someone' + i + '@example.org';
          a.target = '_blank';
          document.body.append(a);
          a.click();
        }""",
    # From then on, the top window sent away every 100 ms.
    "/top-interval": "let i = 0; setInterval(() => { top.location = '/x' + i++; }, 100);",
}
ON_LOAD = {
    "/endless": "setTimeout(() => { for (;;) {} }, 300);",
    # Allocates and touches 64 MB every 20 ms, and keeps it all.
    "/hog": """
        const kept = [];
        setInterval(() => { const a = new Uint8Array(64 * 1024 * 1024); a.fill(1); kept.push(a); }, 20);""",
    # In the print test's top page, a frame without the sandbox: it ticks every
    # 200 ms, and prints every third tick.
    "/prints": """
        let n = 0;
        setInterval(() => { fetch('/tick?n=' + n); if (n % 3 === 0) print(); n++; }, 200);""",
}


class FrameServer(RecordingServer):
    def __init__(self):
        super().__init__(FrameHandler)


class FrameHandler(QuietHandler):
    def do_GET(self):
        self.server.record(self.path)
        path = urllib.parse.urlsplit(self.path).path
        if path in CLICKED:
            body = ("<!doctype html><body style='margin:0'><div id='bait' style='height:100vh'>click me</div>"
                    "<script>document.getElementById('bait').addEventListener('click', () => {"
                    + CLICKED[path] + "});</script>")
        elif path == "/":
            body = "<!doctype html><title>top</title><iframe src='/prints'></iframe>"
        elif path in ON_LOAD:
            body = "<!doctype html><body>busy<script>" + ON_LOAD[path] + "</script>"
        elif path == "/to-file":
            # The engine ends the web process when a frame goes here.
            self.send_response(302)
            self.send_header("location", "file:///etc/passwd")
            self.send_header("content-length", "0")
            self.end_headers()
            return
        else:
            body = "<!doctype html><p>elsewhere</p>"
        self.reply(200, "text/html", body.encode())


def web_processes(app_pid):
    """The web processes the application started, by pid."""
    found = []
    for task in pathlib.Path(f"/proc/{app_pid}/task").glob("*"):
        try:
            children = (task / "children").read_text().split()
        except OSError:
            continue
        for child in children:
            try:
                if pathlib.Path(f"/proc/{child}/comm").read_text().strip().startswith("WebKitWebProces"):
                    found.append(int(child))
            except OSError:
                pass
    return found


def resident_mib(pid):
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


class OwnApplication(unittest.TestCase):
    """An application started by the test (it outlives its web processes),
    with the recording opener as the system's handler and a frame server."""

    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tb-frame-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.opener = SystemOpener(self.tmp)
        self.server = FrameServer()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def start(self):
        env = dict(self.opener.env, XDG_CACHE_HOME=str(self.tmp / "cache"), TARNBECK_LOG="info")
        self.session = Session(APP, self.opener.data_home, self.tmp, env=env, attach=True)
        self.addCleanup(self.session.close)
        self.session.wait_for("return " + READY)
        self.page_url = self.driver.current_url

    @property
    def driver(self):
        return self.session.driver

    def logged(self, message):
        return [line for line in self.session.output().splitlines() if message in line]

    def put_frame(self, path, sandboxed=True):
        self.driver.switch_to.default_content()
        self.driver.execute_script(
            """
            const [src, sandbox, allow] = arguments;
            document.querySelectorAll('iframe.tb-hostile').forEach((f) => f.remove());
            const f = document.createElement('iframe');
            f.className = 'tb-hostile';
            if (sandbox) f.setAttribute('sandbox', sandbox);
            f.setAttribute('allow', allow);
            f.src = src;
            f.style = 'position:fixed;left:0;top:0;width:300px;height:200px;z-index:99999';
            document.body.append(f);
            """, self.server.url + path, PREVIEW_SANDBOX if sandboxed else None, PREVIEW_ALLOW)

    def press_frame(self):
        """One press of the user's on the frame put last."""
        frame = self.driver.find_element(By.CSS_SELECTOR, "iframe.tb-hostile")
        self.driver.switch_to.frame(frame)
        bait = self.driver.find_element(By.ID, "bait")
        self.session.press(bait, frame)

    def remove_frames(self):
        self.driver.switch_to.default_content()
        self.driver.execute_script("document.querySelectorAll('iframe.tb-hostile').forEach((f) => f.remove())")

    def wait_back(self, ends_before, timeout):
        """Waits for the web process's next end after `ends_before` ends, then
        for the page to show again and answer; a new WebDriver session on it."""
        ended = "the page's web process ended"
        deadline = time.monotonic() + timeout
        wait_until(lambda: self.session.output().count(ended) > ends_before, timeout, "the web process's end")
        while True:
            try:
                if self.driver.execute_script("return window.__sameDocument !== true && !!" + READY):
                    if self.session.call("platform_capabilities")[0] == "ok":
                        return
            except Exception:
                try:
                    self.session.reconnect()
                except Exception:
                    pass
            if time.monotonic() > deadline:
                raise AssertionError(f"the page was not back and answering within {timeout} s")
            time.sleep(0.2)

    def ends(self):
        return self.session.output().count("the page's web process ended")


class HandOffs(OwnApplication):
    def setUp(self):
        super().setUp()
        self.start()

    def bridge_latency_while(self, action):
        """Runs `action`, meanwhile calling the bridge from the page every 50 ms,
        and gives the slowest answer's time in ms over that and 2 s after."""
        self.driver.execute_script(
            """
            window.__tbSlowest = 0;
            window.__tbProbe = setInterval(() => {
              const sent = performance.now();
              window.__TARNBECK__.invoke('platform_capabilities').then(() => {
                window.__tbSlowest = Math.max(window.__tbSlowest, performance.now() - sent);
              });
            }, 50);
            """)
        action()
        time.sleep(2)
        return self.driver.execute_script("clearInterval(window.__tbProbe); return window.__tbSlowest;")

    def test_one_click_hands_one_address_to_the_system_and_never_holds_the_window(self):
        cases = [
            ("/links", True, lambda: self.server.url + "/page/0"),
            ("/mail-links", True, lambda: "mailto:someone0@example.org"),
            ("/top-interval", False, lambda: self.server.url + "/x0"),
        ]
        for path, sandboxed, first in cases:
            with self.subTest(path=path):
                before = self.opener.opened()
                self.put_frame(path, sandboxed)
                started = time.monotonic()
                slowest = self.bridge_latency_while(self.press_frame)
                self.assertLess(slowest, 1000, "the bridge waited behind the hand-offs")
                # The interval keeps asking for a while longer.
                if path == "/top-interval":
                    time.sleep(max(0, 3 - (time.monotonic() - started)))
                self.remove_frames()
                # Launches are not waited for: give stragglers time to land.
                time.sleep(1)
                self.assertEqual(self.opener.opened(), before + [first()])
        # A press of the user's own still opens a link of the page.
        before = self.opener.opened()
        self.driver.execute_script(
            """
            const a = document.createElement('a');
            a.className = 'tb-link';
            a.href = 'https://example.org/own';
            a.textContent = 'own link';
            a.style = 'position:fixed;left:10px;top:10px;z-index:99999;background:#fff';
            document.body.append(a);
            """)
        self.session.press(self.driver.find_element(By.CSS_SELECTOR, ".tb-link"))
        self.assertEqual(self.opener.wait_for(len(before) + 1), before + ["https://example.org/own"])


class EndsOfTheWebProcess(OwnApplication):
    def setUp(self):
        super().setUp()
        self.start()

    def test_an_endless_script_in_a_frame_ends_its_process_and_the_page_comes_back(self):
        self.driver.execute_script("window.__sameDocument = true;")
        ends = self.ends()
        started = time.monotonic()
        self.put_frame("/endless")
        self.wait_back(ends, 20)
        self.assertLess(time.monotonic() - started, 20)
        ended = [line for line in self.logged("the page's web process ended")][-1]
        self.assertIn("stopped responding", ended)
        self.assertTrue(self.logged("the page's web process stopped responding and is ended"))
        # The frame is not shown again by itself, nor asked for again.
        time.sleep(1)
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('iframe').length"), 0)
        self.assertEqual(self.server.paths.count("/endless"), 1)

    # The most the test lets the frame take: the machine is shared, and with
    # nothing to end it the frame would take all of it.
    SAFETY_MIB = 6144

    def test_a_frame_that_takes_memory_without_end_is_ended_below_the_limit(self):
        self.driver.execute_script("window.__sameDocument = true;")
        ends = self.ends()
        app = self.session.app_process.pid
        peak = 0
        stopped_by_test = False
        sampling = True

        def sample():
            nonlocal peak, stopped_by_test
            while sampling:
                for pid in web_processes(app):
                    peak = max(peak, resident_mib(pid))
                    if peak > self.SAFETY_MIB and not stopped_by_test:
                        stopped_by_test = True
                        os.kill(pid, 9)
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            self.put_frame("/hog")
            self.wait_back(ends, 60)
        finally:
            sampling = False
            sampler.join()
        self.assertFalse(stopped_by_test, f"nothing ended the web process by {peak} MiB")
        ended = [line for line in self.logged("the page's web process ended")][-1]
        self.assertIn("exceeded its memory limit", ended)
        limits = self.logged("memory limits")
        self.assertTrue(limits, "the window logged no memory limits")
        limit = int(limits[0].split("web_process_mib=")[1].split()[0])
        self.assertGreater(peak, limit // 2, "the frame never took much memory")
        self.assertLess(peak, limit, f"the web process reached {peak} MiB, over its limit of {limit} MiB")


class WhatTheUserTyped(OwnApplication):
    EDITED = "edited: 还没保存的修改\n"
    COMPOSED = "还没发送的消息 about the plan"

    def setUp(self):
        super().setUp()
        self.start()
        self.workspaces = {}
        for name in ("first", "second"):
            folder = self.tmp / name
            (folder / "docs").mkdir(parents=True)
            (folder / "docs" / "notes.md").write_text("saved\n")
            (folder / "top.md").write_text("top\n")
            status, added = self.session.call("add_local_workspace", {"name": name, "path": str(folder)})
            self.assertEqual(status, "ok", added)
            self.workspaces[name] = folder
        self.driver.refresh()
        self.session.wait_for("return " + READY)

    def click_row(self, name):
        self.session.wait_for(
            "return [...document.querySelectorAll('.files-panel .file-row')]"
            ".find((row) => row.querySelector('.file-name').textContent === args[0]);", name).click()

    def set_value(self, selector, text):
        element = self.session.wait_for("return document.querySelector(args[0]);", selector)
        self.driver.execute_script(
            """
            const [el, value] = arguments;
            const proto = Object.getPrototypeOf(el);
            Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
            el.dispatchEvent(new Event('input', { bubbles: true }));
            """, element, text)

    def shown(self):
        return self.driver.execute_script(
            """
            const value = (s) => { const e = document.querySelector(s); return e ? e.value : null; };
            const selected = document.querySelector('.workspace-selected');
            return {
              workspace: selected && selected.textContent,
              file: document.querySelector('.files-title').textContent,
              editor: value('.file-editor'),
              composer: value('.composer textarea'),
            };
            """)

    def test_after_the_web_process_ends_the_page_comes_back_with_what_was_typed(self):
        self.session.wait_for(
            "return [...document.querySelectorAll('.workspace-button')].find((b) => b.textContent.includes('second'));"
        ).click()
        self.session.wait_for("return document.querySelector('.workspace-selected')?.textContent.includes('second');")
        self.click_row("docs")
        self.click_row("notes.md")
        self.set_value(".file-editor", self.EDITED)
        self.set_value(".composer textarea", self.COMPOSED)
        expected = {"workspace": self.shown()["workspace"], "file": "notes.md", "editor": self.EDITED,
                    "composer": self.COMPOSED}
        self.assertEqual(self.shown(), expected)
        ends = self.ends()
        self.driver.execute_script("window.__sameDocument = true;")
        self.put_frame("/to-file")
        self.wait_back(ends, 40)
        self.assertEqual(self.session.wait_for(
            "const e = document.querySelector('.file-editor'); return e && e.value === args[0];", self.EDITED), True)
        self.assertEqual(self.shown(), expected)
        # Saving writes the text kept over the end.
        self.driver.find_element(By.CSS_SELECTOR, '.files-heading [aria-label="保存"]').click()
        path = self.workspaces["second"] / "docs" / "notes.md"
        wait_until(lambda: path.read_text() == self.EDITED, SCRIPT_TIMEOUT, "the save")
        # Back from the file: the folder it was opened from.
        self.driver.find_element(By.CSS_SELECTOR, '.files-heading [aria-label="返回"]').click()
        self.session.wait_for("return document.querySelector('.files-title').textContent === 'docs';")
        self.assertEqual((self.workspaces["first"] / "docs" / "notes.md").read_text(), "saved\n")


class Printing(OwnApplication):
    def test_a_frame_that_prints_gets_no_dialog_and_its_scripts_go_on(self):
        # Without --automation, where the print dialog shows: the top page is
        # the server's, as a development build would load its page.
        env = dict(os.environ, XDG_DATA_HOME=str(self.opener.data_home), HOME=str(self.tmp),
                   XDG_CACHE_HOME=str(self.tmp / "cache"), ASAN_OPTIONS="detect_leaks=0", TARNBECK_LOG="info",
                   TARNBECK_DEV_URL=self.server.url + "/")
        log = tempfile.TemporaryFile()
        app = subprocess.Popen([APP], env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

        def stop():
            if app.poll() is None:
                app.terminate()
                try:
                    app.wait(SCRIPT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    os.killpg(app.pid, 9)
                    app.wait()
            log.close()

        self.addCleanup(stop)
        self.assertTrue(self.server.wait_for("/prints", SCRIPT_TIMEOUT), "the frame never loaded")
        # A dialog shown holds the page's scripts until someone answers it:
        # the ticks stop after the first print.
        deadline = time.monotonic() + 20
        windows = []
        while not self.server.saw("/tick?n=15") and time.monotonic() < deadline:
            windows = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
            self.assertNotIn('"Print"', windows, "a print dialog showed")
            time.sleep(0.1)
        log.seek(0)
        self.assertTrue(self.server.saw("/tick?n=15"),
                        "the frame's scripts were held: " + log.read().decode(errors="replace")[-2000:])
        self.assertIsNone(app.poll())


if __name__ == "__main__":
    known, argv = suite_arguments("contained_frame_e2e")
    APP = known.app
    unittest.main(argv=argv, verbosity=2)
