// A cloud workspace: start-up with a stored session, the run it follows by
// polling, stop and resume, sending, its files and the result preview.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { withBridge, type Answer } from "./harness";
import {
  allTexts,
  cloudDesk,
  commandCalls,
  conversation,
  envelope,
  held,
  message,
  pausedClock,
  runStatus,
  session,
  settle,
  settled,
  shows,
  storedSession,
  summary,
  toolStarted,
  value,
  waitForCall,
  pagesOfThisFile,
} from "./views-fixtures";

const openTestPage = pagesOfThisFile();

const now = 1_750_000_000_000;
const launch = summary("c1", "Launch");
const docs = summary("c2", "Docs");

/** Restored at start-up with the clock paused at `now`; the first cloud workspace is selected. */
async function openCloud(answers: Record<string, Answer> = {}, workspaces = [launch, docs]) {
  const opened = await openTestPage({
    answers: cloudDesk(workspaces, answers),
    records: storedSession,
    beforeLoad: pausedClock(now),
  });
  await opened.page.locator(".workspace-selected").waitFor();
  await waitForCall(opened.page, "cloud_conversation");
  return opened;
}

const eventsCall = (runId: string, after: number | null, workspaceId = "c1") => ({
  cmd: "cloud_run_events",
  args: { workspaceId, runId, after },
});

describe("start-up with a stored cloud session", () => {
  it("restores it, lists the workspaces, selects the first and stores the session as it is now", async () => {
    const refreshed = { ...session, credentials: { ...session.credentials, access_token: "a2" } };
    const { page } = await openCloud({ cloud_session: value(refreshed) });
    await settled(page);
    expect(
      await commandCalls(page, "platform_capabilities", "cloud_restore", "cloud_workspaces", "cloud_session", "cloud_conversation"),
    ).toEqual([
      { cmd: "platform_capabilities", args: {} },
      { cmd: "cloud_restore", args: { session } },
      { cmd: "cloud_workspaces", args: {} },
      { cmd: "cloud_session", args: {} },
      { cmd: "cloud_conversation", args: { workspaceId: "c1" } },
    ]);
    expect(await withBridge(page, (bridge) => bridge.record("cloud-session"))).toBe(JSON.stringify(refreshed));
    expect(await allTexts(page, ".workspace-button")).toEqual(["Launch", "Docs"]);
    expect(await page.locator(".workspace-selected").textContent()).toBe("Launch");
    expect(await page.locator(".workspace-tag").textContent()).toBe("云端");
    expect(await page.getByRole("button", { name: "断开云端" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "新建云端工作区" }).count()).toBe(1);
    expect(await page.locator(".group-empty", { hasText: "连接 Tarnbeck 云端" }).count()).toBe(0);
    expect(await page.locator(".composer textarea").getAttribute("placeholder")).toBe("给云端 Agent 发送消息");
    expect(await page.locator(".composer-meta").textContent()).toBe("任务在 Tarnbeck 云端持续运行");
  });

  it("shows a refused session in the banner, stays disconnected and keeps the stored record", async () => {
    const { page } = await openTestPage({
      answers: cloudDesk([launch], { cloud_restore: { error: "Device session revoked" } }),
      records: storedSession,
    });
    await settled(page);
    expect(await page.locator(".error-banner").textContent()).toBe("Device session revoked");
    expect(await page.locator(".group-empty", { hasText: "连接 Tarnbeck 云端" }).count()).toBe(1);
    expect(await page.locator(".workspace-button").count()).toBe(0);
    expect(await commandCalls(page, "cloud_workspaces", "cloud_session")).toEqual([]);
    expect(await withBridge(page, (bridge) => bridge.record("cloud-session"))).toBe(JSON.stringify(session));
  });

  it("starts without a connection when the stored session is not valid JSON", async () => {
    const { page } = await openTestPage({
      answers: cloudDesk([launch]),
      records: { "cloud-session": '{"base_url": ' },
    });
    await settled(page);
    expect(await commandCalls(page, "cloud_restore")).toEqual([]);
    expect(await page.locator(".error-banner").count()).toBe(0);
    expect(await page.getByRole("button", { name: "连接云端" }).count()).toBe(1);
  });
});

