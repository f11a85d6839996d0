// The page's benchmark: the built page in Debian's Chromium with the test
// bridge, a local workspace of 2,000 messages, and a local run streaming into
// it. Every figure is printed beside a bare baseline measured in the same run
// and in the same browser, with the ratio and the goal.
//
// A frame counts as painted once a task queued from its requestAnimationFrame
// callback runs: rendering and painting happen between the two.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchChromium, openPage, testOutputDir, withBridge, type OpenedPage } from "../tests/browser/harness";
import type { ChatMessage, ModelConfig } from "../src/records";
import { texts } from "../src/texts";

const MESSAGE_COUNT = 2000;
const UPDATE_COUNT = 1000;
const SELECT_ROUNDS = 5;
const SELECT_GOAL_MS = 1000;
const UPDATE_GOAL_MS = 16;
const RUN_ID = "run-bench";

const quiet = { id: "ws-quiet", name: "空白工作区" };
const busy = { id: "ws-busy", name: "长对话" };

function workspace(ws: { id: string; name: string }, path: string) {
  const at = "2026-01-05T08:00:00Z";
  return {
    summary: { id: ws.id, name: ws.name, emoji: null, agent_mode: "execute", created_at: at, updated_at: at },
    location: "local",
    path,
  };
}

// A turn's two texts, kept beside this file for the window's bench too, with
// {i}, {i+N} and {i%N} standing for the turn's number. The answer is about a
// kilobyte of what an agent answers: a heading, a table, a list and a code block.
function sample(name: string): (i: number) => string {
  const template = readFileSync(join(import.meta.dirname, name), "utf8").replace(/\n$/, "");
  return (i) =>
    template.replace(/\{i(?:([+%])(\d+))?\}/g, (_, op?: string, n?: string) =>
      String(op === undefined ? i : op === "+" ? i + Number(n) : i % Number(n)),
    );
}

const userText = sample("sample-question.txt");
const assistantMarkdown = sample("sample-answer.md");

// The heading of the conversation's last answer.
const latestMarker = `第 ${Math.floor((MESSAGE_COUNT - 1) / 2)} 轮结果`;

function conversation(): ChatMessage[] {
  const messages: ChatMessage[] = [];
  const start = Date.UTC(2026, 0, 5, 8);
  for (let i = 0; i < MESSAGE_COUNT; i++) {
    const turn = Math.floor(i / 2);
    const user = i % 2 === 0;
    messages.push({
      id: `m-${i}`,
      role: user ? "user" : "assistant",
      type: "text",
      content: user ? userText(turn) : assistantMarkdown(turn),
      payload: "",
      timestamp: start + i * 1000,
    });
  }
  return messages;
}

const modelConfig: ModelConfig = {
  api_key: "sk-bench",
  base_url: "http://127.0.0.1:9/v1",
  model: "bench-model",
  max_context_tokens: 128000,
  max_tool_rounds: 30,
};

// In-page helpers, installed before the page's own scripts.
function installPaintProbe() {
  const probe = {
    /** performance.now() once the first frame in which ready() holds has been painted. */
    /** How many frames the last painted() call waited for: 1 when the first frame after the call showed it. */
    frames: 0,
    painted(ready: () => boolean, what: string, limitMs = 10000): Promise<number> {
      const since = performance.now();
      probe.frames = 0;
      return new Promise((resolve, reject) => {
        const frame = () => {
          probe.frames++;
          if (!ready()) {
            if (performance.now() - since > limitMs) reject(new Error(`${what} never showed`));
            else requestAnimationFrame(frame);
            return;
          }
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(performance.now());
          channel.port2.postMessage(null);
        };
        requestAnimationFrame(frame);
      });
    },
    wait: (ms: number) => new Promise((resolve) => setTimeout(resolve, ms)),
  };
  Object.defineProperty(window, "__paint", { value: probe });
}

