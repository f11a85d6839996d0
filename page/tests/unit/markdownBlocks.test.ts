import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";
import { MarkdownView, StreamedMarkdownView } from "../../src/components/MarkdownView";
import { independentBlocks, partTexts, type StreamedParts, streamedParts } from "../../src/markdownBlocks";

// Every parse the views ask the renderer for, counted.
const parses = vi.hoisted(() => ({ count: 0 }));
vi.mock("react-markdown", async (original) => {
  const renderer = (await original<typeof import("react-markdown")>()).default;
  return {
    default: (options: Parameters<typeof renderer>[0]) => {
      parses.count++;
      return renderer(options);
    },
  };
});

const whole = (text: string) => renderToStaticMarkup(createElement(MarkdownView, { text }));
const streamed = (text: string) => renderToStaticMarkup(createElement(StreamedMarkdownView, { text }));

// Texts whose blocks tie together across blank lines, or look as if they might.
const tricky: Array<[string, string]> = [
  ["paragraphs", "第一段 `code`\n\n第二段 **粗体**\n\n\n第三段\n"],
  ["loose list", "- a\n- b\n\n- c\n\nafter\n"],
  ["list item with two paragraphs", "1. one\n\n   more of one\n2. two\n\ntext\n"],
  ["ordered list going on after a blank line", "1. a\n\n2. b\n\n3) c\n"],
  ["reference link defined later", "see [the plan][p]\n\nmore\n\n[p]: https://example.com/plan\n"],
  ["reference definition inside a quote", "[x]\n\n> [x]: https://example.com/x\n\ntail\n"],
  ["footnote", "claim[^1]\n\nmore\n\n[^1]: the source\n"],
  ["fence with blank lines", "```ts\nconst a = 1;\n\nconst b = 2;\n\n```\n\nafter\n"],
  ["tilde fence closed by a longer run", "~~~\n\nx\n\n~~~~\n\nafter\n"],
  ["fence not closed by the other kind", "```\n\n~~~\n\nstill code\n"],
  ["backtick line with a backtick in its info", "``` a`b\n\ntext\n"],
  ["fence inside a list item", "- item\n\n  ```\n  code\n\n  more\n  ```\n\nafter\n"],
  ["fence in a quote left open", "> ```\n> code\n\nafter\n\n```\nreal\n\n```\n\nend\n"],
  ["indented fence", "  ```\n\nx\n\n  ```\n\ny\n"],
  ["indented code", "para\n\n    code\n\n    more\n\nnext\n"],
  ["HTML comment over blank lines", "<!--\n\nhidden?\n\n-->\n\nshown\n"],
  ["HTML block", "<div>\n\n*x*\n\n</div>\n"],
  ["table", "| a | b |\n| - | - |\n| 1 | 2 |\n\n| c |\n| - |\n| 3 |\n\nafter\n"],
  ["task list", "- [ ] open\n- [x] done\n\nnext\n"],
  ["setext heading and thematic break", "Title\n=====\n\n---\n\n===\n\nend\n"],
  ["quote after a blank line", "> a\n\n> b\n\nc\n"],
  ["lazy continuation", "> quote\nlazy\n\nnot lazy\n"],
  ["carriage returns", "a\r\rb\r\n\r\nc\n"],
  ["tabs", "a\n\n\tcode\n\nb\n"],
];

describe("streamed Markdown in independent parts", () => {
  // Streamed text shows every prefix of the answer, so every prefix must match.
  it.each(tricky)("renders every prefix of %s exactly as a whole render", (_name, text) => {
    for (let end = 1; end <= text.length; end++) {
      const prefix = text.slice(0, end);
      expect(streamed(prefix), JSON.stringify(prefix)).toBe(whole(prefix));
      expect(independentBlocks(prefix).join("")).toBe(prefix);
    }
  });

  it("parses only the last paragraphs of a long answer again", () => {
    const answer = Array.from({ length: 50 }, (_, i) => `第 ${i} 段，写入 \`module-${i}\`。`).join("\n\n");
    const parts = independentBlocks(answer);
    expect(parts).toHaveLength(50);
    expect(parts[49]).toBe("第 49 段，写入 `module-49`。");
  });

  // What a live block shows as the text grows by pieces of any size: one
  // piece at a time, or a whole answer handed on at once.
  const grown = (text: string, step: number) => {
    const shown: StreamedParts[] = [];
    let before: StreamedParts | null = null;
    for (let end = Math.min(step, text.length); ; end = Math.min(end + step, text.length)) {
      before = streamedParts(before, text.slice(0, end));
      shown.push(before);
      if (end === text.length) return shown;
    }
  };
  const answer = Array.from({ length: 40 }, (_, i) => `第 ${i} 段，写入 \`module-${i}\`。`).join("\n\n");

  it.each(tricky)("renders %s as a whole render, however much of it comes at once", (_name, text) => {
    for (const step of [1, 3, 17, text.length]) {
      for (const parts of grown(text, step)) {
        const texts = partTexts(parts);
        expect(texts.join(""), `step ${step}`).toBe(parts.text);
        expect(texts.map(whole).join("\n"), `step ${step}: ${JSON.stringify(parts.text)}`).toBe(whole(parts.text));
      }
    }
  });

  it("keeps the parts shown and parses what came at once as one part", () => {
    // Ten paragraphs piece by piece, then the other thirty at once.
    const early = grown(answer.slice(0, answer.indexOf("第 10 段")), 5).at(-1)!;
    const after = streamedParts(early, answer);
    const complete = early.starts.length - 1;
    expect(partTexts(after).slice(0, complete)).toEqual(partTexts(early).slice(0, complete));
    const added = partTexts(after).slice(complete);
    expect(added).toHaveLength(2);
    expect(added[1]).toBe("第 39 段，写入 `module-39`。");
    // A text that does not go on from the one shown starts afresh, whole.
    expect(partTexts(streamedParts(after, "新的回答\n\n第二段"))).toEqual(["新的回答\n\n第二段"]);
  });

  it("parses an answer that comes whole once, for its live block and for its stored message", () => {
    const text = `${answer}\n\n只出现一次的回答`;
    const counted = (render: () => string) => {
      const before = parses.count;
      const markup = render();
      return { markup, parses: parses.count - before };
    };
    const live = counted(() => streamed(text));
    const stored = counted(() => whole(text));
    expect(live.markup).toBe(stored.markup);
    expect([live.parses, stored.parses]).toEqual([1, 0]);
    // Streaming on from there parses the new block apart from what came before.
    const grownOn = streamedParts(streamedParts(null, text), `${text}\n\n新的一段`);
    expect(partTexts(grownOn).at(-1)).toBe("新的一段");
  });
});
