// The page's memory of local runs, fed by "local-run-update", and the one
// place that knows which of them this page started and where. Entries live as
// long as the page.
import type { LocalRunUpdate, RunEventEnvelope } from "./records";

export interface RunEntry {
  workspaceId: string;
  events: RunEventEnvelope[];
  terminal: boolean;
  failed: boolean;
}

/**
 * Puts envelopes into a list, one per event id: one that comes again replaces
 * the old. In sequence order, or else in the order they came, so that one
 * that comes again moves to the end.
 */
export function mergeEvents(
  shown: readonly RunEventEnvelope[],
  incoming: readonly RunEventEnvelope[],
  order: "sequence" | "arrival",
): RunEventEnvelope[] {
  const ids = new Set(incoming.map((envelope) => envelope.event_id));
  const merged = shown.filter((envelope) => !ids.has(envelope.event_id));
  // A batch may name an id twice: the later one stands.
  const latest = new Map(incoming.map((envelope) => [envelope.event_id, envelope]));
  for (const envelope of incoming) if (latest.get(envelope.event_id) === envelope) merged.push(envelope);
  if (order === "sequence") merged.sort((a, b) => a.sequence - b.sequence);
  return merged;
}

const entries = new Map<string, RunEntry>();

/** The run's entry, made (with the given workspace) when there is none; an existing one is never changed. */
export function runEntry(runId: string, workspaceId = ""): RunEntry {
  let entry = entries.get(runId);
  if (!entry) {
    entry = { workspaceId, events: [], terminal: false, failed: false };
    entries.set(runId, entry);
  }
  return entry;
}

export const updateRunId = (update: LocalRunUpdate) => (update.type === "event" ? update.envelope.run_id : update.run_id);

export function applyLocalRunUpdate(update: LocalRunUpdate): void {
  const runId = updateRunId(update);
  const entry = runEntry(runId);
  switch (update.type) {
    case "event":
      entry.events = mergeEvents(entry.events, [update.envelope], "sequence");
      break;
    case "text":
      streamed.set(runId, (streamed.get(runId) ?? "") + update.text);
      break;
    case "finished":
      entry.terminal = true;
      streamed.delete(runId);
      break;
    case "failed":
      entry.terminal = true;
      entry.failed = true;
      streamed.delete(runId);
      break;
  }
}

export const localRunStore = { runEntry, applyLocalRunUpdate };

// What this page started, and the text each run has streamed so far, so that
// a run goes on being shown correctly when its workspace is left and selected
// again. A run's entry may be made by an update that came before its start
// answered, with no workspace, so where it was started is kept apart.
const started = new Map<string, string>();
const streamed = new Map<string, string>();
// Starts still waiting for their run id, per workspace: until it comes, the
// run's updates cannot be told apart by their run id.
const pending = new Map<string, number>();

export const pageRuns = {
  /** A start was asked for in the workspace; the returned function is called once it has answered. */
  starting(workspaceId: string): () => void {
    pending.set(workspaceId, (pending.get(workspaceId) ?? 0) + 1);
    return () => {
      const count = (pending.get(workspaceId) ?? 0) - 1;
      if (count > 0) pending.set(workspaceId, count);
      else pending.delete(workspaceId);
    };
  },

  started(runId: string, workspaceId: string): void {
    started.set(runId, workspaceId);
  },

  /** The workspace that started the run here, if this page started it. */
  owner: (runId: string): string | undefined => started.get(runId),

  waiting: (workspaceId: string): boolean => pending.has(workspaceId),

  /** The run this page started in the workspace that is still going, if any. */
  ongoing(workspaceId: string): string | null {
    let ongoing: string | null = null;
    for (const [runId, owner] of started) {
      if (owner === workspaceId && !runEntry(runId).terminal) ongoing = runId;
    }
    return ongoing;
  },

  /** What the run shows: its events, and the text it has streamed so far. */
  shown(runId: string): { events: RunEventEnvelope[]; text: string } {
    return { events: [...runEntry(runId).events], text: streamed.get(runId) ?? "" };
  },
};
