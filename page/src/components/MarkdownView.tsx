import { Fragment, memo, type ReactElement, useRef } from "react";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { partTexts, type StreamedParts, streamedParts } from "../markdownBlocks";

const plugins = [remarkGfm];

// The latest texts rendered, oldest first. A run's answer is rendered in its
// live block and, once stored, again as a message with the same text; the
// message window also brings the same messages into the page again and again.
const KEPT_RENDERS = 32;
const rendered = new Map<string, ReactElement>();

/**
 * The rendered tree of a Markdown text; the same object for the same text
 * while it is among the latest rendered, so that it is parsed once.
 */
export function renderedMarkdown(text: string): ReactElement {
  let tree = rendered.get(text);
  if (tree === undefined) {
    // The renderer is a plain function of its options: no state, no hooks.
    tree = Markdown({ children: text, remarkPlugins: plugins });
    if (rendered.size >= KEPT_RENDERS) rendered.delete(rendered.keys().next().value!);
  } else {
    rendered.delete(text);
  }
  rendered.set(text, tree);
  return tree;
}

/** Assistant text as GitHub-flavoured Markdown; raw HTML stays text and unsafe links are emptied. */
export const MarkdownView = memo(function MarkdownView({ text }: { text: string }) {
  return renderedMarkdown(text);
});

/**
 * Text that is still growing, rendered exactly as MarkdownView renders it
 * whole, but in independent parts: each part is memoised on its text, so
 * only the part still growing is parsed again. The line break between parts
 * is the one a whole render puts between top-level blocks.
 */
export const StreamedMarkdownView = memo(function StreamedMarkdownView({ text }: { text: string }) {
  // Derived from the text and what the last render showed: rendering the
  // same text again gives the same parts.
  const shown = useRef<StreamedParts | null>(null);
  shown.current = streamedParts(shown.current, text);
  return partTexts(shown.current).map((part, index) => (
    <Fragment key={index}>
      {index > 0 && "\n"}
      <MarkdownView text={part} />
    </Fragment>
  ));
});
