#!/usr/bin/python3
"""The page's layout in the real window and engine, at the window's own size and
at a narrow one, where the sidebar becomes a drawer, and what the display then
shows of it, read back by pixels: messages drawn with their text after resizes,
the top bar's and the dialogs' backdrop blurs.

With --screenshots DIR it also walks the page through its main screens at both
sizes and writes a picture of each to DIR, for a person to look at. A loopback
fake of the model endpoint answers the local runs those screens need.

Usage: layout_e2e.py --app PATH [--screenshots DIR] [unittest arguments]
(needs DISPLAY: run it under xvfb-run).
"""

import http.server
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from PIL import ImageGrab
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from window_session import SCRIPT_TIMEOUT, QuietHandler, Session, suite_arguments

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
    grab_window().save(path)


def window_id():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tarnbeck$"],
                          capture_output=True, text=True, check=True).stdout.split()[-1]


def grab_window():
    """The window's pixels as the display shows them (page pixels: no scaling under Xvfb)."""
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window_id()],
                              capture_output=True, text=True, check=True).stdout
    g = dict(line.split("=", 1) for line in geometry.split())
    x, y, w, h = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    return ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=os.environ["DISPLAY"]).convert("RGB")


def settle_frames(driver):
    """Returns once the page has produced two more frames since the call."""
    driver.execute_async_script(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)));")


def on_screen(driver, check, what):
    """Grabs the window until check(picture) holds. The bound only guards against
    a hang: the picture the page asked for is normally there by the first grab."""
    deadline = time.monotonic() + 5
    while True:
        settle_frames(driver)
        picture = grab_window()
        result = check(picture)
        if result is True:
            return picture
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: {result}")


def stripe_contrast(picture, box):
    """The mean difference between neighbouring pixels across box (left, top,
    right, bottom), taken a margin inside it: high over sharp stripes, near 0
    where they were blurred into one grey."""
    left, top, right, bottom = (int(v) for v in box)
    total = count = 0
    for y in range(top + 16, bottom - 16, 3):
        row = [sum(picture.getpixel((x, y))) / 3 for x in range(left + 16, right - 16)]
        total += sum(abs(a - b) for a, b in zip(row, row[1:]))
        count += len(row) - 1
    return total / count


# Black and white stripes two pixels wide each: any blur turns them into one grey.
PUT_STRIPES = """
const [id, left, top, width, height, z] = arguments;
const el = document.getElementById(id) || document.body.appendChild(document.createElement('div'));
el.id = id;
el.style.cssText = `position:fixed;left:${left}px;top:${top}px;width:${width}px;height:${height}px;` +
  `z-index:${z};pointer-events:none;background:repeating-linear-gradient(90deg,#000 0 2px,#fff 2px 4px)`;
"""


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
            self.workspace_id = json.loads(answer)["summary"]["id"]
            self.db = self.tmp / "data" / "com.tarnbeck.client" / "client.db"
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


