// Signing in and out of the cloud, the phone platforms, and new cloud workspaces.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { withBridge, type Answer } from "./harness";
import {
  allTexts,
  cloudDesk,
  commandCalls,
  localDesk,
  localItem,
  session,
  settled,
  storedSession,
  summary,
  value,
  waitForCall,
  pagesOfThisFile,
} from "./views-fixtures";

const openTestPage = pagesOfThisFile();

async function start(answers: Record<string, Answer>, records: Record<string, string> = {}) {
  const opened = await openTestPage({ answers, records });
  await settled(opened.page);
  return opened;
}

const signInDialog = (page: Page) => page.getByRole("dialog", { name: "连接 Tarnbeck" });
const createDialog = (page: Page) => page.getByRole("dialog", { name: "新建工作区" });
const vaultWrites = (page: Page) =>
  withBridge(page, (bridge) =>
    bridge
      .callsOf("plugin:vault|save_store_record")
      .map((call) => [call.args.key, new TextDecoder().decode(new Uint8Array(call.args.value as number[]))]),
  );

describe("signing in", () => {
  const loginSession = { ...session, credentials: { ...session.credentials, access_token: "from-login" } };
  const currentSession = { ...session, credentials: { ...session.credentials, access_token: "current" } };

  async function openDialog(answers: Record<string, Answer> = {}) {
    const opened = await start(
      cloudDesk([summary("c1", "Launch")], {
        cloud_login: value(loginSession),
        cloud_session: value(currentSession),
        ...answers,
      }),
    );
    await opened.page.getByRole("button", { name: "连接云端" }).click();
    await signInDialog(opened.page).waitFor();
    return opened;
  }
  const fill = async (page: Page, contact: string, password: string) => {
    await signInDialog(page).getByLabel("邮箱或手机号").fill(contact);
    await signInDialog(page).getByLabel("密码").fill(password);
  };
  const loginButton = (page: Page) => signInDialog(page).getByRole("button", { name: "登录" });

  it("offers the service address and the fields a password manager fills, and needs both contact and password", async () => {
    const { page } = await openDialog();
    const dialog = signInDialog(page);
    expect(await dialog.getByLabel("服务地址").inputValue()).toBe("https://cloud.tarnbeck.com");
    expect(await dialog.getByLabel("邮箱或手机号").getAttribute("autocomplete")).toBe("username");
    expect(await dialog.getByLabel("密码").getAttribute("autocomplete")).toBe("current-password");
    expect(await dialog.getByLabel("密码").getAttribute("type")).toBe("password");
    for (const [contact, password, enabled] of [
      ["", "", false],
      ["me@example.com", "", false],
      ["", "pw", false],
      ["me@example.com", "pw", true],
    ] as const) {
      await fill(page, contact, password);
      expect(await loginButton(page).isEnabled(), `${contact}/${password}`).toBe(enabled);
    }
  });

  it("signs in, stores the login's session, lists the workspaces, then stores the session as it is now", async () => {
    const { page } = await openDialog();
    await signInDialog(page).getByLabel("服务地址").fill("not even an address");
    await fill(page, "me@example.com", "pw");
    await withBridge(page, (bridge) => bridge.clearCalls());
    await loginButton(page).click();
    await signInDialog(page).waitFor({ state: "detached" });
    await page.locator(".workspace-selected", { hasText: "Launch" }).waitFor();
    await waitForCall(page, "cloud_session");
    await settled(page);
    expect(await commandCalls(page, "cloud_login", "cloud_workspaces", "cloud_session")).toEqual([
      { cmd: "cloud_login", args: { baseUrl: "not even an address", contact: "me@example.com", password: "pw" } },
      { cmd: "cloud_workspaces", args: {} },
      { cmd: "cloud_session", args: {} },
    ]);
    expect(await vaultWrites(page)).toEqual([
      ["cloud-session", JSON.stringify(loginSession)],
      ["cloud-session", JSON.stringify(currentSession)],
    ]);
    expect(await page.getByRole("button", { name: "断开云端" }).count()).toBe(1);
  });

  it("is busy while the sign-in is on its way, and clears the last form error", async () => {
    const { page } = await openDialog({ cloud_login: { error: "Invalid credentials" } });
    await fill(page, "me@example.com", "wrong");
    await loginButton(page).click();
    await signInDialog(page).locator(".form-error").waitFor();
    await withBridge(page, (bridge) => bridge.hold("cloud_login"));
    await loginButton(page).click();
    await expect.poll(() => withBridge(page, (bridge) => bridge.heldCount("cloud_login"))).toBe(1);
    expect(await loginButton(page).isDisabled()).toBe(true);
    expect(await loginButton(page).locator(".spin").count()).toBe(1);
    expect(await signInDialog(page).locator(".form-error").count()).toBe(0);
    await withBridge(page, (bridge) => bridge.settle("cloud_login", { error: "Invalid credentials" }));
    await expect.poll(() => loginButton(page).isEnabled()).toBe(true);
  });

  it("keeps a refused sign-in in the dialog's form error and lets the user try again", async () => {
    const { page } = await openDialog({ cloud_login: { error: "Invalid credentials" } });
    await fill(page, "me@example.com", "wrong");
    await loginButton(page).click();
    await signInDialog(page).locator(".form-error").waitFor();
    expect(await signInDialog(page).locator(".form-error").textContent()).toBe("Invalid credentials");
    expect(await loginButton(page).isEnabled()).toBe(true);
    expect(await vaultWrites(page)).toEqual([]);
  });

  it("reports a failure after the dialog has closed in the banner, still offering to connect", async () => {
    const { page } = await openDialog({ cloud_workspaces: { error: "Service unavailable (503)" } });
    await fill(page, "me@example.com", "pw");
    await loginButton(page).click();
    await signInDialog(page).waitFor({ state: "detached" });
    await page.locator(".error-banner").waitFor();
    expect(await page.locator(".error-banner").textContent()).toBe("Service unavailable (503)");
    expect(await page.locator(".group-empty", { hasText: "连接 Tarnbeck 云端" }).count()).toBe(1);
  });

  it("closes on the close button or a press on the backdrop itself, where a local agent exists", async () => {
    const { page } = await openDialog();
    await signInDialog(page).getByLabel("密码").dispatchEvent("mousedown");
    await signInDialog(page).dispatchEvent("mousedown");
    expect(await signInDialog(page).count()).toBe(1);
    await page.locator(".modal-layer").dispatchEvent("mousedown");
    await signInDialog(page).waitFor({ state: "detached" });
    await page.locator(".group-empty", { hasText: "连接 Tarnbeck 云端" }).click();
    await signInDialog(page).getByRole("button", { name: "关闭" }).click();
    await signInDialog(page).waitFor({ state: "detached" });
  });
});

