// The user's actions on files, the preview and runs: what each shows while it
// waits, and where its failure goes.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { withBridge, type Answer } from "./harness";
import {
  cloudDesk,
  emit,
  held,
  localDesk,
  notes,
  pagesOfThisFile,
  plan,
  settle,
  settled,
  storedKey,
  storedSession,
  summary,
  value,
  waitForCall,
} from "./views-fixtures";

const openTestPage = pagesOfThisFile();

const cloudFiles = value({ path: "", files: [plan], truncated: false });
const refresh = (page: Page) => page.getByRole("button", { name: "刷新成果" });
const previewTab = (page: Page) => page.getByRole("tab", { name: "成果" });

interface Row {
  what: string;
  cloud: boolean;
  answers: Record<string, Answer>;
  /** The command that fails (or waits), from after `before` on. */
  cmd: string;
  before?(page: Page): Promise<void>;
  act(page: Page): Promise<void>;
}

async function openDesk(row: Row) {
  const { page } = await openTestPage(
    row.cloud
      ? { answers: cloudDesk([summary("c1", "Launch")], row.answers), records: storedSession }
      : { answers: localDesk(row.answers), records: { "local-model-config": storedKey() } },
  );
  await page.locator(".workspace-selected").waitFor();
  await settled(page);
  await row.before?.(page);
  return page;
}

const rows: Row[] = [
  {
    what: "opening a folder",
    cloud: false,
    answers: { local_files: value([notes]) },
    cmd: "local_files",
    act: (page) => page.locator(".file-row", { hasText: "notes" }).click(),
  },
  {
    what: "opening a local file",
    cloud: false,
    answers: { local_files: value([plan]) },
    cmd: "read_local_file",
    act: (page) => page.locator(".file-row", { hasText: "plan.md" }).click(),
  },
  {
    what: "the reload after a local run's end",
    cloud: false,
    answers: { run_local_agent: value("r1") },
    cmd: "local_conversation",
    async before(page) {
      await page.locator(".composer textarea").fill("Plan");
      await page.locator(".composer textarea").press("Enter");
      await waitForCall(page, "run_local_agent");
    },
    act: (page) => emit(page, { type: "finished", run_id: "r1", content: "" }),
  },
  {
    what: "opening a cloud file in the preview",
    cloud: true,
    answers: { cloud_workspace_files: cloudFiles },
    cmd: "cloud_workspace_preview",
    async before(page) {
      await previewTab(page).click();
      await settled(page);
    },
    act: (page) => page.locator(".file-row", { hasText: "plan.md" }).click(),
  },
  {
    what: "the preview tab",
    cloud: true,
    answers: {},
    cmd: "cloud_workspace_preview",
    act: (page) => previewTab(page).click(),
  },
  {
    what: "the preview's refresh",
    cloud: true,
    answers: {},
    cmd: "cloud_workspace_preview",
    async before(page) {
      await previewTab(page).click();
      await settled(page);
    },
    act: (page) => refresh(page).click(),
  },
];

const byWhat = rows.map((row) => [row.what, row] as const);

describe("a failed action", () => {
  it.each(byWhat)("shows the failure of %s in the banner", async (_what, row) => {
    const page = await openDesk(row);
    await withBridge(page, (bridge, cmd) => bridge.reject(cmd, "Service unavailable (503)"), row.cmd);
    await row.act(page);
    await page.locator(".error-banner", { hasText: "Service unavailable (503)" }).waitFor();
    if (row.cloud && (await page.locator(".cloud-preview").count()) > 0) {
      await expect.poll(() => refresh(page).isEnabled()).toBe(true);
    }
  });
});

describe("a preview access on its way", () => {
  it.each(byWhat.filter(([, row]) => row.cmd === "cloud_workspace_preview"))(
    "keeps the refresh busy during %s",
    async (_what, row) => {
      const page = await openDesk(row);
      await withBridge(page, (bridge) => bridge.hold("cloud_workspace_preview"));
      await row.act(page);
      await held(page, "cloud_workspace_preview");
      expect(await refresh(page).isDisabled()).toBe(true);
      await settle(page, "cloud_workspace_preview", {
        value: { kind: "static", preferred_url: null, file_preview_base_url: "http://tarnbeck.localhost/files/", expires_at: 4_000_000_000 },
      });
      await expect.poll(() => refresh(page).isEnabled()).toBe(true);
    },
  );
});
