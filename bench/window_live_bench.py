#!/usr/bin/python3
"""The page's live-update benchmark in the real application window.

The optimised application (WebKitGTK, the engine's default compositing
policy) runs under the display this process runs in, started by
WebKitWebDriver with a fresh data folder. Its local store holds a workspace of
2,000 messages (half user text, half answers of about a kilobyte of Markdown
with a table, a list and a code block), written into its SQLite file; the
page shows them, and local runs are started from the composer against a
loopback model endpoint here. Every update comes from the native side: the
runner, the update forwarder and the bridge, as a user's run would.

Each update is timed inside the page, from the moment the bridge's adapter
delivers it to the first painted frame that shows it. A frame counts as
painted once a task queued from its requestAnimationFrame callback runs:
rendering and painting happen between the two, and the bench prints that
part apart from the time until the frame began. WebKit's performance.now()
counts whole milliseconds here, and so do the figures.

An update is compared with the engine's own floor for the same change, taken
in the same window and run, inside the same live block: the row the view
renders for a tool call, added by plain DOM code where the view adds it, then
the page's own scroll to the end; and the rendered HTML of a whole answer
(the previous run's, as the page showed it), added the same way. Each is
timed from just before the change to the first painted frame after it, and
taken away again once painted. Beside them, bare frames: the same probe with
nothing changed. Floor and bare samples take turns in every pause between two
tool calls, through all the runs, while the run waits on the model and no
update is on its way (a sample that an update met anyway is dropped).

What the runner sends decides the shape of the updates:
- A tool call's start is paced: the endpoint holds each answer until the page
  has painted the previous tool call and the samples of that pause are
  taken (then a pause of 0-16 ms), so exactly one tool call is on its way at
  a time. The runner's other events of that step (the model request's end
  just before it; the tool's end, the step's end and the next request's start
  right after it) come with it, as they always do.
- Text comes only as the pieces of a run's final answer, which the runner
  hands on together once the answer is complete, followed at once by the
  run's end. The answer is timed once, from the arrival of its first piece to
  the first painted frame that shows all of it, in the streamed text or, when
  the run's end came first, in the stored answer.
A run takes at most 100 steps, so the 1,000 updates of the page's own bench
become RUNS runs of 99 tool calls and a final answer of 100 pieces.

Usage: window_live_bench.py --app PATH [--dump FILE]  (needs DISPLAY: run it
under xvfb-run; `make bench` does). --dump writes every sample as JSON.
"""

import json
import math
import os
import pathlib
import queue
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

# The window suites' helpers, imported without writing compiled copies into
# the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from selenium.webdriver.common.by import By  # noqa: E402

from window_session import SESSION_TIMEOUT, QuietHandler, RecordingServer, Session, suite_arguments  # noqa: E402

MESSAGE_COUNT = 2000
RUNS = 5
# A run's step limit is 100: 99 steps with a tool call, then the answer.
MAX_TOOL_ROUNDS = 100
TOOL_CALLS_PER_RUN = MAX_TOOL_ROUNDS - 1
PIECES_PER_ANSWER = 100
# The goals, each beside the figure it is about in the output: times the
# engine's floor for the same change.
TOOL_CALL_MEDIAN_GOAL = 1.1
TOOL_CALL_P95_GOAL = 1.25
ANSWER_MEDIAN_GOAL = 1.3
# A frame that begins later than this after its change missed the frame it
# could have been (at 60 frames a second).
LATE_FRAME_MS = 18
# The floor for an answer in every this many pauses (it needs a previous
# run's answer); a bare frame and the floor for a row in every pause.
ANSWER_FLOOR_EVERY = 3
# Hang guards only.
BENCH_SCRIPT_TIMEOUT = 300
ANSWER_WAIT = 300
# Longer than a probe's own limit, shorter than the driver's read timeout.
STALL_MS = 30000

WORKSPACE_NAME = "长对话"
API_KEY = "sk-bench"
MODEL = "bench-model"
VAULT_CLIENT = "tarnbeck-client"
MODEL_CONFIG_KEY = "local-model-config"
REQUEST = "把所有计划整理成一张总表"


