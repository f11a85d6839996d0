// The page's memory of local runs, fed by "local-run-update". Entries live as
// long as the page.
import type { LocalRunUpdate, RunEventEnvelope } from "./records";

export interface RunEntry {
  workspaceId: string;
  events: RunEventEnvelope[];
  terminal: boolean;
  failed: boolean;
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

export function applyLocalRunUpdate(update: LocalRunUpdate): void {
  const entry = runEntry(update.type === "event" ? update.envelope.run_id : update.run_id);
  switch (update.type) {
    case "event": {
      const { envelope } = update;
      entry.events = entry.events.filter((stored) => stored.event_id !== envelope.event_id);
      entry.events.push(envelope);
      entry.events.sort((a, b) => a.sequence - b.sequence);
      break;
    }
    case "text":
      break;
    case "finished":
      entry.terminal = true;
      break;
    case "failed":
      entry.terminal = true;
      entry.failed = true;
      break;
  }
}

export const localRunStore = { runEntry, applyLocalRunUpdate };
