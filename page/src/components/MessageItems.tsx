import { memo } from "react";
import type { ChatMessage } from "../records";
import { MarkdownView } from "./MarkdownView";

/**
 * The stored conversation. Memoised on the list itself: live run updates
 * change the state beside it many times a second, and re-rendering a long
 * conversation of Markdown for each of them would stall the page.
 */
export const MessageItems = memo(function MessageItems({ messages }: { messages: ChatMessage[] }) {
  return (
    <>
      {messages.map((message) => (
        <article key={message.id} className={`message message-${message.role}`}>
          {message.role === "assistant" ? <MarkdownView text={message.content} /> : <p>{message.content}</p>}
        </article>
      ))}
    </>
  );
});
