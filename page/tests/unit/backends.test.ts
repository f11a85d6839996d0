import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceBackend } from "../../src/backends";
import type { ModelConfig, NativeWorkspace, RunEventEnvelope, RunState, WorkspaceSummary } from "../../src/records";
import type { TestBridge } from "../browser/harness";
import { freshBridge, heldCalls, sentArgs } from "./testEnv";

type Backends = typeof import("../../src/backends");
type RunStore = typeof import("../../src/runStore");
let bridge: TestBridge;
let backends: Backends;
let runs: RunStore;

beforeEach(async () => {
  bridge = await freshBridge();
  // The run store lives as long as the page: each test gets a page of its own.
  vi.resetModules();
  backends = await import("../../src/backends");
  runs = await import("../../src/runStore");
});
afterEach(() => {
  vi.useRealTimers();
});

const config = (model: string): ModelConfig => ({
  api_key: "k",
  base_url: "https://models.example/v1",
  model,
  max_context_tokens: 1000,
  max_tool_rounds: 5,
});
const summary = (id: string, name = id): WorkspaceSummary => ({
  id,
  name,
  emoji: null,
  agent_mode: "execute",
  created_at: "2025-01-01T00:00:00+00:00",
  updated_at: "2025-01-01T00:00:00+00:00",
});
const native = (id: string, name = id): NativeWorkspace => ({ summary: summary(id, name), location: "local", path: `/w/${id}` });
const envelope = (runId: string, sequence: number): RunEventEnvelope => ({
  schema_version: 1,
  event_id: `e${sequence}`,
  run_id: runId,
  turn_id: "t",
  item_id: null,
  sequence,
  timestamp_ms: sequence,
  event: null,
});
const batch = (sequences: number[], terminal: boolean, next_sequence: number | null = null) => ({
  value: { events: sequences.map((s) => envelope("r1", s)), next_sequence, terminal },
});

/** Drains an event sequence in the background, recording each sequence number as it arrives. */
function drain(events: AsyncGenerator<RunEventEnvelope>) {
  const seen: number[] = [];
  const done = (async () => {
    for await (const e of events) seen.push(e.sequence);
  })();
  let finished = false;
  done.then(() => (finished = true));
  return { seen, done, isFinished: () => finished };
}

describe("the port check", () => {
  it("passes both backends as declared", () => {
    const local = backends.createLocalBackend(() => config("m"));
    expect(backends.checkBackendPorts(backends.cloudBackend)).toBe(backends.cloudBackend);
    expect(backends.checkBackendPorts(local)).toBe(local);
  });

  it("refuses a backend that declares a preview it lacks", () => {
    const withoutPreview = { ...backends.cloudBackend, preview: undefined };
    expect(() => backends.checkBackendPorts(withoutPreview)).toThrow(
      new Error("Workspace backend is missing enabled ports: preview"),
    );
  });

  it("names every missing operation and port in its fixed order", () => {
    const all = { attachments: true, queuedInput: true, regenerate: true, resend: true };
    const claimsEverything = {
      capabilities: {
        conversation: all,
        files: { write: true, upload: true, directories: true, archive: true },
        preview: true,
        document: true,
        runtime: true,
        goals: true,
        versions: true,
        repository: true,
        workspaceMcp: true,
      },
      // Present but not a function: still missing.
      conversation: { queueInput: true },
      files: {},
    } as unknown as WorkspaceBackend;
    expect(() => backends.checkBackendPorts(claimsEverything)).toThrow(
      new Error(
        "Workspace backend is missing enabled ports: conversation.uploadAttachments, conversation.attachment, " +
          "conversation.queueInput, conversation.regenerate, conversation.resend, files.writeText, files.upload, " +
          "files.createDirectory, files.archive, document, preview, runtime, agentState, versions, repository, " +
          "workspaceMcp",
      ),
    );
  });
});

