// Every text of the page, checked byte for byte where a person meets it. The
// expected texts are written out here from the product's wording, not taken
// from the page's own text module, so a retyped or mangled text shows.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { texts } from "../../src/texts";
import { launchChromium, openPage, withBridge } from "./harness";
import {
  cloudSummary,
  conversation,
  localItem,
  narrow,
  pageState,
  sendAndStream,
  previewAccess,
  previewPageUrl,
  runStatus,
  servePreview,
  visibleTexts,
  waitForTexts,
  type StateOptions,
} from "./layout-states";

interface Row {
  state: string;
  options: StateOptions;
  act?: (page: Page) => Promise<void>;
  shows: string[];
}

const clickTitled = (title: string) => (page: Page) => page.click(`[title="${title}"]`);

const sendLocal = (page: Page) => sendAndStream(page, "整理发布计划", "正在读取说明");

const rows: Row[] = [
  {
    state: "a desktop with nothing registered and no cloud",
    options: {},
    shows: [
      "Tarnbeck",
      "在此设备",
      "打开本地目录",
      "云端",
      "连接云端",
      "连接 Tarnbeck 云端",
      "本地客户端",
      "模型设置",
      "选择一个工作区",
      "从一个目标开始",
      "打开本地目录，或连接云端工作区。",
    ],
  },
  {
    state: "an Android phone without a session: the sign-in dialog",
    options: { platform: "android", localAgent: false },
    shows: [
      "Android",
      "连接云端后，在手机上发起和跟进任务。",
      "连接 Tarnbeck",
      "登录后访问你的云端工作区。",
      "服务地址",
      "邮箱或手机号",
      "密码",
      "登录",
    ],
  },
  { state: "an iPhone", options: { platform: "ios", localAgent: false }, shows: ["iOS"] },
  {
    state: "a local workspace with no messages",
    options: { local: [localItem] },
    shows: [
      "发布计划",
      "此设备",
      "描述你想完成的事情，Agent 会读取当前工作区并开始推进。",
      "让 Agent 在本地工作区完成任务",
      "发送",
      "文件留在此设备，模型请求按当前配置发送",
      "文件",
      "工作区文件",
      "3",
      "docs",
      "notes.md",
    ],
  },
  {
    state: "a local run in progress with every kind of labelled event",
    options: { local: [localItem], model: true, answers: { run_local_agent: { value: "run-1" } } },
    act: sendLocal,
    shows: ["整理发布计划", "正在推进", "read_file · notes.md", "使用工具", "整理上下文", "加载技能", "执行已中断", "正在读取说明"],
  },
  {
    state: "a local folder opened",
    options: { local: [localItem] },
    act: async (page) => {
      await page.click(".file-row >> text=docs");
    },
    shows: ["返回", "docs"],
  },
  {
    state: "a local file open in the editor",
    options: { local: [localItem], answers: { read_local_file: { value: { path: "notes.md", content: "# 说明\n" } } } },
    act: (page) => page.click(".file-row >> text=notes.md"),
    shows: ["返回", "notes.md", "保存", "# 说明\n"],
  },
  {
    state: "the model dialog",
    options: { local: [localItem] },
    act: clickTitled("模型设置"),
    shows: ["本地 Agent 模型", "配置加密保存在这台设备上。", "API 地址", "模型", "API Key", "保存本次设置"],
  },
  {
    state: "a cloud workspace selected",
    options: { cloud: [cloudSummary] },
    shows: [
      "产品官网",
      "云端",
      "新建云端工作区",
      "断开云端",
      "工作区视图",
      "对话",
      "成果",
      "给云端 Agent 发送消息",
      "任务在 Tarnbeck 云端持续运行",
      "2",
      "index.html",
    ],
  },
  {
    state: "a cloud run in progress",
    options: {
      cloud: [cloudSummary],
      answers: {
        cloud_conversation: { value: conversation([], [runStatus("running", false)]) },
        cloud_run_events: { hold: true },
      },
    },
    shows: ["正在推进", "停止"],
  },
  {
    state: "a cloud run that can be resumed",
    options: { cloud: [cloudSummary], answers: { cloud_conversation: { value: conversation([], [runStatus("paused", true)]) } } },
    shows: ["继续执行"],
  },
  {
    state: "the preview with nothing to show",
    options: { cloud: [cloudSummary] },
    act: (page) => page.click('[role="tab"] >> text=成果'),
    shows: ["成果预览", "当前工作区", "刷新成果", "还没有可预览的成果", "生成页面或启动应用服务后，会在这里直接显示。"],
  },
  ...[
    ["runtime", "运行中的应用"],
    ["static", "静态页面"],
  ].map(([kind, subtitle]) => ({
    state: `the preview of a ${kind} result`,
    options: {
      cloud: [cloudSummary],
      answers: { cloud_workspace_preview: { value: previewAccess(kind, previewPageUrl) } },
    },
    act: async (page: Page) => {
      await servePreview(page);
      await page.click('[role="tab"] >> text=成果');
    },
    shows: ["成果预览", subtitle],
  })),
  {
    state: "the preview while its access is requested",
    options: { cloud: [cloudSummary] },
    act: async (page) => {
      await withBridge(page, (bridge) => bridge.hold("cloud_workspace_preview"));
      await page.click('[role="tab"] >> text=成果');
    },
    shows: ["正在打开成果"],
  },
  {
    state: "the create dialog",
    options: { cloud: [cloudSummary] },
    act: clickTitled("新建云端工作区"),
    shows: ["新建工作区", "先给当前工作起一个容易识别的名字。", "工作区名称", "例如：整理产品发布方案", "创建"],
  },
  {
    state: "the narrow window's open drawer",
    options: { viewport: narrow },
    act: (page) => page.click('[aria-label="工作区"]'),
    shows: ["工作区", "关闭"],
  },
  {
    state: "a local folder added whose path has no name",
    options: {},
    act: async (page) => {
      await withBridge(page, (bridge) => {
        const added: unknown[] = [];
        bridge.pick("/");
        bridge.answer("add_local_workspace", (args: { name: string; path: string }) => {
          const item = {
            summary: { id: "local-0000000000000001", name: args.name, emoji: null, agent_mode: "execute", created_at: "", updated_at: "" },
            location: "local",
            path: args.path,
          };
          added.push(item);
          return item;
        });
        bridge.answer("local_workspaces", () => added);
      });
      await page.click('button:not([title]) >> text=打开本地目录');
    },
    shows: ["本地工作区"],
  },
];

