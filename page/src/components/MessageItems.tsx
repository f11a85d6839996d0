import { memo } from "react";
import type { ChatMessage } from "../records";
import { MarkdownView } from "./MarkdownView";

interface Props {
  messages: ChatMessage[];
  /** The messages in the page are [start, end); spacers of these heights keep the others' place. */
  start: number;
  end: number;
  before: number;
  after: number;
  /** Ref for each message's article, by the message's id. */
  measure: (id: string, element: HTMLElement | null) => void;
}

// Memoised, so that messages staying in the page are not rendered again
// when others come or go.
const MessageArticle = memo(function MessageArticle({ message, measure }: { message: ChatMessage; measure: Props["measure"] }) {
  return (
    <article ref={(element) => measure(message.id, element)} className={`message message-${message.role}`}>
      {message.role === "assistant" ? <MarkdownView text={message.content} /> : <p>{message.content}</p>}
    </article>
  );
});

/**
 * The stored conversation, or the part of it around the reading place.
 * Memoised: live run updates change the state beside it many times a second,
 * and rendering the conversation again for each of them would stall the page.
 */
export const MessageItems = memo(function MessageItems({ messages, start, end, before, after, measure }: Props) {
  return (
    <>
      {start > 0 && <div className="message-spacer" aria-hidden="true" style={{ height: before }} />}
      {messages.slice(start, end).map((message) => (
        <MessageArticle key={message.id} message={message} measure={measure} />
      ))}
      {end < messages.length && <div className="message-spacer" aria-hidden="true" style={{ height: after }} />}
    </>
  );
});
