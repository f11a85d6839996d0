#!/usr/bin/python3
"""End to end through the page: a local run in a real folder, driven and watched
in the real window.

The application runs with a fresh data folder and the page it embeds; the fake
model endpoint runs as a program of its own with a script of two answers: a
write_file call, then a Markdown table streamed in pieces with pauses between
them. Everything else is real: the page's views and vault, the bridge, the
router, the runner and its tools writing into a temp folder.

Usage: page_e2e.py --app PATH --fake-model PATH [unittest arguments]
(needs DISPLAY: run it under xvfb-run).
"""

import json
import pathlib
import shutil
import sqlite3
import tempfile
import unittest

from selenium.webdriver.common.by import By

from window_session import SESSION_TIMEOUT, FakeModelProgram, Session, suite_arguments

APP = None
FAKE_MODEL = None

WORKSPACE_NAME = "发布计划"
API_KEY = "sk-e2e-4f1c9a"
MODEL = "fake-model-e2e"
# Outside the BMP too: the text travels as UTF-16 in the page, as JSON over the
# bridge and as UTF-8 to the endpoint.
REQUEST = "把发布计划写进 notes/plan.md，再用表格总结 📝"
PLAN = "# 发布计划 🚀\n\n1. 冻结接口\n2. 跑完回归测试\n3. 周五发布\n"
TABLE_PIECES = [
    "计划已写好，总结如下：\n\n",
    "| 步骤 | 负责人 |\n",
    "| --- | --- |\n",
    "| 冻结接口 | Alice |\n",
    "| 回归测试 | Bob |\n",
    "| 发布 | Carol |\n",
]


def header(request, name):
    values = [value for key, value in request["headers"] if key.lower() == name.lower()]
    return values[0] if len(values) == 1 else values


class PageDriving:
    """A window of its own with a fake model endpoint, per test class, and
    what a test does in the page as a user would: dialog fields and typing."""

    @classmethod
    def open_window(cls, prefix, script):
        """A fresh data folder and an empty workspace folder, the model program with its script, the window."""
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
        cls.data_home = cls.tmp / "data"
        cls.workspace = cls.tmp / "workspace"
        cls.workspace.mkdir()
        cls.model = FakeModelProgram(FAKE_MODEL, cls.tmp, script)
        try:
            cls.session = Session(APP, cls.data_home, cls.tmp)
        except BaseException:
            cls.model.close()
            raise
        cls.driver = cls.session.driver

    @classmethod
    def tearDownClass(cls):
        try:
            cls.session.close()
        finally:
            cls.model.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, label):
        """The input of the dialog field whose label reads `label`."""
        return self.session.wait_for(
            """
            const [label] = args;
            const field = [...document.querySelectorAll('.modal label')]
              .find((el) => el.firstElementChild && el.firstElementChild.textContent === label);
            return field && field.querySelector('input, textarea');
            """, label)

    def set_value(self, element, value):
        """Types into a React-controlled field: the native setter, then an input event."""
        self.driver.execute_script(
            """
            const [el, value] = arguments;
            const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
            Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
            el.dispatchEvent(new Event('input', { bubbles: true }));
            """, element, value)

    def add_workspace(self, workspace):
        """Adds the folder the way the page adds a picked one (the native picker cannot be driven)."""
        status, added = self.session.call("add_local_workspace", {"name": WORKSPACE_NAME, "path": str(workspace)})
        self.assertEqual(status, "ok", added)
        return json.loads(added)["summary"]["id"]

    def save_model_settings(self):
        self.driver.find_element(By.CSS_SELECTOR, ".sidebar-footer button[title='模型设置']").click()
        self.set_value(self.field("API 地址"), self.model.base_url)
        self.set_value(self.field("模型"), MODEL)
        self.set_value(self.field("API Key"), API_KEY)
        save = self.driver.find_element(By.CSS_SELECTOR, ".modal .primary-button")
        self.assertEqual(save.text, "保存本次设置")
        save.click()
        self.session.wait_for("return !document.querySelector('.modal-layer');")

    def send(self, text):
        composer = self.driver.find_element(By.CSS_SELECTOR, ".composer textarea")
        self.assertEqual(composer.get_attribute("placeholder"), "让 Agent 在本地工作区完成任务")
        self.set_value(composer, text)
        self.driver.find_element(By.CSS_SELECTOR, ".send-button").click()


