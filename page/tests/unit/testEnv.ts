// Node stands in for the page's window: globalThis is the window, the shared
// test bridge is installed on it, and local storage is a Map.
import { expect, vi } from "vitest";
import type { TestBridge } from "../browser/harness";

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

type Root = { window?: unknown; localStorage?: MapStorage; __testBridge?: TestBridge };

/** Installs (once) and resets the test bridge and local storage; gives the bridge's controls. */
export async function freshBridge(): Promise<TestBridge> {
  const root = globalThis as unknown as Root;
  root.window = globalThis;
  root.localStorage ??= new MapStorage();
  // @ts-expect-error a plain script with no declarations
  await import("../test-bridge.js");
  root.localStorage.clear();
  root.__testBridge!.reset();
  return root.__testBridge!;
}

/** Waits until `count` calls of cmd are held by the bridge. */
export async function heldCalls(bridge: TestBridge, cmd: string, count = 1): Promise<void> {
  await vi.waitFor(() => expect(bridge.heldCount(cmd)).toBe(count));
}

/** The argument objects of every call of cmd, as JSON text: key presence, null and order all show. */
export function sentArgs(bridge: TestBridge, cmd: string): string[] {
  return bridge.callsOf(cmd).map((call) => JSON.stringify(call.args));
}
