import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen } from "../../src/bridge";
import { nativeCommands } from "../../src/commands";
import type { CloudSession, ModelConfig } from "../../src/records";
import type { TestBridge } from "../browser/harness";
import { freshBridge, heldCalls, sentArgs } from "./testEnv";

let bridge: TestBridge;
beforeEach(async () => {
  bridge = await freshBridge();
});

const session: CloudSession = {
  base_url: "https://cloud.example/",
  credentials: { access_token: "a", refresh_token: "r", session_id: "s" },
};
const config: ModelConfig = {
  api_key: "k",
  base_url: "https://models.example/v1",
  model: "m",
  max_context_tokens: 64000,
  max_tool_rounds: 12,
};

const c = nativeCommands;
// [function, call, command, the argument object as the bridge receives it]
const rows: Array<[keyof typeof nativeCommands, () => Promise<unknown>, string, unknown]> = [
  ["platform", () => c.platform(), "platform_capabilities", {}],
  ["login", () => c.login("https://cloud.example", "u@example.com", "pw"), "cloud_login",
    { baseUrl: "https://cloud.example", contact: "u@example.com", password: "pw" }],
  ["restoreCloud", () => c.restoreCloud(session), "cloud_restore", { session }],
  ["cloudSession", () => c.cloudSession(), "cloud_session", {}],
  ["logoutCloud", () => c.logoutCloud(), "cloud_logout", {}],
  ["cloudWorkspaces", () => c.cloudWorkspaces(), "cloud_workspaces", {}],
  ["cloudWorkspace", () => c.cloudWorkspace("w1"), "cloud_workspace", { workspaceId: "w1" }],
  ["createCloudWorkspace", () => c.createCloudWorkspace("Plan"), "create_cloud_workspace",
    { name: "Plan", agentMode: "execute" }],
  ["createCloudWorkspace", () => c.createCloudWorkspace("Plan", null), "create_cloud_workspace",
    { name: "Plan", agentMode: null }],
  ["createCloudWorkspace", () => c.createCloudWorkspace("Plan", "chat"), "create_cloud_workspace",
    { name: "Plan", agentMode: "chat" }],
  ["updateCloudWorkspace", () => c.updateCloudWorkspace("w1", { name: "New" }), "update_cloud_workspace",
    { workspaceId: "w1", patch: { name: "New" } }],
  ["deleteCloudWorkspace", () => c.deleteCloudWorkspace("w1"), "delete_cloud_workspace", { workspaceId: "w1" }],
  ["cloudConversation", () => c.cloudConversation("w1"), "cloud_conversation", { workspaceId: "w1" }],
  ["cloudFiles", () => c.cloudFiles("w1"), "cloud_workspace_files", { workspaceId: "w1", path: "" }],
  ["cloudFiles", () => c.cloudFiles("w1", "src/app"), "cloud_workspace_files", { workspaceId: "w1", path: "src/app" }],
  ["cloudPreview", () => c.cloudPreview("w1"), "cloud_workspace_preview", { workspaceId: "w1" }],
  ["startCloudRun", () => c.startCloudRun("w1", "hi"), "start_cloud_run", { workspaceId: "w1", content: "hi" }],
  ["startCloudRun", () => c.startCloudRun("w1", "hi", { lang: undefined, idempotencyKey: "" }), "start_cloud_run",
    { workspaceId: "w1", content: "hi", options: { idempotencyKey: "" } }],
  ["startCloudRun",
    () => c.startCloudRun("w1", "hi", { lang: "zh-CN", attachmentIds: ["a1"], clientMessageId: "m1", idempotencyKey: "k1" }),
    "start_cloud_run",
    { workspaceId: "w1", content: "hi",
      options: { lang: "zh-CN", attachmentIds: ["a1"], clientMessageId: "m1", idempotencyKey: "k1" } }],
  ["cloudRunEvents", () => c.cloudRunEvents("w1", "r1"), "cloud_run_events", { workspaceId: "w1", runId: "r1", after: null }],
  ["cloudRunEvents", () => c.cloudRunEvents("w1", "r1", 0), "cloud_run_events", { workspaceId: "w1", runId: "r1", after: 0 }],
  ["cloudRunEvents", () => c.cloudRunEvents("w1", "r1", 41), "cloud_run_events", { workspaceId: "w1", runId: "r1", after: 41 }],
  ["cloudRunStatus", () => c.cloudRunStatus("w1", "r1"), "cloud_run_status", { workspaceId: "w1", runId: "r1" }],
  ["resumeCloudRun", () => c.resumeCloudRun("w1", "r1"), "resume_cloud_run", { workspaceId: "w1", runId: "r1" }],
  ["cancelCloudRun", () => c.cancelCloudRun("w1", "r1"), "cancel_cloud_run", { workspaceId: "w1", runId: "r1" }],
  ["queueCloudInput", () => c.queueCloudInput("w1", "r1", "more"), "queue_cloud_input",
    { workspaceId: "w1", runId: "r1", content: "more" }],
  ["localWorkspaces", () => c.localWorkspaces(), "local_workspaces", {}],
  ["addLocalWorkspace", () => c.addLocalWorkspace("Notes", "/home/u/notes"), "add_local_workspace",
    { name: "Notes", path: "/home/u/notes" }],
  ["updateLocalWorkspace", () => c.updateLocalWorkspace("local-1", "Renamed"), "update_local_workspace",
    { workspaceId: "local-1", name: "Renamed" }],
  ["removeLocalWorkspace", () => c.removeLocalWorkspace("local-1"), "remove_local_workspace", { workspaceId: "local-1" }],
  ["localMessages", () => c.localMessages("local-1"), "local_messages", { workspaceId: "local-1" }],
  ["localConversation", () => c.localConversation("local-1"), "local_conversation", { workspaceId: "local-1" }],
  ["localFiles", () => c.localFiles("local-1"), "local_files", { workspaceId: "local-1", path: "" }],
  ["localFiles", () => c.localFiles("local-1", "docs"), "local_files", { workspaceId: "local-1", path: "docs" }],
  ["readLocalFile", () => c.readLocalFile("local-1", "a.md"), "read_local_file", { workspaceId: "local-1", path: "a.md" }],
  ["writeLocalFile", () => c.writeLocalFile("local-1", "a.md", "# A\n"), "write_local_file",
    { workspaceId: "local-1", path: "a.md", content: "# A\n" }],
  ["createLocalDirectory", () => c.createLocalDirectory("local-1", "d"), "create_local_directory",
    { workspaceId: "local-1", path: "d" }],
  ["renameLocalPath", () => c.renameLocalPath("local-1", "a.md", "b.md"), "rename_local_path",
    { workspaceId: "local-1", from: "a.md", to: "b.md" }],
  ["removeLocalPath", () => c.removeLocalPath("local-1", "b.md"), "remove_local_path", { workspaceId: "local-1", path: "b.md" }],
  ["runLocalAgent", () => c.runLocalAgent("local-1", "go", config), "run_local_agent",
    { workspaceId: "local-1", content: "go", config }],
  ["deviceVaultConfig", () => c.deviceVaultConfig(null), "device_vault_config", { legacySecret: null }],
  ["deviceVaultConfig", () => c.deviceVaultConfig("old secret"), "device_vault_config", { legacySecret: "old secret" }],
];

