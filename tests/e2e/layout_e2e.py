#!/usr/bin/python3
"""The page's layout in the real window and engine, at the window's own size and
at a narrow one, where the sidebar becomes a drawer.

With --screenshots DIR it also walks the page through its main screens at both
sizes and writes a picture of each to DIR, for a person to look at. A loopback
fake of the model endpoint answers the local runs those screens need.

Usage: layout_e2e.py --app PATH [--screenshots DIR] [unittest arguments]
(needs DISPLAY: run it under xvfb-run).
"""

import argparse
import http.server
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from window_session import SCRIPT_TIMEOUT, Session

APP = None
SHOTS = None

WIDE = (1180, 780)
NARROW = (800, 600)

# Waits on the screen, never on the clock: resolves once check(arg) holds. The
# check is written into the script itself, since the page's policy forbids
# making code from text.
WAIT_FOR = """
const [arg, done] = arguments;
const check = %s;
const poll = () => {
  let value;
  try { value = check(arg); } catch (error) { value = undefined; }
  if (value) done(value); else setTimeout(poll, 20);
};
poll();
"""


def wait_for(driver, source, arg=None):
    return driver.execute_async_script(WAIT_FOR % source, arg)


def measure(driver):
    """The boxes and styles the layout checks read, in one script."""
    return driver.execute_script(
        """
        const box = (selector) => {
          const el = document.querySelector(selector);
          if (!el) return null;
          const r = el.getBoundingClientRect();
          const style = getComputedStyle(el);
          return { left: r.left, right: r.right, width: r.width, height: r.height, display: style.display,
                   blur: style.backdropFilter || style.webkitBackdropFilter || '',
                   webkitBlur: style.webkitBackdropFilter || '' };
        };
        return {
          viewport: [innerWidth, innerHeight],
          sidebar: box('.sidebar'),
          files: box('.files-panel'),
          topbar: box('.topbar'),
          scrim: box('.sidebar-scrim'),
          open: !!document.querySelector('.sidebar.sidebar-open'),
          mobile: [...document.querySelectorAll('.mobile-only')].map((el) => getComputedStyle(el).display),
        };
        """)


def capture(driver, path):
    """A picture of the window as the display shows it.

    The driver's own screenshot waits for the page to paint again, which an
    idle page never does, so the window is read from the display instead.
    """
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tarnbeck$"],
                           capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["import", "-window", found[-1], str(path)], check=True, timeout=SCRIPT_TIMEOUT)


def resize(driver, size):
    # A resize to the size the window already has leaves the driver's next
    # screenshot waiting for a repaint that never comes.
    rect = driver.get_window_rect()
    if (rect["width"], rect["height"]) != tuple(size):
        driver.set_window_rect(width=size[0], height=size[1])
    wait_for(driver, "([w, h]) => innerWidth === w && innerHeight === h", list(size))
    # Crossing into the narrow layout slides the sidebar out.
    wait_for(driver, "() => document.querySelector('.sidebar').getAnimations().length === 0")


class Window:
    """One application with a local workspace holding a few files, selected at start."""

    def __init__(self, model_url=None):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tb-layout-"))
        self.folder = self.tmp / "发布计划"
        (self.folder / "docs").mkdir(parents=True)
        (self.folder / "notes.md").write_text("# 发布说明\n\n- 首页改版\n- 价格表更新\n", encoding="utf-8")
        (self.folder / "plan.txt").write_text("周一：定稿\n周三：上线\n", encoding="utf-8")
        self.session = Session(APP, self.tmp / "data", self.tmp)
        self.driver = self.session.driver
        try:
            status, answer = self.session.call("add_local_workspace",
                                               {"name": "发布计划", "path": str(self.folder)})
            if status != "ok":
                raise RuntimeError(answer)
            # A fresh start selects the first local workspace.
            self.driver.refresh()
            wait_for(self.driver, "() => document.querySelector('.files-panel .file-row')")
        except BaseException:
            self.close()
            raise

    def resize(self, size):
        resize(self.driver, size)

    def close(self):
        try:
            self.session.close()
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)


class LayoutInTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.window = Window()
        cls.driver = cls.window.driver

    @classmethod
    def tearDownClass(cls):
        cls.window.close()

    def tearDown(self):
        self.window.resize(WIDE)

    def test_wide_window_has_the_sidebar_and_files_columns_and_a_blurred_top_bar(self):
        self.window.resize(WIDE)
        m = measure(self.driver)
        self.assertEqual(m["viewport"], list(WIDE))
        self.assertEqual((m["sidebar"]["left"], m["sidebar"]["width"]), (0, 242))
        self.assertEqual((m["files"]["right"], m["files"]["width"]), (WIDE[0], 228))
        self.assertEqual(m["topbar"]["height"], 48)
        self.assertEqual(m["topbar"]["blur"], "blur(14px)")
        self.assertTrue(m["mobile"], "the page has no narrow-only control")
        self.assertEqual(set(m["mobile"]), {"none"})

    def test_narrow_window_hides_the_files_and_slides_the_sidebar_in_and_out(self):
        d = self.driver
        self.window.resize(NARROW)
        m = measure(d)
        self.assertEqual(m["files"]["display"], "none")
        self.assertLessEqual(m["sidebar"]["right"], 0)
        self.assertEqual(m["sidebar"]["width"], 292)
        self.assertIsNone(m["scrim"])
        self.assertNotIn("none", m["mobile"])

        d.find_element(By.CSS_SELECTOR, '.topbar button[aria-label="工作区"]').click()
        wait_for(d, "() => document.querySelector('.sidebar').getBoundingClientRect().left === 0")
        m = measure(d)
        self.assertTrue(m["open"])
        self.assertEqual((m["scrim"]["width"], m["scrim"]["height"]), tuple(NARROW))

        d.find_element(By.CSS_SELECTOR, ".sidebar-scrim").click()
        wait_for(d, "() => document.querySelector('.sidebar').getBoundingClientRect().right <= 0")
        m = measure(d)
        self.assertFalse(m["open"])
        self.assertIsNone(m["scrim"])