# --- the stored conversation: the same messages as the page's own bench -------

# The page's bench keeps the turn's two texts, with {i}, {i+N} and {i%N} for the turn.
SAMPLE_DIR = pathlib.Path(__file__).resolve().parent.parent / "page" / "bench"


def sample(name):
    template = (SAMPLE_DIR / name).read_text(encoding="utf-8").rstrip("\n")

    def fill(i):
        def value(match):
            op, n = match.group(1), match.group(2)
            return str(i if op is None else i + int(n) if op == "+" else i % int(n))
        return re.sub(r"\{i(?:([+%])(\d+))?\}", value, template)
    return fill


user_text = sample("sample-question.txt")
assistant_markdown = sample("sample-answer.md")


def store_conversation(db_path, workspace_id):
    """Writes the 2,000 messages into the application's own database, beside
    the running application (the store keeps its file in WAL mode)."""
    start = 1767600000000  # 2026-01-05T08:00:00Z
    rows = []
    for i in range(MESSAGE_COUNT):
        turn, user = i // 2, i % 2 == 0
        rows.append((f"m-{i}", workspace_id, "user" if user else "assistant", "text",
                     user_text(turn) if user else assistant_markdown(turn), "", start + i * 1000,
                     "2026-01-05T08:00:00Z"))
    with sqlite3.connect(db_path, timeout=SESSION_TIMEOUT) as db:
        db.executemany(
            "INSERT INTO local_messages (id, workspace_id, role, type, content, payload, timestamp, created_at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
    return sum(len(r[4].encode()) for r in rows if r[2] == "assistant") // (MESSAGE_COUNT // 2)


# --- the model endpoint -----------------------------------------------------------

def sse(chunks):
    body = "".join(f"data: {json.dumps(c, ensure_ascii=False)}\n\n" for c in chunks) + "data: [DONE]\n\n"
    return body.encode()


def delta(content, finish=None):
    return {"id": "chatcmpl-bench", "object": "chat.completion.chunk",
            "choices": [{"index": 0, "delta": content, "finish_reason": finish}]}


def tool_call_answer(step):
    call = {"index": 0, "id": f"call-{step}", "type": "function",
            "function": {"name": "read_file", "arguments": json.dumps({"path": f"src/module-{step}.ts"})}}
    return sse([delta({"role": "assistant", "tool_calls": [call]}), delta({}, "tool_calls")])


def text_piece(step):
    marker = f"片段{step}"
    return f"{marker}。\n\n" if step % 8 == 7 else f"{marker}，写入 `module-{step}` "


def final_answer(pieces):
    return sse([delta({"role": "assistant", "content": p}) for p in pieces] + [delta({}, "stop")])


class PacedModel(RecordingServer):
    """Answers each chat completion with the next answer released to it, and
    holds the request until there is one."""

    def __init__(self):
        super().__init__(PacedModelHandler)
        self.answers = queue.Queue()
        self.request_bytes = []

    def release(self, body):
        self.answers.put(body)

    def shutdown(self):
        self.answers.put(None)
        super().shutdown()


class PacedModelHandler(QuietHandler):
    def do_POST(self):
        self.server.request_bytes.append(len(self.read_body()))
        self.server.record(self.path)
        try:
            body = self.server.answers.get(timeout=ANSWER_WAIT)
        except queue.Empty:
            body = None
        if body is None:
            self.send_error(503)
            return
        self.reply(200, "text/event-stream", body)


# --- in the page -------------------------------------------------------------------

# Takes each "local-run-update" first of all listeners: the adapter calls its
# listeners in the order of its table, and the page's own subscribed at
# start-up. The table is found by its insertion of this listener and this
# listener moved to its front; the page's listener still gets every update,
# in the same task. Then a timed probe for every tool call and every answer.
INSTALL = r"""
const done = arguments[arguments.length - 1];
const probe = {
  // Resolves once the first frame in which ready() holds has been painted,
  // with when (performance.now()), the frames that took (1 when it was the
  // first frame after the call) and when that frame's callbacks ran.
  painted(ready, what, limitMs = 10000) {
    const since = performance.now();
    let frames = 0;
    return new Promise((resolve, reject) => {
      const frame = () => {
        frames++;
        if (!ready()) {
          if (performance.now() - since > limitMs) reject(new Error(`${what} never showed`));
          else requestAnimationFrame(frame);
          return;
        }
        const channel = new MessageChannel();
        const frameAt = performance.now();
        channel.port1.onmessage = () => resolve({ at: performance.now(), frames, frameAt });
        channel.port2.postMessage(null);
      };
      requestAnimationFrame(frame);
    });
  },
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};
const bench = {
  probe,
  results: [],
  failures: [],
  ended: [],
  counts: {},
  rows: new Map(),
  waiters: [],
  // Every delivery: when it came and what it brought.
  deliveries: [],
  // The markers of the first and the last piece of the answer on its way.
  answer: null,
  settle() {
    this.waiters = this.waiters.filter((waiter) => !waiter());
  },
  // Resolves once `n` timed updates are painted or given up, a run failed,
  // or nothing came for limitMs.
  when(n, limitMs) {
    return new Promise((resolve) => {
      let timer = 0;
      const answer = (stalled) => {
        clearTimeout(timer);
        resolve({ stalled, timed: this.results.length, failures: this.failures, ended: this.ended,
                  counts: this.counts });
      };
      const check = () => {
        const failed = this.ended.some((end) => end.type === 'failed');
        if (this.results.length + this.failures.length < n && !failed) return false;
        answer(false);
        return true;
      };
      if (check()) return;
      this.waiters.push(check);
      timer = setTimeout(() => {
        this.waiters = this.waiters.filter((waiter) => waiter !== check);
        answer(true);
      }, limitMs);
    });
  },
};
const live = () => document.querySelector('.live-run');
const articles = () => document.querySelectorAll('.message-list article.message');
const streamText = () => live()?.querySelector('.stream-text')?.textContent ?? '';
const answerText = () => {
  if (live()) return '';
  const all = articles();
  return all.length > 0 ? all[all.length - 1].textContent : '';
};
// Times one change from `start` to the first painted frame in which ready()
// holds; shownInDom() tells when the DOM first showed it.
const timed = (kind, ready, shownInDom, what, extra = () => ({})) => {
  const start = performance.now();
  const delivery = bench.deliveries.length - 1;
  let dom = 0;
  const watcher = new MutationObserver(() => {
    if (dom === 0 && shownInDom()) dom = performance.now();
  });
  watcher.observe(document.querySelector('.message-list'), { subtree: true, childList: true, characterData: true });
  probe.painted(ready, what).then(
    ({ at, frames, frameAt }) => {
      watcher.disconnect();
      bench.results.push({ kind, ms: at - start, frames, frame: frameAt - start, dom: dom === 0 ? null : dom - start,
                           delivery, start, ...extra() });
      bench.settle();
    },
    (error) => {
      watcher.disconnect();
      bench.failures.push(error.message);
      bench.settle();
    });
};
// Through a run's end: once the answer's first piece is on screen, whether
// every frame shows it, in the streamed text or in the stored answer, until
// the stored answer shows. Only frames of the answer are looked at.
bench.answerFrames = 0;
bench.answerGaps = 0;
let watching = null;
const watchAnswer = () => {
  const marker = watching.marker;
  const stored = answerText().includes(marker);
  if (stored || streamText().includes(marker)) watching.seen = true;
  else if (watching.seen) bench.answerGaps++;
  if (watching.seen) bench.answerFrames++;
  if (stored) watching = null;
  else requestAnimationFrame(watchAnswer);
};
// Updates dispatched in one task came in one delivery.
let delivering = null;
const onUpdate = ({ payload }) => {
  const kind = payload.type === 'event' ? payload.envelope.event.type : payload.type;
  if (delivering === null) {
    // From the event's own time stamp, taken by the runner, to here: the
    // broadcast, the forwarder, the bridge and the page's task queue.
    delivering = { at: performance.now(), kinds: [],
                   sinceEvent: payload.type === 'event' ? Date.now() - payload.envelope.timestamp_ms : null };
    bench.deliveries.push(delivering);
    queueMicrotask(() => { delivering = null; });
  }
  delivering.kinds.push(kind);
  bench.counts[kind] = (bench.counts[kind] || 0) + 1;
  if (kind === 'tool_call_started') {
    const run = payload.envelope.run_id;
    const expected = (bench.rows.get(run) || 0) + 1;
    bench.rows.set(run, expected);
    const shown = () => (live()?.querySelectorAll('.event-row').length ?? 0) === expected;
    timed('event', shown, shown, `the row of ${payload.envelope.event.trace.tool_call_id}`);
  } else if (kind === 'text' && bench.answer !== null && payload.text.includes(bench.answer.first)) {
    const marker = bench.answer.last;
    bench.answer = null;
    watching = { marker, seen: false };
    requestAnimationFrame(watchAnswer);
    // In the streamed text; or, once the run's end took the live block away
    // before the answer was drawn there, in the stored answer.
    let where = null;
    const ready = () => {
      if (streamText().includes(marker)) where = 'stream';
      else if (answerText().includes(marker)) where = 'answer';
      else return false;
      return true;
    };
    timed('answer', ready, () => streamText().includes(marker) || answerText().includes(marker),
          `the answer up to ${marker}`, () => ({ where }));
  } else if (kind === 'finished' || kind === 'failed') {
    bench.ended.push(payload);
    bench.settle();
  }
};

// The engine's floor: the same changes by plain DOM code, inside the live
// block, each taken away again once painted.
const scroller = () => document.querySelector('.conversation');
// What the page's own scroll to the end does: it reads where the reader is,
// then moves to the end.
const toEnd = () => {
  const element = scroller();
  const nearEnd = element.scrollHeight - element.scrollTop - element.clientHeight;
  element.scrollTop = element.scrollHeight;
  return nearEnd;
};
const ROWS_PER_BLOCK = 32;
const changes = {
  bare: () => () => {},
  row: () => {
    const list = live().querySelector('.event-list');
    const blocks = list.querySelectorAll('.event-block');
    const rows = live().querySelectorAll('.event-row');
    const row = rows[rows.length - 1].cloneNode(true);
    let block = blocks[blocks.length - 1];
    let added = row;
    if (block.children.length >= ROWS_PER_BLOCK) {
      block = document.createElement('div');
      block.className = 'event-block';
      list.append(block);
      added = block;
    }
    block.append(row);
    toEnd();
    return () => added.remove();
  },
  answer: (html) => {
    const text = document.createElement('div');
    text.className = 'stream-text';
    text.innerHTML = html;
    live().append(text);
    toEnd();
    return () => text.remove();
  },
};
bench.sample = async (kind, waitMs, html) => {
  await probe.wait(waitMs);
  const before = bench.deliveries.length;
  const start = performance.now();
  const undo = changes[kind](html);
  const dom = performance.now() - start;
  const { at, frameAt } = await probe.painted(() => true, `a ${kind} frame`);
  undo();
  // The frame that takes it away again, before anything else is timed.
  await probe.painted(() => true, 'the frame after a sample');
  if (bench.deliveries.length !== before) return null;
  return { kind, ms: at - start, frame: frameAt - start, dom, start };
};
// The rendered HTML of the latest stored answer, as the page shows it.
bench.storedAnswerHtml = () => {
  const all = document.querySelectorAll('.message-list article.message-assistant');
  return all[all.length - 1].innerHTML;
};

let table = null;
const set = Map.prototype.set;
let subscribed;
Map.prototype.set = function (key, value) {
  if (value && value.fn === onUpdate) table = this;
  return set.call(this, key, value);
};
try {
  subscribed = window.__TARNBECK__.listen('local-run-update', onUpdate);
} finally {
  Map.prototype.set = set;
}
if (table === null) {
  done({ error: "the bridge adapter's listener table was not found" });
} else {
  for (const [id, entry] of [...table]) {
    if (entry.fn === onUpdate) continue;
    table.delete(id);
    table.set(id, entry);
  }
  Object.defineProperty(window, '__liveBench', { value: bench });
  subscribed.then(() => done({ error: null }), (error) => done({ error: String(error) }));
}
"""

# Whether the conversation's latest message shows, with no run going on; the
# page may keep only the messages around the reading place in its DOM.
LATEST_SHOWN = """
const [latest] = args;
const all = document.querySelectorAll('.message-list article.message');
return !document.querySelector('.live-run') && all.length > 0 && all[all.length - 1].textContent.includes(latest);
"""

# The samples of one pause, one after another.
SAMPLES = r"""
const [plan, html, done] = arguments;
(async () => {
  const taken = [];
  for (const [kind, waitMs] of plan) taken.push(await window.__liveBench.sample(kind, waitMs, html));
  return taken;
})().then(done, (error) => done({ error: String(error) }));
"""


# --- figures -------------------------------------------------------------------------

def stats(samples):
    ordered = sorted(samples)
    at = lambda q: ordered[min(len(ordered) - 1, math.ceil(q * len(ordered)) - 1)]  # noqa: E731
    return at(0.5), at(0.95)


def ms(value):
    return f"{value:.1f} ms"


def share(part, whole):
    return f"{part} of {whole} ({100 * part / whole:.0f} %)" if whole else "none"


def table(rows):
    header = ["figure", "app", "floor", "app/floor", "goal", "", "bare", "app/bare", "floor/bare"]
    rows = [header] + rows
    widths = [max(len(r[c]) for r in rows) for c in range(len(header))]
    for r in rows:
        print("  ".join(cell.ljust(widths[c]) if c == 0 else cell.rjust(widths[c]) for c, cell in enumerate(r)))


def verdict(met):
    return "met" if met else "MISSED"


def row(figure, app, floor, bare, goal_ratio=None):
    ratio = app / floor
    goal = ["", ""] if goal_ratio is None else [f"at most {goal_ratio:.2f}x floor", verdict(ratio <= goal_ratio)]
    return [figure, ms(app), ms(floor), f"{ratio:.2f}x"] + goal + [ms(bare), f"{app / bare:.2f}x",
                                                                   f"{floor / bare:.2f}x"]


# --- the run -------------------------------------------------------------------------

class Bench:
    def __init__(self, app, tmp):
        self.tmp = tmp
        self.workspace = tmp / "workspace"
        (self.workspace / "src").mkdir(parents=True)
        for step in range(RUNS * TOOL_CALLS_PER_RUN):
            (self.workspace / "src" / f"module-{step}.ts").write_text(
                f"export const step{step} = (input: string) => input.trim();\n")
        self.model = PacedModel()
        threading.Thread(target=self.model.serve_forever, daemon=True).start()
        self.session = Session(app, tmp / "data", tmp)
        self.driver = self.session.driver
        self.db = tmp / "data" / "com.tarnbeck.client" / "client.db"

    def close(self):
        try:
            self.session.close()
        finally:
            self.model.shutdown()

    def call(self, cmd, args=None):
        status, value = self.session.call(cmd, args)
        if status != "ok":
            raise RuntimeError(f"{cmd}: {value}")
        return json.loads(value)

    def wait(self, condition, *args):
        return self.session.wait_for(condition, *args)

    def prepare(self):
        """The workspace with its stored conversation, and the page's own model
        configuration in its vault; then the page starts afresh with both."""
        workspace_id = self.call("add_local_workspace", {"name": WORKSPACE_NAME, "path": str(self.workspace)})[
            "summary"]["id"]
        markdown_bytes = store_conversation(self.db, workspace_id)
        vault = self.call("device_vault_config")
        path = vault["snapshot_path"]
        record = {"snapshotPath": path, "client": VAULT_CLIENT, "key": MODEL_CONFIG_KEY}
        # Only once the page has opened the vault itself: its opening drops
        # whatever clients were loaded before.
        deadline = time.monotonic() + SESSION_TIMEOUT
        while self.session.call("plugin:vault|get_store_record", record)[0] != "ok":
            if time.monotonic() > deadline:
                raise RuntimeError("the page never opened its vault")
            time.sleep(0.05)
        config = {"api_key": API_KEY, "base_url": self.model.url + "/v1", "model": MODEL,
                  "max_context_tokens": 128000, "max_tool_rounds": MAX_TOOL_ROUNDS}
        self.call("plugin:vault|save_store_record", dict(record, value=list(json.dumps(config).encode())))
        self.call("plugin:vault|save", {"snapshotPath": path})
        self.driver.refresh()
        self.wait("return document.querySelector('.workspace-button.workspace-selected');")
        self.wait(LATEST_SHOWN, f"第 {(MESSAGE_COUNT - 1) // 2} 轮结果")
        # The page reads its configuration at start-up, after the vault has
        # opened: the dialog shows it once it is there.
        deadline = time.monotonic() + SESSION_TIMEOUT
        while True:
            self.driver.find_element(By.CSS_SELECTOR, ".sidebar-footer button[title='模型设置']").click()
            address = self.wait(
                """
                const field = [...document.querySelectorAll('.modal label')]
                  .find((el) => el.firstElementChild && el.firstElementChild.textContent === 'API 地址');
                return field && field.querySelector('input').value;
                """)
            self.driver.find_element(By.CSS_SELECTOR, ".modal .icon-button").click()
            self.wait("return !document.querySelector('.modal-layer');")
            if address == config["base_url"]:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"the page never read its saved model configuration (it shows {address})")
            time.sleep(0.1)
        return markdown_bytes

    def install(self):
        self.driver.set_script_timeout(BENCH_SCRIPT_TIMEOUT)
        answer = self.driver.execute_async_script(INSTALL)
        if answer["error"]:
            raise RuntimeError(answer["error"])

    def send(self):
        composer = self.driver.find_element(By.CSS_SELECTOR, ".composer textarea")
        self.driver.execute_script(
            """
            const [el, value] = arguments;
            Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, value);
            el.dispatchEvent(new Event('input', { bubbles: true }));
            """, composer, REQUEST)
        self.driver.find_element(By.CSS_SELECTOR, ".send-button").click()
        self.wait("return document.querySelector('.live-run');")

    def timed(self, n):
        """Waits until n updates are timed; a failed run or an update never shown ends the bench."""
        state = self.driver.execute_async_script(
            "const [n, limit, done] = arguments; window.__liveBench.when(n, limit).then(done);", n, STALL_MS)
        failed = [end for end in state["ended"] if end["type"] == "failed"]
        if failed or state["failures"] or state["stalled"]:
            raise RuntimeError(f"waiting for {n} timed updates: {state}")
        return state

    def model_waits(self, requests):
        """Returns once the endpoint holds its requests-th request: the run then waits on it."""
        deadline = time.monotonic() + ANSWER_WAIT
        while len(self.model.request_bytes) < requests:
            if time.monotonic() > deadline:
                raise RuntimeError(f"the run never sent its model request {requests}")
            time.sleep(0.001)

    def samples(self, pause, answer_html):
        """The floor and bare samples of one pause, in an order that turns with the pauses."""
        kinds = ["bare", "row"]
        if answer_html is not None and pause % ANSWER_FLOOR_EVERY == 0:
            kinds.append("answer")
        turn = pause % len(kinds)
        kinds = kinds[turn:] + kinds[:turn]
        plan = [[kind, ((pause * 3 + k) * 7) % 17] for k, kind in enumerate(kinds)]
        taken = self.driver.execute_async_script(SAMPLES, plan, answer_html or "")
        if isinstance(taken, dict):
            raise RuntimeError(taken["error"])
        return taken

    def run(self):
        markdown_bytes = self.prepare()
        self.install()
        timed = 0
        step = 0
        piece = 0
        requests = 0
        samples = []
        answer_html = None
        for run in range(RUNS):
            self.send()
            requests += 1
            for _ in range(TOOL_CALLS_PER_RUN):
                time.sleep(((timed * 7) % 17) / 1000)
                self.model.release(tool_call_answer(step))
                step += 1
                timed += 1
                self.timed(timed)
                requests += 1
                self.model_waits(requests)
                samples += self.samples(step, answer_html)
            pieces = [text_piece(piece + k) for k in range(PIECES_PER_ANSWER)]
            first, last = f"片段{piece}", f"片段{piece + PIECES_PER_ANSWER - 1}"
            piece += PIECES_PER_ANSWER
            self.driver.execute_script("window.__liveBench.answer = { first: arguments[0], last: arguments[1] };",
                                       first, last)
            self.model.release(final_answer(pieces))
            timed += 1
            state = self.timed(timed)
            if [end["type"] for end in state["ended"]] != ["finished"] * (run + 1):
                raise RuntimeError(f"run {run + 1} did not end with one 'finished': {state['ended']}")
            # Settled before the next run: the stored answer shown last.
            self.wait(LATEST_SHOWN, last)
            answer_html = self.driver.execute_script("return window.__liveBench.storedAnswerHtml();")
        bench = self.driver.execute_script(
            "const b = window.__liveBench; return { results: b.results, counts: b.counts, deliveries: b.deliveries,"
            " gaps: b.answerGaps, frames: b.answerFrames, origin: performance.timeOrigin };")
        bench["banners"] = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, ".error-banner")]
        return markdown_bytes, bench, samples