describe("the command port", () => {
  it("has a row for each of its 33 functions", () => {
    expect(Object.keys(nativeCommands)).toHaveLength(33);
    expect(new Set(rows.map(([name]) => name))).toEqual(new Set(Object.keys(nativeCommands)));
  });

  it.each(rows)("%s sends %s with %j", async (_name, call, command, args) => {
    bridge.answer(command, null);
    await call();
    expect(bridge.commands()).toEqual([command]);
    expect(sentArgs(bridge, command)).toEqual([JSON.stringify(args)]);
  });
});

// The router's own table, as the build writes it (the command_table program);
// CTest passes its path. Run outside CTest, the default build folder's copy.
interface TableCommand {
  name: string;
  mode: "sync" | "async";
  args: Array<{ key: string; type: string; optional: boolean }>;
}
function routerTable(): TableCommand[] {
  const path =
    process.env.TARNBECK_COMMAND_TABLE ?? resolve(import.meta.dirname, "../../../build/generated/command_table.json");
  if (!existsSync(path)) {
    throw new Error(`the router's command table ${path} is missing: build the command_table_json target first`);
  }
  return (JSON.parse(readFileSync(path, "utf8")) as { commands: TableCommand[] }).commands;
}

describe("the command port against the router's table", () => {
  const table = new Map(routerTable().map((command) => [command.name, command]));

  const calls = rows.map(([name, call, command]) => [name, command, call] as const);
  it.each(calls)("%s sends %s with the keys the router reads", async (_name, command, call) => {
    bridge.answer(command, null);
    await call();
    const [sent] = bridge.callsOf(command);
    const spec = table.get(command);
    expect(spec, `the router has no command ${command}`).toBeDefined();
    const keys = spec!.args.map((arg) => arg.key);
    // A key the router does not read is dropped there, and the value with it.
    for (const key of Object.keys(sent.args)) expect(keys, `${command} does not read ${key}`).toContain(key);
    for (const arg of spec!.args.filter((arg) => !arg.optional)) {
      expect(sent.args[arg.key], `${command} requires ${arg.key}`).toBeDefined();
    }
  });

  it("reaches every command of the router", async () => {
    for (const [, call, command] of rows) {
      bridge.answer(command, null);
      await call();
    }
    expect(new Set(bridge.commands())).toEqual(new Set(table.keys()));
  });
});

