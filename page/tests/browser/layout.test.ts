// The page's layout and styles as Chromium lays them out: the columns of the
// wide window, the drawer of the narrow one, the colours and effects that are
// easy to get subtly wrong, and how messages render.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { distDir, launchChromium, openPage } from "./harness";
import {
  cloudSummary,
  conversation,
  localItem,
  message,
  narrow,
  pageState,
  wide,
  type StateOptions,
} from "./layout-states";

/** The box and a few computed styles of the first element matching selector (null when there is none). */
function inspect(page: Page, selector: string) {
  return page.evaluate((selector) => {
    const el = document.querySelector(selector);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    return {
      left: r.left,
      right: r.right,
      top: r.top,
      bottom: r.bottom,
      width: r.width,
      height: r.height,
      display: s.display,
      background: s.backgroundColor,
      blur: s.backdropFilter,
      radius: [s.borderTopLeftRadius, s.borderTopRightRadius, s.borderBottomRightRadius, s.borderBottomLeftRadius],
      maxWidth: s.maxWidth,
      minHeight: s.minHeight,
      transition: [s.transitionProperty, s.transitionDuration],
      transform: s.transform,
    };
  }, selector);
}

const displays = (page: Page, selector: string) =>
  page.$$eval(selector, (els) => els.map((el) => getComputedStyle(el).display));

/** An 8-digit hex colour as the browser computes it. */
function rgba(hex: string): string {
  const [r, g, b, a] = [1, 3, 5, 7].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return `rgba(${r}, ${g}, ${b}, ${Number((a / 255).toFixed(2))})`;
}

