import { useCallback, useEffect, useRef } from "react";
import { flushSync } from "react-dom";
import { listen } from "../bridge";
import type { LocalRunUpdate } from "../records";
import { applyLocalRunUpdate, pageRuns, runEntry, updateRunId } from "../runStore";
import type { Banner } from "./banner";
import type { Conversation } from "./conversation";
import type { Files } from "./files";
import type { Workspaces } from "./workspaces";

/**
 * Local runs as the page shows them. What each run did lives in the run
 * store; this shows the selected workspace's run from it and from the
 * updates as they come, and loads a local workspace when it is shown.
 */
export function useLocalRuns(workspaces: Workspaces, conversation: Conversation, files: Files, banner: Banner) {
  const { visit, generation, shown, stillShown } = workspaces;
  const { setMessages, setRunning, endRun, letGo, addEvents, appendText, showRun } = conversation;
  const { setFiles } = files;
  const { report, setError } = banner;

  // A local workspace shown: a run started here that is still going shows
  // again, with what it did meanwhile; one whose id has not come yet shows as
  // running. Then its conversation and root folder.
  useEffect(() => {
    const { item, backend } = visit;
    if (item?.location !== "local" || !backend) return;
    const workspaceId = item.summary.id;
    const ongoing = pageRuns.ongoing(workspaceId);
    if (ongoing !== null) {
      const { events, text } = pageRuns.shown(ongoing);
      showRun(events, text);
    } else if (pageRuns.waiting(workspaceId)) {
      setRunning(true);
    }
    const asked = generation.current;
    const current = () => asked === generation.current;
    Promise.all([backend.conversation.history(workspaceId), backend.files.list(workspaceId, "")]).then(
      ([history, listing]) => {
        if (!current()) return;
        setMessages(history.messages);
        setFiles(listing.files);
      },
      (failure) => {
        if (current()) report(failure);
      },
    );
  }, [visit]);

  // The one subscription outlives every render, so it reads what it needs
  // from here rather than from a closure.
  const latest = useRef({ backend: visit.backend, folderPath: files.folderPath });
  latest.current = { backend: visit.backend, folderPath: files.folderPath };

  // One subscription for the page's lifetime: renewing it on every change
  // would drop the updates that arrive between unlisten and listen, and a
  // dropped "finished" would block sending for good.
  useEffect(() => {
    let ended = false;
    let unlisten: (() => void) | null = null;
    // Shown in the task that delivers the updates: left to React's
    // scheduler, the render waited behind the window's next deliveries and
    // missed the next frame about one time in eight. One delivery brings
    // every update waiting, each dispatched on its own; they are shown
    // together in one render once the delivery's script is done, as one per
    // update kept the window from painting until a whole burst was rendered.
    let waiting: Array<() => void> = [];
    const flush = () => {
      const changes = waiting;
      waiting = [];
      if (!ended && changes.length > 0) flushSync(() => changes.forEach((apply) => apply()));
    };
    // A run's end renders apart from what came before it in the delivery:
    // rendered together, the last pieces never showed in the run's block.
    const show = (change: () => void, ends = false) => {
      if (ends) flush();
      if (waiting.length === 0) queueMicrotask(flush);
      waiting.push(change);
    };
    const onUpdate = (update: LocalRunUpdate) => {
      applyLocalRunUpdate(update);
      const item = shown.current;
      const owner = pageRuns.owner(updateRunId(update));
      // A run of a workspace that is not shown lives on in the run store only.
      // So does one this page did not start (one of the page loaded before),
      // unless the shown workspace waits for the id of the run it started.
      if (owner !== undefined && owner !== item?.summary.id) return;
      if (owner === undefined && !pageRuns.waiting(item?.summary.id ?? "")) return;
      const { backend, folderPath } = latest.current;
      switch (update.type) {
        case "event":
          // In the order they come: one that comes again moves to the end.
          show(() => addEvents([update.envelope], "arrival"));
          break;
        case "text":
          show(() => appendText(update.text));
          break;
        case "finished":
          show(() => {
            const reading = item?.location === "local" && backend;
            // The run's block leaves in the render that shows the stored answer.
            endRun(!!reading);
            if (reading) {
              const id = item.summary.id;
              Promise.all([backend.conversation.history(id), backend.files.list(id, folderPath)]).then(
                ([history, listing]) => {
                  if (!stillShown(id)) return;
                  setMessages(history.messages);
                  setFiles(listing.files);
                },
                (failure) => {
                  if (!stillShown(id)) return;
                  letGo();
                  report(failure);
                },
              );
            }
          }, true);
          break;
        case "failed":
          show(() => {
            setError(update.message);
            setRunning(false);
          }, true);
          break;
      }
    };
    listen<LocalRunUpdate>("local-run-update", (update) => {
      if (!ended) onUpdate(update);
    }).then(
      (stop) => {
        // Ended before the subscription was in place (a strict-mode remount):
        // end it now, once there is something to end.
        if (ended) stop();
        else unlisten = stop;
      },
      (failure) => {
        if (!ended) report(failure);
      },
    );
    return () => {
      ended = true;
      unlisten?.();
    };
  }, []);

  /**
   * Starts a local run of the workspace, sent as follow generation
   * `generation`; `isCurrent` tells whether that is still the page's latest.
   * Answers whether the run started.
   */
  const start = useCallback(
    async (workspaceId: string, content: string, generation: number, isCurrent: (generation: number) => boolean) => {
      const { backend } = latest.current;
      if (!backend) return false;
      const answered = pageRuns.starting(workspaceId);
      let run;
      try {
        run = await backend.conversation.start(workspaceId, { content });
      } finally {
        answered();
      }
      pageRuns.started(run.run_id, workspaceId);
      // Left and shown again while the id was on its way: the selection
      // could not tell this run then, so show it now.
      if (!isCurrent(generation) && stillShown(workspaceId) && !runEntry(run.run_id).terminal) {
        const { events, text } = pageRuns.shown(run.run_id);
        showRun(events, text);
      }
      return true;
    },
    [stillShown, showRun],
  );

  /** Whether nothing of this page is running or starting in the shown workspace. */
  const idle = useCallback(
    (workspaceId: string) => stillShown(workspaceId) && pageRuns.ongoing(workspaceId) === null && !pageRuns.waiting(workspaceId),
    [stillShown],
  );

  return { start, idle };
}
export type LocalRuns = ReturnType<typeof useLocalRuns>;