describe("the bridge adapter", () => {
  it("rejects with the native error text itself, not an Error", async () => {
    bridge.reject("cloud_workspaces", "请先连接 Tarnbeck 云端");
    const reason = await nativeCommands.cloudWorkspaces().catch((error: unknown) => error);
    expect(reason).toBe("请先连接 Tarnbeck 云端");
    expect(String(reason)).toBe("请先连接 Tarnbeck 云端");
  });

  it("resolves a null answer as null", async () => {
    bridge.answer("remove_local_workspace", null);
    await expect(nativeCommands.removeLocalWorkspace("local-1")).resolves.toBeNull();
  });

  it("turns a missing native bridge into a rejected call, not a throw", async () => {
    const root = globalThis as unknown as Record<string, unknown>;
    const shown = root.window;
    root.window = {};
    try {
      let call: Promise<unknown> | undefined;
      expect(() => {
        call = invoke("platform_capabilities");
      }).not.toThrow();
      await expect(call).rejects.toThrow("The native bridge is not available");
    } finally {
      root.window = shown;
    }
  });

  // The shell listens from the moment the call arrives; an event it pushes
  // before its answer is back must not be lost on the page's side.
  it("hears events pushed before the shell has answered the subscription", async () => {
    bridge.hold("plugin:event|listen");
    const received = vi.fn();
    const subscribed = listen("local-run-update", received);
    await heldCalls(bridge, "plugin:event|listen");
    bridge.emit("local-run-update", { type: "text", run_id: "r1", text: "early" });
    expect(received.mock.calls).toEqual([[{ type: "text", run_id: "r1", text: "early" }]]);
    bridge.settle("plugin:event|listen", { value: null });
    await subscribed;
  });

  it("drops the handler of a subscription the shell refused", async () => {
    bridge.reject("plugin:event|listen", "not allowed");
    const received = vi.fn();
    await expect(listen("local-run-update", received)).rejects.toBe("not allowed");
    // Another subscription to the same event gets it; the refused one does not.
    bridge.answer("plugin:event|listen", null);
    const other = vi.fn();
    await listen("local-run-update", other);
    bridge.emit("local-run-update", { type: "text", run_id: "r1", text: "x" });
    expect(other).toHaveBeenCalledTimes(1);
    expect(received).not.toHaveBeenCalled();
  });

  it("delivers pushed events until the subscription is ended, and tells the shell", async () => {
    const received = vi.fn();
    const stop = await listen("local-run-update", received);
    expect(sentArgs(bridge, "plugin:event|listen")).toHaveLength(1);

    bridge.emit("local-run-update", { type: "text", run_id: "r1", text: "a" });
    bridge.emit("another-event", { type: "text", run_id: "r1", text: "b" });
    expect(received.mock.calls).toEqual([[{ type: "text", run_id: "r1", text: "a" }]]);

    stop();
    bridge.emit("local-run-update", { type: "text", run_id: "r1", text: "c" });
    expect(received).toHaveBeenCalledTimes(1);
    expect(bridge.listenerCount("local-run-update")).toBe(0);
    await vi.waitFor(() => expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(1));
    expect(bridge.callsOf("plugin:event|unlisten")[0].args.event).toBe("local-run-update");
  });
});
