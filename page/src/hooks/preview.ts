import { useCallback, useEffect, useState } from "react";
import { cloudBackend } from "../backends";
import type { WorkspacePreviewAccess } from "../records";
import { cacheBust, encodePreviewPath } from "../urls";
import type { Banner } from "./banner";
import type { Files } from "./files";
import type { Workspaces } from "./workspaces";

export type View = "chat" | "preview";

// A preview address is handed out with an expiry; one about to lapse would
// leave the frame broken soon after it loads, so it is renewed this early.
const previewMargin = 30_000;

/** A cloud workspace's result preview: its access, the address shown, and which view is up. */
export function usePreview(workspaces: Workspaces, files: Files, banner: Banner) {
  const [view, setView] = useState<View>("chat");
  const [access, setAccess] = useState<WorkspacePreviewAccess | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const { visit, stillShown, generation } = workspaces;
  const { setFiles, setOpenFile } = files;
  const { report } = banner;

  useEffect(() => {
    if (!visit.item) return;
    setAccess(null);
    setUrl(null);
    setView("chat");
  }, [visit]);

  /**
   * The root listing and the preview access together. Given the selection
   * generation it was asked for, an answer that comes after that selection
   * was left is dropped.
   */
  const loadWithFiles = useCallback(
    async (workspaceId: string, showErrors: boolean, asked?: number) => {
      const [listing, answer] = await Promise.allSettled([
        cloudBackend.files.list(workspaceId, ""),
        cloudBackend.preview!.access(workspaceId),
      ]);
      if (asked !== undefined && asked !== generation.current) return;
      if (listing.status === "fulfilled") setFiles(listing.value.files);
      else if (showErrors) report(listing.reason);
      if (answer.status === "fulfilled") {
        setAccess(answer.value);
        setUrl(answer.value.preferred_url ? cacheBust(answer.value.preferred_url) : null);
      } else if (showErrors) report(answer.reason);
    },
    [generation, setFiles, report],
  );

  const show = useCallback(
    async (force: boolean) => {
      if (!visit.item) return;
      setView("preview");
      if (!force && url && access && access.expires_at * 1000 > Date.now() + previewMargin) return;
      setBusy(true);
      const workspaceId = visit.item.summary.id;
      try {
        const answer = await cloudBackend.preview!.access(workspaceId);
        if (!stillShown(workspaceId)) return;
        setAccess(answer);
        setOpenFile(null);
        setUrl(answer.preferred_url ? cacheBust(answer.preferred_url) : null);
      } catch (failure) {
        if (stillShown(workspaceId)) report(failure);
      } finally {
        setBusy(false);
      }
    },
    [visit, url, access, stillShown, setOpenFile, report],
  );

  /** Shows a cloud workspace's file in the preview. */
  const showFile = useCallback(
    async (path: string) => {
      if (!visit.item) return;
      const workspaceId = visit.item.summary.id;
      try {
        setBusy(true);
        const answer = await cloudBackend.preview!.access(workspaceId);
        if (!stillShown(workspaceId)) return;
        setAccess(answer);
        setOpenFile(path);
        setUrl(cacheBust(answer.file_preview_base_url + encodePreviewPath(path)));
        setView("preview");
      } catch (failure) {
        if (stillShown(workspaceId)) report(failure);
      } finally {
        setBusy(false);
      }
    },
    [visit, stillShown, setOpenFile, report],
  );

  return { view, setView, access, url, busy, loadWithFiles, show, showFile };
}

export type Preview = ReturnType<typeof usePreview>;
