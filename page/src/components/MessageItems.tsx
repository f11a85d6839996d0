import { memo, startTransition, useEffect, useState } from "react";
import type { ChatMessage } from "../records";
import { MarkdownView } from "./MarkdownView";

// Answers this close to either end of the conversation are rendered as
// Markdown at once; the others a moment later. Parsing Markdown costs about a
// millisecond per kilobyte, so a long conversation rendered whole would hold
// the page for seconds before it showed anything.
const EAGER_AT_EACH_END = 40;

/**
 * An answer, as Markdown. Unless eager when it first shows, it is rendered in
 * a transition after the first paint: React renders it in small slices that
 * give way to typing, clicks and live run updates. Until then it shows its
 * text as it stands. Once rendered it stays so.
 */
const AnswerMarkdown = memo(function AnswerMarkdown({ text, eager }: { text: string; eager: boolean }) {
  const [ready, setReady] = useState(eager);
  useEffect(() => {
    if (!ready) startTransition(() => setReady(true));
  }, [ready]);
  if (ready) return <MarkdownView text={text} />;
  return <p className="markdown-pending">{text}</p>;
});

/**
 * The stored conversation. Memoised on the list itself: live run updates
 * change the state beside it many times a second, and re-rendering a long
 * conversation of Markdown for each of them would stall the page.
 */
export const MessageItems = memo(function MessageItems({ messages }: { messages: ChatMessage[] }) {
  const count = messages.length;
  return (
    <>
      {messages.map((message, index) => {
        const eager = index < EAGER_AT_EACH_END || index >= count - EAGER_AT_EACH_END;
        return (
          <article key={message.id} className={`message message-${message.role}`}>
            {message.role === "assistant" ? (
              <AnswerMarkdown text={message.content} eager={eager} />
            ) : (
              <p>{message.content}</p>
            )}
          </article>
        );
      })}
    </>
  );
});
