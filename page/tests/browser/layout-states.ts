// Page states for the layout, text and screenshot tests: the native answers
// and vault records that bring the page to a given screen, and the reading of
// what a person sees there.
import type { Page } from "playwright-core";
import type { Answer, OpenOptions } from "./harness";
import { withBridge } from "./harness";

export const wide = { width: 1180, height: 780 };
export const narrow = { width: 800, height: 600 };

const stamp = "2025-03-01T09:00:00+00:00";

export function summary(id: string, name: string) {
  return { id, name, emoji: null, agent_mode: "execute", created_at: stamp, updated_at: stamp };
}

export const localItem = {
  summary: summary("local-00112233aabbccdd", "发布计划"),
  location: "local",
  path: "/home/ada/发布计划",
};

export const cloudSummary = summary("ws-cloud-1", "产品官网");

export const modelConfig = {
  api_key: "sk-test",
  base_url: "http://127.0.0.1:9/v1",
  model: "test-model",
  max_context_tokens: 64000,
  max_tool_rounds: 8,
};

export const cloudSession = {
  base_url: "https://cloud.example",
  credentials: { access_token: "a", refresh_token: "r", session_id: "s" },
};

export const localFiles = [
  { name: "docs", path: "docs", size: 0, is_dir: true },
  { name: "notes.md", path: "notes.md", size: 12, is_dir: false },
  { name: "plan.txt", path: "plan.txt", size: 40, is_dir: false },
];

export const cloudFiles = {
  path: "",
  files: [
    { path: "site", name: "site", is_dir: true, size: 0, modified_at: null },
    { path: "index.html", name: "index.html", is_dir: false, size: 512, modified_at: stamp },
  ],
  truncated: false,
};

export function message(id: string, role: string, content: string) {
  return { id, role, type: "text", content, payload: "", timestamp: 1740819600000 };
}

export function conversation(messages: unknown[] = [], runs: unknown[] = []) {
  return { messages, runs, events: [] };
}

export function runStatus(state: string, resumable: boolean) {
  return {
    run_id: "run-1",
    turn_id: "turn-1",
    workspace_id: cloudSummary.id,
    state,
    resumable,
    last_sequence: 3,
    created_at: stamp,
    updated_at: stamp,
  };
}

export function envelope(sequence: number, event: Record<string, unknown>, runId = "run-1") {
  return {
    schema_version: 1,
    event_id: `event-${runId}-${sequence}`,
    run_id: runId,
    turn_id: "turn-1",
    item_id: null,
    sequence,
    timestamp_ms: 1740819600000 + sequence,
    event,
  };
}

/** One labelled event of each kind, and one that the live block leaves out. */
export const labelledEvents = [
  { type: "tool_call_started", trace: { name: "read_file", target: { path: "notes.md" } } },
  { type: "tool_call_started", trace: { name: "", target: { command: "" } } },
  { type: "context_compacted" },
  { type: "skills_selected" },
  { type: "run_interrupted" },
  { type: "model_response_delta" },
];

export function previewAccess(kind: string, preferred: string | null) {
  return {
    kind,
    preferred_url: preferred,
    runtime_url: null,
    static_url: null,
    file_preview_base_url: "http://127.0.0.1:9/files/",
    expires_at: 4102444800,
  };
}

const vaultAnswers: Record<string, Answer> = {
  device_vault_config: { value: { snapshot_path: "/tmp/tarnbeck-test/vault.hold", password: "pw" } },
};

export interface StateOptions {
  platform?: string;
  localAgent?: boolean;
  /** Registered local workspaces (none by default). */
  local?: unknown[];
  /** A stored cloud session, restored at start-up, with these cloud workspaces. */
  cloud?: unknown[];
  /** A stored model configuration (none by default: an empty API key). */
  model?: boolean;
  answers?: Record<string, Answer>;
  viewport?: { width: number; height: number };
}