describe("a phone platform", () => {
  it.each([
    ["android", "Android"],
    ["ios", "iOS"],
  ])("on %s opens the sign-in after start-up, which cannot be dismissed", async (platform, label) => {
    const { page } = await start({
      ...cloudDesk([]),
      platform_capabilities: value({ platform, local_agent: false }),
    });
    await signInDialog(page).waitFor();
    expect(await page.locator(".platform-label").textContent()).toBe(label);
    expect(await signInDialog(page).getByRole("button", { name: "关闭" }).count()).toBe(0);
    await page.locator(".modal-layer").dispatchEvent("mousedown");
    expect(await signInDialog(page).count()).toBe(1);
    // Nothing of the local agent.
    expect(await page.getByText("在此设备").count()).toBe(0);
    expect(await page.getByRole("button", { name: "模型设置" }).count()).toBe(0);
    expect(await page.locator(".welcome-state p").first().textContent()).toBe("连接云端后，在手机上发起和跟进任务。");
    expect(await commandCalls(page, "local_workspaces")).toEqual([]);
  });

  it("stays out of the way when the stored session restores", async () => {
    const { page } = await start(
      { ...cloudDesk([summary("c1", "Launch")]), platform_capabilities: value({ platform: "ios", local_agent: false }) },
      storedSession,
    );
    await page.locator(".workspace-selected").waitFor();
    expect(await signInDialog(page).count()).toBe(0);
  });
});

describe("signing out", () => {
  it.each([
    ["a cloud selection is cleared", [] as ReturnType<typeof localItem>[], "Launch", 0],
    ["a local selection stays", [localItem("l1", "Site")], "Site", 1],
    ["a cloud selection gives way to the first local one", [localItem("l1", "Site")], "Launch", 1],
  ])(
    "ends disconnected even when the revoke and the vault both fail; %s",
    async (_name, locals, select, selectionsLeft) => {
      const { page } = await start(
        cloudDesk([summary("c1", "Launch")], {
          local_workspaces: value(locals),
          local_conversation: value({ messages: [], runs: [], events: [] }),
          local_files: value([]),
          cloud_logout: { error: "error sending request" },
        }),
        storedSession,
      );
      await page.locator(".workspace-button", { hasText: select }).click();
      await page.locator(".workspace-selected", { hasText: select }).waitFor();
      await settled(page);
      await withBridge(page, (bridge) => {
        bridge.reject("plugin:vault|save", "snapshot could not be written");
        bridge.clearCalls();
      });
      expect(await page.locator(".error-banner").count()).toBe(0);
      await page.getByRole("button", { name: "断开云端" }).click();
      await page.locator(".error-banner").waitFor();
      expect(await page.locator(".error-banner").textContent()).toBe("snapshot could not be written");
      expect(await page.locator(".group-empty", { hasText: "连接 Tarnbeck 云端" }).count()).toBe(1);
      expect(await page.getByRole("button", { name: "断开云端" }).count()).toBe(0);
      expect(await allTexts(page, ".workspace-button")).toEqual(locals.map((item) => item.summary.name));
      expect(await page.locator(".workspace-selected").count()).toBe(selectionsLeft);
      const calls = await withBridge(page, (bridge) => bridge.calls.map((call) => call.cmd));
      expect(calls.slice(0, 3)).toEqual(["cloud_logout", "plugin:vault|remove_store_record", "plugin:vault|save"]);
      expect(await withBridge(page, (bridge) => bridge.record("cloud-session"))).toBeNull();
      // Whatever is selected next has loaded, and the failure is still there to read.
      await settled(page);
      expect(await page.locator(".error-banner").textContent()).toBe("snapshot could not be written");
    },
  );
});

