// A local workspace: its conversation and files, sending, and the live run
// fed by "local-run-update".
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { withBridge, type Answer } from "./harness";
import type { LocalRunUpdate } from "../../src/records";
import {
  allTexts,
  commandCalls,
  conversation,
  emit,
  envelope,
  held,
  localDesk,
  localItem,
  message,
  settle,
  settled,
  shows,
  storedKey,
  toolStarted,
  value,
  waitForCall,
  pagesOfThisFile,
} from "./views-fixtures";

const openTestPage = pagesOfThisFile();

/** The page with local workspaces selected and ready; an API key is stored unless told otherwise. */
async function openLocal(
  answers: Record<string, Answer> = {},
  records: Record<string, string> = { "local-model-config": storedKey() },
) {
  const opened = await openTestPage({ answers: localDesk(answers), records });
  await settled(opened.page);
  await opened.page.locator(".workspace-selected").waitFor();
  return opened;
}

const composer = (page: Page) => page.locator(".composer textarea");
const sendButton = (page: Page) => page.locator(".send-button");

async function startRun(page: Page, text = "Plan the release") {
  await composer(page).fill(text);
  await sendButton(page).click();
  await waitForCall(page, "run_local_agent");
  await page.locator(".live-run").waitFor();
}

describe("a local workspace", () => {
  it("shows its conversation and root listing; assistant text as Markdown, user text with its line breaks", async () => {
    const { page, errors } = await openLocal(
      {
      local_conversation: value(
        conversation([
          message("m1", "user", "line one\nline two <b>not bold</b>"),
          message("m2", "assistant", "| a | b |\n|---|---|\n| 1 | 2 |\n\n<b>raw</b> [bad](javascript:alert(1)) ~~gone~~"),
        ]),
      ),
      local_files: value([
        { name: "notes", path: "notes", is_dir: true, size: 0 },
        { name: "README.md", path: "README.md", is_dir: false, size: 5 },
      ]),
      },
      {},
    );
    await page.locator(".message-assistant table").waitFor();
    expect(await page.locator(".message-user p").textContent()).toBe("line one\nline two <b>not bold</b>");
    expect(await allTexts(page, ".message-assistant td")).toEqual(["1", "2"]);
    const assistant = page.locator(".message-assistant");
    expect(await assistant.locator("b").count()).toBe(0);
    expect(await assistant.textContent()).toContain("<b>raw</b>");
    expect(await assistant.locator("a").getAttribute("href")).toBeFalsy();
    expect(await assistant.locator("del").textContent()).toBe("gone");
    expect(await allTexts(page, ".file-row")).toEqual(["notes", "README.md"]);
    expect(await page.locator(".files-count").textContent()).toBe("2");
    expect(await commandCalls(page, "local_conversation", "local_files")).toEqual([
      { cmd: "local_conversation", args: { workspaceId: "l1" } },
      { cmd: "local_files", args: { workspaceId: "l1", path: "" } },
    ]);
    expect(errors).toEqual([]);
  });

  it("without an API key opens the model dialog, sends nothing and keeps the composer text", async () => {
    const { page } = await openLocal({}, {});
    await composer(page).fill("Plan the release");
    await composer(page).press("Enter");
    await page.getByRole("dialog", { name: "本地 Agent 模型" }).waitFor();
    expect(await composer(page).inputValue()).toBe("Plan the release");
    expect(await commandCalls(page, "run_local_agent")).toEqual([]);
    expect(await page.locator(".message").count()).toBe(0);
  });

  it("sends the trimmed text with the stored configuration, which replaced the default whole", async () => {
    // Stored before the two limits existed: they must not be filled in from the default.
    const stored = { api_key: "sk-1", base_url: "http://model.test/v1", model: "m1" };
    const { page } = await openLocal({ run_local_agent: value("r1") }, { "local-model-config": JSON.stringify(stored) });
    await composer(page).fill("  Plan the release \n");
    await sendButton(page).click();
    await waitForCall(page, "run_local_agent");
    expect(await commandCalls(page, "run_local_agent")).toEqual([
      { cmd: "run_local_agent", args: { workspaceId: "l1", content: "Plan the release", config: stored } },
    ]);
    expect(await allTexts(page, ".message-user")).toEqual(["Plan the release"]);
    expect(await composer(page).inputValue()).toBe("");
    // Running until the run's own end arrives.
    await page.locator(".live-run").waitFor();
    expect(await sendButton(page).isDisabled()).toBe(true);
  });

  it.each([
    ["Enter", "Plan", 1, ""],
    ["Shift+Enter", "Plan", 0, "Plan\n"],
    ["Enter", "  \n ", 0, "  \n "],
  ])("%s on %j sends %i run(s)", async (key, text, runs, left) => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await composer(page).fill(text);
    await composer(page).press(key);
    // A send calls the native side before the key press returns; nothing to wait for.
    expect(await commandCalls(page, "run_local_agent")).toHaveLength(runs);
    expect(await composer(page).inputValue()).toBe(left);
  });

  it.each([
    ["isComposing", { isComposing: true }, 0],
    ["key code 229", { keyCode: 229 }, 0],
    ["neither (the control)", {}, 1],
  ])("an Enter that is %s", async (_name, flags, runs) => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await composer(page).fill("你好");
    await composer(page).evaluate((area, f: { isComposing?: boolean; keyCode?: number }) => {
      const event = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, isComposing: !!f.isComposing });
      if (f.keyCode !== undefined) Object.defineProperty(event, "keyCode", { value: f.keyCode });
      area.dispatchEvent(event);
    }, flags);
    expect(await commandCalls(page, "run_local_agent")).toHaveLength(runs);
    expect(await composer(page).inputValue()).toBe(runs === 0 ? "你好" : "");
  });

  it("sends nothing on Enter while a run is going", async () => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await startRun(page);
    await composer(page).fill("more");
    await composer(page).press("Enter");
    expect(await commandCalls(page, "run_local_agent")).toHaveLength(1);
    expect(await composer(page).inputValue()).toBe("more");
  });

  it("frees the composer when a start is refused after its workspace was left and shown again", async () => {
    const { page } = await openLocal({
      local_workspaces: value([localItem("l1", "Site"), localItem("l2", "Docs")]),
      run_local_agent: { hold: true },
    });
    await composer(page).fill("Plan");
    await sendButton(page).click();
    await held(page, "run_local_agent");
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-selected", { hasText: "Docs" }).waitFor();
    await page.locator(".workspace-button", { hasText: "Site" }).click();
    await page.locator(".live-run").waitFor();
    await settle(page, "run_local_agent", { error: "Local workspace not found" });
    await page.locator(".live-run").waitFor({ state: "detached" });
    await composer(page).fill("again");
    expect(await sendButton(page).isEnabled()).toBe(true);
  });

  it("clears the banner with the next send", async () => {
    const { page } = await openLocal({ run_local_agent: { error: "Local workspace not found" } });
    await composer(page).fill("Plan");
    await sendButton(page).click();
    await page.locator(".error-banner").waitFor();
    await withBridge(page, (bridge) => bridge.hold("run_local_agent"));
    await composer(page).fill("again");
    await sendButton(page).click();
    await held(page, "run_local_agent");
    expect(await page.locator(".error-banner").count()).toBe(0);
  });

  it("shows a native failure to start unchanged and frees the composer", async () => {
    const { page } = await openLocal({ run_local_agent: { error: "Local workspace not found" } });
    await composer(page).fill("Plan");
    await sendButton(page).click();
    await page.locator(".error-banner").waitFor();
    expect(await page.locator(".error-banner").textContent()).toBe("Local workspace not found");
    expect(await page.locator(".live-run").count()).toBe(0);
    await composer(page).fill("again");
    expect(await sendButton(page).isEnabled()).toBe(true);
  });
});