class FakeModelHandler(QuietHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.read_body()
        kind, value = self.server.next_answer()
        if kind == "refuse":
            self.reply(400, "application/json", json.dumps({"error": {"message": value}}).encode())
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


def configure_model(driver, url):
    """Saves the fake model's address through the model dialog."""
    driver.find_element(By.CSS_SELECTOR, '.sidebar-footer button[title="模型设置"]').click()
    wait_for(driver, "() => document.querySelector('.modal input')")
    for field, value in zip(driver.find_elements(By.CSS_SELECTOR, ".modal input"), [url, "test-model", "sk-test"]):
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(value)
    driver.find_element(By.CSS_SELECTOR, ".modal .primary-button").click()
    wait_for(driver, "() => !document.querySelector('.modal-layer')")


# The page's text colour, var(--ink): a glyph's strokes reach it or come close;
# no background the messages lie on is near it.
INK = (0x17, 0x21, 0x1f)


class LongConversationInTheWindow(unittest.TestCase):
    """A conversation longer than the page keeps whole, read in the engine
    that shows it: this one keeps no reading place by itself when content
    comes in above it."""

    COUNT = 400

    @classmethod
    def setUpClass(cls):
        cls.window = Window()
        cls.driver = cls.window.driver
        try:
            # Answers with a table and a code block: taller than their text says.
            rows = []
            for i in range(cls.COUNT):
                content = (f"#{i} 回答\n\n| 项目 | 状态 |\n|---|---|\n| {i} | 完成 |\n\n```\ncode {i}\nmore\n```"
                           if i % 2 else f"#{i} 问题")
                rows.append((f"m-{i}", cls.window.workspace_id, "assistant" if i % 2 else "user", "text", content, "",
                             1767600000000 + i * 1000, "2026-01-05T08:00:00Z"))
            with sqlite3.connect(cls.window.db) as db:
                db.executemany("INSERT INTO local_messages (id, workspace_id, role, type, content, payload, timestamp,"
                               " created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
            cls.driver.refresh()
            wait_for(cls.driver, "(n) => [...document.querySelectorAll('.message-list > article.message')]"
                     ".some((a) => a.textContent.startsWith(`#${n} `))", cls.COUNT - 1)
        except BaseException:
            cls.window.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.window.close()

    # The numbers of the messages in view, once the page has drawn what it
    # shows after the last scroll.
    IN_VIEW = """
        const frames = async () => { for (let i = 0; i < 3; i++) await new Promise((f) => requestAnimationFrame(f)); };
        const inView = () => {
          const view = document.querySelector('.conversation').getBoundingClientRect();
          return [...document.querySelectorAll('.message-list > article.message')].filter((a) => {
            const box = a.getBoundingClientRect();
            return box.bottom > view.top && box.top < view.bottom;
          });
        };
        const number = (a) => Number(/^#(\\d+)/.exec(a.textContent)[1]);
    """

    def run_script(self, body, arg=None):
        return self.driver.execute_async_script(
            "const [arg, done] = arguments;" + self.IN_VIEW + "(async () => {" + body + "})().then(done, (e) => done(String(e)));",
            arg)

    def test_reading_back_to_the_start_shows_every_message_once_and_in_order(self):
        self.run_script("const el = document.querySelector('.conversation'); el.scrollTop = el.scrollHeight; await frames();")
        seen = self.run_script("""
            const el = document.querySelector('.conversation');
            const seen = [];
            for (let step = 0; step < 2000; step++) {
              await frames();
              const shown = inView().map(number);
              if (shown.length === 0) return `nothing in view at step ${step}, top ${el.scrollTop}`;
              for (const n of shown.reverse()) if (!seen.includes(n)) seen.push(n);
              if (el.scrollTop === 0) return seen;
              el.scrollBy({ top: -0.7 * el.clientHeight });
            }
            return 'never reached the start';
        """)
        self.assertEqual(seen, list(range(self.COUNT - 1, -1, -1)))
        self.assertLess(self.run_script("return document.querySelectorAll('.message-list > article.message').length;"),
                        60)

        # What is in view is drawn, not only laid out.
        boxes = self.run_script("""
            await frames();
            return inView().map((a) => {
              const r = a.getBoundingClientRect();
              return [Math.max(r.left, 0), Math.max(r.top, 0), Math.min(r.right, innerWidth), Math.min(r.bottom, innerHeight)];
            }).filter((b) => b[2] - b[0] > 20 && b[3] - b[1] > 20);
        """)
        self.assertTrue(boxes)
        on_screen(self.driver, lambda picture: all(ink_pixels(picture, box) >= 20 for box in boxes),
                  "the messages in view are drawn")

    def test_the_message_in_view_stays_put_when_the_ones_above_come_in(self):
        moved = self.run_script("""
            const el = document.querySelector('.conversation');
            el.scrollTop = el.scrollHeight;
            await frames();
            el.scrollBy({ top: -1.3 * el.clientHeight });
            const first = inView()[0];
            if (!first) return 'nothing in view after the jump';
            const n = number(first), top = first.getBoundingClientRect().top;
            await frames();
            const again = inView().find((a) => number(a) === n) ||
              [...document.querySelectorAll('.message-list > article.message')].find((a) => number(a) === n);
            return again ? again.getBoundingClientRect().top - top : `message ${n} left the page`;
        """)
        self.assertIsInstance(moved, (int, float), moved)
        self.assertLess(abs(moved), 1)


def ink_pixels(picture, box):
    left, top, right, bottom = (int(v) for v in box)
    return sum(1 for y in range(top, bottom) for x in range(left, right)
               if sum(abs(c - i) for c, i in zip(picture.getpixel((x, y)), INK)) < 150)


class DrawnInTheWindow(unittest.TestCase):
    """What the display shows, read back by pixels: a layout can be right while
    the engine leaves part of it unpainted or unfiltered. Also the icon the
    window hands the desktop."""

    @classmethod
    def setUpClass(cls):
        cls.model = FakeModel()
        threading.Thread(target=cls.model.serve_forever, daemon=True).start()
        cls.window = Window()
        cls.driver = cls.window.driver
        try:
            configure_model(cls.driver, cls.model.url)
            cls.model.script[:] = [("text", "第一条回答：按模块拆分任务。"), ("text", "第二条回答：周三上线。"),
                                   ("text", "第三条回答：价格表待定。")]
            composer = cls.driver.find_element(By.CSS_SELECTOR, ".composer textarea")
            for n, question in enumerate(["先拆分任务", "什么时候上线", "价格表呢"], start=1):
                composer.send_keys(question)
                composer.send_keys(Keys.ENTER)
                wait_for(cls.driver, "(n) => !document.querySelector('.live-run') && "
                         "document.querySelectorAll('.message-list > article.message-assistant').length === n", n)
        except BaseException:
            cls.window.close()
            cls.model.shutdown()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.window.close()
        finally:
            cls.model.shutdown()

    def tearDown(self):
        self.driver.execute_script(
            "for (const el of document.querySelectorAll('#stripes')) el.remove();"
            "for (const el of document.querySelectorAll('.topbar > *')) el.style.visibility = '';")
        if self.driver.find_elements(By.CSS_SELECTOR, ".modal-layer"):
            self.driver.find_element(By.CSS_SELECTOR, ".modal-heading button").click()
            wait_for(self.driver, "() => !document.querySelector('.modal-layer')")
        self.window.resize(WIDE)

    def test_messages_are_drawn_after_the_window_goes_narrow_and_back(self):
        d = self.driver
        for size in (NARROW, WIDE, NARROW, WIDE):
            self.window.resize(size)
            boxes = d.execute_script(
                """
                return [...document.querySelectorAll('.message-list > article.message')].map((el) => {
                  const r = el.getBoundingClientRect();
                  return { role: el.className, text: el.textContent,
                           box: [Math.max(r.left, 0), Math.max(r.top, 0),
                                 Math.min(r.right, innerWidth), Math.min(r.bottom, innerHeight)] };
                }).filter((m) => m.box[2] - m.box[0] > 20 && m.box[3] - m.box[1] > 20);
                """)
            self.assertEqual({m["role"] for m in boxes}, {"message message-user", "message message-assistant"},
                             "questions and answers are in view")

            def every_message_inked(picture):
                blank = [(m["role"], m["text"]) for m in boxes if ink_pixels(picture, m["box"]) < 20]
                return True if not blank else f"drawn without their text: {blank}"

            on_screen(d, every_message_inked, f"the messages at {size[0]}x{size[1]}")

    def test_the_top_bar_blurs_what_lies_behind_it(self):
        d = self.driver
        self.window.resize(WIDE)
        d.execute_script("for (const el of document.querySelectorAll('.topbar > *')) el.style.visibility = 'hidden';")
        bar = d.execute_script("const r = document.querySelector('.topbar').getBoundingClientRect();"
                               "return [r.left, r.top, r.width, r.height];")
        box = (bar[0] + 300, 0, bar[0] + 560, 48)
        d.execute_script(PUT_STRIPES, "stripes", box[0], box[1], box[2] - box[0], box[3] - box[1], 4)

        def blurred(picture):
            contrast = stripe_contrast(picture, box)
            return True if contrast < 3 else f"neighbouring pixels still differ by {contrast:.1f} on average"

        on_screen(d, blurred, "the stripes behind the top bar")

    def test_the_dialog_backdrop_blurs_the_page_behind_it(self):
        d = self.driver
        self.window.resize(WIDE)
        box = (20, 120, 220, 320)
        d.execute_script(PUT_STRIPES, "stripes", box[0], box[1], box[2] - box[0], box[3] - box[1], 49)
        d.find_element(By.CSS_SELECTOR, '.sidebar button[title="连接云端"]').click()
        wait_for(d, "() => document.querySelector('.modal-layer')")

        def blurred(picture):
            contrast = stripe_contrast(picture, box)
            return True if contrast < 3 else f"neighbouring pixels still differ by {contrast:.1f} on average"

        on_screen(d, blurred, "the stripes behind the dialog's backdrop")

    def test_the_window_carries_the_programs_own_icon(self):
        # What a taskbar or window switcher reads: _NET_WM_ICON on the X window,
        # width, height, then ARGB pixels, for each size.
        out = subprocess.run(["xprop", "-id", window_id(), "-notype", "-f", "_NET_WM_ICON", "32c", "=$0+\\n",
                              "_NET_WM_ICON"], capture_output=True, text=True, check=True).stdout
        self.assertIn("=", out, f"the window has no icon: {out.strip()}")
        values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
        icons = {}
        while values:
            w, h = values[0], values[1]
            icons[(w, h)] = values[2:2 + w * h]
            values = values[2 + w * h:]
        self.assertIn((128, 128), icons, f"sizes given: {sorted(icons)}")
        pixels = icons[(128, 128)]

        def argb(x, y):
            p = pixels[y * 128 + x]
            return (p >> 24) & 255, (p >> 16) & 255, (p >> 8) & 255, p & 255

        # The embedded app-icon.svg: a pale rounded square with a teal star,
        # its corners left transparent.
        self.assertEqual(argb(0, 0)[0], 0, "corner transparent")
        self.assertEqual(argb(104, 96), (255, 0xe8, 0xf6, 0xf3), "pale square")
        self.assertEqual(argb(50, 68), (255, 0x11, 0x9d, 0x8e), "teal star")

    def test_the_window_class_is_the_one_its_desktop_entry_names(self):
        # A desktop ties a window to its launcher entry (and so to the entry's
        # icon and name) by WM_CLASS against StartupWMClass.
        entry = (pathlib.Path(__file__).resolve().parents[2] / "packaging" / "com.tarnbeck.client.desktop").read_text()
        wanted = next(line.split("=", 1)[1] for line in entry.splitlines() if line.startswith("StartupWMClass="))
        out = subprocess.run(["xprop", "-id", window_id(), "WM_CLASS"], capture_output=True, text=True,
                             check=True).stdout
        self.assertEqual(out.strip(), f'WM_CLASS(STRING) = "{wanted}", "{wanted}"')

    def test_stripes_not_behind_a_filter_stay_sharp(self):
        # The probe itself: without a backdrop over them the stripes must read
        # as sharp, else a blank or scaled picture would pass the checks above.
        d = self.driver
        box = (20, 120, 220, 320)
        d.execute_script(PUT_STRIPES, "stripes", box[0], box[1], box[2] - box[0], box[3] - box[1], 49)

        def sharp(picture):
            contrast = stripe_contrast(picture, box)
            return True if contrast > 60 else f"neighbouring pixels differ by only {contrast:.1f} on average"

        on_screen(d, sharp, "bare stripes")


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
        settle_frames(d)
        shot("wide-answered")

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
    known, argv = suite_arguments("layout_e2e", "--screenshots")
    APP = known.app
    if known.screenshots:
        screenshots(known.screenshots)
        sys.exit(0)
    unittest.main(argv=argv, verbosity=2)
