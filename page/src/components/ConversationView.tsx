import { ArrowUp, LoaderCircle, Play } from "lucide-react";
import { useCallback, useLayoutEffect, useRef } from "react";
import { isComposing } from "../composing";
import type { useFollowEnd } from "../followEnd";
import { useMessageWindow } from "../messageWindow";
import type { ChatMessage, RunEventEnvelope } from "../records";
import { texts } from "../texts";
import type { WorkspaceItem } from "../workspaceItem";
import { ErrorBanner } from "./ErrorBanner";
import { IconButton } from "./IconButton";
import { LiveRun } from "./LiveRun";
import { MessageItems } from "./MessageItems";

interface Props {
  /** Kept by the page, so that the reading place outlives a switch to the preview and back. */
  followEnd: ReturnType<typeof useFollowEnd>;
  selection: WorkspaceItem | null;
  localAgent: boolean;
  messages: ChatMessage[];
  running: boolean;
  /** The run has ended and the stored messages holding its answer are on their way. */
  handingOver: boolean;
  liveEvents: RunEventEnvelope[];
  streamedText: string;
  error: string | null;
  /** Present for a cloud run that can be stopped. */
  onStop?: () => void;
  /** Present when the current cloud run can be resumed. */
  onResume?: () => void;
  composerText: string;
  canSend: boolean;
  onComposerChange: (text: string) => void;
  onSend: () => void;
}

/** The selected workspace's conversation with the run in progress and the composer, or the welcome. */
export function ConversationView(props: Props) {
  const { followEnd, selection, running, error } = props;
  const isLocal = selection?.location === "local";
  const shown = useMessageWindow(selection?.summary.id ?? null, props.messages, followEnd.element, followEnd.shifted);
  const { contentRef, onScroll: followScroll } = followEnd;
  const { listRef, follow } = shown;
  const listRefs = useCallback(
    (element: HTMLElement | null) => {
      contentRef(element);
      listRef(element);
    },
    [contentRef, listRef],
  );
  const onScroll = useCallback(() => {
    followScroll();
    follow();
  }, [followScroll, follow]);
  // A live update is brought into view as soon as it is in the page. Left to
  // the resize observer, the scroll and the layout it needs would wait for
  // the next frame's own work and lengthen it; here they take place in the
  // task that delivered the update.
  const { toEnd } = followEnd;
  useLayoutEffect(() => {
    toEnd();
  }, [toEnd, props.liveEvents, props.streamedText]);
  // What the run's block last showed while running, shown on while the run
  // hands over to the stored messages: the answer is on screen in every frame.
  const lastShown = useRef({ events: props.liveEvents, text: props.streamedText });
  if (running) lastShown.current = { events: props.liveEvents, text: props.streamedText };
  const block = running ? { events: props.liveEvents, text: props.streamedText } : props.handingOver ? lastShown.current : null;
  return (
    <section className="conversation" ref={followEnd.scrollerRef} onScroll={onScroll}>
      {selection ? (
        <>
          <div className="message-list" ref={listRefs}>
            {props.messages.length === 0 && !block && (
              <div className="empty-conversation">
                <h2>{selection.summary.name}</h2>
                <p>{texts.emptyConversation}</p>
              </div>
            )}
            <MessageItems
              messages={props.messages}
              start={shown.start}
              end={shown.end}
              before={shown.before}
              after={shown.after}
              measure={shown.measure}
            />
            {block && <LiveRun events={block.events} streamedText={block.text} onStop={running ? props.onStop : undefined} />}
            <ErrorBanner error={error} />
            {!running && props.onResume && (
              <button type="button" className="resume-run" onClick={props.onResume}>
                <Play />
                <span>{texts.resume}</span>
              </button>
            )}
          </div>
          <div className="composer-wrap">
            <div className="composer">
              <textarea
                rows={1}
                value={props.composerText}
                placeholder={isLocal ? texts.localPlaceholder : texts.cloudPlaceholder}
                onChange={(event) => props.onComposerChange(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key !== "Enter" || event.shiftKey || isComposing(event)) return;
                  event.preventDefault();
                  props.onSend();
                }}
              />
              <IconButton className="send-button" label={texts.send} onClick={props.onSend} disabled={!props.canSend}>
                {running ? <LoaderCircle className="spin" /> : <ArrowUp />}
              </IconButton>
            </div>
            <p className="composer-meta">{isLocal ? texts.localComposerNote : texts.cloudComposerNote}</p>
          </div>
        </>
      ) : (
        <div className="welcome-state">
          <img className="welcome-symbol" src="/app-icon.svg" alt="" />
          <h1>{texts.welcomeTitle}</h1>
          <p>{props.localAgent ? texts.welcomeLocal : texts.welcomeCloudOnly}</p>
          <ErrorBanner error={error} />
        </div>
      )}
    </section>
  );
}
