// The shell's own bridge scripts, for both test suites: the relay and the
// adapter read from the files the build embeds, with the schemes filled in as
// the shell fills them in (bridge_script.cpp), from the shell's list. Only the
// native end is the tests' own (test-bridge.js).
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";

const shellDir = resolve(import.meta.dirname, "../../tarnbeck/app/shell");
const placeholder = "__EXTERNAL_SCHEMES__";

/** kExternalSchemes of the navigation policy, read from its header. */
export function externalSchemes(): string[] {
  const header = readFileSync(join(shellDir, "navigation_policy.hpp"), "utf8");
  const declaration = header.match(/kExternalSchemes\{((?:\s*"[^"]*",?)+)\s*\}/);
  if (!declaration) throw new Error("the shell's kExternalSchemes was not found");
  return [...declaration[1].matchAll(/"([^"]*)"/g)].map((part) => part[1]);
}

export interface BridgeScripts {
  /** The native end's stand-in: window.webkit.messageHandlers.tarnbeck and window.__testBridge. */
  nativeStandIn: string;
  relay: string;
  adapter: string;
}

/** The three scripts in the order they must run, before any page script. */
export function bridgeScripts(): BridgeScripts {
  const adapter = readFileSync(join(shellDir, "bridge_adapter.js"), "utf8");
  if (adapter.indexOf(placeholder) < 0 || adapter.indexOf(placeholder) !== adapter.lastIndexOf(placeholder)) {
    throw new Error(`bridge_adapter.js must hold ${placeholder} exactly once`);
  }
  const protocols = JSON.stringify(externalSchemes().map((scheme) => `${scheme}:`));
  return {
    nativeStandIn: readFileSync(join(import.meta.dirname, "test-bridge.js"), "utf8"),
    relay: readFileSync(join(shellDir, "bridge_relay.js"), "utf8"),
    adapter: adapter.replace(placeholder, () => protocols),
  };
}
