// A selection change: what the workspace left behind showed must not show in
// the one selected next, whichever of its loads are still on their way.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { withBridge, type Answer } from "./harness";
import {
  cloudDesk,
  commandCalls,
  conversation,
  emit,
  envelope,
  held,
  message,
  settle,
  toolStarted,
  waitForCall,
  localDesk,
  notes,
  localItem,
  pagesOfThisFile,
  plan,
  runStatus,
  settled,
  storedKey,
  storedSession,
  summary,
  value,
} from "./views-fixtures";

const openTestPage = pagesOfThisFile();

const frame = (page: Page) => page.locator(".preview-stage iframe");

interface Row {
  what: string;
  desk: Record<string, Answer>;
  records: Record<string, string>;
  viewport?: { width: number; height: number };
  /** In the first workspace: brings the state about and waits until it shows. */
  show(page: Page): Promise<void>;
  /** In the second workspace, once its loads are done or held. */
  gone(page: Page): Promise<void>;
}

const local = (answers: Record<string, Answer>) => ({
  desk: localDesk({ local_workspaces: value([localItem("l1", "Site"), localItem("l2", "Docs")]), ...answers }),
  records: { "local-model-config": storedKey() },
});
const cloud = (answers: Record<string, Answer>) => ({
  desk: cloudDesk([summary("c1", "Launch"), summary("c2", "Docs")], answers),
  records: storedSession,
});

// The selection's own loads, each failing in turn: its text shows, and goes
// at the next selection change.
const failedLoads: Array<[string, (answers: Record<string, Answer>) => Pick<Row, "desk" | "records">, string, string]> = [
  ["the local conversation", local, "local_conversation", "database is locked"],
  ["the local root listing", local, "local_files", "Permission denied (os error 13)"],
  ["the cloud conversation", cloud, "cloud_conversation", "Workspace not found"],
  ["the cloud root listing", cloud, "cloud_workspace_files", "Workspace sandbox is asleep"],
  ["the cloud preview access", cloud, "cloud_workspace_preview", "Preview unavailable"],
];

/** Site on this device and the cloud workspace Docs, both stored. */
const mixed = (answers: Record<string, Answer>) => ({
  desk: cloudDesk([summary("c2", "Docs")], {
    local_workspaces: value([localItem("l1", "Site")]),
    local_conversation: value(conversation()),
    local_files: value([]),
    ...answers,
  }),
  records: { ...storedSession, "local-model-config": storedKey() },
});