// Reads React's fibers through the hook its developer tools use, which the
// production build calls on every commit. Bailed-out elements keep their
// props object, so a message whose <article> props object changed was
// rendered again.
function installCommitHook() {
  let root: { current: unknown } | null = null;
  type Fiber = { type: unknown; memoizedProps: { className?: string } | null; child: Fiber | null; sibling: Fiber | null; key: string | null };
  const hook = {
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    checkDCE: () => {},
    onCommitFiberRoot: (_id: number, fiberRoot: { current: unknown }) => {
      root = fiberRoot;
    },
    onCommitFiberUnmount: () => {},
    onPostCommitFiberRoot: () => {},
  };
  // Each message's <article>, by the key of the element that renders it.
  const articles = (): Map<string, unknown> => {
    const found = new Map<string, unknown>();
    const stack: Array<{ fiber: Fiber; key: string | null }> = root ? [{ fiber: root.current as Fiber, key: null }] : [];
    while (stack.length > 0) {
      const { fiber, key } = stack.pop()!;
      const props = fiber.memoizedProps;
      const isMessage = fiber.type === "article" && typeof props?.className === "string" && /\bmessage\b/.test(props.className);
      if (isMessage) found.set(`${fiber.key ?? key}`, props);
      else if (fiber.child) stack.push({ fiber: fiber.child, key: fiber.key ?? key });
      if (fiber.sibling) stack.push({ fiber: fiber.sibling, key });
    }
    return found;
  };
  let before: Array<{ key: string; props: unknown }> = [];
  const snapshot = () => [...articles()].map(([key, props]) => ({ key, props }));
  Object.defineProperty(window, "__REACT_DEVTOOLS_GLOBAL_HOOK__", { value: hook });
  Object.defineProperty(window, "__commits", {
    value: {
      mark() {
        before = snapshot();
        return before.length;
      },
      /** Messages present at mark() whose article was rendered again since. */
      rerendered() {
        const now = new Map(snapshot().map(({ key, props }) => [key, props]));
        return before.filter(({ key, props }) => now.has(key) && now.get(key) !== props).length;
      },
    },
  });
}

interface Stats {
  median: number;
  p95: number;
}

function stats(samples: number[]): Stats {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return { median: at(0.5), p95: at(0.95) };
}

function median(samples: number[]): number {
  return stats(samples).median;
}