def webkit_version():
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libwebkit2gtk-4.1-0"],
                              capture_output=True, text=True).stdout or "unknown"
    except OSError:
        return "unknown"


def main():
    known, _ = suite_arguments("window_live_bench", "--dump")
    if os.environ.get("WEBKIT_DISABLE_COMPOSITING_MODE"):
        sys.exit("window_live_bench: WEBKIT_DISABLE_COMPOSITING_MODE is set; the bench measures the engine's default")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tb-window-bench-"))
    try:
        bench = Bench(known.app, tmp)
        try:
            markdown_bytes, page, samples = bench.run()
            request_mb = max(bench.model.request_bytes) / 1e6
        except BaseException:
            print("window_live_bench: what the application and its driver wrote:\n" + bench.session.output()[-5000:],
                  file=sys.stderr)
            raise
        finally:
            bench.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    report(markdown_bytes, page, samples, request_mb)
    if known.dump:
        # Every sample as taken, for a closer look; times are performance.now()
        # in the page, whose origin is `origin` (milliseconds since the epoch).
        pathlib.Path(known.dump).write_text(json.dumps({"page": page, "samples": samples}))
    if page["banners"]:
        print(f"window_live_bench: the page showed errors: {page['banners']}", file=sys.stderr)
        sys.exit(1)