describe("the page's layout", () => {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  async function open(options: StateOptions, waitFor: string) {
    const opened = await openPage(browser, { ...pageState(options), waitFor });
    return opened;
  }

  it("a wide window has the sidebar and files columns, the top bar and the composer between them", async () => {
    const { context, page, errors } = await open({ local: [localItem] }, ".files-panel .file-row");
    try {
      const sidebar = await inspect(page, ".sidebar");
      const files = await inspect(page, ".files-panel");
      const topbar = await inspect(page, ".topbar");
      expect([sidebar!.left, sidebar!.width, sidebar!.height]).toEqual([0, 242, wide.height]);
      expect([files!.right, files!.width, files!.height]).toEqual([wide.width, 228, wide.height]);
      expect([topbar!.left, topbar!.right, topbar!.height]).toEqual([242, wide.width, 48]);
      expect(await displays(page, ".mobile-only")).not.toContain("inline-flex");
      expect(new Set(await displays(page, ".mobile-only"))).toEqual(new Set(["none"]));

      const composer = await inspect(page, ".composer-wrap");
      expect([composer!.left, composer!.right, composer!.bottom]).toEqual([242, wide.width - 228, wide.height]);
      const box = await inspect(page, ".composer");
      expect([box!.maxWidth, box!.minHeight]).toEqual(["752px", "52px"]);
      expect((await inspect(page, ".composer-meta"))!.display).not.toBe("none");
      const send = await inspect(page, ".send-button");
      expect([send!.width, send!.height]).toEqual([38, 38]);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });

  it("a narrow window hides the files, and the menu button and the scrim open and close the drawer", async () => {
    const { context, page, errors } = await open({ local: [localItem], viewport: narrow }, ".composer");
    try {
      expect((await inspect(page, ".files-panel"))!.display).toBe("none");
      const closed = await inspect(page, ".sidebar");
      expect(closed!.right).toBeLessThanOrEqual(0);
      expect(closed!.width).toBe(292);
      // Shifted by a little more than its own width: no edge of it peeks in.
      expect(closed!.transform).toBe(`matrix(1, 0, 0, 1, ${-0.02 * 292 - 292}, 0)`);
      expect(closed!.transition).toEqual(["transform", "0.18s"]);
      expect(await page.$(".sidebar-scrim")).toBeNull();
      const composer = await inspect(page, ".composer-wrap");
      expect([composer!.left, composer!.right]).toEqual([0, narrow.width]);
      expect((await inspect(page, ".composer"))!.minHeight).toBe("50px");
      expect((await inspect(page, ".composer-meta"))!.display).toBe("none");

      await page.click('.topbar [aria-label="工作区"]');
      await page.waitForFunction(() => document.querySelector(".sidebar")!.getBoundingClientRect().left === 0);
      expect(await page.$(".sidebar.sidebar-open")).not.toBeNull();
      const scrim = await inspect(page, ".sidebar-scrim");
      expect([scrim!.left, scrim!.top, scrim!.width, scrim!.height]).toEqual([0, 0, narrow.width, narrow.height]);
      expect(scrim!.background).toBe(rgba("#18252247"));
      // The drawer lies above its scrim, so its own buttons take the clicks.
      await page.click('.sidebar [aria-label="关闭"]');
      await page.waitForFunction(() => document.querySelector(".sidebar")!.getBoundingClientRect().right <= 0);

      await page.click('.topbar [aria-label="工作区"]');
      await page.waitForSelector(".sidebar-scrim");
      await page.mouse.click(narrow.width - 20, narrow.height / 2);
      await page.waitForFunction(() => document.querySelector(".sidebar")!.getBoundingClientRect().right <= 0);
      expect(await page.$(".sidebar.sidebar-open")).toBeNull();
      expect(await page.$(".sidebar-scrim")).toBeNull();
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });

  it.each([
    [800, 292],
    [340, 285.59375],
  ])("the drawer of a %i px window is %d px wide", async (width, drawer) => {
    const { context, page } = await open({ viewport: { width, height: 600 } }, ".welcome-state");
    try {
      await page.click('[aria-label="工作区"]');
      await page.waitForFunction(() => document.querySelector(".sidebar")!.getBoundingClientRect().left === 0);
      expect((await inspect(page, ".sidebar"))!.width).toBeCloseTo(drawer, 1);
    } finally {
      await context.close();
    }
  });

  it("the translucent surfaces have their colours and blurs", async () => {
    const { context, page } = await open({ local: [localItem] }, ".files-panel .file-row");
    try {
      const topbar = await inspect(page, ".topbar");
      expect([topbar!.background, topbar!.blur]).toEqual([rgba("#f9fbfae6"), "blur(14px)"]);
      await page.click('[title="模型设置"]');
      const layer = await inspect(page, ".modal-layer");
      expect([layer!.background, layer!.blur]).toEqual([rgba("#1926235c"), "blur(3px)"]);
      expect([layer!.width, layer!.height]).toEqual([wide.width, wide.height]);
      const modal = await inspect(page, ".modal");
      expect(modal!.width).toBe(400);
    } finally {
      await context.close();
    }
  });

  it("every blur of the built style sheet is also written for WebKit, which the window runs", () => {
    // Chromium reads either spelling, so only the shipped text shows that the
    // build kept the prefixed one.
    const css = readFileSync(join(distDir, "assets/index-CLz0s9gt.css"), "utf8");
    const blocks = [...css.matchAll(/\{([^{}]*backdrop-filter[^{}]*)\}/g)].map((m) => m[1]);
    const pairs = blocks.map((block) => {
      const value = (name: string) => block.match(new RegExp(`(?:^|;)\\s*${name}\\s*:\\s*([^;]+)`))?.[1].trim();
      return [value("backdrop-filter"), value("-webkit-backdrop-filter")];
    });
    expect(pairs.sort()).toEqual([
      ["blur(14px)", "blur(14px)"],
      ["blur(3px)", "blur(3px)"],
    ]);
  });

  it("a spinner turns once in 0.9 s, evenly, without end", async () => {
    const { context, page } = await open({ cloud: [cloudSummary], answers: { cloud_workspace_preview: { hold: true } } }, ".files-panel");
    try {
      await page.click('[role="tab"] >> text=成果');
      await page.waitForSelector(".preview-stage .spin");
      const timing = await page.$eval(".preview-stage .spin", (el) => {
        const [animation] = el.getAnimations() as CSSAnimation[];
        const t = animation.effect!.getTiming();
        const frames = (animation.effect as KeyframeEffect).getKeyframes();
        // A style sheet's timing function rides on the keyframes, not the effect.
        const easing = getComputedStyle(el).animationTimingFunction;
        return { duration: t.duration, easing, iterations: t.iterations, last: frames.at(-1)!.transform };
      });
      expect(timing).toEqual({ duration: 900, easing: "linear", iterations: Infinity, last: "rotate(360deg)" });
    } finally {
      await context.close();
    }
  });

  it("without a selection the conversation shows the welcome and there is no files panel", async () => {
    const { context, page } = await open({}, ".welcome-state");
    try {
      expect(await page.textContent(".welcome-state h1")).toBe("从一个目标开始");
      expect(await page.$(".files-panel")).toBeNull();
      const welcome = await inspect(page, ".welcome-state");
      expect([welcome!.left, welcome!.right]).toEqual([242, wide.width]);
    } finally {
      await context.close();
    }
  });

  it("without a local agent there is no local group and no model settings", async () => {
    const { context, page } = await open({ localAgent: false, local: [localItem] }, ".welcome-state");
    try {
      await page.waitForSelector(".sidebar-footer .platform-label");
      const sidebar = await page.innerText(".sidebar");
      expect(sidebar).not.toContain("在此设备");
      expect(sidebar).not.toContain("发布计划");
      expect(await page.$('[title="模型设置"]')).toBeNull();
      expect(await page.innerText(".sidebar-footer")).toBe("本地客户端");
      expect(await page.innerText(".welcome-state p")).toBe("连接云端后，在手机上发起和跟进任务。");
    } finally {
      await context.close();
    }
  });

  it("a user message keeps its line breaks in a bubble at the right, sharp only at the bottom right", async () => {
    const messages = [message("u1", "user", "第一行\n第二行\n\n  第四行缩进")];
    for (const viewport of [wide, narrow]) {
      const { context, page } = await open(
        { local: [localItem], viewport, answers: { local_conversation: { value: conversation(messages) } } },
        ".message-user",
      );
      try {
        expect(await page.innerText(".message-user")).toBe("第一行\n第二行\n\n  第四行缩进");
        const bubble = await inspect(page, ".message-user");
        const list = await inspect(page, ".message-list");
        expect(bubble!.radius).toEqual(["8px", "8px", "2px", "8px"]);
        expect(bubble!.background).toBe("rgb(225, 239, 235)");
        expect(bubble!.maxWidth).toBe(viewport === wide ? "min(82%, 620px)" : "88%");
        // At the right edge of the list's content box.
        const padding = viewport === wide ? 34 : 17;
        expect(list!.right - bubble!.right).toBeCloseTo(padding, 0);
      } finally {
        await context.close();
      }
    }
  });

  it("an assistant message renders GitHub tables, shows raw HTML as text and empties unsafe links", async () => {
    const content = [
      "| 模块 | 状态 |",
      "|---|---|",
      "| 首页 | ~~旧版~~ 新版 |",
      "",
      "- [x] 定稿",
      "",
      '<b>粗体</b><img src=x onerror="window.__ran = 1"><script>window.__ran = 2</script>',
      "",
      "[危险](javascript:window.__ran=3) [官网](https://example.com/a) https://example.com/auto",
    ].join("\n");
    const { context, page } = await open(
      { local: [localItem], answers: { local_conversation: { value: conversation([message("a1", "assistant", content)]) } } },
      ".message-assistant table",
    );
    try {
      const seen = await page.$eval(".message-assistant", (el) => ({
        cells: [...el.querySelectorAll("th, td")].map((cell) => cell.textContent),
        struck: el.querySelector("td del")?.textContent,
        checked: (el.querySelector("li input[type=checkbox]") as HTMLInputElement | null)?.checked,
        elements: [...el.querySelectorAll("b, img, script")].length,
        links: [...el.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]),
        ran: (window as unknown as { __ran?: number }).__ran ?? null,
      }));
      expect(seen.cells).toEqual(["模块", "状态", "首页", "旧版 新版"]);
      expect(seen.struck).toBe("旧版");
      expect(seen.checked).toBe(true);
      expect(seen.elements).toBe(0);
      expect(await page.innerText(".message-assistant")).toContain('<b>粗体</b><img src=x onerror="window.__ran = 1">');
      expect(seen.links).toEqual([
        ["危险", ""],
        ["官网", "https://example.com/a"],
        ["https://example.com/auto", "https://example.com/auto"],
      ]);
      expect(seen.ran).toBeNull();
    } finally {
      await context.close();
    }
  });
});
