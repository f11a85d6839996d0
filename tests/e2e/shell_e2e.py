#!/usr/bin/python3
"""End-to-end tests of the application: the real window, the real engine.

The application is started by WebKitWebDriver (with --automation, the only way
it serves a WebDriver session) under the display this process runs in, with a
fresh data folder. A loopback fake of the model endpoint answers local runs,
and records what reaches it, which also shows that navigations the window
refuses never leave it.

Usage: shell_e2e.py --app PATH [unittest arguments]  (needs DISPLAY: run it
under xvfb-run).
"""

import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from selenium.webdriver.common.by import By

from window_session import (REMOTE_PAGE, SCRIPT_TIMEOUT, SESSION_TIMEOUT, QuietHandler, RecordingServer, Session,
                            SystemOpener, suite_arguments)

APP = None


class FakeModel(RecordingServer):
    """Answers every chat completion with one streamed final answer."""

    def __init__(self):
        super().__init__(FakeModelHandler)


class FakeModelHandler(QuietHandler):
    def do_GET(self):
        self.server.record(self.path)
        self.reply(200, "text/html", REMOTE_PAGE)

    def do_POST(self):
        self.read_body()
        self.server.record(self.path)
        chunks = [
            {"choices": [{"index": 0, "delta": {"role": "assistant", "content": "All "}}]},
            {"choices": [{"index": 0, "delta": {"content": "done."}}]},
            {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
        ]
        body = "".join(f"data: {json.dumps(c)}\n\n" for c in chunks) + "data: [DONE]\n\n"
        self.reply(200, "text/event-stream", body.encode())


class RunningApplication(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tb-e2e-"))
        cls.data_home = cls.tmp / "data"
        cls.workspace = cls.tmp / "workspace"
        cls.workspace.mkdir()
        (cls.workspace / "notes.txt").write_text("hello\n")
        cls.model = FakeModel()
        cls.model_thread = threading.Thread(target=cls.model.serve_forever, daemon=True)
        cls.model_thread.start()
        # Addresses the window hands to the system land with this recorder.
        cls.opener = SystemOpener(cls.tmp)
        cls.session = Session(APP, cls.opener.data_home, cls.tmp, env=cls.opener.env)
        cls.driver = cls.session.driver
        # The page's own first call has been answered once the footer shows
        # what the platform allows (this build always runs the agent locally).
        cls.driver.execute_async_script(
            """
            const done = arguments[0];
            const check = () => {
              if (document.querySelector('.sidebar-footer [aria-label="模型设置"]')) done();
              else setTimeout(check, 20);
            };
            check();
            """)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.model.shutdown()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_local_database_is_created_with_its_tables(self):
        db = self.data_home / "com.tarnbeck.client" / "client.db"
        self.assertTrue(db.is_file(), db)
        with sqlite3.connect(db) as conn:
            tables = {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        self.assertLessEqual({"local_workspaces", "local_messages", "local_run_events"}, tables)

    def test_the_window_has_its_title_size_and_minimum(self):
        self.assertEqual(self.driver.title, "Tarnbeck")
        title = subprocess.run(["xdotool", "search", "--name", "^Tarnbeck$"], capture_output=True, text=True)
        self.assertEqual(title.returncode, 0, "no X window titled Tarnbeck")
        rect = self.driver.get_window_rect()
        self.assertEqual((rect["width"], rect["height"]), (1180, 780))
        screen = self.driver.execute_script("return [screen.width, screen.height]")
        self.assertEqual((rect["x"], rect["y"]), ((screen[0] - 1180) // 2, (screen[1] - 780) // 2))
        try:
            self.driver.set_window_rect(width=300, height=200)
            shrunk = self.driver.get_window_rect()
            self.assertGreaterEqual(shrunk["width"], 720)
            self.assertGreaterEqual(shrunk["height"], 560)
            self.assertEqual((shrunk["width"], shrunk["height"]), (720, 560))
        finally:
            self.driver.set_window_rect(width=1180, height=780)

    def test_the_page_shows_the_platform_answer(self):
        status, value = self.session.call("platform_capabilities")
        self.assertEqual(status, "ok")
        answer = json.loads(value)
        # The record's own key order reaches the page.
        self.assertEqual(list(answer), ["platform", "local_agent"])
        labels = {"android": "Android", "ios": "iOS"}
        footer = self.driver.find_element(By.CSS_SELECTOR, ".sidebar-footer")
        self.assertEqual(footer.find_element(By.CSS_SELECTOR, ".platform-label").text,
                         labels.get(answer["platform"], "本地客户端"))
        settings = footer.find_elements(By.CSS_SELECTOR, '[aria-label="模型设置"]')
        self.assertEqual(len(settings), 1 if answer["local_agent"] else 0)
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, ".brand").text, "Tarnbeck")

    def test_errors_reach_the_page_as_plain_text(self):
        cases = [
            ("no_such_command", {}, "Command no_such_command not found"),
            ("Platform_Capabilities", {}, "Command Platform_Capabilities not found"),
            ("local_files", {}, "invalid args `workspaceId` for command `local_files`: "
                                "command local_files missing required key workspaceId"),
            # Every start begins with no cloud connected.
            ("cloud_workspaces", {}, "请先连接 Tarnbeck 云端"),
        ]
        for cmd, args, text in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.session.call(cmd, args), ["error", text])

    def test_plugin_operations_outside_the_served_set_are_refused(self):
        for op in ["vault|remove_secret", "dialog|message", "opener|open_path"]:
            with self.subTest(op=op):
                self.assertEqual(self.session.call("plugin:" + op),
                                 ["error", f"plug-in operation {op} is not permitted"])

    def test_a_local_run_reaches_the_page_until_it_finishes(self):
        d = self.driver
        d.execute_async_script(
            """
            const done = arguments[0];
            window.__updates = [];
            window.__TARNBECK__.listen('local-run-update', ({ payload }) => window.__updates.push(payload))
              .then(() => done());
            """)
        status, ws = self.session.call("add_local_workspace", {"name": "E2E", "path": str(self.workspace)})
        self.assertEqual(status, "ok", ws)
        workspace_id = json.loads(ws)["summary"]["id"]
        config = {"api_key": "sk-test", "base_url": self.model.url, "model": "fake",
                  "max_context_tokens": 32000, "max_tool_rounds": 4}
        status, run = self.session.call("run_local_agent",
                                        {"workspaceId": workspace_id, "content": "Say done", "config": config})
        self.assertEqual(status, "ok", run)
        run_id = json.loads(run)
        updates = d.execute_async_script(
            """
            const [runId, done] = arguments;
            const check = () => {
              const end = window.__updates.find((u) => u.run_id === runId && (u.type === 'finished' || u.type === 'failed'));
              if (end) done(window.__updates); else setTimeout(check, 20);
            };
            check();
            """, run_id)
        mine = [u for u in updates if u.get("run_id") == run_id or u.get("envelope", {}).get("run_id") == run_id]
        types = [u["type"] for u in mine]
        self.assertEqual(types[-1], "finished", mine)
        self.assertEqual(mine[-1]["content"], "All done.")
        self.assertIn("event", types)
        self.assertEqual(types.count("finished"), 1)

    def test_links_off_the_page_do_not_replace_it_but_frames_load(self):
        d = self.driver
        start = d.current_url
        d.execute_script("window.__samePage = true;")
        d.execute_script(
            """
            const a = document.createElement('a');
            a.id = 'away'; a.href = arguments[0]; a.textContent = 'a link in an answer';
            const plain = document.createElement('span');
            plain.id = 'plain'; plain.textContent = 'plain text';
            a.style = 'position:fixed;left:10px;top:10px;z-index:99999;background:#fff';
            plain.style = 'position:fixed;left:10px;top:60px;z-index:99999;background:#fff';
            document.body.append(a, plain);
            """, self.model.url + "/away")
        # A press of the user's own (a WebDriver click is none): the link goes
        # to the system's handler.
        self.session.press(d.find_element(By.ID, "away"))
        self.assertEqual(self.opener.wait_for(1), [self.model.url + "/away"])
        # A script that moves the page elsewhere: the page stays. WebDriver
        # waits for a navigation in progress before it runs the next script,
        # so the checks below come after its end. Refused, it goes to the
        # system's handler instead, but only for a press of the user's: the
        # first, with the press spent on the link, goes nowhere.
        d.execute_script("location.href = arguments[0];", self.model.url + "/scripted-unpressed")
        self.session.press(d.find_element(By.ID, "plain"))
        d.execute_script("location.href = arguments[0];", self.model.url + "/scripted")
        # Until then a frame that starts loading could still be stopped with
        # the refused load.
        self.assertEqual(self.opener.wait_for(2), [self.model.url + "/away", self.model.url + "/scripted"])
        # A frame inside the page loads from the same server.
        d.execute_script(
            """
            const f = document.createElement('iframe');
            f.src = arguments[0];
            document.body.append(f);
            """, self.model.url + "/frame")
        self.assertTrue(self.model.wait_for("/frame", SCRIPT_TIMEOUT), "the frame never loaded")
        # The frame, from another origin, has no way to the native side.
        d.switch_to.frame(d.find_element(By.TAG_NAME, "iframe"))
        try:
            self.assertEqual(d.execute_script("return location.href"), self.model.url + "/frame")
            self.assertEqual(d.execute_script(
                "return [typeof window.__TARNBECK__, typeof (window.webkit && window.webkit.messageHandlers"
                " && window.webkit.messageHandlers.tarnbeck)]"), ["undefined", "undefined"])
        finally:
            d.switch_to.default_content()
        self.assertEqual(d.current_url, start)
        self.assertEqual(d.execute_script("return window.__samePage === true"), True)
        self.assertEqual(self.session.call("platform_capabilities")[0], "ok")
        # Neither the click nor the script's request ever left the window.
        self.assertFalse(self.model.saw("/away"))
        self.assertFalse(self.model.saw("/scripted"))
        self.assertFalse(self.model.saw("/scripted-unpressed"))


class VaultAcrossRestarts(unittest.TestCase):
    def test_a_record_saved_in_the_vault_reads_back_after_a_restart(self):
        with tempfile.TemporaryDirectory(prefix="tb-e2e-") as tmp:
            home = pathlib.Path(tmp)
            data_home = home / "data"
            value = list(json.dumps({"base_url": "https://cloud.example", "credentials": "secret"}).encode())

            def opened(session):
                status, config = session.call("device_vault_config")
                self.assertEqual(status, "ok", config)
                config = json.loads(config)
                path = config["snapshot_path"]
                # The page opens the vault itself at start-up, and its
                # initialize drops whatever clients were loaded before it: the
                # test's own calls must come after the page's, or they race.
                page_client = {"snapshotPath": path, "client": "tarnbeck-client", "key": "local-model-config"}
                deadline = time.monotonic() + SESSION_TIMEOUT
                while session.call("plugin:vault|get_store_record", page_client)[0] != "ok":
                    self.assertLess(time.monotonic(), deadline, "the page never opened its vault")
                    time.sleep(0.05)
                self.assertEqual(session.call("plugin:vault|initialize",
                                              {"snapshotPath": path, "password": config["password"]}),
                                 ["ok", "null"])
                return path

            first = Session(APP, data_home, home)
            try:
                path = opened(first)
                client = {"snapshotPath": path, "client": "tarnbeck-client"}
                record = dict(client, key="cloud-session")
                self.assertEqual(first.call("plugin:vault|create_client", client), ["ok", "null"])
                self.assertEqual(first.call("plugin:vault|save_store_record", dict(record, value=value)),
                                 ["ok", "null"])
                self.assertEqual(first.call("plugin:vault|save", {"snapshotPath": path}), ["ok", "null"])
            finally:
                first.close()
            folder = data_home / "com.tarnbeck.client"
            self.assertEqual((folder / "vault.salt").stat().st_size, 32)
            self.assertEqual((folder / "session.hold").read_bytes()[:5], b"PARTI")

            second = Session(APP, data_home, home)
            try:
                self.assertEqual(opened(second), path)
                self.assertEqual(second.call("plugin:vault|get_store_record", record),
                                 ["error", "the vault client 'tarnbeck-client' is not loaded; load or create it first"])
                self.assertEqual(second.call("plugin:vault|load_client", client), ["ok", "null"])
                status, read = second.call("plugin:vault|get_store_record", record)
                self.assertEqual(status, "ok", read)
                self.assertEqual(json.loads(read), value)
            finally:
                second.close()


class StartUpFailures(unittest.TestCase):
    def test_an_unwritable_data_folder_stops_start_up(self):
        with tempfile.TemporaryDirectory(prefix="tb-e2e-") as tmp:
            # A file where the data folder should be: no user, root included,
            # can create the folder there.
            blocked = pathlib.Path(tmp) / "data"
            blocked.write_text("not a folder")
            env = dict(os.environ, XDG_DATA_HOME=str(blocked), HOME=tmp, ASAN_OPTIONS="detect_leaks=0")
            result = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=SESSION_TIMEOUT)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("Failed to setup app: error encountered during setup hook: Not a directory (os error 20)\n",
                      result.stderr)


if __name__ == "__main__":
    known, argv = suite_arguments("shell_e2e")
    APP = known.app
    unittest.main(argv=argv, verbosity=2)