describe("the page's texts", () => {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  it.each(rows)("$state", async ({ options, act, shows }) => {
    const { context, page, errors } = await openPage(browser, { ...pageState(options), waitFor: ".app-shell" });
    try {
      await act?.(page);
      await waitForTexts(page, shows);
      expect(await visibleTexts(page)).toEqual(expect.arrayContaining(shows));
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });

  it("the folder picker is titled for choosing a working folder", async () => {
    const { context, page } = await openPage(browser, { ...pageState(), waitFor: ".app-shell" });
    try {
      await withBridge(page, (bridge) => bridge.pick(null));
      await page.click('[title="打开本地目录"]');
      await page.waitForFunction(() =>
        (window as unknown as { __testBridge: { callsOf(c: string): unknown[] } }).__testBridge.callsOf("plugin:dialog|open").length,
      );
      const [call] = await withBridge(page, (bridge) => bridge.callsOf("plugin:dialog|open"));
      expect(call.args).toEqual({ directory: true, multiple: false, title: "选择本地工作目录" });
    } finally {
      await context.close();
    }
  });

  it("the text module holds exactly the texts above, none retyped", () => {
    const checked = new Set([...rows.flatMap((row) => row.shows), "选择本地工作目录", " · "]);
    const missing = Object.entries(texts).filter(([, text]) => !checked.has(text));
    expect(missing).toEqual([]);
  });
});
