import { Fragment, memo, useRef } from "react";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { partTexts, type StreamedParts, streamedParts } from "../markdownBlocks";

const plugins = [remarkGfm];

/** Assistant text as GitHub-flavoured Markdown; raw HTML stays text and unsafe links are emptied. */
export const MarkdownView = memo(function MarkdownView({ text }: { text: string }) {
  return <Markdown remarkPlugins={plugins}>{text}</Markdown>;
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
