import { useCallback, useEffect, useRef, useState } from "react";
import { cloudBackend } from "../backends";
import { nativeCommands } from "../commands";
import { saveCloudSession } from "../deviceVault";
import type { RunStatusResponse } from "../records";
import type { Banner } from "./banner";
import type { Conversation } from "./conversation";
import type { Preview } from "./preview";
import type { Workspaces } from "./workspaces";

const followInterval = 600;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// A cloud run the page follows: one queued or running. (One waiting for input
// is not followed; a resumable one shows the resume button instead.)
const isFollowed = (state: string) => state === "queued" || state === "running";

/**
 * The cloud run in progress: the one follow that may still change the page
 * (its generation), the follow loop, and the current run that the stop and
 * resume buttons act on.
 */
export function useCloudRun(workspaces: Workspaces, conversation: Conversation, preview: Preview, banner: Banner) {
  const [currentRun, setCurrentRun] = useState<RunStatusResponse | null>(null);
  const followGeneration = useRef(0);
  const { visit, generation: selectionGeneration, stillShown } = workspaces;
  const { setMessages, setRunning, addEvents, setLiveEvents } = conversation;
  const { loadWithFiles } = preview;
  const { report, setError } = banner;

  /** A new follow, send or resume: an older follow stops at its next check. */
  const renew = useCallback(() => ++followGeneration.current, []);
  const isCurrent = useCallback((generation: number) => generation === followGeneration.current, []);

  const follow = useCallback(
    async (workspaceId: string, runId: string, generation: number) => {
      const current = () => generation === followGeneration.current;
      // Its start (a resume, a send) may have answered after the page moved on.
      if (!current()) return;
      setRunning(true);
      let cursor: number | null = null;
      try {
        while (current()) {
          const batch = await cloudBackend.conversation.eventBatch(workspaceId, runId, cursor);
          // The answer may belong to a follow that was left while it travelled.
          if (!current()) break;
          if (batch.events.length > 0) addEvents(batch.events, "sequence");
          if (batch.nextSequence != null) cursor = batch.nextSequence;
          if (batch.terminal) break;
          await sleep(followInterval);
        }
        if (!current()) return;
        const [status, history] = await Promise.all([
          cloudBackend.conversation.status(workspaceId, runId),
          cloudBackend.conversation.history(workspaceId),
        ]);
        if (!current()) return;
        setCurrentRun(status.resumable ? status : null);
        setMessages(history.messages);
        await loadWithFiles(workspaceId, false, selectionGeneration.current);
        await saveCloudSession(await nativeCommands.cloudSession());
      } catch (failure) {
        if (current()) report(failure);
      } finally {
        if (current()) setRunning(false);
      }
    },
    [setRunning, addEvents, setMessages, loadWithFiles, selectionGeneration, report],
  );

  // A cloud workspace shown: its conversation, and the run to follow or to
  // offer resuming, then its files and preview.
  useEffect(() => {
    followGeneration.current += 1;
    setCurrentRun(null);
    if (visit.item?.location !== "cloud") return;
    const asked = selectionGeneration.current;
    const current = () => asked === selectionGeneration.current;
    const workspaceId = visit.item.summary.id;
    cloudBackend.conversation.history(workspaceId).then(
      (history) => {
        if (!current()) return;
        setMessages(history.messages);
        let latest: RunStatusResponse | null = null;
        for (let i = history.runs.length - 1; i >= 0; i--) {
          const run = history.runs[i];
          if (isFollowed(run.state) || run.resumable) {
            latest = run;
            break;
          }
        }
        setCurrentRun(latest);
        if (latest && isFollowed(latest.state)) void follow(workspaceId, latest.run_id, renew());
      },
      (failure) => {
        if (current()) report(failure);
      },
    );
    void loadWithFiles(workspaceId, true, asked);
  }, [visit]);

  /** Sends to a cloud workspace and follows the run it starts, as follow generation `generation`. */
  const start = useCallback(
    async (workspaceId: string, content: string, generation: number) => {
      const run = await cloudBackend.conversation.start(workspaceId, { content });
      const status = await cloudBackend.conversation.status(workspaceId, run.run_id);
      if (!isCurrent(generation)) return;
      setCurrentRun(status);
      await follow(workspaceId, run.run_id, generation);
    },
    [isCurrent, follow],
  );

  const stop = useCallback(() => {
    if (!visit.item || !currentRun) return;
    cloudBackend.conversation.cancel(visit.item.summary.id, currentRun.run_id).catch(() => {});
  }, [visit, currentRun]);

  const resume = useCallback(async () => {
    if (!visit.item || !currentRun) return;
    const workspaceId = visit.item.summary.id;
    const runId = currentRun.run_id;
    setError(null);
    setLiveEvents([]);
    const generation = renew();
    try {
      await cloudBackend.conversation.resume(workspaceId, runId);
      await follow(workspaceId, runId, generation);
    } catch (failure) {
      if (stillShown(workspaceId)) report(failure);
    }
  }, [visit, currentRun, setError, setLiveEvents, renew, follow, stillShown, report]);

  return { currentRun, renew, isCurrent, start, stop, resume };
}

export type CloudRun = ReturnType<typeof useCloudRun>;