describe("a new cloud workspace", () => {
  async function openCreate(answers: Record<string, Answer> = {}) {
    const opened = await start(
      cloudDesk([summary("c1", "Launch")], {
        create_cloud_workspace: value(summary("c9", "发布方案")),
        ...answers,
      }),
      storedSession,
    );
    await opened.page.getByRole("button", { name: "新建云端工作区" }).click();
    await createDialog(opened.page).waitFor();
    return opened;
  }
  const nameField = (page: Page) => createDialog(page).getByLabel("工作区名称");
  const createButton = (page: Page) => createDialog(page).getByRole("button", { name: "创建" });

  it("creates it from the trimmed name on Enter, puts it first and selects it", async () => {
    const { page } = await openCreate();
    expect(await nameField(page).getAttribute("placeholder")).toBe("例如：整理产品发布方案");
    expect(await nameField(page).evaluate((input) => input === document.activeElement)).toBe(true);
    await nameField(page).fill("   ");
    expect(await createButton(page).isDisabled()).toBe(true);
    await nameField(page).press("Enter");
    expect(await commandCalls(page, "create_cloud_workspace")).toEqual([]);
    await nameField(page).fill("  发布方案 ");
    await nameField(page).press("Enter");
    await createDialog(page).waitFor({ state: "detached" });
    await page.locator(".workspace-selected", { hasText: "发布方案" }).waitFor();
    expect(await allTexts(page, ".workspace-button")).toEqual(["发布方案", "Launch"]);
    expect(await commandCalls(page, "create_cloud_workspace")).toEqual([
      { cmd: "create_cloud_workspace", args: { name: "发布方案", agentMode: "execute" } },
    ]);
    await waitForCall(page, "cloud_conversation", 2);
    expect((await commandCalls(page, "cloud_conversation")).at(-1)).toEqual({
      cmd: "cloud_conversation",
      args: { workspaceId: "c9" },
    });
  });

  it.each([
    ["isComposing", { isComposing: true }, 0],
    ["key code 229", { keyCode: 229 }, 0],
    ["neither (the control)", {}, 1],
  ])("an Enter that is %s submits accordingly", async (_name, flags, creates) => {
    const { page } = await openCreate({ create_cloud_workspace: { hold: true } });
    await nameField(page).fill("发布");
    await nameField(page).evaluate((input, f: { isComposing?: boolean; keyCode?: number }) => {
      const event = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, isComposing: !!f.isComposing });
      if (f.keyCode !== undefined) Object.defineProperty(event, "keyCode", { value: f.keyCode });
      input.dispatchEvent(event);
    }, flags);
    expect(await commandCalls(page, "create_cloud_workspace")).toHaveLength(creates);
  });

  it("shows a refusal in the form, busy no longer", async () => {
    const { page } = await openCreate({ create_cloud_workspace: { hold: true } });
    await nameField(page).fill("发布");
    await createButton(page).click();
    await expect.poll(() => createButton(page).isDisabled()).toBe(true);
    expect(await createButton(page).locator(".spin").count()).toBe(1);
    await withBridge(page, (bridge) => bridge.settle("create_cloud_workspace", { error: "Workspace limit reached" }));
    await createDialog(page).locator(".form-error").waitFor();
    expect(await createDialog(page).locator(".form-error").textContent()).toBe("Workspace limit reached");
    expect(await createButton(page).isEnabled()).toBe(true);
    expect(await allTexts(page, ".workspace-button")).toEqual(["Launch"]);
  });
});

describe("the local agent's platform", () => {
  it("shows the local group and the model settings, and welcomes with the local text when nothing is selected", async () => {
    const { page } = await start(localDesk({ local_workspaces: value([]) }));
    expect(await page.locator(".platform-label").textContent()).toBe("本地客户端");
    expect(await page.getByText("在此设备").count()).toBe(1);
    expect(await page.locator(".welcome-state h1").textContent()).toBe("从一个目标开始");
    expect(await page.locator(".welcome-state p").first().textContent()).toBe("打开本地目录，或连接云端工作区。");
    expect(await page.locator(".workspace-title").textContent()).toBe("选择一个工作区");
    expect(await page.locator(".files-panel").count()).toBe(0);
    expect(await signInDialog(page).count()).toBe(0);
  });
});
