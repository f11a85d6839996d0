// Records and helpers shared by the views' browser tests.
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium, openPage, withBridge, type Answer, type OpenOptions } from "./harness";
import type {
  ChatMessage,
  ConversationResponse,
  LocalRunUpdate,
  NativeWorkspace,
  RunEventEnvelope,
  RunStatusResponse,
  WorkspaceSummary,
} from "../../src/records";

export const summary = (id: string, name: string): WorkspaceSummary => ({
  id,
  name,
  emoji: null,
  agent_mode: "execute",
  created_at: "2025-01-01T00:00:00+00:00",
  updated_at: "2025-01-01T00:00:00+00:00",
});

export const localItem = (id: string, name: string, path = `/work/${name}`): NativeWorkspace => ({
  summary: summary(id, name),
  location: "local",
  path,
});

export const message = (id: string, role: string, content: string): ChatMessage => ({
  id,
  role,
  type: "text",
  content,
  payload: "",
  timestamp: 1,
});

export const conversation = (messages: ChatMessage[] = [], runs: RunStatusResponse[] = []): ConversationResponse => ({
  messages,
  runs,
  events: [],
});

export const runStatus = (runId: string, state: RunStatusResponse["state"], resumable = false): RunStatusResponse => ({
  run_id: runId,
  turn_id: runId,
  workspace_id: "c1",
  state,
  resumable,
  last_sequence: null,
  created_at: "2025-01-01T00:00:00+00:00",
  updated_at: "2025-01-01T00:00:00+00:00",
});

export const envelope = (runId: string, sequence: number, event: unknown, eventId = `${runId}-e${sequence}`): RunEventEnvelope => ({
  schema_version: 2,
  event_id: eventId,
  run_id: runId,
  turn_id: runId,
  item_id: null,
  sequence,
  timestamp_ms: 1,
  event,
});

export const toolStarted = (name: string, target?: Record<string, string>) => ({
  type: "tool_call_started",
  trace: { tool_call_id: "t", name, ...(target ? { target } : {}) },
});

// A folder and a file of a workspace's listing.
export const notes = { name: "notes", path: "notes", is_dir: true, size: 0 };
export const plan = { name: "plan.md", path: "plan.md", is_dir: false, size: 7 };

export const session = {
  base_url: "https://cloud.example/",
  credentials: { access_token: "a1", refresh_token: "r1", session_id: "s1" },
};

export const value = (v: unknown): Answer => ({ value: v });
export const failure = (text: string): Answer => ({ error: text });

const vaultConfig = value({ snapshot_path: "/data/com.tarnbeck.client/session.hold", password: "pw" });

/** A desktop with one local workspace "Site", empty, and nothing stored in the vault. */
export function localDesk(extra: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    platform_capabilities: value({ platform: "linux", local_agent: true }),
    device_vault_config: vaultConfig,
    local_workspaces: value([localItem("l1", "Site")]),
    local_conversation: value(conversation()),
    local_files: value([]),
    ...extra,
  };
}

/** A stored cloud session restored at start-up, with the cloud workspaces given. */
export function cloudDesk(workspaces: WorkspaceSummary[], extra: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    platform_capabilities: value({ platform: "linux", local_agent: true }),
    device_vault_config: vaultConfig,
    local_workspaces: value([]),
    cloud_restore: value(null),
    cloud_workspaces: value({ workspaces }),
    cloud_session: value(session),
    cloud_conversation: value(conversation()),
    cloud_workspace_files: value({ path: "", files: [], truncated: false }),
    cloud_workspace_preview: value({
      kind: "none",
      preferred_url: null,
      file_preview_base_url: "http://tarnbeck.localhost/files/",
      expires_at: 4_000_000_000,
    }),
    ...extra,
  };
}

export const storedSession = { "cloud-session": JSON.stringify(session) };
export const storedKey = (apiKey = "sk-test") =>
  JSON.stringify({ api_key: apiKey, base_url: "http://model.test/v1", model: "m1", max_context_tokens: 64000, max_tool_rounds: 7 });

/** The page's native calls in order, without the vault's and the event plug-in's bookkeeping. */
export function commandCalls(page: Page, ...only: string[]) {
  return withBridge(
    page,
    (bridge, names: string[]) =>
      bridge.calls.filter((call) =>
        names.length > 0 ? names.includes(call.cmd) : !call.cmd.startsWith("plugin:"),
      ),
    only,
  );
}

export const emit = (page: Page, update: LocalRunUpdate) =>
  withBridge(page, (bridge, u) => bridge.emit("local-run-update", u), update);

/** Waits until the page has made this call (or these many of it). */
export async function waitForCall(page: Page, cmd: string, count = 1) {
  await expect.poll(async () => (await commandCalls(page, cmd)).length, { timeout: 5000 }).toBeGreaterThanOrEqual(count);
}

export async function held(page: Page, cmd: string) {
  await expect.poll(() => withBridge(page, (bridge, c) => bridge.heldCount(c), cmd), { timeout: 5000 }).toBeGreaterThan(0);
}

export function settle(page: Page, cmd: string, result: { value: unknown } | { error: string }) {
  return withBridge(page, (bridge, [c, r]) => bridge.settle(c, r), [cmd, result] as const);
}

/** The texts of every element matching the selector, in document order. */
export const allTexts = (page: Page, selector: string) => page.locator(selector).allTextContents();

/** Waits until the screen shows exactly these texts for the selector. */
export async function shows(page: Page, selector: string, expected: string[]) {
  await expect.poll(() => allTexts(page, selector), { timeout: 5000 }).toEqual(expected);
}

/** Start-up has ended and every answer the page was given has reached it. */
export async function settled(page: Page) {
  await page.locator('.app-shell[aria-busy="false"]').waitFor();
  await expect.poll(() => withBridge(page, (bridge) => bridge.inFlight()), { timeout: 5000 }).toBe(0);
}

/**
 * One Chromium for the test file; the page a test opens through the function
 * this gives is closed after the test.
 */
export function pagesOfThisFile(): (options: OpenOptions) => ReturnType<typeof open> {
  let browser: Browser | undefined;
  const contexts: Array<{ close(): Promise<void> }> = [];
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    while (contexts.length > 0) await contexts.pop()!.close();
  });
  return async (options) => {
    if (!browser) throw new Error("Chromium is not running");
    const opened = await open(browser, options);
    contexts.push(opened.context);
    return opened;
  };
}

export async function open(browser: Browser, options: OpenOptions) {
  const opened = await openPage(browser, { waitFor: ".app-shell", ...options });
  opened.page.setDefaultTimeout(5000);
  return opened;
}

/** Opens the page with the clock installed and paused, for tests that step through timers. */
export function pausedClock(at = 1_750_000_000_000): OpenOptions["beforeLoad"] {
  // One call, which installs the clock and pauses it at `at`. Installing at
  // `at` first would leave the clock running until the pause arrives: on a
  // busy machine it has passed `at` by then, and a pause cannot go back.
  return async (page) => {
    await page.clock.pauseAt(at);
  };
}
