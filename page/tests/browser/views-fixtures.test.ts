// The shared fixtures themselves, where a fault in them would show as a flaky
// view test rather than as a fault of the page.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pagesOfThisFile, pausedClock } from "./views-fixtures";

const openTestPage = pagesOfThisFile();

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** The page as a loaded machine shows it to a fixture: every clock call starts late. */
function withSlowClock(page: Page, lateMs: number): Page {
  const clock = new Proxy(page.clock, {
    get(target, key) {
      const member = Reflect.get(target, key);
      if (typeof member !== "function") return member;
      return async (...args: unknown[]) => {
        await sleep(lateMs);
        return member.apply(target, args);
      };
    },
  });
  return { clock } as unknown as Page;
}

describe("the paused clock", () => {
  it("holds the page at its time however slowly it is set up, and moves only when stepped", async () => {
    const at = 1_750_000_000_000;
    // Longer than the clock's own real-time step (100 ms), so a clock left
    // running between two set-up calls has moved on before the second.
    const { page } = await openTestPage({ beforeLoad: (p) => pausedClock(at)!(withSlowClock(p, 250)) });
    expect(await page.evaluate(() => Date.now())).toBe(at);
    await sleep(250);
    expect(await page.evaluate(() => Date.now())).toBe(at);
    const fired = page.evaluate(() => new Promise<number>((resolve) => setTimeout(() => resolve(Date.now()), 600)));
    await page.clock.runFor(600);
    expect(await fired).toBe(at + 600);
  });
});