const rows: Row[] = [
  {
    what: "a local run's live events and streamed text",
    ...mixed({
      run_local_agent: value("r1"),
      cloud_conversation: value(conversation([], [runStatus("r9", "running")])),
      cloud_run_events: { hold: true },
    }),
    async show(page) {
      await page.locator(".workspace-button", { hasText: "Site" }).click();
      await page.locator(".workspace-selected", { hasText: "Site" }).waitFor();
      await settled(page);
      await page.locator(".composer textarea").fill("Plan");
      await page.locator(".composer textarea").press("Enter");
      await waitForCall(page, "run_local_agent");
      await emit(page, { type: "event", envelope: envelope("r1", 0, toolStarted("read_file")) });
      await emit(page, { type: "text", run_id: "r1", text: "Site's answer" });
      await page.locator(".stream-text").waitFor();
    },
    async gone(page) {
      // Docs follows its own run, which has shown nothing yet.
      await page.locator(".live-run").waitFor();
      expect(await page.locator(".event-row").count()).toBe(0);
      expect(await page.locator(".stream-text").count()).toBe(0);
    },
  },
  {
    what: "the narrow window's drawer",
    ...local({}),
    viewport: { width: 640, height: 780 },
    async show(page) {
      await page.locator('.topbar [aria-label="工作区"]').click();
      await page.locator(".sidebar.sidebar-open").waitFor();
    },
    async gone(page) {
      expect(await page.locator(".sidebar.sidebar-open").count()).toBe(0);
    },
  },
  ...failedLoads.map(([what, desk, cmd, text]): Row => ({
    what: `the banner of a failed load of ${what}`,
    ...desk({ [cmd]: { error: text } }),
    async show(page) {
      await page.locator(".error-banner", { hasText: text }).waitFor();
      // The next workspace's load goes through.
      const answered = { ...localDesk(), ...cloudDesk([]) }[cmd];
      await withBridge(page, (bridge, table) => bridge.configure(table), { [cmd]: answered });
    },
    async gone(page) {
      expect(await page.locator(".error-banner").count()).toBe(0);
    },
  })),
  {
    what: "the open folder",
    ...local({ local_files: value([notes]) }),
    async show(page) {
      await withBridge(page, (bridge, file) => bridge.answer("local_files", [file]), plan);
      await page.locator(".file-row", { hasText: "notes" }).click();
      await page.locator(".files-title", { hasText: "notes" }).waitFor();
      // The next workspace's root listing is on its way when it is shown.
      await withBridge(page, (bridge) => bridge.hold("local_files"));
    },
    async gone(page) {
      await held(page, "local_files");
      expect(await page.locator(".files-title").textContent()).toBe("工作区文件");
      expect(await page.getByRole("button", { name: "返回" }).count()).toBe(0);
    },
  },
  {
    what: "the file open in the editor",
    ...local({ local_files: value([plan]), read_local_file: value({ path: "plan.md", content: "Site's plan" }) }),
    async show(page) {
      await page.locator(".file-row", { hasText: "plan.md" }).click();
      await page.locator(".file-editor").waitFor();
    },
    async gone(page) {
      expect(await page.locator(".file-editor").count()).toBe(0);
      expect(await page.locator(".files-title").textContent()).toBe("工作区文件");
    },
  },
  {
    what: "the preview view with a file in it",
    ...cloud({ cloud_workspace_files: value({ path: "", files: [plan], truncated: false }) }),
    async show(page) {
      await page.locator(".file-row", { hasText: "plan.md" }).click();
      await frame(page).waitFor();
      await withBridge(page, (bridge) => bridge.hold("cloud_workspace_preview"));
    },
    async gone(page) {
      await held(page, "cloud_workspace_preview");
      expect(await page.locator(".cloud-preview").count()).toBe(0);
      expect(await page.getByRole("tab", { name: "对话" }).getAttribute("aria-selected")).toBe("true");
      await page.getByRole("tab", { name: "成果" }).click();
      expect(await page.locator(".preview-title").textContent()).toBe("成果预览");
      expect(await frame(page).count()).toBe(0);
    },
  },
  {
    what: "the preview address",
    ...cloud({
      cloud_workspace_preview: value({
        kind: "static",
        preferred_url: "http://tarnbeck.localhost/launch-app",
        file_preview_base_url: "http://tarnbeck.localhost/files/",
        expires_at: 4_000_000_000,
      }),
    }),
    async show(page) {
      await page.getByRole("tab", { name: "成果" }).click();
      await frame(page).waitFor();
      await page.getByRole("tab", { name: "对话" }).click();
      await withBridge(page, (bridge) => bridge.hold("cloud_workspace_preview"));
    },
    async gone(page) {
      await held(page, "cloud_workspace_preview");
      await page.getByRole("tab", { name: "成果" }).click();
      await page.locator(".cloud-preview").waitFor();
      // Not Launch's frame nor its kind: Docs' own access is still on its way, so it is asked for again.
      expect(await frame(page).count()).toBe(0);
      expect(await page.locator(".preview-subtitle").textContent()).toBe("当前工作区");
      await expect.poll(() => withBridge(page, (bridge) => bridge.heldCount("cloud_workspace_preview"))).toBe(2);
    },
  },
  {
    what: "the run the resume button acts on",
    ...cloud({ cloud_conversation: value(conversation([], [runStatus("r1", "waiting_for_input", true)])) }),
    async show(page) {
      await page.locator(".resume-run").waitFor();
      await withBridge(page, (bridge) => bridge.hold("cloud_conversation"));
    },
    async gone(page) {
      await held(page, "cloud_conversation");
      expect(await page.locator(".resume-run").count()).toBe(0);
    },
  },
];