// The same messages as plain DOM, inserted by a bare script into an empty page.
async function bareInsertMs(browser: Browser, messages: ChatMessage[]): Promise<number> {
  const context = await browser.newContext({ viewport: { width: 1180, height: 780 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(installPaintProbe);
    await page.goto("about:blank");
    const rounds: number[] = [];
    for (let round = 0; round < SELECT_ROUNDS; round++) {
      rounds.push(
        await page.evaluate(async (list) => {
          const probe = (window as unknown as { __paint: { painted(r: () => boolean, w: string): Promise<number> } }).__paint;
          document.body.replaceChildren();
          const start = performance.now();
          const section = document.createElement("section");
          for (const message of list) {
            const article = document.createElement("article");
            const body = document.createElement(message.role === "user" ? "p" : "pre");
            body.textContent = message.content;
            article.append(body);
            section.append(article);
          }
          document.body.append(section);
          const end = await probe.painted(() => true, "the bare list");
          return end - start;
        }, messages),
      );
    }
    return median(rounds);
  } finally {
    await context.close();
  }
}

async function openBenchPage(browser: Browser, messages: ChatMessage[]): Promise<OpenedPage> {
  const opened = await openPage(browser, {
    answers: {
      platform_capabilities: { value: { platform: "linux", local_agent: true } },
      local_workspaces: { value: [workspace(quiet, "/bench/quiet"), workspace(busy, "/bench/busy")] },
      local_files: { value: [] },
      device_vault_config: { value: { snapshot_path: "/bench/vault.hold", password: "bench" } },
      run_local_agent: { value: RUN_ID },
    },
    records: { "local-model-config": JSON.stringify(modelConfig) },
    beforeLoad: async (page) => {
      await page.addInitScript(installPaintProbe);
      await page.addInitScript(installCommitHook);
      await page.addInitScript(
        ({ busyId, list }) => {
          const bridge = (window as unknown as { __testBridge: { answer(cmd: string, value: unknown): void } }).__testBridge;
          bridge.answer("local_conversation", (args: { workspaceId: string }) => ({
            messages: args.workspaceId === busyId ? list : [],
            runs: [],
            events: [],
          }));
        },
        { busyId: busy.id, list: messages },
      );
    },
    waitFor: ".workspace-button",
  });
  // The first workspace is selected at start-up; wait until it has settled.
  await opened.page.waitForSelector(".empty-conversation");
  return opened;
}

// Selects the quiet workspace, then times the click on the busy one until the
// conversation's latest message is painted.
async function selectMs(page: Page): Promise<{ painted: number; committed: number }> {
  await page.locator(".workspace-button", { hasText: quiet.name }).click();
  await page.waitForSelector(".empty-conversation");
  return page.evaluate(
    async ({ name, latest }) => {
      const probe = (window as unknown as { __paint: { painted(r: () => boolean, w: string): Promise<number> } }).__paint;
      const button = [...document.querySelectorAll<HTMLElement>(".workspace-button")].find((b) => b.textContent?.includes(name));
      if (!button) throw new Error(`no workspace button ${name}`);
      const shown = () => {
        const articles = document.querySelectorAll(".message-list article.message");
        return articles.length > 0 && (articles[articles.length - 1].textContent?.includes(latest) ?? false);
      };
      let commit = 0;
      const watcher = new MutationObserver(() => {
        if (commit === 0 && shown()) commit = performance.now();
      });
      watcher.observe(document.body, { subtree: true, childList: true });
      const start = performance.now();
      button.click();
      const end = await probe.painted(shown, "the latest message");
      watcher.disconnect();
      return { painted: end - start, committed: commit - start };
    },
    { name: busy.name, latest: latestMarker },
  );
}

async function startRun(page: Page) {
  const composer = page.locator(".composer textarea");
  await composer.fill("把所有计划整理成一张总表");
  await page.locator(".send-button").click();
  await page.waitForSelector(".live-run");
  await withBridge(page, (bridge) => bridge.callsOf("run_local_agent").length).then((n) => {
    if (n !== 1) throw new Error(`expected one run_local_agent call, saw ${n}`);
  });
}

interface LiveFigures {
  update: number[];
  /** Per update, the frames it took to show: 1 when it showed in the first frame after it. */
  frames: number[];
  committed: number[];
  kinds: string[];
  bare: number[];
  articles: number;
  rerendered: number;
  mutations: number;
}

// Emits the updates one at a time, each from a different point of the frame
// (a pause of 0-16 ms first), and times it to the first painted frame that
// shows it; a bare frame round trip is measured from the same points.
function liveUpdates(page: Page): Promise<LiveFigures> {
  return page.evaluate(
    async ({ count, runId, running }) => {
      type Probe = { frames: number; painted(r: () => boolean, w: string): Promise<number>; wait(ms: number): Promise<unknown> };
      const w = window as unknown as {
        __paint: Probe;
        __testBridge: { emit(event: string, payload: unknown): void };
        __commits: { mark(): number; rerendered(): number };
      };
      const probe = w.__paint;
      const list = document.querySelector(".message-list")!;
      const live = () => document.querySelector(".live-run");
      if (!live()?.textContent?.includes(running)) throw new Error("the live run block is not shown");
      const articles = w.__commits.mark();
      let mutations = 0;
      const observer = new MutationObserver((records) => {
        for (const record of records) {
          const target = record.target instanceof Element ? record.target : record.target.parentElement;
          const touched = [...record.addedNodes, ...record.removedNodes].some(
            (node) => node instanceof Element && node.matches("article.message"),
          );
          if (touched || target?.closest("article.message")) mutations++;
        }
      });
      observer.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });

      // The bare frame round trip, from the same points of the frame, before
      // any update: measured between updates it would catch the frames the
      // updates delayed.
      const bare: number[] = [];
      for (let i = 0; i < count; i++) {
        await probe.wait((i * 7) % 17);
        const start = performance.now();
        bare.push((await probe.painted(() => true, "a bare frame")) - start);
      }

      const update: number[] = [];
      const frames: number[] = [];
      const committed: number[] = [];
      const kinds: string[] = [];
      let rows = live()!.querySelectorAll(".event-row").length;
      for (let i = 0; i < count; i++) {
        await probe.wait((i * 7) % 17);
        let ready: () => boolean;
        let payload: unknown;
        const step = Math.floor(i / 2);
        if (i % 2 === 0) {
          const expected = ++rows;
          payload = {
            type: "event",
            envelope: {
              schema_version: 1,
              event_id: `ev-${step}`,
              run_id: runId,
              turn_id: runId,
              item_id: null,
              sequence: step + 1,
              timestamp_ms: Date.now(),
              event: {
                type: "tool_call_started",
                trace: {
                  step_index: step,
                  tool_call_id: `call-${step}`,
                  name: "read_file",
                  arguments: { path: `src/module-${step}.ts` },
                  retry_safety: "safe",
                  side_effect: "none",
                },
              },
            },
          };
          ready = () => (live()?.querySelectorAll(".event-row").length ?? 0) === expected;
        } else {
          const marker = `片段${step}`;
          const text = step % 8 === 7 ? `${marker}。\n\n` : `${marker}，写入 \`module-${step}\` `;
          payload = { type: "text", run_id: runId, text };
          ready = () => live()?.querySelector(".stream-text")?.textContent?.includes(marker) ?? false;
        }
        kinds.push(i % 2 === 0 ? "event" : "text");
        // When the page's DOM first shows the update: the script's share of the time.
        let commit = 0;
        const watcher = new MutationObserver(() => {
          if (commit === 0 && ready()) commit = performance.now();
        });
        watcher.observe(live()!, { subtree: true, childList: true, characterData: true });
        const start = performance.now();
        w.__testBridge.emit("local-run-update", payload);
        // The watcher has already tested the DOM as it changed; testing it
        // again in every frame callback would count the probe's own queries
        // (a walk over hundreds of rows) against the page's frame.
        update.push((await probe.painted(() => commit !== 0 || ready(), `update ${i}`)) - start);
        frames.push(probe.frames);
        watcher.disconnect();
        committed.push(commit === 0 ? Number.NaN : commit - start);
      }
      observer.takeRecords();
      observer.disconnect();
      return { update, frames, committed, kinds, bare, articles, rerendered: w.__commits.rerendered(), mutations };
    },
    { count: UPDATE_COUNT, runId: RUN_ID, running: texts.running },
  );
}

