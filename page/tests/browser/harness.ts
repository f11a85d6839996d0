// Runs the built page (page/dist) in Debian's Chromium, served through
// page.route with the shell's own content security policy, and with the
// shell's bridge scripts over a stand-in native end installed before any page
// script.
import { readFileSync, existsSync } from "node:fs";
import { extname, join, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { bridgeScripts } from "../shellScripts";

const pageDir = resolve(import.meta.dirname, "../..");
export const distDir = join(pageDir, "dist");
export const repoDir = resolve(pageDir, "..");
export const testOutputDir = join(pageDir, "test-output");
export const origin = "http://tarnbeck.localhost";

/** The policy the shell serves the page with, read from the shell's source so the two cannot drift. */
export function shellContentSecurityPolicy(): string {
  const header = readFileSync(join(repoDir, "tarnbeck/app/shell/page_assets.hpp"), "utf8");
  const declaration = header.match(/kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/);
  if (!declaration) throw new Error("the shell's content security policy was not found");
  return [...declaration[1].matchAll(/"([^"]*)"/g)].map((part) => part[1]).join("");
}

const mimeTypes: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export type Answer = { value: unknown } | { error: string } | { hold: true };

export interface OpenOptions {
  /** Answers per command, set before the page loads. */
  answers?: Record<string, Answer>;
  /** Vault records present before the page loads (key -> text). */
  records?: Record<string, string>;
  /** Local storage present before the page loads. */
  localStorage?: Record<string, string>;
  viewport?: { width: number; height: number };
  /** Runs after the context exists and before the page loads (e.g. page.clock.install). */
  beforeLoad?: (page: Page) => Promise<void>;
  /** Wait for this selector after loading (default: a child of #root). */
  waitFor?: string | null;
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  errors: string[];
}

/** A fresh context with the test bridge, the page loaded from dist/. */
export async function openPage(browser: Browser, options: OpenOptions = {}): Promise<OpenedPage> {
  if (!existsSync(join(distDir, "index.html"))) throw new Error("page/dist is missing: run `npm run build` first");
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1180, height: 780 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  const policy = shellContentSecurityPolicy();
  await context.route(`${origin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = join(distDir, path === "/" ? "index.html" : path);
    if (!file.startsWith(distDir) || !existsSync(file)) {
      await route.fulfill({ status: 404, body: "not found" });
      return;
    }
    await route.fulfill({
      status: 200,
      headers: {
        "Content-Type": mimeTypes[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": policy,
      },
      body: readFileSync(file),
    });
  });
  // The native end's stand-in first: the relay takes the message handler as it starts.
  // Like the shell, into the top document only, never into a frame the page shows.
  const scripts = bridgeScripts();
  for (const script of [scripts.nativeStandIn, scripts.relay, scripts.adapter]) {
    await page.addInitScript(`if (window === window.top) {\n${script}\n}`);
  }
  await page.addInitScript(
    ({ answers, records, storage }) => {
      if (window !== window.top) return;
      const bridge = (window as unknown as { __testBridge: TestBridge }).__testBridge;
      // Before beforeLoad can install page.clock: the shell's replies never wait on it.
      bridge.answerOnShellClock();
      bridge.configure(answers);
      for (const [key, text] of Object.entries(records)) bridge.setRecord(key, text);
      // Only on the first load: a reload keeps what the page did to it.
      if (!sessionStorage.getItem("tb-seeded")) {
        sessionStorage.setItem("tb-seeded", "1");
        for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
      }
    },
    { answers: options.answers ?? {}, records: options.records ?? {}, storage: options.localStorage ?? {} },
  );
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.goto(`${origin}/`);
  const waitFor = options.waitFor === undefined ? "#root > *" : options.waitFor;
  if (waitFor) await page.waitForSelector(waitFor);
  return { context, page, errors };
}

/** The test bridge inside the page, as the page's own scripts see it. */
export interface TestBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  reset(): void;
  callsOf(cmd: string): Array<{ cmd: string; args: Record<string, unknown> }>;
  commands(): string[];
  clearCalls(): void;
  answer(cmd: string, value: unknown): void;
  reject(cmd: string, text: string): void;
  hold(cmd: string): void;
  once(cmd: string, answer: Answer): void;
  settle(cmd: string, result: { value: unknown } | { error: string }): boolean;
  heldCount(cmd: string): number;
  inFlight(): number;
  answerOnShellClock(): void;
  configure(table: Record<string, Answer>): void;
  pick(path: string | null): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  setRecord(key: string, text: string, client?: string): void;
  setRecordBytes(key: string, bytes: number[], client?: string): void;
  record(key: string, client?: string): string | null;
}

/** Runs fn with the page's test bridge and gives its (JSON) result back. */
export function withBridge<R, A = undefined>(page: Page, fn: (bridge: TestBridge, arg: A) => R, arg?: A): Promise<R> {
  return page.evaluate(
    ({ source, arg }) => {
      const bridge = (window as unknown as { __testBridge: TestBridge }).__testBridge;
      // eslint-disable-next-line no-new-func
      return new Function("bridge", "arg", `return (${source})(bridge, arg);`)(bridge, arg);
    },
    { source: fn.toString(), arg: arg as A },
  ) as Promise<R>;
}
