import { type SetStateAction, useCallback, useEffect, useMemo, useState } from "react";
import type { ChatMessage, RunEventEnvelope } from "../records";
import { mergeEvents } from "../runStore";
import type { Visit } from "./workspaces";

/**
 * What the conversation shows: the stored messages, and the run in progress
 * (whether one is, its live events and its streamed text), which both a
 * cloud follow and a local run feed.
 */
export function useConversation(visit: Visit) {
  const [messages, setStoredMessages] = useState<ChatMessage[]>([]);
  const [running, setRunningOnly] = useState(false);
  const [liveEvents, setLiveEvents] = useState<RunEventEnvelope[]>([]);
  const [streamedText, setStreamedText] = useState("");
  // A run has ended and the stored messages that hold its answer are still
  // being read: the view goes on showing the run's block until they come.
  const [handingOver, setHandingOver] = useState(false);

  // Stored messages shown, or running changed any other way: nothing is held any more.
  const setMessages = useCallback((next: SetStateAction<ChatMessage[]>) => {
    setStoredMessages(next);
    setHandingOver(false);
  }, []);
  const setRunning = useCallback((next: boolean) => {
    setRunningOnly(next);
    setHandingOver(false);
  }, []);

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

  /**
   * Ends the run shown: running and the streamed text are cleared. With
   * `answerComing`, the stored messages holding its answer are on their way
   * (through setMessages, or letGo when they fail to come), and what the run
   * showed stays on screen until then: the answer must not leave the screen
   * for the time of a read.
   */
  const endRun = useCallback((answerComing: boolean) => {
    setRunningOnly(false);
    setStreamedText("");
    setHandingOver(answerComing);
  }, []);
  const letGo = useCallback(() => setHandingOver(false), []);

  return useMemo(
    () => ({
      messages,
      setMessages,
      running,
      setRunning,
      handingOver,
      endRun,
      letGo,
      liveEvents,
      setLiveEvents,
      streamedText,
      setStreamedText,
      addEvents,
      appendText,
      showRun,
    }),
    [messages, running, handingOver, liveEvents, streamedText, setMessages, setRunning, endRun, letGo, addEvents, appendText, showRun],
  );
}

export type Conversation = ReturnType<typeof useConversation>;
