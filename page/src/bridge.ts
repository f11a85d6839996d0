// The page's half of the native bridge. The shell injects window.__TARNBECK__
// before any page script runs; its message handler lives in a script world of
// its own, so that frames from other origins cannot reach it. This module is
// the only one that touches it.

interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): Promise<() => Promise<unknown>>;
  pickFolder(options?: Record<string, unknown>): Promise<string | null>;
}

declare global {
  interface Window {
    __TARNBECK__?: NativeBridge;
  }
}

function bridge(): NativeBridge {
  const native = window.__TARNBECK__;
  if (!native) throw new Error("The native bridge is not available");
  return native;
}

/** Calls a native command or plug-in operation. A failure is the native error text, unchanged. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  // Async so that a missing bridge is a rejected call, which callers already
  // handle, rather than a throw from the middle of a `.then` chain.
  return (await bridge().invoke(cmd, args)) as T;
}

/** Subscribes to a pushed event; the answer ends the subscription. */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const unlisten = await bridge().listen(event, (message) => handler(message.payload as T));
  return () => {
    unlisten().catch((error) => console.error(error));
  };
}

/** The native folder picker: one folder, or null when the user cancels. */
export async function pickFolder(title: string): Promise<string | null> {
  const picked = await bridge().pickFolder({ directory: true, multiple: false, title });
  return typeof picked === "string" ? picked : null;
}

/**
 * What the user typed and has not sent or saved, kept by the shell for as long
 * as the application runs: the page's own memory goes whenever its web
 * process ends.
 */
export interface PageDraft {
  workspaceId: string | null;
  /** The local workspace's open folder, "" for its root. */
  folderPath: string;
  composerText: string;
  /** The local file open in the editor, with its text when that differs from the saved one. */
  openFile: string | null;
  editorText: string | null;
}

export const draftPlugin = {
  keep: (draft: PageDraft) => invoke<null>("plugin:draft|keep", { draft }),
  read: () => invoke<PageDraft | null>("plugin:draft|read"),
};

/** The vault plug-in's page operations, each keyed by the snapshot path. */
export const vaultPlugin = {
  initialize: (snapshotPath: string, password: string) =>
    invoke<null>("plugin:vault|initialize", { snapshotPath, password }),
  loadClient: (snapshotPath: string, client: string) =>
    invoke<null>("plugin:vault|load_client", { snapshotPath, client }),
  createClient: (snapshotPath: string, client: string) =>
    invoke<null>("plugin:vault|create_client", { snapshotPath, client }),
  getStoreRecord: (snapshotPath: string, client: string, key: string) =>
    invoke<number[] | null>("plugin:vault|get_store_record", { snapshotPath, client, key }),
  saveStoreRecord: (snapshotPath: string, client: string, key: string, value: number[]) =>
    invoke<null>("plugin:vault|save_store_record", { snapshotPath, client, key, value }),
  removeStoreRecord: (snapshotPath: string, client: string, key: string) =>
    invoke<null>("plugin:vault|remove_store_record", { snapshotPath, client, key }),
  save: (snapshotPath: string) => invoke<null>("plugin:vault|save", { snapshotPath }),
};