describe("the live run of a local workspace", () => {
  it("lists labelled events in arrival order, a repeated one moved to the end, streams the text, and reloads on finished", async () => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await startRun(page);
    await withBridge(page, (bridge) => bridge.clearCalls());
    await emit(page, { type: "event", envelope: envelope("r1", 2, toolStarted("write_file"), "e-write") });
    await emit(page, { type: "event", envelope: envelope("r1", 0, toolStarted("read_file", { path: "a.md" }), "e-read") });
    await emit(page, { type: "event", envelope: envelope("r1", 1, { type: "step_finished" }, "e-step") });
    await emit(page, { type: "event", envelope: envelope("r1", 3, { type: "context_compacted" }, "e-compact") });
    // Arrives again: it moves to the end.
    await emit(page, { type: "event", envelope: envelope("r1", 2, toolStarted("write_file"), "e-write") });
    await emit(page, { type: "text", run_id: "r1", text: "| k | v |\n|---|---|\n" });
    await emit(page, { type: "text", run_id: "r1", text: "| x | y |" });
    await shows(page, ".event-row", ["read_file · a.md", "整理上下文", "write_file"]);
    await page.locator(".stream-text td").first().waitFor();
    expect(await allTexts(page, ".stream-text td")).toEqual(["x", "y"]);
    expect(await page.locator(".live-heading").textContent()).toBe("正在推进");

    await withBridge(page, (bridge) => {
      bridge.answer("local_conversation", {
        messages: [{ id: "m9", role: "assistant", type: "text", content: "All done.", payload: "", timestamp: 2 }],
        runs: [],
        events: [],
      });
      bridge.answer("local_files", [{ name: "plan.md", path: "plan.md", is_dir: false, size: 3 }]);
    });
    await emit(page, { type: "finished", run_id: "r1", content: "All done." });
    await page.locator(".message-assistant").waitFor();
    expect(await page.locator(".live-run").count()).toBe(0);
    expect(await allTexts(page, ".message")).toEqual(["All done."]);
    expect(await allTexts(page, ".file-row")).toEqual(["plan.md"]);
    expect(await commandCalls(page)).toEqual([
      { cmd: "local_conversation", args: { workspaceId: "l1" } },
      { cmd: "local_files", args: { workspaceId: "l1", path: "" } },
    ]);
  });

  it("shows each event and each piece of text in the task that delivers it, in one render per delivery", async () => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await startRun(page);
    // Delivered in one script, as the shell hands on every update waiting.
    const updates: Array<[LocalRunUpdate, string]> = [
      [{ type: "event", envelope: envelope("r1", 0, toolStarted("read_file", { path: "a.md" }), "e-read") }, "read_file · a.md"],
      [{ type: "text", run_id: "r1", text: "first piece, " }, "first piece"],
      [{ type: "text", run_id: "r1", text: "second piece, " }, "second piece"],
      [{ type: "text", run_id: "r1", text: "third piece" }, "third piece"],
      [{ type: "event", envelope: envelope("r1", 1, toolStarted("write_file"), "e-write") }, "write_file"],
    ];
    const seen = await withBridge(
      page,
      async (bridge, list) => {
        const block = () => document.querySelector(".live-run")?.textContent ?? "";
        const before = block();
        const between = list.map((update) => {
          bridge.emit("local-run-update", update);
          return block();
        });
        // Still the delivering task: only its microtasks ran since.
        await Promise.resolve();
        return { before, between, after: block() };
      },
      updates.map(([update]) => update),
    );
    expect(seen.between).toEqual(updates.map(() => seen.before));
    for (const [, text] of updates) expect(seen.after).toContain(text);
  });

  it("holds the run's block, answer and all, until the stored answer is shown; the composer is free at once", async () => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await startRun(page);
    await emit(page, { type: "event", envelope: envelope("r1", 0, toolStarted("read_file"), "e-read") });
    await emit(page, { type: "text", run_id: "r1", text: "The answer" });
    await withBridge(page, (bridge) => bridge.hold("local_conversation"));
    await emit(page, { type: "finished", run_id: "r1", content: "The answer" });
    await held(page, "local_conversation");
    await composer(page).fill("next");
    expect(await sendButton(page).isEnabled()).toBe(true);
    expect(await allTexts(page, ".live-run .stream-text")).toEqual(["The answer"]);
    expect(await allTexts(page, ".live-run .event-row")).toEqual(["read_file"]);

    // Every frame until the stored answer shows has the answer once: in the
    // block, or in the stored messages that replaced it in the same frame.
    const frames = await withBridge(page, (bridge) => {
      const samples: string[] = [];
      return new Promise<string[]>((resolve) => {
        const sample = () => {
          const list = document.querySelector(".message-list")!;
          samples.push(list.textContent ?? "");
          if (list.querySelector(".live-run") === null && list.querySelector(".message-assistant") !== null) resolve(samples);
          else requestAnimationFrame(sample);
        };
        requestAnimationFrame(sample);
        bridge.settle("local_conversation", {
          value: {
            messages: [{ id: "m9", role: "assistant", type: "text", content: "The answer", payload: "", timestamp: 2 }],
            runs: [],
            events: [],
          },
        });
      });
    });
    expect(frames.filter((text) => text.split("The answer").length !== 2)).toEqual([]);
    expect(frames.at(-1)).toBe("The answer");
  });

  it("holds the last pieces of the run's answer that came in the same delivery as its end", async () => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await startRun(page);
    await emit(page, { type: "text", run_id: "r1", text: "The " });
    await withBridge(page, (bridge) => bridge.hold("local_conversation"));
    await withBridge(page, (bridge) => {
      bridge.emit("local-run-update", { type: "text", run_id: "r1", text: "answer" });
      bridge.emit("local-run-update", { type: "finished", run_id: "r1", content: "The answer" });
    });
    await held(page, "local_conversation");
    expect(await allTexts(page, ".live-run .stream-text")).toEqual(["The answer"]);
  });

  it("lets a held block go when the stored answer cannot be read, and shows why", async () => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await startRun(page);
    await emit(page, { type: "text", run_id: "r1", text: "The answer" });
    await withBridge(page, (bridge) => bridge.reject("local_conversation", "database is locked"));
    await emit(page, { type: "finished", run_id: "r1", content: "The answer" });
    await shows(page, ".error-banner", ["database is locked"]);
    expect(await page.locator(".live-run").count()).toBe(0);
  });

  it("keeps the end of a growing run in view from the task that delivers each update", async () => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await startRun(page);
    const updates = Array.from({ length: 80 }, (_, i) =>
      i % 2 === 0
        ? { type: "event", envelope: envelope("r1", i, toolStarted("read_file", { path: `f${i}.md` }), `e-${i}`) }
        : { type: "text", run_id: "r1", text: `piece ${i}\n\n` },
    );
    const seen = await withBridge(
      page,
      async (bridge, list) => {
        const scroller = document.querySelector<HTMLElement>(".conversation")!;
        const away: number[] = [];
        for (const update of list) {
          bridge.emit("local-run-update", update);
          await Promise.resolve();
          away.push(Math.round(scroller.scrollHeight - scroller.clientHeight - scroller.scrollTop));
        }
        return { away, overflowed: scroller.scrollHeight > 2 * scroller.clientHeight };
      },
      updates,
    );
    expect(seen.overflowed).toBe(true);
    expect(seen.away.filter((distance) => distance > 1)).toEqual([]);
  });

  it("puts a failed run's message into the banner unchanged and ends running", async () => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await startRun(page);
    await emit(page, { type: "failed", run_id: "r1", message: "Model request failed: 401 Unauthorized" });
    await page.locator(".error-banner").waitFor();
    expect(await page.locator(".error-banner").textContent()).toBe("Model request failed: 401 Unauthorized");
    expect(await page.locator(".live-run").count()).toBe(0);
  });

  it("keeps the streamed text single: one subscription, whatever re-renders", async () => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await startRun(page);
    await emit(page, { type: "text", run_id: "r1", text: "once" });
    await page.locator(".stream-text").waitFor();
    expect(await page.locator(".stream-text").textContent()).toBe("once");
    expect(await withBridge(page, (bridge) => bridge.listenerCount("local-run-update"))).toBe(1);
  });

  // A renewed subscription would be away while its listen is in flight; here
  // every later listen is held, so any renewal would lose these updates.
  it.each([
    [
      "a folder change",
      async (page: Page) => {
        await page.locator(".file-row", { hasText: "notes" }).click();
        await page.locator(".files-title", { hasText: "notes" }).waitFor();
      },
    ],
    [
      "a model save",
      async (page: Page) => {
        await page.getByRole("button", { name: "模型设置" }).click();
        await page.getByLabel("模型", { exact: true }).fill("m2");
        await page.getByRole("button", { name: "保存本次设置" }).click();
        await waitForCall(page, "local_conversation", 2);
      },
    ],
  ])("does not lose an update emitted right after %s", async (_name, change) => {
    const { page } = await openLocal({
      run_local_agent: value("r1"),
      local_files: value([{ name: "notes", path: "notes", is_dir: true, size: 0 }]),
    });
    await startRun(page);
    await withBridge(page, (bridge) => bridge.hold("plugin:event|listen"));
    await change(page);
    await emit(page, { type: "event", envelope: envelope("r1", 0, toolStarted("write_file")) });
    await page.locator(".event-row", { hasText: "write_file" }).waitFor();
    await emit(page, { type: "finished", run_id: "r1", content: "" });
    await page.locator(".live-run").waitFor({ state: "detached" });
    await composer(page).fill("next");
    expect(await sendButton(page).isEnabled()).toBe(true);
  });

  it("follows the shown workspace: leaving mid-run frees the composer, coming back shows the run", async () => {
    const { page } = await openLocal({
      local_workspaces: value([localItem("l1", "Site"), localItem("l2", "Docs")]),
      run_local_agent: value("r1"),
    });
    await startRun(page);
    await emit(page, { type: "event", envelope: envelope("r1", 0, toolStarted("read_file")) });
    await page.locator(".event-row").waitFor();

    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-title", { hasText: "Docs" }).waitFor();
    await page.locator(".live-run").waitFor({ state: "detached" });
    // Docs runs its own; Site's goes on meanwhile and none of it shows here.
    await withBridge(page, (bridge) => bridge.once("run_local_agent", { value: "r2" }));
    await startRun(page, "a question for Docs");
    await emit(page, { type: "event", envelope: envelope("r1", 1, toolStarted("write_file")) });
    await emit(page, { type: "text", run_id: "r1", text: "half an answer" });
    await emit(page, { type: "event", envelope: envelope("r2", 0, toolStarted("list_files")) });
    await shows(page, ".event-row", ["list_files"]);
    expect(await page.locator(".stream-text").count()).toBe(0);

    await page.locator(".workspace-button", { hasText: "Site" }).click();
    await page.locator(".live-run").waitFor();
    await shows(page, ".event-row", ["read_file", "write_file"]);
    expect(await page.locator(".stream-text").textContent()).toBe("half an answer");
    await emit(page, { type: "finished", run_id: "r1", content: "" });
    await page.locator(".live-run").waitFor({ state: "detached" });
  });

  it("keeps a run whose id is still on its way with its workspace, away and back", async () => {
    const { page } = await openLocal({
      local_workspaces: value([localItem("l1", "Site"), localItem("l2", "Docs")]),
      run_local_agent: { hold: true },
    });
    await composer(page).fill("Plan the release");
    await sendButton(page).click();
    await waitForCall(page, "run_local_agent");
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-title", { hasText: "Docs" }).waitFor();
    await page.locator(".live-run").waitFor({ state: "detached" });
    // Site's run speaks before its id is known: none of it belongs to Docs.
    await emit(page, { type: "text", run_id: "r1", text: "not for Docs" });
    await emit(page, { type: "event", envelope: envelope("r1", 0, toolStarted("read_file")) });
    expect(await page.locator(".stream-text").count()).toBe(0);

    await page.locator(".workspace-button", { hasText: "Site" }).click();
    await page.locator(".live-run").waitFor();
    await settle(page, "run_local_agent", { value: "r1" });
    await shows(page, ".event-row", ["read_file"]);
    await composer(page).fill("a second run");
    expect(await sendButton(page).isDisabled()).toBe(true);
    await emit(page, { type: "finished", run_id: "r1", content: "" });
    await page.locator(".live-run").waitFor({ state: "detached" });
  });

  it("leaves the run to its store when it ends while another workspace is shown", async () => {
    const { page } = await openLocal({
      local_workspaces: value([localItem("l1", "Site"), localItem("l2", "Docs")]),
      run_local_agent: value("r1"),
    });
    await startRun(page);
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-title", { hasText: "Docs" }).waitFor();
    await emit(page, { type: "failed", run_id: "r1", message: "Agent run cancelled" });
    await page.locator(".workspace-button", { hasText: "Site" }).click();
    await waitForCall(page, "local_conversation", 3);
    await page.locator(".empty-conversation").waitFor();
    // Neither the banner nor the run block of the ended run shows up later.
    expect(await page.locator(".error-banner").count()).toBe(0);
    expect(await page.locator(".live-run").count()).toBe(0);
  });
});