def report(markdown_bytes, page, samples, request_mb):
    results, deliveries = page["results"], page["deliveries"]
    events = [r for r in results if r["kind"] == "event"]
    answers = [r for r in results if r["kind"] == "answer"]
    taken = [s for s in samples if s is not None]
    bare = [s for s in taken if s["kind"] == "bare"]
    rows = [s for s in taken if s["kind"] == "row"]
    answer_floor = [s for s in taken if s["kind"] == "answer"]
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"window_live_bench: {MESSAGE_COUNT} stored messages ({MESSAGE_COUNT // 2} of them Markdown, "
          f"{markdown_bytes} bytes each), {RUNS} local runs: {len(events)} tool calls paced one at a time, "
          f"{len(answers)} answers of {PIECES_PER_ANSWER} pieces as the runner sends them; floor samples: "
          f"{len(rows)} rows, {len(answer_floor)} answers; {len(bare)} bare frames "
          f"({len(samples) - len(taken)} samples dropped: an update came meanwhile); "
          f"WebKitGTK {webkit_version()}, the application's optimised build; load average {load}")
    bare_median, bare_p95 = stats([b["ms"] for b in bare])
    tool_median, tool_p95 = stats([r["ms"] for r in events])
    row_median, row_p95 = stats([r["ms"] for r in rows])
    answer_median, answer_p95 = stats([r["ms"] for r in answers])
    floor_median, floor_p95 = stats([r["ms"] for r in answer_floor])
    table([
        row("tool call -> painted frame, median", tool_median, row_median, bare_median, TOOL_CALL_MEDIAN_GOAL),
        row("tool call -> painted frame, 95th percentile", tool_p95, row_p95, bare_p95, TOOL_CALL_P95_GOAL),
        row("answer (first piece -> painted), median", answer_median, floor_median, bare_median, ANSWER_MEDIAN_GOAL),
        row("answer (first piece -> painted), 95th percentile", answer_p95, floor_p95, bare_p95),
    ])
    # Where the time goes: until the frame that shows the change begins (the
    # page's own work on it and the wait for the engine's next frame), then
    # that frame's rendering, up to a task queued from it.
    split = []
    for kind, picked in [("bare", bare), ("row floor", rows), ("tool call", events), ("answer floor", answer_floor),
                         ("answer", answers)]:
        to_frame = stats([r["frame"] for r in picked])[0]
        rendering = stats([r["ms"] - r["frame"] for r in picked])[0]
        late = sum(1 for r in picked if r["frame"] > LATE_FRAME_MS)
        split.append(f"    {kind}: {ms(to_frame)} + {ms(rendering)}; its frame began more than {LATE_FRAME_MS} ms "
                     f"after it: {share(late, len(picked))}")
    print("  medians until the frame begins + of its rendering:\n" + "\n".join(split))
    for kind, app, floor in [("tool call", events, rows), ("answer", answers, answer_floor)]:
        dom = [r["dom"] for r in app if r["dom"] is not None]
        print(f"  {kind}s in the DOM after median {ms(stats(dom)[0])}, p95 {ms(stats(dom)[1])}; "
              f"the floor's change and scroll took median {ms(stats([r['dom'] for r in floor])[0])}")
    # The native side of a tool call's delivery, and what came just before it.
    def delivery_figures(picked):
        since = [deliveries[r["delivery"]]["sinceEvent"] for r in picked
                 if deliveries[r["delivery"]]["sinceEvent"] is not None]
        before = [deliveries[r["delivery"]]["at"] - deliveries[r["delivery"] - 1]["at"] for r in picked
                  if r["delivery"] > 0]
        close = sum(1 for gap in before if gap < LATE_FRAME_MS)
        alone = sum(1 for r in picked if deliveries[r["delivery"]]["kinds"] == ["tool_call_started"])
        return (f"from the runner's event to the page median {ms(stats(since)[0])}, p95 {ms(stats(since)[1])}; "
                f"a delivery less than {LATE_FRAME_MS} ms before it: {share(close, len(before))}; "
                f"its delivery held it alone: {share(alone, len(picked))}")
    late = [r for r in events if r["frame"] > LATE_FRAME_MS]
    on_time = [r for r in events if r["frame"] <= LATE_FRAME_MS]
    for label, picked in [("late", late), ("on time", on_time)]:
        if picked:
            print(f"  tool calls whose frame began {label}: {delivery_figures(picked)}")
    in_stream = sum(1 for r in answers if r["where"] == "stream")
    print(f"  every answer first shown in the streamed text: {in_stream} of {len(answers)}, "
          f"{verdict(in_stream == len(answers))} (the rest first showed in the stored answer, once the run's "
          f"end had taken the live block away)")
    gaps, frames = page["gaps"], page["frames"]
    print(f"  no frame without the answer through a run's end: {gaps} of {frames} frames from its first piece to "
          f"the stored answer lacked it, {verdict(gaps == 0)}")
    others = ", ".join(f"{n} {kind}" for kind, n in sorted(page["counts"].items()))
    print(f"  every update the page received: {others}; each model request carried {request_mb:.1f} MB")


if __name__ == "__main__":
    main()
