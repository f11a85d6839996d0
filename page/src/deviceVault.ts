// The page's two records in the encrypted vault: the cloud session and the
// local model configuration.
import { vaultPlugin } from "./bridge";
import { nativeCommands } from "./commands";
import type { CloudSession, ModelConfig } from "./records";

export const VAULT_CLIENT = "tarnbeck-client";
export const CLOUD_SESSION_KEY = "cloud-session";
export const MODEL_CONFIG_KEY = "local-model-config";
export const LEGACY_SECRET_KEY = "tarnbeck.device-secret.v1";

export interface DeviceVault {
  vault: { snapshotPath: string };
  client: string;
}

let opening: Promise<DeviceVault> | null = null;

async function open(): Promise<DeviceVault> {
  const legacySecret = localStorage.getItem(LEGACY_SECRET_KEY);
  const { snapshot_path: snapshotPath, password } = await nativeCommands.deviceVaultConfig(legacySecret);
  await vaultPlugin.initialize(snapshotPath, password);
  try {
    await vaultPlugin.loadClient(snapshotPath, VAULT_CLIENT);
  } catch {
    await vaultPlugin.createClient(snapshotPath, VAULT_CLIENT);
  }
  // Only now: until the vault has opened, the native side may still need it.
  localStorage.removeItem(LEGACY_SECRET_KEY);
  return { vault: { snapshotPath }, client: VAULT_CLIENT };
}

/** Opens the vault once; concurrent callers share the attempt, and a failed attempt is tried afresh. */
export function openDeviceVault(): Promise<DeviceVault> {
  if (!opening) {
    const attempt = open();
    opening = attempt;
    attempt.catch(() => {
      if (opening === attempt) opening = null;
    });
  }
  return opening;
}

async function loadRecord<T>(key: string): Promise<T | null> {
  const { vault, client } = await openDeviceVault();
  // A failing vault is an error the caller shows; only an unreadable record
  // counts as missing.
  const bytes = await vaultPlugin.getStoreRecord(vault.snapshotPath, client, key);
  if (bytes == null) return null;
  try {
    // Fatal: a record that is not valid UTF-8 reads as missing, not as text
    // with replacement characters.
    const text = new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(bytes));
    return JSON.parse(text) as T;
  } catch {
    return null;
  }
}

async function saveRecord(key: string, value: unknown): Promise<void> {
  const { vault, client } = await openDeviceVault();
  const bytes = Array.from(new TextEncoder().encode(JSON.stringify(value)));
  await vaultPlugin.saveStoreRecord(vault.snapshotPath, client, key, bytes);
  await vaultPlugin.save(vault.snapshotPath);
}

export const loadCloudSession = () => loadRecord<CloudSession>(CLOUD_SESSION_KEY);
export const loadModelConfig = () => loadRecord<ModelConfig>(MODEL_CONFIG_KEY);
export const saveCloudSession = (session: CloudSession) => saveRecord(CLOUD_SESSION_KEY, session);
export const saveModelConfig = (config: ModelConfig) => saveRecord(MODEL_CONFIG_KEY, config);

export async function clearCloudSession(): Promise<void> {
  const { vault, client } = await openDeviceVault();
  await vaultPlugin.removeStoreRecord(vault.snapshotPath, client, CLOUD_SESSION_KEY);
  await vaultPlugin.save(vault.snapshotPath);
}

export const deviceVault = {
  openDeviceVault,
  loadCloudSession,
  loadModelConfig,
  saveCloudSession,
  saveModelConfig,
  clearCloudSession,
};