describe("a long conversation", () => {
  const atEnd = (page: Page) =>
    page.$eval(".conversation", (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 64);
  const long = Array.from({ length: 60 }, (_, i) =>
    message(`m${i}`, i % 2 ? "assistant" : "user", `message ${i}\n\n${"text ".repeat(60)}`),
  );

  it("opens at its latest messages, keeps a live run in view, and leaves a reader who scrolled up alone", async () => {
    const { page } = await openLocal({ local_conversation: value(conversation(long)), run_local_agent: value("r1") });
    await page.locator(".message", { hasText: "message 59" }).waitFor();
    await expect.poll(() => atEnd(page)).toBe(true);

    await composer(page).fill("Plan the release");
    await composer(page).press("Enter");
    await page.locator(".live-run").waitFor();
    for (let i = 0; i < 12; i++) await emit(page, { type: "text", run_id: "r1", text: `piece ${i}\n\n` });
    await page.locator(".stream-text", { hasText: "piece 11" }).waitFor();
    await expect.poll(() => atEnd(page)).toBe(true);

    // The next update comes before the scroll event of the move up.
    const top = await withBridge(page, async (bridge) => {
      const scroller = document.querySelector(".conversation")!;
      scroller.scrollTo({ top: 0 });
      bridge.emit("local-run-update", { type: "text", run_id: "r1", text: "piece 12\n\n" });
      await Promise.resolve();
      return scroller.scrollTop;
    });
    expect(top).toBe(0);
    for (let i = 13; i < 20; i++) await emit(page, { type: "text", run_id: "r1", text: `piece ${i}\n\n` });
    await page.locator(".stream-text", { hasText: "piece 19" }).waitFor();
    expect(await page.$eval(".conversation", (el) => el.scrollTop)).toBe(top);
  });
});

describe("a conversation too long to keep whole in the page", () => {
  // Answers with a table and a code block are taller than their text
  // suggests, so the page cannot know their heights before it shows them.
  const COUNT = 400;
  const content = (i: number) =>
    i % 2 ? `#${i} answer\n\n| a | b |\n|---|---|\n| ${i} | x |\n\n\`\`\`\ncode ${i}\nmore\n\`\`\`` : `#${i} question`;
  const long = Array.from({ length: COUNT }, (_, i) => message(`m${i}`, i % 2 ? "assistant" : "user", content(i)));
  const numberOf = (text: string) => Number(/#(\d+)/.exec(text)?.[1]);

  /** The numbers of the messages in view, top to bottom, once the page has drawn what it shows after the last scroll. */
  const inView = (page: Page) =>
    page.evaluate(async () => {
      for (let i = 0; i < 3; i++) await new Promise((frame) => requestAnimationFrame(frame));
      const scroller = document.querySelector(".conversation")!.getBoundingClientRect();
      return [...document.querySelectorAll(".message-list > article.message")]
        .filter((article) => {
          const box = article.getBoundingClientRect();
          return box.bottom > scroller.top && box.top < scroller.bottom;
        })
        .map((article) => Number(/#(\d+)/.exec(article.textContent ?? "")?.[1]));
    });

  it("opens at its end with the messages around it, and shows every message once and in order read back to its start", async () => {
    const { page, errors } = await openLocal({ local_conversation: value(conversation(long)) });
    await page.locator(".message", { hasText: `#${COUNT - 1} answer` }).waitFor();
    const articles = await page.locator(".message-list > article.message").count();
    expect(articles).toBeGreaterThan(0);
    expect(articles).toBeLessThan(60);
    expect((await inView(page)).at(-1)).toBe(COUNT - 1);

    const seen: number[] = [];
    for (let step = 0; step < 1000; step++) {
      const shown = await inView(page);
      expect(shown.length, `nothing in view at step ${step}`).toBeGreaterThan(0);
      for (const n of shown.reverse()) if (!seen.includes(n)) seen.push(n);
      const top = await page.$eval(".conversation", (el) => el.scrollTop);
      if (top === 0) break;
      await page.$eval(".conversation", (el) => el.scrollBy({ top: -0.7 * el.clientHeight }));
    }
    expect(seen).toEqual(Array.from({ length: COUNT }, (_, i) => COUNT - 1 - i));
    expect(await page.locator(".message-list > article.message").count()).toBeLessThan(60);
    expect(errors).toEqual([]);
  });

  it("keeps the message in view where it is when the messages above it come into the page", async () => {
    const { page } = await openLocal({ local_conversation: value(conversation(long)) });
    await page.locator(".message", { hasText: `#${COUNT - 1} answer` }).waitFor();
    await inView(page);
    // A jump up to near the first message the page holds, which brings the
    // ones before it in: what the reader lands on must not move from there.
    const landed = await page.$eval(".conversation", (el) => {
      el.scrollBy({ top: -1.3 * el.clientHeight });
      const view = el.getBoundingClientRect();
      const first = [...el.querySelectorAll(".message-list > article.message")].find((article) => {
        const box = article.getBoundingClientRect();
        return box.bottom > view.top && box.top < view.bottom;
      });
      return first ? { text: first.textContent ?? "", top: first.getBoundingClientRect().top } : null;
    });
    expect(landed).not.toBeNull();
    const number = numberOf(landed!.text);
    await inView(page);
    const after = await page.$eval(
      ".conversation",
      (el, n) => {
        const article = [...el.querySelectorAll(".message-list > article.message")].find((a) =>
          new RegExp(`^#${n}\\b`).test(a.textContent ?? ""),
        );
        return article ? article.getBoundingClientRect().top : null;
      },
      number,
    );
    expect(after).not.toBeNull();
    expect(Math.abs(after! - landed!.top)).toBeLessThan(1);
  });

  it("shows a finished run's answer at its end", async () => {
    const { page } = await openLocal({ local_conversation: value(conversation(long)), run_local_agent: value("r1") });
    await page.locator(".message", { hasText: `#${COUNT - 1} answer` }).waitFor();
    await startRun(page);
    const longer = [...long, message("m-q", "user", `#${COUNT} question`), message("m-a", "assistant", `#${COUNT + 1} answer`)];
    await withBridge(page, (bridge, messages) => bridge.answer("local_conversation", { messages, runs: [], events: [] }), longer);
    await emit(page, { type: "finished", run_id: "r1", content: "" });
    await page.locator(".message", { hasText: `#${COUNT + 1} answer` }).waitFor();
    expect((await inView(page)).at(-1)).toBe(COUNT + 1);
  });

  it("stays at the end when a run's end brings many messages at once", async () => {
    // The window then holds many more messages than it needs and narrows,
    // keeping the message in view in place: that move of its own is not the
    // reader's, who still follows the end.
    const { page } = await openLocal({ local_conversation: value(conversation(long)), run_local_agent: value("r1") });
    await page.locator(".message", { hasText: `#${COUNT - 1} answer` }).waitFor();
    await inView(page);
    await startRun(page);
    const more = Array.from({ length: 40 }, (_, i) => message(`n${i}`, i % 2 ? "assistant" : "user", content(COUNT + i)));
    await withBridge(page, (bridge, messages) => bridge.answer("local_conversation", { messages, runs: [], events: [] }), [...long, ...more]);
    await emit(page, { type: "finished", run_id: "r1", content: "" });
    await page.locator(".message", { hasText: `#${COUNT + 39} answer` }).waitFor();
    expect((await inView(page)).at(-1)).toBe(COUNT + 39);
  });
});

describe("the files of a local workspace", () => {
  // A small tree: notes/ holds plan.md and deep/, deep/ holds one file.
  async function openTree() {
    const opened = await openLocal({
      local_files: value([{ name: "notes", path: "notes", is_dir: true, size: 0 }]),
      read_local_file: value({ path: "notes/plan.md", content: "# Plan\n" }),
      write_local_file: value(null),
    });
    await withBridge(opened.page, (bridge) =>
      bridge.answer("local_files", (args: { path: string }) => {
        const tree: Record<string, unknown[]> = {
          "": [{ name: "notes", path: "notes", is_dir: true, size: 0 }],
          notes: [
            { name: "deep", path: "notes/deep", is_dir: true, size: 0 },
            { name: "plan.md", path: "notes/plan.md", is_dir: false, size: 7 },
          ],
          "notes/deep": [{ name: "x.txt", path: "notes/deep/x.txt", is_dir: false, size: 1 }],
        };
        return tree[args.path];
      }),
    );
    await withBridge(opened.page, (bridge) => bridge.clearCalls());
    return opened;
  }
  const title = (page: Page) => page.locator(".files-title");
  const back = (page: Page) => page.getByRole("button", { name: "返回" });

  it("drops a file or folder that answers after another workspace is shown", async () => {
    const { page } = await openLocal({
      local_workspaces: value([localItem("l1", "Site"), localItem("l2", "Docs")]),
      local_files: value([
        { name: "notes", path: "notes", is_dir: true, size: 0 },
        { name: "plan.md", path: "plan.md", is_dir: false, size: 7 },
      ]),
      read_local_file: { hold: true },
    });
    await page.locator(".file-row", { hasText: "plan.md" }).click();
    await waitForCall(page, "read_local_file");
    await withBridge(page, (bridge) => bridge.hold("local_files"));
    await page.locator(".file-row", { hasText: "notes" }).click();
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-title", { hasText: "Docs" }).waitFor();
    // Site's answers arrive now, the folder's first; then Docs' own root listing.
    await settle(page, "local_files", { value: [{ name: "site-only.txt", path: "notes/site-only.txt", is_dir: false, size: 1 }] });
    await settle(page, "read_local_file", { value: { path: "plan.md", content: "Site's plan" } });
    await settle(page, "local_files", { value: [{ name: "docs.md", path: "docs.md", is_dir: false, size: 1 }] });
    await shows(page, ".file-row", ["docs.md"]);
    await settled(page);
    expect(await page.locator(".file-editor").count()).toBe(0);
    expect(await allTexts(page, ".file-row")).toEqual(["docs.md"]);
    expect(await page.locator(".files-title").textContent()).toBe("工作区文件");
  });

  it("opens a file into the editor, saves only a changed text, and goes back to the folder it was in", async () => {
    const { page } = await openTree();
    await page.locator(".file-row", { hasText: "notes" }).click();
    await shows(page, ".file-row", ["deep", "plan.md"]);
    await page.locator(".file-row", { hasText: "plan.md" }).click();
    const editor = page.locator(".file-editor");
    await editor.waitFor();
    expect(await editor.inputValue()).toBe("# Plan\n");
    expect(await editor.getAttribute("spellcheck")).toBe("false");
    expect(await title(page).textContent()).toBe("plan.md");
    const save = page.getByRole("button", { name: "保存" });
    expect(await save.isDisabled()).toBe(true);
    await editor.fill("# Plan\n\n- ship\n");
    expect(await save.isEnabled()).toBe(true);
    await save.click();
    await expect.poll(() => save.isDisabled()).toBe(true);
    await back(page).click();
    await shows(page, ".file-row", ["deep", "plan.md"]);
    expect(await title(page).textContent()).toBe("notes");
    expect(await commandCalls(page)).toEqual([
      { cmd: "local_files", args: { workspaceId: "l1", path: "notes" } },
      { cmd: "read_local_file", args: { workspaceId: "l1", path: "notes/plan.md" } },
      { cmd: "write_local_file", args: { workspaceId: "l1", path: "notes/plan.md", content: "# Plan\n\n- ship\n" } },
    ]);
  });

  it("lists the folder shown again when a run finishes there, not the root", async () => {
    const { page } = await openTree();
    await withBridge(page, (bridge) => bridge.answer("run_local_agent", "r1"));
    await page.locator(".file-row", { hasText: "notes" }).click();
    await shows(page, ".file-row", ["deep", "plan.md"]);
    await startRun(page);
    await withBridge(page, (bridge) => {
      bridge.clearCalls();
      bridge.answer("local_files", (args: { path: string }) =>
        args.path === "notes"
          ? [
              { name: "plan.md", path: "notes/plan.md", is_dir: false, size: 7 },
              { name: "report.md", path: "notes/report.md", is_dir: false, size: 9 },
            ]
          : [{ name: "notes", path: "notes", is_dir: true, size: 0 }],
      );
    });
    await emit(page, { type: "finished", run_id: "r1", content: "Wrote the report." });
    await shows(page, ".file-row", ["plan.md", "report.md"]);
    expect(await title(page).textContent()).toBe("notes");
    expect(await commandCalls(page, "local_files")).toEqual([{ cmd: "local_files", args: { workspaceId: "l1", path: "notes" } }]);
  });

  it("goes back from a nested folder to its parent, and from a top-level folder to the root", async () => {
    const { page } = await openTree();
    await page.locator(".file-row", { hasText: "notes" }).click();
    await page.locator(".file-row", { hasText: "deep" }).click();
    await shows(page, ".file-row", ["x.txt"]);
    expect(await title(page).textContent()).toBe("notes/deep");
    await back(page).click();
    await shows(page, ".file-row", ["deep", "plan.md"]);
    await back(page).click();
    await shows(page, ".file-row", ["notes"]);
    expect(await title(page).textContent()).toBe("工作区文件");
    expect(await page.locator(".files-label").textContent()).toBe("文件");
    expect(await back(page).count()).toBe(0);
    expect((await commandCalls(page, "local_files")).map((call) => call.args.path)).toEqual([
      "notes",
      "notes/deep",
      "notes",
      "",
    ]);
  });

  it("keeps the save button busy while the write is on its way", async () => {
    const { page } = await openTree();
    await withBridge(page, (bridge) => bridge.hold("write_local_file"));
    await page.locator(".file-row", { hasText: "notes" }).click();
    await page.locator(".file-row", { hasText: "plan.md" }).click();
    await page.locator(".file-editor").fill("changed");
    const save = page.getByRole("button", { name: "保存" });
    await save.click();
    await held(page, "write_local_file");
    expect(await save.isDisabled()).toBe(true);
    expect(await save.locator(".spin").count()).toBe(1);
    await settle(page, "write_local_file", { value: null });
    await expect.poll(() => save.locator(".spin").count()).toBe(0);
  });

  it("keeps the editor's text when a save fails, with the failure in the banner", async () => {
    const { page } = await openTree();
    await withBridge(page, (bridge) => bridge.reject("write_local_file", "Permission denied (os error 13)"));
    await page.locator(".file-row", { hasText: "notes" }).click();
    await page.locator(".file-row", { hasText: "plan.md" }).click();
    await page.locator(".file-editor").fill("changed");
    await page.getByRole("button", { name: "保存" }).click();
    await page.locator(".error-banner").waitFor();
    expect(await page.locator(".error-banner").textContent()).toBe("Permission denied (os error 13)");
    expect(await page.locator(".file-editor").inputValue()).toBe("changed");
    expect(await page.getByRole("button", { name: "保存" }).isEnabled()).toBe(true);
  });
});

describe("a draft the shell kept while the page loaded again", () => {
  const draft = {
    workspaceId: "l2",
    folderPath: "notes",
    composerText: "还没发送的消息",
    openFile: "notes/plan.md",
    editorText: "# Plan\n\n- not saved yet\n",
  };
  const keptDrafts = (page: Page) =>
    withBridge(page, (bridge) => bridge.callsOf("plugin:draft|keep").map((call) => call.args.draft));

  it("shows its workspace, folder, file with the unsaved text and composer text again, and keeps each change", async () => {
    const { page } = await openLocal({
      local_workspaces: value([localItem("l1", "Site"), localItem("l2", "Docs")]),
      local_files: value([{ name: "plan.md", path: "notes/plan.md", is_dir: false, size: 7 }]),
      read_local_file: value({ path: "notes/plan.md", content: "# Plan\n" }),
      write_local_file: value(null),
      "plugin:draft|read": value(draft),
    });
    await page.locator(".workspace-selected", { hasText: "Docs" }).waitFor();
    await expect.poll(() => page.locator(".file-editor").inputValue()).toBe(draft.editorText);
    expect(await page.locator(".files-title").textContent()).toBe("plan.md");
    expect(await composer(page).inputValue()).toBe(draft.composerText);
    expect(await commandCalls(page, "local_files", "read_local_file")).toContainEqual({
      cmd: "local_files",
      args: { workspaceId: "l2", path: "notes" },
    });
    // Shown as it was, it is kept as it was: nothing lost to a second end.
    await expect.poll(() => keptDrafts(page)).toEqual([draft]);

    await composer(page).fill("换一句话");
    await expect.poll(async () => (await keptDrafts(page)).at(-1)).toEqual({ ...draft, composerText: "换一句话" });
    await page.getByRole("button", { name: "保存" }).click();
    await expect.poll(async () => (await keptDrafts(page)).at(-1)).toEqual({
      ...draft,
      composerText: "换一句话",
      editorText: null,
    });
    expect(await commandCalls(page, "write_local_file")).toEqual([
      { cmd: "write_local_file", args: { workspaceId: "l2", path: "notes/plan.md", content: draft.editorText } },
    ]);
    await page.getByRole("button", { name: "返回" }).click();
    await expect.poll(async () => (await keptDrafts(page)).at(-1)).toEqual({
      ...draft,
      composerText: "换一句话",
      openFile: null,
      editorText: null,
    });
  });
});

describe("adding a local workspace", () => {
  it("names it after the picked folder, adds it, refreshes the list and selects it", async () => {
    const { page } = await openLocal();
    const added = localItem("l2", "报告", "C:\\Users\\me\\报告\\");
    await withBridge(
      page,
      (bridge, item) => {
        bridge.pick("C:\\Users\\me\\报告\\");
        bridge.answer("add_local_workspace", item);
        bridge.answer("local_workspaces", [item, { ...item, summary: { ...item.summary, id: "l1", name: "Site" } }]);
        bridge.clearCalls();
      },
      added,
    );
    await page.getByRole("button", { name: "打开本地目录" }).click();
    await page.locator(".workspace-selected", { hasText: "报告" }).waitFor();
    const calls = await withBridge(page, (bridge) =>
      bridge.calls.filter((call) => !/^plugin:(vault|event|draft)\|/.test(call.cmd)),
    );
    expect(calls.slice(0, 4)).toEqual([
      { cmd: "plugin:dialog|open", args: { directory: true, multiple: false, title: "选择本地工作目录" } },
      { cmd: "add_local_workspace", args: { name: "报告", path: "C:\\Users\\me\\报告\\" } },
      { cmd: "local_workspaces", args: {} },
      // The new selection loads.
      { cmd: "local_workspaces", args: {} },
    ]);
    await waitForCall(page, "local_conversation");
    expect(await commandCalls(page, "local_conversation")).toEqual([
      { cmd: "local_conversation", args: { workspaceId: "l2" } },
    ]);
  });

  it("changes nothing when the picker is cancelled", async () => {
    const { page } = await openLocal();
    await withBridge(page, (bridge) => {
      bridge.pick(null);
      bridge.clearCalls();
    });
    await page.getByRole("button", { name: "打开本地目录" }).click();
    await waitForCall(page, "plugin:dialog|open");
    await settled(page);
    expect(await commandCalls(page)).toEqual([]);
    expect(await allTexts(page, ".workspace-button")).toEqual(["Site"]);
    expect(await page.locator(".error-banner").count()).toBe(0);
  });

  it("offers the picker from the empty local group too", async () => {
    const { page } = await openTestPage({ answers: localDesk({ local_workspaces: value([]) }) });
    await settled(page);
    await withBridge(page, (bridge) => bridge.pick(null));
    await page.locator(".group-empty", { hasText: "打开本地目录" }).click();
    await waitForCall(page, "plugin:dialog|open");
  });
});

describe("the model settings", () => {
  const dialog = (page: Page) => page.getByRole("dialog", { name: "本地 Agent 模型" });
  const field = (page: Page, label: string) => dialog(page).getByLabel(label, { exact: true });
  const saveButton = (page: Page) => dialog(page).getByRole("button", { name: "保存本次设置" });

  it.each([
    ["an empty key", { apiKey: "", model: "m1" }, false],
    ["an empty model", { apiKey: "sk", model: "" }, false],
    ["blanks only (not trimmed)", { apiKey: " ", model: " " }, true],
    ["both filled", { apiKey: "sk", model: "m1" }, true],
  ])("with %s (%j) the save button is enabled: %s", async (_name, fields, enabled) => {
    const { page } = await openLocal({}, {});
    await page.getByRole("button", { name: "模型设置" }).click();
    await field(page, "API Key").fill(fields.apiKey);
    await field(page, "模型").fill(fields.model);
    expect(await saveButton(page).isEnabled()).toBe(enabled);
  });

  it("saves the edited copy with the limits carried over, and local runs use it", async () => {
    const { page } = await openLocal({ run_local_agent: value("r1") });
    await page.getByRole("button", { name: "模型设置" }).click();
    expect(await field(page, "API 地址").inputValue()).toBe("http://model.test/v1");
    expect(await field(page, "API Key").getAttribute("type")).toBe("password");
    await field(page, "API 地址").fill("http://other.test/v1");
    await field(page, "API Key").fill("sk-new");
    await saveButton(page).click();
    await dialog(page).waitFor({ state: "detached" });
    const saved = { api_key: "sk-new", base_url: "http://other.test/v1", model: "m1", max_context_tokens: 64000, max_tool_rounds: 7 };
    await expect
      .poll(() => withBridge(page, (bridge) => bridge.record("local-model-config")))
      .toBe(JSON.stringify(saved));
    await settled(page);
    await composer(page).fill("go");
    await sendButton(page).click();
    await waitForCall(page, "run_local_agent");
    expect((await commandCalls(page, "run_local_agent"))[0].args.config).toEqual(saved);
  });

  it("drops the copy when closed, by the close button or a press on the backdrop itself", async () => {
    const { page } = await openLocal();
    await page.getByRole("button", { name: "模型设置" }).click();
    await field(page, "模型").fill("changed");
    // A press inside the box is not one on the backdrop.
    await dialog(page).dispatchEvent("mousedown");
    await field(page, "模型").dispatchEvent("mousedown");
    expect(await dialog(page).count()).toBe(1);
    await page.locator(".modal-layer").dispatchEvent("mousedown");
    await dialog(page).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "模型设置" }).click();
    expect(await field(page, "模型").inputValue()).toBe("m1");
    await dialog(page).getByRole("button", { name: "关闭" }).click();
    await dialog(page).waitFor({ state: "detached" });
    expect(await withBridge(page, (bridge) => bridge.callsOf("plugin:vault|save_store_record").length)).toBe(0);
  });

  it("shows a failed store of the configuration in the banner, and the new configuration still takes effect", async () => {
    const { page } = await openLocal({
      run_local_agent: value("r1"),
      "plugin:vault|save": { error: "snapshot could not be written: No space left on device (os error 28)" },
    });
    await page.getByRole("button", { name: "模型设置" }).click();
    await field(page, "API Key").fill("sk-new");
    await saveButton(page).click();
    await page.locator(".error-banner").waitFor();
    expect(await page.locator(".error-banner").textContent()).toBe(
      "snapshot could not be written: No space left on device (os error 28)",
    );
    await composer(page).fill("go");
    await sendButton(page).click();
    await waitForCall(page, "run_local_agent");
    expect((await commandCalls(page, "run_local_agent"))[0].args.config).toMatchObject({ api_key: "sk-new" });
  });
});

describe("a run this page did not start", () => {
  // After the page was loaded again a run of the last load may still be
  // going; the page neither started it nor waits for it.
  it.each([
    ["an event", { type: "event", envelope: envelope("r-old", 0, toolStarted("delete_file"), "e-old") }],
    ["a piece of text", { type: "text", run_id: "r-old", text: "not Site's" }],
    ["its end", { type: "finished", run_id: "r-old", content: "done" }],
    ["its failure", { type: "failed", run_id: "r-old", message: "Agent run cancelled" }],
  ] as const)("changes nothing shown with %s, while the shown workspace's own run goes on", async (_name, update) => {
    const { page } = await openLocal({
      local_workspaces: value([localItem("l1", "Site"), localItem("l2", "Docs")]),
      run_local_agent: value("r1"),
    });
    await startRun(page);
    await emit(page, { type: "event", envelope: envelope("r1", 0, toolStarted("read_file")) });
    await emit(page, { type: "text", run_id: "r1", text: "half an answer" });
    await page.locator(".stream-text").waitFor();
    await withBridge(page, (bridge) => bridge.clearCalls());

    await emit(page, update as LocalRunUpdate);
    // Updates are handled in the order they come: once this one shows, the one before was handled.
    await emit(page, { type: "event", envelope: envelope("r1", 1, toolStarted("write_file")) });
    await shows(page, ".event-row", ["read_file", "write_file"]);
    await settled(page);
    expect(await page.locator(".stream-text").textContent()).toBe("half an answer");
    expect(await page.locator(".error-banner").count()).toBe(0);
    expect(await commandCalls(page)).toEqual([]);
    await composer(page).fill("a second run");
    expect(await sendButton(page).isDisabled()).toBe(true);
  });
});