class LocalRunThroughThePage(PageDriving, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.open_window("tb-page-e2e-", [
            {"tool_calls": [{"name": "write_file", "arguments": {"path": "notes/plan.md", "content": PLAN}}]},
            {"text": TABLE_PIECES, "pause_ms": 400},
        ])
        (cls.workspace / "README.md").write_text("# 项目\n")

    # --- page helpers ----------------------------------------------------------

    def click_file_row(self, name):
        row = self.session.wait_for(
            """
            const [name] = args;
            return [...document.querySelectorAll('.files-panel .file-row')]
              .find((row) => row.querySelector('.file-name').textContent === name);
            """, name)
        row.click()

    # --- the flow --------------------------------------------------------------

    def test_a_local_run_is_watched_live_its_answer_rendered_and_its_file_opened(self):
        d = self.driver
        self.session.wait_for("return document.querySelector('.welcome-state');")

        # The native picker cannot be driven: the folder is added the way the
        # page adds a picked one, then the page starts afresh and finds it.
        self.add_workspace(self.workspace)
        d.refresh()
        selected = self.session.wait_for("return document.querySelector('.workspace-button.workspace-selected');")
        self.assertEqual(selected.text, WORKSPACE_NAME)
        self.session.wait_for(
            "return [...document.querySelectorAll('.file-row .file-name')].some((n) => n.textContent === 'README.md');")

        self.save_model_settings()

        # The run's updates as the page receives them, beside the page's own listener.
        d.execute_async_script(
            """
            const done = arguments[0];
            window.__updates = [];
            window.__TARNBECK__.listen('local-run-update', ({ payload }) => window.__updates.push(payload))
              .then(() => done());
            """)
        self.send(REQUEST)

        # While the second answer streams (six pieces, 400 ms apart), after the tool ran.
        live = self.session.wait_for(
            """
            const live = document.querySelector('.live-run');
            const rows = live ? [...live.querySelectorAll('.event-row')].map((row) => row.textContent) : [];
            return rows.length > 0 && { heading: live.querySelector('.live-heading').textContent, rows };
            """)
        self.assertEqual(live, {"heading": "正在推进", "rows": ["write_file"]})
        # A row's check mark is an image written into the page's style, which
        # the window's policy has to let the page draw.
        mark = d.execute_async_script(
            """
            const done = arguments[0];
            const row = document.querySelector('.live-run .event-row');
            const url = /url\\("?([^")]*)"?\\)/.exec(getComputedStyle(row, '::before').backgroundImage);
            if (!url) { done('no image'); return; }
            const image = new Image();
            image.onload = () => done(image.naturalWidth);
            image.onerror = () => done('failed: ' + url[1]);
            image.src = url[1];
            """)
        self.assertEqual(mark, 52)

        article = self.session.wait_for(
            """
            if (document.querySelector('.live-run')) return null;
            const table = document.querySelector('article.message.message-assistant table');
            return table && table.closest('article');
            """)
        cells = self.driver.execute_script(
            "return [...arguments[0].querySelectorAll('tr')].map((tr) => [...tr.children].map((c) => c.textContent));",
            article)
        self.assertEqual(cells, [["步骤", "负责人"], ["冻结接口", "Alice"], ["回归测试", "Bob"], ["发布", "Carol"]])
        self.assertEqual(article.find_element(By.TAG_NAME, "p").text, "计划已写好，总结如下：")
        users = d.execute_script(
            "return [...document.querySelectorAll('article.message.message-user')].map((a) => a.textContent);")
        self.assertEqual(users, [REQUEST])
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, ".error-banner"), [])

        # The runner hands the final answer on piece by piece, as the endpoint
        # sent it, and ends with one "finished".
        updates = d.execute_script("return window.__updates;")
        self.assertEqual([u["text"] for u in updates if u["type"] == "text"], TABLE_PIECES)
        self.assertEqual([u["type"] for u in updates if u["type"] != "event"], ["text"] * len(TABLE_PIECES) + ["finished"])

        self.click_file_row("notes")
        self.session.wait_for("return document.querySelector('.files-title').textContent === 'notes';")
        self.click_file_row("plan.md")
        editor = self.session.wait_for("return document.querySelector('.file-editor');")
        self.assertEqual(d.execute_script("return arguments[0].value;", editor), PLAN)
        self.assertEqual(d.find_element(By.CSS_SELECTOR, ".files-title").text, "plan.md")
        self.assertEqual((self.workspace / "notes" / "plan.md").read_text(), PLAN)

        # The endpoint got the key and the model saved in the dialog, on both
        # requests of the run, and the request as it was typed.
        requests = self.model.requests()
        self.assertEqual(len(requests), 2, requests)
        for request in requests:
            self.assertEqual(request["target"], "/v1/chat/completions")
            self.assertEqual(header(request, "Authorization"), f"Bearer {API_KEY}")
            self.assertEqual(request["body"]["model"], MODEL)
        first, second = (request["body"]["messages"] for request in requests)
        self.assertEqual([m["content"] for m in first if m["role"] == "user"], [REQUEST])
        self.assertEqual([m["role"] for m in second][-2:], ["assistant", "tool"])