function ms(value: number): string {
  return `${value.toFixed(1)} ms`;
}

function row(figure: string, page: number, bare: number, goal: number) {
  return [figure, ms(page), ms(bare), `${(page / bare).toFixed(2)}x`, `under ${goal} ms`, page < goal ? "met" : "MISSED"];
}

function table(rows: string[][]) {
  const header = ["figure", "page", "bare", "ratio", "goal", ""];
  const all = [header, ...rows];
  const widths = header.map((_, c) => Math.max(...all.map((r) => r[c].length)));
  for (const r of all) console.log(r.map((cell, c) => (c === 0 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join("  "));
}

interface TraceEvent {
  name: string;
  ph: string;
  ts: number;
  dur?: number;
  pid: number;
  tid: number;
  args?: { name?: string };
}

// Self time per event name on the page's main thread, largest first, in ms.
function mainThreadSelfTimes(path: string): Array<[string, number]> {
  const events: TraceEvent[] = JSON.parse(readFileSync(path, "utf8")).traceEvents;
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  if (!main) return [];
  const spans = events
    .filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === "X" && e.dur !== undefined)
    .sort((a, b) => a.ts - b.ts || b.dur! - a.dur!);
  const self = new Map<string, number>();
  const open: TraceEvent[] = [];
  for (const span of spans) {
    while (open.length > 0 && open[open.length - 1].ts + open[open.length - 1].dur! <= span.ts) open.pop();
    const parent = open[open.length - 1];
    if (parent) self.set(parent.name, (self.get(parent.name) ?? 0) - Math.min(span.dur!, parent.ts + parent.dur! - span.ts));
    self.set(span.name, (self.get(span.name) ?? 0) + span.dur!);
    open.push(span);
  }
  return [...self].map(([name, us]) => [name, us / 1000] as [string, number]).sort((a, b) => b[1] - a[1]);
}

// `npm run bench -- --trace` also records a performance trace of the live
// updates and prints where the page's main thread spent them.
const tracePath = process.argv.includes("--trace") ? join(testOutputDir, "page-bench-trace.json") : null;

export async function main() {
  const messages = conversation();
  const assistantBytes = messages
    .filter((m) => m.role === "assistant")
    .map((m) => new TextEncoder().encode(m.content).length);
  const browser = await launchChromium();
  try {
    console.log(
      `page_bench: ${MESSAGE_COUNT} messages (${assistantBytes.length} of them Markdown, ` +
        `${Math.round(median(assistantBytes))} bytes each), ${UPDATE_COUNT} live updates; Chromium ${browser.version()}`,
    );
    const bareSelect = await bareInsertMs(browser, messages);
    const { page, errors } = await openBenchPage(browser, messages);
    const rounds: Array<{ painted: number; committed: number }> = [];
    for (let round = 0; round < SELECT_ROUNDS; round++) rounds.push(await selectMs(page));
    const selects = rounds.map((r) => r.painted);
    await startRun(page);
    if (tracePath) await browser.startTracing(page, { path: tracePath, categories: ["devtools.timeline", "blink", "cc"] });
    const live = await liveUpdates(page);
    if (tracePath) {
      await browser.stopTracing();
      console.log(`  trace of the live updates in ${tracePath}; main-thread time per update (bare rounds included):`);
      for (const [name, total] of mainThreadSelfTimes(tracePath).slice(0, 14)) {
        console.log(`    ${name.padEnd(34)} ${ms(total / (2 * UPDATE_COUNT))}`);
      }
    }
    errors.push(...(await page.locator(".error-banner").allTextContents()).map((text) => `banner: ${text}`));
    await page.close();

    const update = stats(live.update);
    const bare = stats(live.bare);
    table([
      row(`select -> frame with the latest of ${MESSAGE_COUNT} messages (median of ${SELECT_ROUNDS})`, median(selects), bareSelect, SELECT_GOAL_MS),
      row("live update -> next painted frame, median", update.median, bare.median, UPDATE_GOAL_MS),
      row("live update -> next painted frame, 95th percentile", update.p95, bare.p95, UPDATE_GOAL_MS),
    ]);
    console.log(
      `  every select: ${selects.map((s) => s.toFixed(0)).join(", ")} ms (the first is the cold one); ` +
        `the latest message in the DOM after median ${ms(median(rounds.map((r) => r.committed)))}`,
    );
    for (const kind of ["event", "text"]) {
      const pick = (samples: number[]) => samples.filter((_, i) => live.kinds[i] === kind);
      const painted = stats(pick(live.update));
      const shown = stats(pick(live.committed));
      const frames = pick(live.frames);
      const first = frames.filter((n) => n === 1).length;
      console.log(
        `  ${kind} updates: painted median ${ms(painted.median)}, p95 ${ms(painted.p95)}; ` +
          `in the DOM after median ${ms(shown.median)}, p95 ${ms(shown.p95)}; ` +
          `painted in the first frame after them: ${first} of ${frames.length}`,
      );
    }
    console.log(
      `  message list during live updates: ${live.rerendered} of ${live.articles} message articles rendered again, ` +
        `${live.mutations} DOM mutations inside them (want 0 and 0)`,
    );
    if (errors.length > 0) console.error(`page_bench: the page reported errors:\n${errors.join("\n")}`);
    // Figures over their goals are reported; a page that fails or re-renders
    // its list on every update is a fault.
    if (errors.length > 0 || live.rerendered > 0 || live.mutations > 0) process.exitCode = 1;
  } finally {
    await browser.close();
  }
}