describe("selecting a cloud workspace", () => {
  it.each([
    ["the last running run", [runStatus("r0", "completed"), runStatus("r1", "running")], "r1", true],
    ["a queued run before a finished one", [runStatus("r1", "queued"), runStatus("r2", "completed")], "r1", true],
    ["a later resumable run, not followed", [runStatus("r1", "running"), runStatus("r2", "waiting_for_input", true)], "r2", false],
    ["a failed resumable run, not followed", [runStatus("r1", "failed", true)], "r1", false],
    ["no run to act on", [runStatus("r1", "completed"), runStatus("r2", "cancelled")], null, false],
  ])("takes %s as the current run", async (_name, runs, current, followed) => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], runs)),
      cloud_run_events: { hold: true },
    });
    if (followed) {
      await held(page, "cloud_run_events");
      expect(await commandCalls(page, "cloud_run_events")).toEqual([eventsCall(current!, null)]);
      await page.locator(".live-run .run-action", { hasText: "停止" }).waitFor();
      expect(await page.locator(".send-button").isDisabled()).toBe(true);
    } else {
      await settled(page);
      expect(await commandCalls(page, "cloud_run_events")).toEqual([]);
      expect(await page.locator(".live-run").count()).toBe(0);
      expect(await page.locator(".resume-run").count()).toBe(current ? 1 : 0);
    }
  });
});

