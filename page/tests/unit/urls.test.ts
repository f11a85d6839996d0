import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cacheBust, encodePreviewPath } from "../../src/urls";

describe("preview addresses", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_123);
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ["https://p.example/app", "https://p.example/app?v=1700000000123"],
    ["https://p.example/app?token=a", "https://p.example/app?token=a&v=1700000000123"],
  ])("cacheBust(%s)", (url, expected) => {
    expect(cacheBust(url)).toBe(expected);
  });

  it.each([
    ["/docs//my report.md", "docs/my%20report.md"],
    ["a/b/", "a/b"],
    ["中文/#?&=.md", "%E4%B8%AD%E6%96%87/%23%3F%26%3D.md"],
    ["-_.!~*'()", "-_.!~*'()"],
    ["//", ""],
  ])("encodePreviewPath(%s)", (path, expected) => {
    expect(encodePreviewPath(path)).toBe(expected);
  });
});
