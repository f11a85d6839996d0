// A selection change: what the workspace left behind showed must not show in
// the one selected next, whichever of its loads are still on their way.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { withBridge, type Answer } from "./harness";
import {
  cloudDesk,
  conversation,
  held,
  localDesk,
  localItem,
  pagesOfThisFile,
  runStatus,
  settled,
  storedKey,
  storedSession,
  summary,
  value,
} from "./views-fixtures";

const openTestPage = pagesOfThisFile();

const notes = { name: "notes", path: "notes", is_dir: true, size: 0 };
const plan = { name: "plan.md", path: "plan.md", is_dir: false, size: 7 };
const frame = (page: Page) => page.locator(".preview-stage iframe");

interface Row {
  what: string;
  desk: Record<string, Answer>;
  records: Record<string, string>;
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

const rows: Row[] = [
  {
    what: "a failed load's banner (local)",
    ...local({ local_conversation: { error: "database is locked" } }),
    async show(page) {
      await page.locator(".error-banner", { hasText: "database is locked" }).waitFor();
      await withBridge(page, (bridge) => bridge.answer("local_conversation", { messages: [], runs: [], events: [] }));
    },
    async gone(page) {
      expect(await page.locator(".error-banner").count()).toBe(0);
    },
  },
  {
    what: "a failed load's banner (cloud)",
    ...cloud({ cloud_workspace_files: { error: "Workspace sandbox is asleep" } }),
    async show(page) {
      await page.locator(".error-banner", { hasText: "Workspace sandbox is asleep" }).waitFor();
      await withBridge(page, (bridge) => bridge.answer("cloud_workspace_files", { path: "", files: [], truncated: false }));
    },
    async gone(page) {
      expect(await page.locator(".error-banner").count()).toBe(0);
    },
  },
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
      // Not Launch's frame: Docs' own access is still on its way, so it is asked for again.
      expect(await frame(page).count()).toBe(0);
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
    const { page } = await openTestPage({ answers: row.desk, records: row.records });
    await page.locator(".workspace-selected").waitFor();
    await settled(page);
    await row.show(page);
    await page.locator(".workspace-button", { hasText: "Docs" }).click();
    await page.locator(".workspace-selected", { hasText: "Docs" }).waitFor();
    await settled(page);
    await row.gone(page);
  });
});