describe("following a cloud run", () => {
  it("polls every 600 ms from after null, keeps the cursor, merges by id in sequence order, and finishes at once on a terminal batch", async () => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([message("m1", "user", "Ship it")], [runStatus("r1", "running")])),
      cloud_run_events: { hold: true },
      cloud_run_status: value(runStatus("r1", "completed")),
    });
    await held(page, "cloud_run_events");
    expect(await commandCalls(page, "cloud_run_events")).toEqual([eventsCall("r1", null)]);
    await withBridge(page, (bridge) => bridge.clearCalls());
    await settle(page, "cloud_run_events", {
      value: {
        events: [envelope("r1", 2, toolStarted("write_file"), "e2"), envelope("r1", 0, toolStarted("read_file"), "e0")],
        next_sequence: 3,
        terminal: false,
      },
    });
    await shows(page, ".event-row", ["read_file", "write_file"]);
    // Nothing more until the wait has passed.
    await page.clock.runFor(599);
    await settled(page);
    expect(await commandCalls(page, "cloud_run_events")).toEqual([]);
    await page.clock.runFor(1);
    await held(page, "cloud_run_events");
    // Cloud events stay in sequence order; one that comes again replaces the old.
    await settle(page, "cloud_run_events", {
      value: {
        events: [envelope("r1", 2, toolStarted("edit_file"), "e2"), envelope("r1", 1, { type: "context_compacted" }, "e1")],
        next_sequence: null,
        terminal: false,
      },
    });
    await shows(page, ".event-row", ["read_file", "整理上下文", "edit_file"]);
    await page.clock.runFor(600);
    await held(page, "cloud_run_events");
    await withBridge(page, (bridge) =>
      bridge.answer("cloud_conversation", {
        messages: [
          { id: "m1", role: "user", type: "text", content: "Ship it", payload: "", timestamp: 1 },
          { id: "m2", role: "assistant", type: "text", content: "Shipped.", payload: "", timestamp: 2 },
        ],
        runs: [],
        events: [],
      }),
    );
    await settle(page, "cloud_run_events", { value: { events: [], next_sequence: 3, terminal: true } });
    // No clock movement: the end-of-run reads follow the terminal batch at once.
    await page.locator(".message-assistant").waitFor();
    await page.locator(".live-run").waitFor({ state: "detached" });
    await waitForCall(page, "cloud_session");
    await settled(page);
    expect(await commandCalls(page)).toEqual([
      eventsCall("r1", 3),
      eventsCall("r1", 3),
      { cmd: "cloud_run_status", args: { workspaceId: "c1", runId: "r1" } },
      { cmd: "cloud_conversation", args: { workspaceId: "c1" } },
      { cmd: "cloud_workspace_files", args: { workspaceId: "c1", path: "" } },
      { cmd: "cloud_workspace_preview", args: { workspaceId: "c1" } },
      { cmd: "cloud_session", args: {} },
    ]);
    expect(await withBridge(page, (bridge) => bridge.callsOf("plugin:vault|save_store_record").length)).toBe(1);
    expect(await page.locator(".resume-run").count()).toBe(0);
  });

  it("keeps a resumable end as the current run, and reloads files and preview without reporting their failures", async () => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], [runStatus("r1", "running")])),
      cloud_run_events: { hold: true },
      cloud_run_status: value(runStatus("r1", "waiting_for_input", true)),
    });
    await held(page, "cloud_run_events");
    await withBridge(page, (bridge) => {
      bridge.reject("cloud_workspace_files", "Workspace sandbox is asleep");
      bridge.reject("cloud_workspace_preview", "No preview yet");
    });
    await settle(page, "cloud_run_events", { value: { events: [], next_sequence: null, terminal: true } });
    await page.locator(".resume-run").waitFor();
    await waitForCall(page, "cloud_session");
    await settled(page);
    expect(await page.locator(".resume-run").textContent()).toBe("继续执行");
    expect(await commandCalls(page, "cloud_workspace_files")).toHaveLength(2);
    expect(await page.locator(".error-banner").count()).toBe(0);
  });

  it.each([
    ["refused", { error: "Run not found" }],
    ["with events", { value: { events: [envelope("r1", 0, toolStarted("read_file"))], next_sequence: 1, terminal: false } }],
    ["terminal", { value: { events: [], next_sequence: 1, terminal: true } }],
  ] as const)("stops when the selection changes: no more polls, and its answer (%s) changes nothing", async (_name, answer) => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], [runStatus("r1", "running")])),
      cloud_run_events: { hold: true },
    });
    await held(page, "cloud_run_events");
    await withBridge(page, (bridge) => bridge.once("cloud_conversation", { value: { messages: [], runs: [], events: [] } }));
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-selected", { hasText: "Docs" }).waitFor();
    await page.locator(".live-run").waitFor({ state: "detached" });
    await settle(page, "cloud_run_events", answer);
    await page.clock.runFor(1200);
    await settled(page);
    expect(await commandCalls(page, "cloud_run_events", "cloud_run_status")).toEqual([eventsCall("r1", null)]);
    expect(await commandCalls(page, "cloud_conversation")).toHaveLength(2);
    expect(await page.locator(".error-banner").count()).toBe(0);
    expect(await page.locator(".live-run").count()).toBe(0);
    expect(await page.locator(".empty-conversation h2").textContent()).toBe("Docs");
  });

  it("ends at a refused poll, with its text in the banner, and polls no more", async () => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], [runStatus("r1", "running")])),
      cloud_run_events: { error: "Run not found" },
    });
    await page.locator(".error-banner", { hasText: "Run not found" }).waitFor();
    await page.locator(".live-run").waitFor({ state: "detached" });
    await page.clock.runFor(1200);
    await settled(page);
    expect(await commandCalls(page, "cloud_run_events")).toEqual([eventsCall("r1", null)]);
  });

  it("sends the stop request for the current run and changes nothing else", async () => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], [runStatus("r1", "running")])),
      cloud_run_events: { hold: true },
      cancel_cloud_run: { error: "Run already finished" },
    });
    await page.locator(".run-action").click();
    await waitForCall(page, "cancel_cloud_run");
    await settled(page);
    expect(await commandCalls(page, "cancel_cloud_run")).toEqual([
      { cmd: "cancel_cloud_run", args: { workspaceId: "c1", runId: "r1" } },
    ]);
    expect(await page.locator(".live-run").count()).toBe(1);
    expect(await page.locator(".error-banner").count()).toBe(0);
  });

  it("starts the live block afresh on a resume", async () => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], [runStatus("r1", "running")])),
      cloud_run_events: value({ events: [envelope("r1", 0, toolStarted("read_file"))], next_sequence: 1, terminal: true }),
      cloud_run_status: value(runStatus("r1", "waiting_for_input", true)),
      resume_cloud_run: value(runStatus("r1", "running")),
    });
    await page.locator(".resume-run").waitFor();
    await settled(page);
    await withBridge(page, (bridge) => bridge.hold("cloud_run_events"));
    await page.locator(".resume-run").click();
    await held(page, "cloud_run_events");
    await page.locator(".live-run").waitFor();
    expect(await page.locator(".event-row").count()).toBe(0);
  });

  it("resumes the current run and follows it from the start, clearing the banner", async () => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], [runStatus("r1", "completed"), runStatus("r2", "waiting_for_input", true)])),
      resume_cloud_run: { hold: true },
      cloud_run_events: { hold: true },
    });
    await page.locator(".resume-run").click();
    await held(page, "resume_cloud_run");
    await settle(page, "resume_cloud_run", { error: "Run is not resumable" });
    await page.locator(".error-banner").waitFor();
    expect(await page.locator(".error-banner").textContent()).toBe("Run is not resumable");

    await page.locator(".resume-run").click();
    await page.locator(".error-banner").waitFor({ state: "detached" });
    await held(page, "resume_cloud_run");
    await settle(page, "resume_cloud_run", { value: runStatus("r2", "running") });
    await held(page, "cloud_run_events");
    expect(await commandCalls(page, "resume_cloud_run", "cloud_run_events")).toEqual([
      { cmd: "resume_cloud_run", args: { workspaceId: "c1", runId: "r2" } },
      { cmd: "resume_cloud_run", args: { workspaceId: "c1", runId: "r2" } },
      eventsCall("r2", null),
    ]);
    await page.locator(".live-run").waitFor();
  });

  it("follows a run resumed twice before the service answered once: one poll, not two", async () => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], [runStatus("r2", "waiting_for_input", true)])),
      resume_cloud_run: { hold: true },
      cloud_run_events: value({ events: [], next_sequence: null, terminal: true }),
      cloud_run_status: value(runStatus("r2", "completed")),
    });
    await page.locator(".resume-run").click();
    await held(page, "resume_cloud_run");
    // Still shown while the first press is on its way.
    await page.locator(".resume-run").click();
    await expect.poll(() => withBridge(page, (bridge) => bridge.heldCount("resume_cloud_run"))).toBe(2);
    await settle(page, "resume_cloud_run", { value: runStatus("r2", "running") });
    await settle(page, "resume_cloud_run", { value: runStatus("r2", "running") });
    await waitForCall(page, "cloud_run_events");
    await settled(page);
    expect(await commandCalls(page, "cloud_run_events")).toEqual([eventsCall("r2", null)]);
  });
});

