import { memo } from "react";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";

const plugins = [remarkGfm];

/** Assistant text as GitHub-flavoured Markdown; raw HTML stays text and unsafe links are emptied. */
export const MarkdownView = memo(function MarkdownView({ text }: { text: string }) {
  return <Markdown remarkPlugins={plugins}>{text}</Markdown>;
});