describe("a selection change", () => {
  it.each(rows.map((row) => [row.what, row] as const))("clears %s", async (_what, row) => {
    const { page } = await openTestPage({ answers: row.desk, records: row.records, viewport: row.viewport });
    await page.locator(".workspace-selected").waitFor();
    await settled(page);
    await row.show(page);
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-selected", { hasText: "Docs" }).waitFor();
    await settled(page);
    await row.gone(page);
  });
});

describe("a selection's loads", () => {
  // Each row holds one load; the first workspace's answer comes after Docs
  // was selected, then Docs' own.
  const site = (text: string) => conversation([message("m-old", "assistant", text)]);
  const lateRows: Array<[string, Pick<Row, "desk" | "records">, string, unknown, unknown, string, string[]]> = [
    ["the local conversation", local({ local_conversation: { hold: true } }), "local_conversation", site("Site's"), site("Docs'"), ".message", ["Docs'"]],
    [
      "the cloud conversation",
      cloud({ cloud_conversation: { hold: true } }),
      "cloud_conversation",
      conversation([message("m-old", "assistant", "Launch's")], [runStatus("r1", "running")]),
      site("Docs'"),
      ".message",
      ["Docs'"],
    ],
    [
      "the cloud root listing",
      cloud({ cloud_workspace_files: { hold: true } }),
      "cloud_workspace_files",
      { path: "", files: [{ ...plan, name: "launch.md", path: "launch.md" }], truncated: false },
      { path: "", files: [plan], truncated: false },
      ".file-row",
      ["plan.md"],
    ],
  ];

  it.each(lateRows)("drop %s when it answers after the next selection", async (_what, row, cmd, late, own, selector, shown) => {
    const { page } = await openTestPage({ answers: row.desk, records: row.records });
    await page.locator(".workspace-selected").waitFor();
    await page.locator('.app-shell[aria-busy="false"]').waitFor();
    await held(page, cmd);
    // A stored model configuration reloads a local workspace once more at start-up.
    const heldCount = () => withBridge(page, (bridge, c) => bridge.heldCount(c), cmd);
    const before = await heldCount();
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-selected", { hasText: "Docs" }).waitFor();
    await expect.poll(heldCount).toBe(before + 1);
    for (let i = 0; i < before; i++) await settle(page, cmd, { value: late });
    await settled(page);
    expect(await page.locator(selector).count()).toBe(0);
    expect(await commandCalls(page, "cloud_run_events")).toEqual([]);
    await settle(page, cmd, { value: own });
    await expect.poll(() => page.locator(selector).allTextContents()).toEqual(shown);
  });

  it("start from nothing after the selection was cleared, not from what the last one showed", async () => {
    const { page } = await openTestPage({
      answers: cloudDesk([summary("c1", "Launch")], {
        cloud_conversation: value(conversation([message("m1", "assistant", "Launch's")])),
        cloud_workspace_files: value({ path: "", files: [plan], truncated: false }),
        cloud_logout: value(null),
      }),
      records: storedSession,
    });
    await page.locator(".message", { hasText: "Launch's" }).waitFor();
    await page.locator(".file-row", { hasText: "plan.md" }).waitFor();
    // Signed out of the only workspace there was: nothing is selected.
    await page.getByRole("button", { name: "断开云端" }).click();
    await page.locator(".welcome-state").waitFor();
    const added = localItem("l9", "New", "/work/New");
    await withBridge(
      page,
      (bridge, item) => {
        bridge.pick("/work/New");
        bridge.answer("add_local_workspace", item);
        bridge.answer("local_workspaces", [item]);
        bridge.hold("local_conversation");
        bridge.hold("local_files");
      },
      added,
    );
    await page.locator(".group-empty", { hasText: "打开本地目录" }).click();
    await page.locator(".workspace-selected", { hasText: "New" }).waitFor();
    await held(page, "local_files");
    expect(await page.locator(".message").count()).toBe(0);
    expect(await page.locator(".file-row").count()).toBe(0);
  });
});