describe("answers that come after the user moved on", () => {
  it.each([
    ["a resume that answers", "resume_cloud_run", { value: runStatus("r2", "running") }],
    ["a resume that is refused", "resume_cloud_run", { error: "Run is not resumable" }],
  ] as const)("%s after a switch leaves the other workspace idle, with no banner", async (_name, cmd, answer) => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], [runStatus("r2", "waiting_for_input", true)])),
      [cmd]: { hold: true },
    });
    await page.locator(".resume-run").click();
    await held(page, cmd);
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-selected", { hasText: "Docs" }).waitFor();
    await settle(page, cmd, answer);
    await settled(page);
    expect(await page.locator(".live-run").count()).toBe(0);
    expect(await page.locator(".error-banner").count()).toBe(0);
    expect(await commandCalls(page, "cloud_run_events")).toEqual([]);
    await page.locator(".composer textarea").fill("next");
    expect(await page.locator(".send-button").isDisabled()).toBe(false);
  });

  it("follows the run a late conversation names, and stops the follow started meanwhile", async () => {
    const { page } = await openCloud({
      cloud_conversation: { hold: true },
      start_cloud_run: value({ run_id: "r5", turn_id: "r5", state: "queued" }),
      cloud_run_status: value(runStatus("r5", "running")),
      cloud_run_events: { hold: true },
    });
    await page.locator(".composer textarea").fill("Ship it");
    await page.locator(".composer textarea").press("Enter");
    await held(page, "cloud_run_events");
    await settle(page, "cloud_conversation", { value: conversation([], [runStatus("r1", "running")]) });
    await expect.poll(() => withBridge(page, (bridge) => bridge.heldCount("cloud_run_events"))).toBe(2);
    await settle(page, "cloud_run_events", { value: { events: [], next_sequence: 1, terminal: false } });
    await page.clock.runFor(1200);
    await settled(page);
    expect(await commandCalls(page, "cloud_run_events")).toEqual([eventsCall("r5", null), eventsCall("r1", null)]);
  });

  it("drops the end-of-run reads that answer after a switch", async () => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], [runStatus("r1", "running")])),
      cloud_run_events: value({ events: [], next_sequence: 1, terminal: true }),
      cloud_run_status: { hold: true },
    });
    await held(page, "cloud_run_status");
    await withBridge(page, (bridge) => bridge.once("cloud_conversation", { value: { messages: [], runs: [], events: [] } }));
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-selected", { hasText: "Docs" }).waitFor();
    await settled(page);
    await withBridge(page, (bridge, launch) => {
      bridge.answer("cloud_conversation", launch);
      bridge.clearCalls();
    }, conversation([message("m2", "assistant", "Launch's answer")]));
    await settle(page, "cloud_run_status", { value: runStatus("r1", "waiting_for_input", true) });
    await settled(page);
    expect(await page.locator(".message").count()).toBe(0);
    expect(await page.locator(".resume-run").count()).toBe(0);
    expect(await commandCalls(page, "cloud_workspace_files", "cloud_workspace_preview", "cloud_session")).toEqual([]);
  });

  it("shows nothing of a batch of the workspace left in the next one's follow", async () => {
    const { page } = await openCloud({
      cloud_conversation: value(conversation([], [runStatus("r1", "running")])),
      cloud_run_events: { hold: true },
    });
    await held(page, "cloud_run_events");
    await withBridge(
      page,
      (bridge, docs) => bridge.once("cloud_conversation", { value: docs }),
      conversation([], [{ ...runStatus("r2", "running"), workspace_id: "c2" }]),
    );
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await expect.poll(() => withBridge(page, (bridge) => bridge.heldCount("cloud_run_events"))).toBe(2);
    await settle(page, "cloud_run_events", {
      value: { events: [envelope("r1", 0, toolStarted("read_file"))], next_sequence: 1, terminal: false },
    });
    await page.clock.runFor(1200);
    await settled(page);
    await page.locator(".live-run").waitFor();
    expect(await page.locator(".event-row").count()).toBe(0);
    expect(await commandCalls(page, "cloud_run_events")).toEqual([eventsCall("r1", null), eventsCall("r2", null, "c2")]);
  });

  it.each([
    ["refused", { error: "refused for Launch" }],
    ["answered", { value: { run_id: "r5", turn_id: "r5", state: "queued" } }],
  ] as const)("leaves the next workspace alone when a start sent from the last one is %s after the switch", async (_name, answer) => {
    const { page } = await openCloud({
      start_cloud_run: { hold: true },
      cloud_run_status: value(runStatus("r5", "waiting_for_input", true)),
    });
    await settled(page);
    await page.locator(".composer textarea").fill("Ship it");
    await page.locator(".composer textarea").press("Enter");
    await held(page, "start_cloud_run");
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-selected", { hasText: "Docs" }).waitFor();
    await settle(page, "start_cloud_run", answer);
    if ("value" in answer) await waitForCall(page, "cloud_run_status");
    await settled(page);
    expect(await page.locator(".error-banner").count()).toBe(0);
    expect(await page.locator(".live-run").count()).toBe(0);
    expect(await page.locator(".resume-run").count()).toBe(0);
    expect(await commandCalls(page, "cloud_run_events")).toEqual([]);
  });
});