class AnswerThroughARunsEnd(PageDriving, unittest.TestCase):
    """A run's end in a long conversation: the stored answer comes a whole
    conversation's read after the run's end, and the answer must stay on
    screen meanwhile."""

    STORED = 2000
    PIECES = ["最终答复开头：", "逐条整理了计划，", "答复结尾标记。"]

    @classmethod
    def setUpClass(cls):
        cls.open_window("tb-page-e2e-end-", [{"text": cls.PIECES, "pause_ms": 50}])

    def test_the_answer_is_on_screen_in_every_frame_through_the_runs_end(self):
        self.session.wait_for("return document.querySelector('.welcome-state');")
        workspace_id = self.add_workspace(self.workspace)
        db = self.data_home / "com.tarnbeck.client" / "client.db"
        rows = [(f"m-{i}", workspace_id, "assistant" if i % 2 else "user", "text",
                 f"第 {i} 条：" + "计划里的一项细节，" * 60, "", 1767600000000 + i * 1000, "2026-01-05T08:00:00Z")
                for i in range(self.STORED)]
        with sqlite3.connect(db, timeout=SESSION_TIMEOUT) as conn:
            conn.executemany("INSERT INTO local_messages (id, workspace_id, role, type, content, payload, timestamp,"
                             " created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
        self.driver.refresh()
        self.session.wait_for(
            "const [last] = args; return [...document.querySelectorAll('article.message')]"
            ".some((a) => a.textContent.startsWith(last));", f"第 {self.STORED - 1} 条")
        self.save_model_settings()

        # What the conversation shows in every frame, from the send until the
        # stored answer shows with no run block: whether each piece of the
        # answer is in it, and whether the run's block is.
        self.driver.execute_script(
            """
            const [pieces] = arguments;
            const frames = [];
            window.__frames = null;
            const sample = () => {
              const list = document.querySelector('.message-list');
              const text = list ? list.textContent : '';
              const live = !!document.querySelector('.live-run');
              const stored = [...document.querySelectorAll('article.message-assistant')]
                .some((a) => pieces.every((piece) => a.textContent.includes(piece)));
              frames.push({ pieces: pieces.map((piece) => text.includes(piece)), live, stored });
              if (stored && !live) window.__frames = frames;
              else requestAnimationFrame(sample);
            };
            requestAnimationFrame(sample);
            """, self.PIECES)
        self.send("整理计划")
        frames = self.session.wait_for("return window.__frames;")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".error-banner"), [])
        self.assertTrue(frames[-1]["stored"] and not frames[-1]["live"], frames[-1])
        # The block leaves in the frame that shows the stored answer: never both.
        self.assertEqual([n for n, frame in enumerate(frames) if frame["live"] and frame["stored"]], [])
        # From the first frame that shows a piece, every later frame shows it.
        for i, piece in enumerate(self.PIECES):
            first = next(n for n, frame in enumerate(frames) if frame["pieces"][i])
            gone = [n for n, frame in enumerate(frames[first:], first) if not frame["pieces"][i]]
            self.assertEqual(gone, [], f"frames without {piece!r}, of {len(frames)}: {frames[first:][:12]}")


if __name__ == "__main__":
    known, argv = suite_arguments("page_e2e", "--fake-model")
    APP = known.app
    FAKE_MODEL = str(pathlib.Path(known.fake_model).resolve())
    unittest.main(argv=argv, verbosity=2)
