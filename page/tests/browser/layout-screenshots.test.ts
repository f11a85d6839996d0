// Pictures of the main screens at the window's size and at a narrow one, for a
// person to look at; they are written to test-output/ and committed nowhere.
// Run on demand: TARNBECK_SCREENSHOTS=1 npx vitest run tests/browser/layout-screenshots.test.ts
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium, openPage, testOutputDir, withBridge } from "./harness";
import {
  cloudSummary,
  conversation,
  localItem,
  message,
  narrow,
  pageState,
  sendAndStream,
  previewAccess,
  previewPageUrl,
  servePreview,
  wide,
  type StateOptions,
} from "./layout-states";

const sampleConversation = [
  message("m1", "user", "读一下 notes.md，\n再把发布任务整理成表格"),
  message(
    "m2",
    "assistant",
    "已读完说明，按模块拆分如下：\n\n| 模块 | 负责人 | 状态 |\n|---|---|---|\n| 首页改版 | 林夏 | 进行中 |\n" +
      "| 价格表更新 | 周遥 | 待开始 |\n\n下一步：**确认上线时间**，并把 `plan.txt` 里的日期同步到日历。",
  ),
  message("m3", "user", "好，按这个推进"),
];

interface Screen {
  name: string;
  options: StateOptions;
  act?: (page: Page) => Promise<void>;
  sizes?: Array<"wide" | "narrow">;
}

const screens: Screen[] = [
  { name: "welcome", options: {}, act: (page) => page.waitForSelector(".welcome-state").then(() => undefined) },
  {
    name: "local-run-error-file",
    options: {
      local: [localItem],
      model: true,
      answers: {
        local_conversation: { value: conversation(sampleConversation) },
        run_local_agent: { value: "run-1" },
        read_local_file: { value: { path: "notes.md", content: "# 发布说明\n\n- 首页改版\n- 价格表更新\n" } },
      },
    },
    act: async (page) => {
      await page.waitForSelector(".message-assistant table");
      await sendAndStream(page, "把首页改版拆成三天的任务", "先看首页现在的结构，再拆分任务……");
      await withBridge(page, (bridge) => bridge.once("read_local_file", { error: "No such file or directory (os error 2)" }));
      await page.click(".file-row >> text=plan.txt");
      await page.waitForSelector(".error-banner");
      await page.click(".file-row >> text=notes.md");
      await page.waitForSelector(".file-editor");
    },
  },
  {
    name: "sign-in-dialog",
    options: { local: [localItem], answers: { local_conversation: { value: conversation(sampleConversation) } } },
    act: async (page) => {
      await page.waitForSelector(".message-assistant table");
      await page.click('[title="连接云端"]');
      await page.waitForSelector(".modal");
    },
  },
  {
    name: "model-dialog",
    options: { local: [localItem], answers: { local_conversation: { value: conversation(sampleConversation) } } },
    act: async (page) => {
      await page.waitForSelector(".message-assistant table");
      await page.click('[title="模型设置"]');
      await page.waitForSelector(".modal");
    },
  },
  {
    name: "drawer",
    sizes: ["narrow"],
    options: { local: [localItem], cloud: [cloudSummary] },
    act: async (page) => {
      await page.waitForSelector(".files-panel", { state: "attached" });
      await page.click('[aria-label="工作区"]');
      await page.waitForFunction(() => document.querySelector(".sidebar")!.getBoundingClientRect().left === 0);
    },
  },
  {
    name: "cloud-preview",
    options: {
      cloud: [cloudSummary],
      answers: { cloud_workspace_preview: { value: previewAccess("runtime", previewPageUrl) } },
    },
    act: async (page) => {
      await servePreview(page);
      await page.click('[role="tab"] >> text=成果');
      await page.waitForSelector(".preview-stage iframe");
    },
  },
  {
    name: "create-dialog",
    options: { cloud: [cloudSummary] },
    act: async (page) => {
      await page.click('[title="新建云端工作区"]');
      await page.waitForSelector(".modal");
    },
  },
];

const narrowOnly = (act?: (page: Page) => Promise<void>) => screens.some((screen) => screen.act === act && screen.sizes?.join() === "narrow");

describe.runIf(process.env.TARNBECK_SCREENSHOTS)("screenshots", () => {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchChromium();
    mkdirSync(testOutputDir, { recursive: true });
  });
  afterAll(async () => {
    await browser?.close();
  });

  const cases = screens.flatMap((screen) =>
    (screen.sizes ?? ["wide", "narrow"]).map((size) => ({ ...screen, size })),
  );
  it.each(cases)("$name at $size", async ({ name, options, act, size }) => {
    // Each screen is reached in the wide window, where every control can be
    // reached, and then the window is narrowed, as a person would.
    const startWide = !narrowOnly(act);
    const { context, page, errors } = await openPage(browser, {
      ...pageState({ ...options, viewport: startWide ? wide : narrow }),
      waitFor: ".app-shell",
    });
    try {
      await act?.(page);
      if (size === "narrow" && startWide) await page.setViewportSize(narrow);
      // The latest of a conversation is what a person looks at.
      await page.evaluate(() => {
        const list = document.querySelector(".conversation");
        if (list) list.scrollTop = list.scrollHeight;
      });
      // Web fonts and the drawer's slide have settled before the picture.
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished)));
      await page.screenshot({ path: join(testOutputDir, `chromium-${size}-${name}.png`) });
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });
});