/** The open options of a page in the given state: start-up answers, records and viewport. */
export function pageState(options: StateOptions = {}): OpenOptions {
  const records: Record<string, string> = {};
  if (options.model) records["local-model-config"] = JSON.stringify(modelConfig);
  if (options.cloud) records["cloud-session"] = JSON.stringify(cloudSession);
  const answers: Record<string, Answer> = {
    ...vaultAnswers,
    platform_capabilities: {
      value: { platform: options.platform ?? "linux", local_agent: options.localAgent ?? true },
    },
    local_workspaces: { value: options.local ?? [] },
    local_conversation: { value: conversation() },
    local_files: { value: localFiles },
    cloud_restore: { value: null },
    cloud_session: { value: cloudSession },
    cloud_workspaces: { value: { workspaces: options.cloud ?? [] } },
    cloud_conversation: { value: conversation() },
    cloud_workspace_files: { value: cloudFiles },
    cloud_workspace_preview: { value: previewAccess("none", null) },
    ...options.answers,
  };
  return { answers, records, viewport: options.viewport ?? wide };
}

/**
 * Every text a person can see or hear on the page, each exactly as shown: the
 * text nodes of each rendered element (joined, as one label), and the
 * placeholders, tooltips, accessible labels and field values.
 */
export function visibleTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found = new Set<string>();
    const shown = (el: Element) =>
      el.checkVisibility({ checkVisibilityCSS: true }) &&
      // Off-screen (the closed drawer) is not seen.
      (() => {
        const box = el.getBoundingClientRect();
        return box.right > 0 && box.bottom > 0 && box.left < innerWidth && box.top < innerHeight;
      })();
    for (const el of document.body.querySelectorAll("*")) {
      if (!shown(el)) continue;
      const own = [...el.childNodes]
        .filter((node) => node.nodeType === Node.TEXT_NODE)
        .map((node) => node.textContent ?? "")
        .join("");
      if (own.trim() !== "") found.add(own);
      for (const name of ["placeholder", "title", "aria-label"]) {
        const value = el.getAttribute(name);
        if (value) found.add(value);
      }
      if ((el instanceof HTMLInputElement && el.type !== "password") || el instanceof HTMLTextAreaElement) {
        if (el.value) found.add(el.value);
      }
    }
    return [...found];
  });
}

/** Waits until every one of the texts is on the page; gives up quietly so the caller's check names the missing one. */
export async function waitForTexts(page: Page, expected: string[]): Promise<void> {
  await page
    .waitForFunction(
    (wanted) => {
      const all = [
        document.body.innerText,
        ...[...document.querySelectorAll("[placeholder],[title],[aria-label]")].flatMap((el) =>
          ["placeholder", "title", "aria-label"].map((n) => el.getAttribute(n) ?? ""),
        ),
        ...[...document.querySelectorAll("input,textarea")].map((el) => (el as HTMLInputElement).value),
      ].join("\n");
      return wanted.every((text) => all.includes(text));
    },
    expected,
    { timeout: 5000 },
    )
    .then(
      () => undefined,
      () => undefined,
    );
}

export const previewPageUrl = "http://tarnbeck.localhost/preview/";

/** Serves the address a cloud preview points at, as the workspace's own page would be. */
export async function servePreview(page: Page): Promise<void> {
  await page.route(`${previewPageUrl}**`, (route) =>
    route.fulfill({
      contentType: "text/html; charset=utf-8",
      body:
        "<!doctype html><body style='font-family:sans-serif;margin:0;background:#fdf8ef'>" +
        "<header style='padding:28px 36px;background:#1d6b5f;color:#fff'><h1 style='margin:0'>新品发布</h1></header>" +
        "<p style='padding:0 36px'>首页改版预览：价格表、功能对比和预约入口。</p></body>",
    }),
  );
}

/** Emits a local run update through the bridge, as the shell pushes it. */
export function emitLocalUpdate(page: Page, update: unknown): Promise<void> {
  return withBridge(page, (bridge, payload) => bridge.emit("local-run-update", payload), update);
}

/** Sends a message from the composer, then streams the labelled events and a piece of text of its run. */
export async function sendAndStream(page: Page, text: string, streamed: string): Promise<void> {
  await page.fill(".composer textarea", text);
  await page.press(".composer textarea", "Enter");
  await page.waitForSelector(".live-run");
  for (const [index, event] of labelledEvents.entries()) {
    await emitLocalUpdate(page, { type: "event", envelope: envelope(index + 1, event) });
  }
  await emitLocalUpdate(page, { type: "text", run_id: "run-1", text: streamed });
}