class FakeModel(http.server.ThreadingHTTPServer):
    """Streams scripted answers, one per request; an answer may wait for release()."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), FakeModelHandler)
        self.script = []
        self.gate = threading.Event()
        self.lock = threading.Lock()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/v1"

    def next_answer(self):
        with self.lock:
            return self.script.pop(0) if self.script else ("text", "好的。")

    def release(self):
        self.gate.set()


def chunk(delta, finish=None):
    return "data: " + json.dumps({"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"


class FakeModelHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        kind, value = self.server.next_answer()
        if kind == "refuse":
            body = json.dumps({"error": {"message": value}}).encode()
            self.send_response(400)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()

        def send(text):
            data = text.encode()
            self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
            self.wfile.flush()

        if kind == "tool":
            name, arguments = value
            send(chunk({"role": "assistant", "tool_calls": [{"index": 0, "id": "call-1", "type": "function",
                                                             "function": {"name": name,
                                                                          "arguments": json.dumps(arguments)}}]}))
            send(chunk({}, "tool_calls"))
        else:
            head, _, tail = value.partition("\f")
            send(chunk({"role": "assistant", "content": head}))
            if tail:
                # Holds the answer half-way, so the live run stays on screen.
                self.server.gate.wait(SCRIPT_TIMEOUT)
                send(chunk({"content": tail}))
            send(chunk({}, "stop"))
        send("data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")


TABLE_ANSWER = ("已读完说明，先按模块拆分：\n\n\f"
                "| 模块 | 负责人 | 状态 |\n|---|---|---|\n| 首页改版 | 林夏 | 进行中 |\n"
                "| 价格表更新 | 周遥 | 待开始 |\n\n下一步：确认上线时间。")


def screenshots(out_dir):
    """Writes the real window's pictures at both sizes to out_dir."""
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    model = FakeModel()
    threading.Thread(target=model.serve_forever, daemon=True).start()
    window = None
    try:
        # The welcome comes first: a window with no workspace at all.
        bare = pathlib.Path(tempfile.mkdtemp(prefix="tb-layout-"))
        empty = Session(APP, bare / "data", bare)
        try:
            wait_for(empty.driver, "() => document.querySelector('.welcome-state')")
            for label, size in (("wide", WIDE), ("narrow", NARROW)):
                resize(empty.driver, size)
                capture(empty.driver, out / f"webkit-{label}-welcome.png")
        finally:
            empty.close()
            shutil.rmtree(bare, ignore_errors=True)

        window = Window()
        d = window.driver

        def shot(name):
            capture(d, out / f"webkit-{name}.png")

        # The model dialog, filled in through its fields.
        d.find_element(By.CSS_SELECTOR, '.sidebar-footer button[title="模型设置"]').click()
        wait_for(d, "() => document.querySelector('.modal input')")
        fields = d.find_elements(By.CSS_SELECTOR, ".modal input")
        for field, value in zip(fields, [model.url, "test-model", "sk-test"]):
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(value)
        for label, size in (("wide", WIDE), ("narrow", NARROW)):
            window.resize(size)
            shot(f"{label}-model-dialog")
        window.resize(WIDE)
        d.find_element(By.CSS_SELECTOR, ".modal .primary-button").click()
        wait_for(d, "() => !document.querySelector('.modal-layer')")

        # The sign-in dialog over the same page.
        d.find_element(By.CSS_SELECTOR, '.sidebar button[title="连接云端"]').click()
        wait_for(d, "() => document.querySelector('.modal input')")
        for label, size in (("wide", WIDE), ("narrow", NARROW)):
            window.resize(size)
            shot(f"{label}-sign-in-dialog")
        window.resize(WIDE)
        d.find_element(By.CSS_SELECTOR, ".modal-heading button").click()
        wait_for(d, "() => !document.querySelector('.modal-layer')")

        # A run that reads a file, then holds its answer half-way: the live block.
        model.script[:] = [("tool", ("read_file", {"path": "notes.md"})), ("text", TABLE_ANSWER)]
        composer = d.find_element(By.CSS_SELECTOR, ".composer textarea")
        composer.send_keys("读一下 notes.md，")
        composer.send_keys(Keys.SHIFT, Keys.ENTER)
        composer.send_keys("再把发布任务整理成表格")
        composer.send_keys(Keys.ENTER)
        wait_for(d, "() => document.querySelector('.live-run .event-row')")
        for label, size in (("wide", WIDE), ("narrow", NARROW)):
            window.resize(size)
            shot(f"{label}-live-run")
        window.resize(WIDE)
        model.release()
        wait_for(d, "() => !document.querySelector('.live-run') && document.querySelector('.message-assistant table')")

        # A run the model refuses: the error banner under the answer.
        model.script[:] = [("refuse", "The model 'test-model' does not exist")]
        composer.send_keys("再检查一遍")
        composer.send_keys(Keys.ENTER)
        wait_for(d, "() => document.querySelector('.error-banner')")
        d.find_element(By.XPATH, "//*[contains(@class,'file-row')][.//*[text()='notes.md'] or text()='notes.md']").click()
        wait_for(d, "() => document.querySelector('.file-editor')")
        d.execute_script("document.querySelector('.conversation').scrollTop = 1e6")
        for label, size in (("wide", WIDE), ("narrow", NARROW)):
            window.resize(size)
            shot(f"{label}-messages-file-open")

        window.resize(NARROW)
        d.find_element(By.CSS_SELECTOR, '.topbar button[aria-label="工作区"]').click()
        wait_for(d, "() => document.querySelector('.sidebar').getBoundingClientRect().left === 0")
        shot("narrow-drawer")
    except BaseException:
        # What the window showed when the walk stopped.
        if window is not None:
            capture(window.driver, out / "webkit-stopped-here.png")
        raise
    finally:
        if window is not None:
            window.close()
        model.shutdown()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--screenshots", metavar="DIR")
    known, rest = parser.parse_known_args()
    APP = str(pathlib.Path(known.app).resolve())
    if not os.environ.get("DISPLAY"):
        sys.exit("layout_e2e: no DISPLAY; run under xvfb-run")
    if known.screenshots:
        screenshots(known.screenshots)
        sys.exit(0)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
