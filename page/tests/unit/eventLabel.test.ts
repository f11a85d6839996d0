import { describe, expect, it } from "vitest";
import { eventLabel } from "../../src/eventLabel";
import type { RunEventEnvelope } from "../../src/records";

const envelope = (event: unknown): RunEventEnvelope => ({
  schema_version: 2,
  event_id: "e1",
  run_id: "r1",
  turn_id: "r1",
  sequence: 0,
  timestamp_ms: 0,
  event,
});

describe("eventLabel", () => {
  it.each([
    // A local run's tool starts carry no target.
    [{ type: "tool_call_started", trace: { name: "write_file" } }, "write_file"],
    [{ type: "tool_call_started", trace: { name: "" } }, "使用工具"],
    [{ type: "tool_call_started", trace: {} }, "使用工具"],
    [{ type: "tool_call_started" }, "使用工具"],
    [{ type: "tool_call_started", trace: { name: "read_file", target: { path: "notes/plan.md" } } }, "read_file · notes/plan.md"],
    [{ type: "tool_call_started", trace: { name: "run_command", target: { command: "ls -la" } } }, "run_command · ls -la"],
    [{ type: "tool_call_started", trace: { name: "edit", target: { path: "a.md", command: "cat" } } }, "edit · a.md"],
    [{ type: "tool_call_started", trace: { name: "edit", target: { path: "", command: "cat" } } }, "edit · cat"],
    [{ type: "tool_call_started", trace: { name: "edit", target: { path: "", command: "" } } }, "edit"],
    [{ type: "tool_call_started", trace: { target: { path: "x" } } }, "使用工具 · x"],
    [{ type: "context_compacted" }, "整理上下文"],
    [{ type: "skills_selected", skills: [] }, "加载技能"],
    [{ type: "run_interrupted" }, "执行已中断"],
  ])("labels %j as %s", (event, label) => {
    expect(eventLabel(envelope(event))).toBe(label);
  });

  it.each([
    [{ type: "tool_call_completed", trace: { name: "write_file" } }],
    [{ type: "step_finished" }],
    [{ type: "TOOL_CALL_STARTED", trace: { name: "x" } }],
    [{}],
    [null],
    ["tool_call_started"],
  ])("hides %j", (event) => {
    expect(eventLabel(envelope(event))).toBeNull();
  });
});