describe("sending to a cloud workspace", () => {
  it("starts a run with the trimmed text and no options, reads its status, then follows it", async () => {
    const { page } = await openCloud({
      start_cloud_run: value({ run_id: "r5", turn_id: "r5", state: "queued" }),
      cloud_run_status: value(runStatus("r5", "queued")),
      cloud_run_events: { hold: true },
    });
    await settled(page);
    await withBridge(page, (bridge) => bridge.clearCalls());
    await page.locator(".composer textarea").fill("  Ship it\n");
    await page.locator(".composer textarea").press("Enter");
    await held(page, "cloud_run_events");
    expect(await commandCalls(page)).toEqual([
      { cmd: "start_cloud_run", args: { workspaceId: "c1", content: "Ship it", options: {} } },
      { cmd: "cloud_run_status", args: { workspaceId: "c1", runId: "r5" } },
      eventsCall("r5", null),
    ]);
    expect(await allTexts(page, ".message-user")).toEqual(["Ship it"]);
    await page.locator(".run-action").waitFor();
  });

  it("shows a refused start in the banner and frees the composer", async () => {
    const { page } = await openCloud({ start_cloud_run: { error: "请先连接 Tarnbeck 云端" } });
    await settled(page);
    await page.locator(".composer textarea").fill("Ship it");
    await page.locator(".send-button").click();
    await page.locator(".error-banner").waitFor();
    expect(await page.locator(".error-banner").textContent()).toBe("请先连接 Tarnbeck 云端");
    await page.locator(".composer textarea").fill("again");
    expect(await page.locator(".send-button").isEnabled()).toBe(true);
  });
});

