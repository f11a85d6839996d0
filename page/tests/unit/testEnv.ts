// Node stands in for the page's window: a fresh object for each test holds the
// shell's bridge over the native end's stand-in, and local storage is a Map.
import { expect, vi } from "vitest";
import type { TestBridge } from "../browser/harness";
import { bridgeScripts } from "../shellScripts";

class MapStorage {
  private readonly items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  clear() {
    this.items.clear();
  }
}

type Root = { window?: unknown; localStorage?: MapStorage };
type TestWindow = EventTarget & { __testBridge?: TestBridge };

const scripts = bridgeScripts();

/**
 * A fresh window for each test: the native end's stand-in, then the shell's
 * relay and adapter run on it with a document of their own, as in the page.
 * Gives the stand-in's controls; local storage is emptied.
 */
export async function freshBridge(): Promise<TestBridge> {
  const root = globalThis as unknown as Root;
  const window: TestWindow = new EventTarget();
  const document = new EventTarget();
  for (const script of [scripts.nativeStandIn, scripts.relay, scripts.adapter]) {
    // eslint-disable-next-line no-new-func
    new Function("window", "document", script)(window, document);
  }
  root.window = window;
  root.localStorage ??= new MapStorage();
  root.localStorage.clear();
  return window.__testBridge!;
}

/** Waits until `count` calls of cmd are held by the bridge. */
export async function heldCalls(bridge: TestBridge, cmd: string, count = 1): Promise<void> {
  await vi.waitFor(() => expect(bridge.heldCount(cmd)).toBe(count));
}

/** The argument objects of every call of cmd, as JSON text: key presence, null and order all show. */
export function sentArgs(bridge: TestBridge, cmd: string): string[] {
  return bridge.callsOf(cmd).map((call) => JSON.stringify(call.args));
}
