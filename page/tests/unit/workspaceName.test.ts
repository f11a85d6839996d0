import { describe, expect, it } from "vitest";
import { workspaceNameFromPath } from "../../src/workspaceName";

describe("the name of a picked folder", () => {
  it.each([
    ["/home/me/projects/site", "site"],
    ["/home/me/projects/site/", "site"],
    ["C:\\Users\\me\\报告", "报告"],
    ["C:\\Users\\me\\docs\\\\", "docs"],
    ["/mixed\\sep/last", "last"],
    ["relative", "relative"],
    ["/", "本地工作区"],
    ["\\\\//", "本地工作区"],
    ["", "本地工作区"],
    ["/ spaced name /", " spaced name "],
  ])("%j is named %j", (path, name) => {
    expect(workspaceNameFromPath(path)).toBe(name);
  });
});
