import { describe, expect, it } from "vitest";
import { errorText } from "../../src/errorText";

describe("the text a failure shows", () => {
  it.each([
    ["Local workspace not found", "Local workspace not found"],
    ["请先连接 Tarnbeck 云端", "请先连接 Tarnbeck 云端"],
    [new Error("Queued input is not available for this workspace"), "Error: Queued input is not available for this workspace"],
    [new TypeError("x is undefined"), "Error: x is undefined"],
  ])("%s", (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
