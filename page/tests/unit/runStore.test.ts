import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LocalRunUpdate, RunEventEnvelope } from "../../src/records";

type RunStoreModule = typeof import("../../src/runStore");
let store: RunStoreModule;
beforeEach(async () => {
  vi.resetModules();
  store = await import("../../src/runStore");
});

function envelope(runId: string, eventId: string, sequence: number, text = eventId): RunEventEnvelope {
  return {
    schema_version: 1,
    event_id: eventId,
    run_id: runId,
    turn_id: "t1",
    item_id: null,
    sequence,
    timestamp_ms: 1_700_000_000_000 + sequence,
    event: { type: "assistant_delta", text },
  };
}
const event = (runId: string, eventId: string, sequence: number, text?: string): LocalRunUpdate => ({
  type: "event",
  envelope: envelope(runId, eventId, sequence, text),
});

describe("localRunStore", () => {
  it.each<[string, LocalRunUpdate[], Array<[string, number, string]>]>([
    ["out-of-order envelopes end sorted", [event("r", "c", 3), event("r", "a", 1), event("r", "b", 2)],
      [["a", 1, "a"], ["b", 2, "b"], ["c", 3, "c"]]],
    ["a repeated event_id keeps only the later envelope",
      [event("r", "a", 1, "first"), event("r", "b", 2), event("r", "a", 1, "second")],
      [["a", 1, "second"], ["b", 2, "b"]]],
    ["a repeated event_id with a new sequence moves to its new place",
      [event("r", "a", 1), event("r", "b", 2), event("r", "a", 5, "moved")],
      [["b", 2, "b"], ["a", 5, "moved"]]],
  ])("%s", (_name, updates, expected) => {
    updates.forEach(store.applyLocalRunUpdate);
    const events = store.runEntry("r").events;
    expect(events.map((e) => [e.event_id, e.sequence, (e.event as { text: string }).text])).toEqual(expected);
  });

  it("files an event under its envelope's run and makes an unknown run's entry with no workspace", () => {
    store.applyLocalRunUpdate(event("r-envelope", "a", 1));
    store.applyLocalRunUpdate({ type: "finished", run_id: "r-finished", content: "done" });
    expect(store.runEntry("r-envelope")).toMatchObject({ workspaceId: "", terminal: false });
    expect(store.runEntry("r-envelope").events).toHaveLength(1);
    expect(store.runEntry("r-finished")).toMatchObject({ workspaceId: "", events: [], terminal: true });
  });

  it("never changes the workspace of an existing entry", () => {
    const made = store.runEntry("r", "local-a");
    expect(store.runEntry("r", "local-b")).toBe(made);
    expect(store.runEntry("r")).toMatchObject({ workspaceId: "local-a" });

    store.applyLocalRunUpdate(event("r2", "a", 1));
    expect(store.runEntry("r2", "local-a").workspaceId).toBe("");
  });

  const text: LocalRunUpdate = { type: "text", run_id: "r", text: "x" };
  const finished: LocalRunUpdate = { type: "finished", run_id: "r", content: "x" };
  const failed: LocalRunUpdate = { type: "failed", run_id: "r", message: "boom" };
  it.each<[string, LocalRunUpdate[], { terminal: boolean; failed: boolean }]>([
    ["text alone", [text], { terminal: false, failed: false }],
    ["finished", [text, finished], { terminal: true, failed: false }],
    ["failed", [failed], { terminal: true, failed: true }],
    ["failed, then finished", [failed, finished], { terminal: true, failed: true }],
  ])("after %s", (_name, updates, flags) => {
    updates.forEach(store.applyLocalRunUpdate);
    expect(store.runEntry("r")).toMatchObject(flags);
  });
});
