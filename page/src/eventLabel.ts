import type { RunEventEnvelope } from "./records";
import { texts } from "./texts";

const nonEmpty = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

const record = (value: unknown): Record<string, unknown> | null =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

/**
 * The line the live run block shows for an event, or null for the many event
 * kinds that would only be noise there. A local run's tool starts carry no
 * target, so the tool name stands alone.
 */
export function eventLabel(envelope: RunEventEnvelope): string | null {
  const event = record(envelope.event);
  switch (event?.type) {
    case "tool_call_started": {
      const trace = record(event.trace);
      const name = nonEmpty(trace?.name) ?? texts.useTool;
      const target = record(trace?.target);
      const detail = nonEmpty(target?.path) ?? nonEmpty(target?.command);
      return detail === null ? name : name + texts.labelSeparator + detail;
    }
    case "context_compacted":
      return texts.contextCompacted;
    case "skills_selected":
      return texts.skillsSelected;
    case "run_interrupted":
      return texts.runInterrupted;
    default:
      return null;
  }
}
