import { useCallback, useState } from "react";
import type { Banner } from "./banner";
import type { CloudRun } from "./cloudRun";
import type { Conversation } from "./conversation";
import type { ModelSettings } from "./model";
import type { Workspaces } from "./workspaces";

import type { LocalRuns } from "./localRuns";

/** The composer's text, and sending it to the selected workspace. */
export function useComposer(
  workspaces: Workspaces,
  conversation: Conversation,
  cloudRun: CloudRun,
  localRuns: LocalRuns,
  model: ModelSettings,
  banner: Banner,
) {
  const [text, setText] = useState("");
  const { selection, stillShown } = workspaces;
  const { running, setMessages, showRun, setRunning } = conversation;
  const { report, setError } = banner;
  const apiKey = model.config.api_key;
  const openModelDialog = model.setDialogOpen;

  const send = useCallback(async () => {
    const content = text.trim();
    const target = selection;
    if (!target || content === "" || running) return;
    const local = target.location === "local";
    if (local && apiKey === "") {
      openModelDialog(true);
      return;
    }
    const now = Date.now();
    setMessages((shown) => [
      ...shown,
      { id: `local-${now}`, role: "user", type: "text", content, payload: "", timestamp: now },
    ]);
    setText("");
    showRun();
    setError(null);
    const generation = cloudRun.renew();
    const workspaceId = target.summary.id;
    let localRunStarted = false;
    try {
      if (local) localRunStarted = await localRuns.start(workspaceId, content, generation, cloudRun.isCurrent);
      else await cloudRun.start(workspaceId, content, generation);
    } catch (failure) {
      // Only where it was sent: another workspace's banner is not the place.
      if (stillShown(workspaceId)) report(failure);
    } finally {
      if (!localRunStarted) {
        if (cloudRun.isCurrent(generation)) setRunning(false);
        else if (local && localRuns.idle(workspaceId)) setRunning(false);
      }
    }
  }, [text, selection, running, apiKey, openModelDialog, setMessages, showRun, setError, cloudRun, localRuns, stillShown, report, setRunning]);

  const canSend = text.trim() !== "" && !running;
  return { text, setText, send, canSend };
}
