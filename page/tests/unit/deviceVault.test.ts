import { beforeEach, describe, expect, it, vi } from "vitest";
import type { CloudSession, ModelConfig } from "../../src/records";
import type { TestBridge } from "../browser/harness";
import { freshBridge, heldCalls, sentArgs } from "./testEnv";

type VaultModule = typeof import("../../src/deviceVault");
let bridge: TestBridge;
let vault: VaultModule;

const vaultConfig = { snapshot_path: "/data/com.tarnbeck.client/session.hold", password: "p".repeat(64) };
const snapshotPath = vaultConfig.snapshot_path;
const legacyKey = "tarnbeck.device-secret.v1";

beforeEach(async () => {
  bridge = await freshBridge();
  bridge.answer("device_vault_config", vaultConfig);
  // The open is remembered for the page's lifetime: each test is a new page.
  vi.resetModules();
  vault = await import("../../src/deviceVault");
});

const vaultCommands = () => bridge.commands().map((cmd) => cmd.replace("plugin:vault|", ""));

describe("opening the vault", () => {
  it("shares one attempt among concurrent first callers", async () => {
    bridge.hold("device_vault_config");
    const first = vault.openDeviceVault();
    const second = vault.openDeviceVault();
    const reading = vault.loadModelConfig();
    await heldCalls(bridge, "device_vault_config");
    bridge.settle("device_vault_config", { value: vaultConfig });

    expect(await first).toBe(await second);
    await expect(reading).resolves.toBeNull();
    expect(await first).toEqual({ vault: { snapshotPath }, client: "tarnbeck-client" });
    expect(bridge.callsOf("device_vault_config")).toHaveLength(1);
    expect(sentArgs(bridge, "plugin:vault|initialize")).toEqual([
      JSON.stringify({ snapshotPath, password: vaultConfig.password }),
    ]);
    expect(await vault.openDeviceVault()).toBe(await first);
  });

  it("gives a failure to every waiter and starts afresh on the next call", async () => {
    bridge.hold("device_vault_config");
    const waiters = [vault.openDeviceVault(), vault.loadCloudSession()].map((p) => p.catch((error: unknown) => error));
    await heldCalls(bridge, "device_vault_config");
    bridge.settle("device_vault_config", { error: "Device vault key is invalid" });
    expect(await Promise.all(waiters)).toEqual(["Device vault key is invalid", "Device vault key is invalid"]);

    bridge.answer("device_vault_config", vaultConfig);
    await expect(vault.openDeviceVault()).resolves.toMatchObject({ client: "tarnbeck-client" });
    expect(bridge.callsOf("device_vault_config")).toHaveLength(2);
  });

  it.each<[string, { value: null } | { error: string } | undefined, string[]]>([
    ["loads a client that exists", { value: null }, ["device_vault_config", "initialize", "load_client"]],
    ["creates the client when it has nothing saved", undefined,
      ["device_vault_config", "initialize", "load_client", "create_client"]],
    ["creates the client whatever the load's failure", { error: "snapshot is corrupt" },
      ["device_vault_config", "initialize", "load_client", "create_client"]],
  ])("%s", async (_name, loadAnswer, commands) => {
    if (loadAnswer) bridge.once("plugin:vault|load_client", loadAnswer);
    await vault.openDeviceVault();
    expect(vaultCommands()).toEqual(commands);
    for (const cmd of ["plugin:vault|load_client", "plugin:vault|create_client"]) {
      for (const args of sentArgs(bridge, cmd)) expect(args).toBe(JSON.stringify({ snapshotPath, client: "tarnbeck-client" }));
    }
  });

  it("hands over the legacy secret and deletes it only once the client is loaded", async () => {
    localStorage.setItem(legacyKey, "old-device-secret");
    bridge.hold("plugin:vault|load_client");
    const opening = vault.openDeviceVault();
    await heldCalls(bridge, "plugin:vault|load_client");
    expect(sentArgs(bridge, "device_vault_config")).toEqual([JSON.stringify({ legacySecret: "old-device-secret" })]);
    expect(localStorage.getItem(legacyKey)).toBe("old-device-secret");

    bridge.settle("plugin:vault|load_client", { value: null });
    await opening;
    expect(localStorage.getItem(legacyKey)).toBeNull();
  });

  it("sends a null legacy secret when there is none", async () => {
    await vault.openDeviceVault();
    expect(sentArgs(bridge, "device_vault_config")).toEqual([JSON.stringify({ legacySecret: null })]);
  });

  it.each([
    ["the configuration", "device_vault_config"],
    ["initialising", "plugin:vault|initialize"],
    ["creating the client", "plugin:vault|create_client"],
  ])("fails when %s fails, and keeps the legacy secret", async (_step, cmd) => {
    localStorage.setItem(legacyKey, "old-device-secret");
    bridge.reject(cmd, "vault is locked");
    await expect(vault.openDeviceVault()).rejects.toBe("vault is locked");
    expect(localStorage.getItem(legacyKey)).toBe("old-device-secret");
  });
});

