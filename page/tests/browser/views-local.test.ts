// A local workspace: its conversation and files, sending, and the live run
// fed by "local-run-update".
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium, withBridge, type Answer } from "./harness";
import {
  allTexts,
  commandCalls,
  conversation,
  emit,
  envelope,
  localDesk,
  localItem,
  message,
  open,
  settled,
  shows,
  storedKey,
  toolStarted,
  value,
  waitForCall,
} from "./views-fixtures";

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

const pages: Array<{ close(): Promise<void> }> = [];
afterEach(async () => {
  while (pages.length > 0) await pages.pop()!.close();
});

/** The page with local workspaces selected and ready; an API key is stored unless told otherwise. */
async function openLocal(
  answers: Record<string, Answer> = {},
  records: Record<string, string> = { "local-model-config": storedKey() },
) {
  const opened = await open(browser, { answers: localDesk(answers), records });
  pages.push(opened.context);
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
