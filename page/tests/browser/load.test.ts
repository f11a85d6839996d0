import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { distDir, launchChromium, openPage, withBridge } from "./harness";

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [relative(distDir, path)];
  });
}

describe("the built page", () => {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  it("is exactly the four files the shell embeds, with no inline script", () => {
    expect(filesUnder(distDir).sort()).toEqual(
      ["app-icon.svg", "assets/index-CLz0s9gt.css", "assets/index-GfpsxVVz.js", "index.html"].sort(),
    );
    const html = readFileSync(join(distDir, "index.html"), "utf8");
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toContain('src="/assets/index-GfpsxVVz.js"');
    expect(scripts[0][2].trim()).toBe("");
  });

  it("loads under the shell's policy and asks the platform through the bridge", async () => {
    const { context, page, errors } = await openPage(browser, {
      answers: { platform_capabilities: { value: { platform: "linux", local_agent: true } } },
    });
    try {
      await page.waitForFunction(() => document.body.textContent?.includes("Tarnbeck"));
      const calls = await withBridge(page, (bridge) => bridge.callsOf("platform_capabilities"));
      expect(calls).toEqual([{ cmd: "platform_capabilities", args: {} }]);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });

  it("shows a refused platform answer as the shell's own text", async () => {
    const refusal = "Input/output error (os error 5)";
    const { context, page } = await openPage(browser, {
      answers: { platform_capabilities: { error: refusal } },
    });
    try {
      await page.waitForFunction((text) => document.body.textContent?.includes(text), refusal);
      // The text arrives as it was sent, not wrapped in an error object.
      expect(await page.evaluate(() => document.body.textContent)).not.toContain(`Error: ${refusal}`);
    } finally {
      await context.close();
    }
  });
});
