import { useCallback, useEffect, useMemo, useState } from "react";
import type { ChatMessage, RunEventEnvelope } from "../records";
import { mergeEvents } from "../runStore";
import type { Visit } from "./workspaces";

/**
 * What the conversation shows: the stored messages, and the run in progress
 * (whether one is, its live events and its streamed text), which both a
 * cloud follow and a local run feed.
 */
export function useConversation(visit: Visit) {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [running, setRunning] = useState(false);
  const [liveEvents, setLiveEvents] = useState<RunEventEnvelope[]>([]);
  const [streamedText, setStreamedText] = useState("");

  useEffect(() => {
    setRunning(false);
    if (!visit.item) {
      setMessages([]);
      return;
    }
    setLiveEvents([]);
    setStreamedText("");
  }, [visit]);

  const addEvents = useCallback((incoming: RunEventEnvelope[], order: "sequence" | "arrival") => {
    setLiveEvents((shown) => mergeEvents(shown, incoming, order));
  }, []);
  const appendText = useCallback((text: string) => setStreamedText((shown) => shown + text), []);
  /** Shows a run that is going on: what it did so far, or nothing yet. */
  const showRun = useCallback((events: RunEventEnvelope[] = [], text = "") => {
    setRunning(true);
    setLiveEvents(events);
    setStreamedText(text);
  }, []);

  return useMemo(
    () => ({
      messages,
      setMessages,
      running,
      setRunning,
      liveEvents,
      setLiveEvents,
      streamedText,
      setStreamedText,
      addEvents,
      appendText,
      showRun,
    }),
    [messages, running, liveEvents, streamedText, addEvents, appendText, showRun],
  );
}

export type Conversation = ReturnType<typeof useConversation>;
