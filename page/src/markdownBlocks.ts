// Streamed text grows by a few words many times a second, and parsing all of
// it again for each of them grows with the answer. Cut where a parse of the
// whole text provably yields independent blocks, the parts already shown
// never need parsing again: only the last one changes while text streams in.
//
// A cut goes before a line that starts a new top-level block after a blank
// line, outside any fenced code. Anything that could tie blocks across such
// a line keeps the text whole from there on:
// - link reference definitions and footnotes (both written "[…]:") name
//   things anywhere in the text, so any "]:" keeps the whole text in one part;
// - a line that could go on a list after a blank line (a list marker, or
//   indented) would join it and may make it loose, so no cut goes before it;
// - HTML blocks may run past blank lines, and fences opened inside other
//   blocks or with unusual openings are not followed here: from the first of
//   either, the rest stays one part;
// - carriage returns end lines too, which this line scan does not follow.

const fenceOpening = /^(`{3,}|~{3,})(.*)$/;
const fenceClosing = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
const blank = /^[ \t]*$/;
// May go on a list, a quote or the block before it; or starts an HTML block.
const mayContinue = /^([ \t>*+\-<]|\d)/;
// A fence not at the line's start (in a list item or quote, or indented), or an HTML block.
const untracked = /^[ \t>*+\-\d.)]*(```|~~~)|^ {0,3}</;

/**
 * Splits Markdown into parts that, rendered one after another (with a line
 * break between them), render exactly as the whole text does. The parts
 * joined give the text back.
 */
export function independentBlocks(text: string): string[] {
  if (text.includes("]:") || text.includes("\r")) return [text];
  const lines = text.split("\n");
  const parts: string[] = [];
  let partStart = 0;
  let offset = 0;
  let fence: { char: string; length: number } | null = null;
  let afterBlank = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const lineStart = offset;
    offset += line.length + 1;
    // The last line may still be growing; what it becomes decides nothing before it.
    const complete = i < lines.length - 1;
    if (fence) {
      const closing = line.match(fenceClosing);
      if (complete && closing && closing[1][0] === fence.char && closing[1].length >= fence.length) fence = null;
      continue;
    }
    if (line.length > 0 && !blank.test(line) && afterBlank && !mayContinue.test(line) && lineStart > partStart) {
      parts.push(text.slice(partStart, lineStart));
      partStart = lineStart;
    }
    const opening = line.match(fenceOpening);
    if (opening) {
      // A backtick fence's info may not hold a backtick: such a line is text.
      if (opening[1][0] === "`" && opening[2].includes("`")) break;
      if (!complete) break;
      fence = { char: opening[1][0], length: opening[1].length };
      afterBlank = false;
      continue;
    }
    if (untracked.test(line)) break;
    afterBlank = blank.test(line);
  }
  parts.push(text.slice(partStart));
  return parts;
}

/** What a streamed text was last shown as: the text and where each of its parts starts. */
export interface StreamedParts {
  text: string;
  starts: number[];
}

/**
 * The parts to show `text` in, given what was shown before it. Parts already
 * shown keep their text, so their parse is kept too; whatever blocks were
 * completed since are one new part, and the block still growing another. The
 * runner hands on a final answer's pieces all at once, and a part per block
 * then parsed each block apart, paying the parser's set-up for every one of
 * them in the task that shows them. A text shown afresh is one part: an
 * answer that comes whole is then parsed once, and its stored message, which
 * has the same text, finds it parsed already.
 */
export function streamedParts(before: StreamedParts | null, text: string): StreamedParts {
  if (before === null || !text.startsWith(before.text)) return { text, starts: [0] };
  const starts: number[] = [];
  for (let i = 0, at = 0, parts = independentBlocks(text); i < parts.length; at += parts[i].length, i++) starts.push(at);
  const last = starts[starts.length - 1];
  // Any cut of the text still splits it as a whole render does, and so does
  // any part made of neighbouring ones.
  const cuts = new Set(starts);
  const kept = before.starts.filter((start) => cuts.has(start));
  if (last > kept[kept.length - 1]) kept.push(last);
  return { text, starts: kept };
}

/** The texts of the parts. */
export function partTexts({ text, starts }: StreamedParts): string[] {
  return starts.map((start, i) => text.slice(start, starts[i + 1] ?? text.length));
}