describe("operations a backend does not offer", () => {
  const cloud = () => backends.cloudBackend;
  const local = () => backends.createLocalBackend(() => config("m"));
  it.each<[string, string, string, string, () => WorkspaceBackend]>([
    ["cloud", "conversation", "regenerate", "Regenerate", cloud],
    ["cloud", "conversation", "resend", "Resend", cloud],
    ["cloud", "conversation", "continueRun", "Continue", cloud],
    ["cloud", "conversation", "uploadAttachments", "Attachments", cloud],
    ["cloud", "conversation", "attachment", "Attachments", cloud],
    ["cloud", "files", "readText", "File editing", cloud],
    ["cloud", "files", "readBinary", "Binary file reading", cloud],
    ["cloud", "files", "writeText", "File editing", cloud],
    ["cloud", "files", "createDirectory", "Directory creation", cloud],
    ["cloud", "files", "rename", "Rename", cloud],
    ["cloud", "files", "remove", "Delete", cloud],
    ["cloud", "files", "upload", "Upload", cloud],
    ["cloud", "files", "archive", "Archive", cloud],
    ["local", "workspaces", "create", "Use the native folder picker to add a local workspace", local],
    ["local", "conversation", "queueInput", "Queued input", local],
    ["local", "conversation", "cancel", "Local run cancellation", local],
    ["local", "conversation", "resume", "Local run resume", local],
    ["local", "conversation", "regenerate", "Regenerate", local],
    ["local", "conversation", "resend", "Resend", local],
    ["local", "conversation", "continueRun", "Continue", local],
    ["local", "conversation", "uploadAttachments", "Attachments", local],
    ["local", "conversation", "attachment", "Attachments", local],
    ["local", "files", "readBinary", "Binary file reading", local],
    ["local", "files", "upload", "Upload", local],
    ["local", "files", "archive", "Archive", local],
  ])("%s %s.%s: “%s is not available for this workspace”", async (_kind, port, op, feature, make) => {
    const operation = (make() as unknown as Record<string, Record<string, (...args: unknown[]) => Promise<unknown>>>)[port][op];
    const reason = await operation("w1", "a", "b").catch((error: unknown) => error);
    expect(reason).toBeInstanceOf(Error);
    expect(String(reason)).toBe(`Error: ${feature} is not available for this workspace`);
    expect(bridge.calls).toEqual([]);
  });
});

describe("the cloud backend", () => {
  it.each<[string, (b: WorkspaceBackend) => Promise<unknown>, string, unknown, unknown, unknown]>([
    ["list gives the workspaces list", (b) => b.workspaces.list(), "cloud_workspaces", {},
      { workspaces: [summary("c1"), summary("c2")] }, [summary("c1"), summary("c2")]],
    ["create without a mode asks for execute", (b) => b.workspaces.create({ name: "P" }), "create_cloud_workspace",
      { name: "P", agentMode: "execute" }, summary("c1"), summary("c1")],
    ["create keeps an explicit null mode", (b) => b.workspaces.create({ name: "P", agentMode: null }),
      "create_cloud_workspace", { name: "P", agentMode: null }, summary("c1"), summary("c1")],
    ["start sends no options the request lacks", (b) => b.conversation.start("c1", { content: "hi" }), "start_cloud_run",
      { workspaceId: "c1", content: "hi", options: {} }, { run_id: "r", turn_id: "t", state: "queued" },
      { run_id: "r", turn_id: "t", state: "queued" }],
    ["start passes the four options it knows",
      (b) => b.conversation.start("c1", {
        content: "hi", lang: "zh", attachmentIds: [], clientMessageId: "m", idempotencyKey: "k",
        extra: 1,
      } as never),
      "start_cloud_run",
      { workspaceId: "c1", content: "hi", options: { lang: "zh", attachmentIds: [], clientMessageId: "m", idempotencyKey: "k" } },
      { run_id: "r", turn_id: "t", state: "queued" }, { run_id: "r", turn_id: "t", state: "queued" }],
    ["eventBatch renames next_sequence", (b) => b.conversation.eventBatch("c1", "r1"), "cloud_run_events",
      { workspaceId: "c1", runId: "r1", after: null }, batch([4], false, 5).value,
      { events: [envelope("r1", 4)], nextSequence: 5, terminal: false }],
    ["queueInput drops the answer", (b) => b.conversation.queueInput("c1", "r1", "more"), "queue_cloud_input",
      { workspaceId: "c1", runId: "r1", content: "more" }, { input_id: "i", accepted: true }, undefined],
    ["files.list lists the root when no path is given", (b) => b.files.list("c1"), "cloud_workspace_files",
      { workspaceId: "c1", path: "" }, { path: "", files: [], truncated: true }, { path: "", files: [], truncated: true }],
  ])("%s", async (_name, call, command, args, answer, expected) => {
    bridge.answer(command, answer);
    await expect(call(backends.cloudBackend)).resolves.toStrictEqual(expected);
    expect(sentArgs(bridge, command)).toEqual([JSON.stringify(args)]);
  });

  const run = (id: string, state: RunState) => ({
    run_id: id, turn_id: id, workspace_id: "c1", state, resumable: false, last_sequence: null,
    created_at: "x", updated_at: "x",
  });
  it.each<[RunState[], string | null]>([
    [["completed", "running", "failed"], "r1"],
    [["queued", "waiting_for_input", "completed"], "r1"],
    [["running", "paused", "queued"], "r2"],
    [["completed", "cancelled", "interrupted", "paused", "failed"], null],
    [[], null],
  ])("activeRun of runs in states %j is %s", async (states, expected) => {
    bridge.answer("cloud_conversation", { messages: [], runs: states.map((s, i) => run(`r${i}`, s)), events: [] });
    const active = await backends.cloudBackend.conversation.activeRun("c1");
    expect(active?.run_id ?? null).toBe(expected);
  });

  it("polls events every 300 ms after the largest sequence seen, until a terminal batch", async () => {
    vi.useFakeTimers();
    bridge.once("cloud_run_events", batch([3, 1], false, 99));
    bridge.once("cloud_run_events", batch([], false, 50));
    bridge.once("cloud_run_events", batch([4], true, 5));
    const events = drain(backends.cloudBackend.conversation.events("c1", "r1"));

    await vi.advanceTimersByTimeAsync(0);
    expect(events.seen).toEqual([3, 1]);
    await vi.advanceTimersByTimeAsync(299);
    expect(bridge.callsOf("cloud_run_events")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("cloud_run_events")).toHaveLength(2);
    await vi.runAllTimersAsync();
    await events.done;

    expect(events.seen).toEqual([3, 1, 4]);
    expect(bridge.callsOf("cloud_run_events").map((call) => call.args.after)).toEqual([null, 3, 3]);
  });

  it("starts at the given cursor and never moves it back", async () => {
    vi.useFakeTimers();
    bridge.once("cloud_run_events", batch([2], false));
    bridge.once("cloud_run_events", batch([], true));
    const events = drain(backends.cloudBackend.conversation.events("c1", "r1", 7));
    await vi.runAllTimersAsync();
    await events.done;
    expect(bridge.callsOf("cloud_run_events").map((call) => call.args.after)).toEqual([7, 7]);
  });

  it("looks at the signal only before each fetch", async () => {
    vi.useFakeTimers();
    bridge.hold("cloud_run_events");
    const abort = new AbortController();
    const events = drain(backends.cloudBackend.conversation.events("c1", "r1", undefined, abort.signal));
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.heldCount("cloud_run_events")).toBe(1);

    abort.abort();
    bridge.settle("cloud_run_events", batch([6], false));
    await vi.advanceTimersByTimeAsync(0);
    // The answer already asked for is still given out.
    expect(events.seen).toEqual([6]);
    expect(events.isFinished()).toBe(false);
    await vi.runAllTimersAsync();
    await events.done;
    expect(bridge.callsOf("cloud_run_events")).toHaveLength(1);
  });
});

