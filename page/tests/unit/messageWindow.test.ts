import { describe, expect, it } from "vitest";
import { messagesWithin, spanHeight } from "../../src/messageWindow";

describe("the messages within a band", () => {
  // Three messages of 100, 50 and 200 px with 10 px between them: they span
  // 0-100, 110-160 and 170-370.
  const heights = [100, 50, 200];
  it.each([
    { top: 0, bottom: 10, span: { start: 0, end: 1 } },
    { top: 100, bottom: 110, span: { start: 0, end: 2 } },
    { top: 101, bottom: 109, span: { start: 1, end: 2 } },
    { top: 120, bottom: 180, span: { start: 1, end: 3 } },
    { top: 165, bottom: 166, span: { start: 2, end: 3 } },
    { top: -500, bottom: 1000, span: { start: 0, end: 3 } },
    { top: 5000, bottom: 6000, span: { start: 2, end: 3 } },
    { top: -600, bottom: -500, span: { start: 0, end: 1 } },
  ])("[$top, $bottom] meets $span", ({ top, bottom, span }) => {
    expect(messagesWithin(heights, 10, top, bottom)).toEqual(span);
  });

  it("sizes the space of a span with the gaps inside it only", () => {
    expect(spanHeight(heights, 10, 0, 3)).toBe(370);
    expect(spanHeight(heights, 10, 1, 2)).toBe(50);
    expect(spanHeight(heights, 10, 2, 2)).toBe(0);
  });
});
