// The shell's own bridge scripts in the page (tests/shellScripts.ts), over the
// native end's stand-in: what the adapter does with link clicks.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium, openPage, origin, withBridge } from "./harness";

describe("a link click in the page", () => {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  it("hands web, mail and phone addresses to the shell and never leaves the page", async () => {
    const { context, page, errors } = await openPage(browser, {
      answers: {
        platform_capabilities: { value: { platform: "linux", local_agent: true } },
        "plugin:opener|open_url": { value: null },
      },
    });
    // [href, the address the shell is asked to open, or null for none]
    const cases: Array<[string, string | null]> = [
      ["https://example.org/a?b=1#c", "https://example.org/a?b=1#c"],
      ["http://example.org", "http://example.org/"],
      ["mailto:someone@example.org", "mailto:someone@example.org"],
      ["tel:+441234", "tel:+441234"],
      // Relative to the page, or kinds of address the system is never given.
      ["/index.html#elsewhere", null],
      ["notes.md", null],
      ["file:///etc/passwd", null],
      ["javascript:void(0)", null],
      ["tarnbeck://localhost/index.html", null],
    ];
    try {
      for (const [href, opened] of cases) {
        await withBridge(page, (bridge) => bridge.clearCalls());
        await page.evaluate((target) => {
          const link = document.createElement("a");
          link.id = "probe";
          link.href = target;
          link.textContent = "link";
          link.style.cssText = "position:fixed;top:0;left:0;z-index:2147483647;padding:8px;background:#fff";
          document.body.append(link);
        }, href);
        await page.click("#probe");
        await page.evaluate(() => document.getElementById("probe")?.remove());
        const calls = await withBridge(page, (bridge) => bridge.callsOf("plugin:opener|open_url"));
        expect(calls, href).toEqual(opened === null ? [] : [{ cmd: "plugin:opener|open_url", args: { url: opened } }]);
        expect(page.url(), href).toBe(`${origin}/`);
      }
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });
});