describe("the local backend", () => {
  it("finds a workspace by id among the registered ones", async () => {
    bridge.answer("local_workspaces", [native("local-a", "A"), native("local-b", "B")]);
    const local = backends.createLocalBackend(() => config("m"));
    await expect(local.workspaces.list()).resolves.toEqual([summary("local-a", "A"), summary("local-b", "B")]);
    await expect(local.workspaces.get("local-b")).resolves.toEqual(summary("local-b", "B"));
    const reason = await local.workspaces.get("local-z").catch((error: unknown) => error);
    expect(reason).toBeInstanceOf(Error);
    expect(String(reason)).toBe("Error: Local workspace not found");
  });

  it.each<[string, Record<string, unknown>, string[], string]>([
    ["a new name renames", { name: "New" }, ["update_local_workspace"], "New"],
    ["a blank name is a name too", { name: "  " }, ["update_local_workspace"], "  "],
    ["an empty name only reads", { name: "" }, ["local_workspaces"], "Old"],
    ["a null name only reads", { name: null }, ["local_workspaces"], "Old"],
    ["no name only reads", { agent_mode: "chat" }, ["local_workspaces"], "Old"],
  ])("update: %s", async (_name, patch, commands, shownName) => {
    bridge.answer("local_workspaces", [native("local-a", "Old")]);
    bridge.answer("update_local_workspace", (args: { name: string }) => native("local-a", args.name));
    const local = backends.createLocalBackend(() => config("m"));
    const updated = await local.workspaces.update("local-a", patch);
    expect(updated.name).toBe(shownName);
    expect(bridge.commands()).toEqual(commands);
    if (commands[0] === "update_local_workspace") {
      expect(sentArgs(bridge, "update_local_workspace")).toEqual([JSON.stringify({ workspaceId: "local-a", name: patch.name })]);
    }
  });

  it("lists a folder as an untruncated listing of the given path, the root by default", async () => {
    const entries = [{ name: "a.md", path: "a.md", is_dir: false, size: 3 }];
    bridge.answer("local_files", entries);
    const local = backends.createLocalBackend(() => config("m"));
    await expect(local.files.list("local-a")).resolves.toStrictEqual({ path: "", files: entries, truncated: false });
    await expect(local.files.list("local-a", "docs")).resolves.toStrictEqual({ path: "docs", files: entries, truncated: false });
    expect(sentArgs(bridge, "local_files")).toEqual([
      JSON.stringify({ workspaceId: "local-a", path: "" }),
      JSON.stringify({ workspaceId: "local-a", path: "docs" }),
    ]);
  });

  it("starts a run with the configuration current when it starts, and files the run under its workspace", async () => {
    let current = config("first");
    const local = backends.createLocalBackend(() => current);
    current = config("second");
    bridge.answer("run_local_agent", "run-1");

    await expect(local.conversation.start("local-a", { content: "go" })).resolves.toStrictEqual({
      run_id: "run-1",
      turn_id: "run-1",
      state: "running",
    });
    expect(sentArgs(bridge, "run_local_agent")).toEqual([
      JSON.stringify({ workspaceId: "local-a", content: "go", config: config("second") }),
    ]);
    expect(runs.runEntry("run-1").workspaceId).toBe("local-a");
  });

  it("keeps the updates that arrive before the run's id does", async () => {
    bridge.hold("run_local_agent");
    const local = backends.createLocalBackend(() => config("m"));
    const started = local.conversation.start("local-a", { content: "go" });
    await heldCalls(bridge, "run_local_agent");

    runs.applyLocalRunUpdate({ type: "event", envelope: envelope("run-9", 1) });
    runs.applyLocalRunUpdate({ type: "finished", run_id: "run-9", content: "done" });
    bridge.settle("run_local_agent", { value: "run-9" });
    await started;

    const entry = runs.runEntry("run-9");
    expect(entry.events.map((e) => e.sequence)).toEqual([1]);
    expect(entry.terminal).toBe(true);
    await expect(local.conversation.status("local-a", "run-9")).resolves.toMatchObject({ state: "completed" });
  });

  it("gives every stored event in a batch, whatever the cursor, with no next sequence", async () => {
    const local = backends.createLocalBackend(() => config("m"));
    runs.applyLocalRunUpdate({ type: "event", envelope: envelope("r1", 2) });
    runs.applyLocalRunUpdate({ type: "event", envelope: envelope("r1", 1) });
    const answer = await local.conversation.eventBatch("local-a", "r1", 5);
    expect(answer).toStrictEqual({ events: [envelope("r1", 1), envelope("r1", 2)], terminal: false });
    expect(bridge.calls).toEqual([]);
  });

  it.each<[string, Array<"finished" | "failed">, RunState]>([
    ["no end yet", [], "running"],
    ["finished", ["finished"], "completed"],
    ["failed", ["failed"], "failed"],
    ["finished after failed", ["failed", "finished"], "failed"],
  ])("status with %s", async (_name, ends, state) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(Date.UTC(2025, 0, 2, 3, 4, 5, 6));
    for (const type of ends) {
      runs.applyLocalRunUpdate(
        type === "failed" ? { type, run_id: "r1", message: "boom" } : { type, run_id: "r1", content: "" },
      );
    }
    const local = backends.createLocalBackend(() => config("m"));
    await expect(local.conversation.status("local-a", "r1")).resolves.toStrictEqual({
      run_id: "r1",
      turn_id: "r1",
      workspace_id: "local-a",
      state,
      resumable: false,
      created_at: "2025-01-02T03:04:05.006Z",
      updated_at: "2025-01-02T03:04:05.006Z",
    });
  });

  it("follows a run through the store every 100 ms until it ends", async () => {
    vi.useFakeTimers();
    const local = backends.createLocalBackend(() => config("m"));
    runs.applyLocalRunUpdate({ type: "event", envelope: envelope("r1", 1) });
    runs.applyLocalRunUpdate({ type: "event", envelope: envelope("r1", 2) });
    const events = drain(local.conversation.events("local-a", "r1", 1));
    await vi.advanceTimersByTimeAsync(0);
    expect(events.seen).toEqual([2]);

    runs.applyLocalRunUpdate({ type: "event", envelope: envelope("r1", 4) });
    runs.applyLocalRunUpdate({ type: "event", envelope: envelope("r1", 3) });
    await vi.advanceTimersByTimeAsync(99);
    expect(events.seen).toEqual([2]);
    await vi.advanceTimersByTimeAsync(1);
    expect(events.seen).toEqual([2, 3, 4]);

    runs.applyLocalRunUpdate({ type: "event", envelope: envelope("r1", 5) });
    runs.applyLocalRunUpdate({ type: "finished", run_id: "r1", content: "done" });
    await vi.advanceTimersByTimeAsync(100);
    await events.done;
    expect(events.seen).toEqual([2, 3, 4, 5]);
    expect(bridge.calls).toEqual([]);
  });
});