describe("vault records", () => {
  const session: CloudSession = {
    base_url: "https://云.example/",
    credentials: { access_token: "a", refresh_token: "r", session_id: "s" },
  };
  const utf8 = (text: string) => [...new TextEncoder().encode(text)];

  it.each<[string, number[] | null, unknown]>([
    ["a missing record", null, null],
    ["a record in UTF-8", utf8(JSON.stringify(session)), session],
    // A lenient decoder would read this as the text "\uFFFD".
    ["invalid UTF-8 inside a JSON text", [0x22, 0xff, 0x22], null],
    ["text that is not JSON", utf8("{\"base_url\":"), null],
  ])("%s reads as %j", async (_name, bytes, expected) => {
    if (bytes) bridge.setRecordBytes("cloud-session", bytes);
    await expect(vault.loadCloudSession()).resolves.toEqual(expected);
    expect(sentArgs(bridge, "plugin:vault|get_store_record")).toEqual([
      JSON.stringify({ snapshotPath, client: "tarnbeck-client", key: "cloud-session" }),
    ]);
  });

  it("reads the model configuration under its own key", async () => {
    const config: ModelConfig = { api_key: "k", base_url: "u", model: "m", max_context_tokens: 1, max_tool_rounds: 2 };
    bridge.setRecord("local-model-config", JSON.stringify(config));
    await expect(vault.loadModelConfig()).resolves.toEqual(config);
  });

  it("lets a failing vault read reach the caller", async () => {
    bridge.reject("plugin:vault|get_store_record", "snapshot unreadable");
    await expect(vault.loadModelConfig()).rejects.toBe("snapshot unreadable");
  });

  it("writes compact UTF-8 JSON, then saves the snapshot, each awaited", async () => {
    const config: ModelConfig = {
      api_key: "sk-密钥",
      base_url: "https://models.example/v1",
      model: "gpt-5-mini",
      max_context_tokens: 128000,
      max_tool_rounds: 30,
    };
    bridge.hold("plugin:vault|save_store_record");
    bridge.hold("plugin:vault|save");
    let done = false;
    const saving = vault.saveModelConfig(config).then(() => (done = true));

    await heldCalls(bridge, "plugin:vault|save_store_record");
    expect(bridge.callsOf("plugin:vault|save")).toHaveLength(0);
    const compact =
      '{"api_key":"sk-密钥","base_url":"https://models.example/v1","model":"gpt-5-mini",' +
      '"max_context_tokens":128000,"max_tool_rounds":30}';
    expect(sentArgs(bridge, "plugin:vault|save_store_record")).toEqual([
      JSON.stringify({ snapshotPath, client: "tarnbeck-client", key: "local-model-config", value: utf8(compact) }),
    ]);

    bridge.settle("plugin:vault|save_store_record", { value: null });
    await heldCalls(bridge, "plugin:vault|save");
    expect(sentArgs(bridge, "plugin:vault|save")).toEqual([JSON.stringify({ snapshotPath })]);
    expect(done).toBe(false);
    bridge.settle("plugin:vault|save", { value: null });
    await saving;
  });

  it("stores the cloud session so that it reads back", async () => {
    await vault.saveCloudSession(session);
    expect(bridge.record("cloud-session")).toBe(JSON.stringify(session));
    await expect(vault.loadCloudSession()).resolves.toEqual(session);
  });

  it.each([
    ["storing the record", "plugin:vault|save_store_record", 0],
    ["saving the snapshot", "plugin:vault|save", 1],
  ])("lets a failure of %s reach the writer", async (_step, cmd, saves) => {
    bridge.reject(cmd, "disk full");
    await expect(vault.saveCloudSession(session)).rejects.toBe("disk full");
    expect(bridge.callsOf("plugin:vault|save")).toHaveLength(saves);
  });

  it("clears the cloud session by removing it, then saving", async () => {
    bridge.setRecord("cloud-session", JSON.stringify(session));
    await vault.clearCloudSession();
    expect(vaultCommands().slice(-2)).toEqual(["remove_store_record", "save"]);
    expect(sentArgs(bridge, "plugin:vault|remove_store_record")).toEqual([
      JSON.stringify({ snapshotPath, client: "tarnbeck-client", key: "cloud-session" }),
    ]);
    expect(bridge.record("cloud-session")).toBeNull();
  });
});