describe("the result preview", () => {
  const access = (expiresIn: number, preferred: string | null, kind = "static", base = "http://tarnbeck.localhost/files/") =>
    value({
      kind,
      preferred_url: preferred,
      file_preview_base_url: base,
      expires_at: (now + expiresIn) / 1000,
    });
  const frame = (page: Page) => page.locator(".preview-stage iframe");
  const previewTab = (page: Page) => page.getByRole("tab", { name: "成果" });

  it.each([
    ["more than 30 s left", 31_000, "http://tarnbeck.localhost/app", 0],
    ["exactly 30 s left", 30_000, "http://tarnbeck.localhost/app", 2],
    ["no preview address", 600_000, null, 2],
  ])("with %s, opening the tab twice asks again as often as it must", async (_name, expiresIn, preferred, asked) => {
    const { page } = await openCloud({ cloud_workspace_preview: access(expiresIn, preferred) });
    await settled(page);
    await withBridge(page, (bridge) => bridge.clearCalls());
    for (let i = 0; i < 2; i++) {
      await previewTab(page).click();
      await page.locator(".cloud-preview").waitFor();
      await settled(page);
      await page.getByRole("tab", { name: "对话" }).click();
    }
    expect(await commandCalls(page)).toEqual(
      Array(asked).fill({ cmd: "cloud_workspace_preview", args: { workspaceId: "c1" } }),
    );
  });

  it("always asks again on refresh, and shows the address with the cache-busting query", async () => {
    const { page } = await openCloud({ cloud_workspace_preview: access(600_000, "http://tarnbeck.localhost/app?x=1", "runtime") });
    await settled(page);
    await previewTab(page).click();
    expect(await frame(page).getAttribute("src")).toBe(`http://tarnbeck.localhost/app?x=1&v=${now}`);
    expect(await frame(page).getAttribute("title")).toBe("成果预览");
    expect(await frame(page).getAttribute("allow")).toBe("clipboard-read; clipboard-write");
    expect(await page.locator(".preview-toolbar").textContent()).toContain("运行中的应用");
    expect(await previewTab(page).getAttribute("aria-selected")).toBe("true");
    expect(await previewTab(page).getAttribute("class")).toBe("view-active");
    await withBridge(page, (bridge) => bridge.clearCalls());
    await page.getByRole("button", { name: "刷新成果" }).click();
    await waitForCall(page, "cloud_workspace_preview");
    await page.getByRole("button", { name: "刷新成果" }).click();
    await waitForCall(page, "cloud_workspace_preview", 2);
  });

  it("lets a previewed site run its scripts, post its forms and open links, and nothing more", async () => {
    const site = "http://preview.localhost";
    const { page, context } = await openCloud({ cloud_workspace_preview: access(600_000, `${site}/site`, "runtime") });
    const asked: string[] = [];
    await context.route(`${site}/**`, async (route) => {
      const request = route.request();
      const path = new URL(request.url()).pathname;
      asked.push(`${request.method()} ${path}`);
      const body =
        path === "/site"
          ? `<!doctype html><p id="ran"></p>
             <form method="post" action="/submitted"><input name="q" value="1"><button id="send">send</button></form>
             <a id="link" href="${site}/opened" target="_blank">link</a>
             <button id="top">top</button><button id="modal">modal</button>
             <a id="save" href="${site}/file" download="evil.desktop">save</a>
             <script>
               document.getElementById("ran").textContent = "ran on " + self.origin;
               document.getElementById("top").onclick = () => { try { top.location = "${site}/away"; } catch {} };
               document.getElementById("modal").onclick = () => alert("held");
             </script>`
          : `<!doctype html><p id="at">${request.method()} ${path} ${request.postData() ?? ""}</p>`;
      await route.fulfill({ status: 200, headers: { "Content-Type": "text/html" }, body });
    });
    const dialogs: string[] = [];
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      void dialog.dismiss();
    });
    const downloads: string[] = [];
    page.on("download", (download) => downloads.push(download.url()));
    await settled(page);
    await previewTab(page).click();
    expect(await frame(page).getAttribute("sandbox")).toBe("allow-scripts allow-same-origin allow-forms allow-popups");
    const preview = page.frameLocator(".preview-stage iframe");
    await expect.poll(() => preview.locator("#ran").textContent()).toBe(`ran on ${site}`);
    // Refused by the frame's sandbox: moving the window, a dialog over the
    // page, a file saved. Tried before what is allowed, which shows that
    // they had their chance.
    for (const id of ["#top", "#modal", "#save"]) await preview.locator(id).click();
    const popup = context.waitForEvent("page");
    await preview.locator("#link").click();
    expect((await popup).url()).toBe(`${site}/opened`);
    await preview.locator("#send").click();
    expect(await preview.locator("#at").textContent()).toBe("POST /submitted q=1");
    expect(page.url()).toBe("http://tarnbeck.localhost/");
    expect(dialogs).toEqual([]);
    expect(downloads).toEqual([]);
    expect(asked.filter((r) => r.endsWith("/away") || r.endsWith("/file"))).toEqual([]);
  });

  it("closes a previewed file when a folder is opened", async () => {
    const { page } = await openCloud({
      cloud_workspace_files: value({
        path: "",
        files: [
          { path: "docs", name: "docs", is_dir: true, size: 0 },
          { path: "plan.md", name: "plan.md", is_dir: false, size: 1 },
        ],
        truncated: false,
      }),
    });
    await settled(page);
    await page.locator(".file-row", { hasText: "plan.md" }).click();
    await page.locator(".preview-title", { hasText: "plan.md" }).waitFor();
    await page.locator(".file-row", { hasText: "docs" }).click();
    await page.locator(".files-title", { hasText: "docs" }).waitFor();
    expect(await page.locator(".preview-title").textContent()).toBe("成果预览");
  });

  it("shows the workspace's preview again on refresh, closing a previewed file", async () => {
    const { page } = await openCloud({
      cloud_workspace_files: value({ path: "", files: [{ path: "plan.md", name: "plan.md", is_dir: false, size: 1 }], truncated: false }),
      cloud_workspace_preview: access(600_000, "http://tarnbeck.localhost/app"),
    });
    await settled(page);
    await page.locator(".file-row", { hasText: "plan.md" }).click();
    await page.locator(".preview-title", { hasText: "plan.md" }).waitFor();
    await withBridge(page, (bridge, answer) => bridge.configure({ cloud_workspace_preview: answer }), access(600_000, "http://tarnbeck.localhost/run", "runtime"));
    await page.getByRole("button", { name: "刷新成果" }).click();
    await page.locator(".preview-title", { hasText: "成果预览" }).waitFor();
    expect(await frame(page).getAttribute("src")).toBe(`http://tarnbeck.localhost/run?v=${now}`);
    expect(await page.locator(".preview-subtitle").textContent()).toBe("运行中的应用");
  });

  it("keeps the access a previewed file came with for the tab", async () => {
    const { page } = await openCloud({
      cloud_workspace_files: value({ path: "", files: [{ path: "plan.md", name: "plan.md", is_dir: false, size: 1 }], truncated: false }),
      cloud_workspace_preview: { error: "Preview unavailable" },
    });
    await page.locator(".error-banner").waitFor();
    await withBridge(page, (bridge, answer) => bridge.configure({ cloud_workspace_preview: answer }), access(600_000, null));
    await page.locator(".file-row", { hasText: "plan.md" }).click();
    await frame(page).waitFor();
    await settled(page);
    await withBridge(page, (bridge) => bridge.clearCalls());
    await page.getByRole("tab", { name: "对话" }).click();
    await previewTab(page).click();
    await settled(page);
    expect(await commandCalls(page, "cloud_workspace_preview")).toEqual([]);
    expect(await page.locator(".preview-title").textContent()).toBe("plan.md");
  });

  it("shows the empty stage when there is nothing to preview", async () => {
    const { page } = await openCloud({ cloud_workspace_preview: access(600_000, null, "none") });
    await settled(page);
    await previewTab(page).click();
    await settled(page);
    expect(await page.locator(".preview-empty").textContent()).toBe(
      "还没有可预览的成果生成页面或启动应用服务后，会在这里直接显示。",
    );
    expect(await page.locator(".preview-toolbar").textContent()).toContain("当前工作区");
  });

  it.each([
    ["http://tarnbeck.localhost/files/", "docs/my report.md", `http://tarnbeck.localhost/files/docs/my%20report.md?v=${now}`],
    ["http://tarnbeck.localhost/f?t=k&p=", "a/#1.md", `http://tarnbeck.localhost/f?t=k&p=a/%231.md&v=${now}`],
  ])("opens a cloud file from %s as the preview of %s", async (base, path, address) => {
    const name = path.slice(path.lastIndexOf("/") + 1);
    const { page } = await openCloud({
      cloud_workspace_files: value({ path: "", files: [{ path, name, is_dir: false, size: 1 }], truncated: false }),
      cloud_workspace_preview: access(600_000, null, "static", base),
    });
    await settled(page);
    await withBridge(page, (bridge) => bridge.clearCalls());
    await page.locator(".file-row", { hasText: name }).click();
    await frame(page).waitFor();
    expect(await frame(page).getAttribute("src")).toBe(address);
    expect(await frame(page).getAttribute("title")).toBe(path);
    expect(await page.locator(".preview-title").textContent()).toBe(name);
    expect(await page.locator(".preview-subtitle").textContent()).toBe(path);
    expect(await page.locator(".file-row-active").textContent()).toBe(name);
    expect(await commandCalls(page)).toEqual([{ cmd: "cloud_workspace_preview", args: { workspaceId: "c1" } }]);
  });
});
