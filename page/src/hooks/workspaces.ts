import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { WorkspaceBackend } from "../backends";
import { cloudBackend } from "../backends";
import { pickFolder } from "../bridge";
import { nativeCommands } from "../commands";
import type { PlatformCapabilities } from "../records";
import { texts } from "../texts";
import type { WorkspaceItem } from "../workspaceItem";
import { workspaceNameFromPath } from "../workspaceName";
import type { Banner } from "./banner";

/**
 * One showing of a workspace: a new one for every selection change, and for
 * a reload of the same selection when the local backend is made anew (the
 * model configuration changed). Each part of the page starts afresh on it.
 */
export interface Visit {
  item: WorkspaceItem | null;
  backend: WorkspaceBackend | null;
}

/** The local list and the selection, with the generation that tells whether a selection's loads still count. */
export function useWorkspaces(localBackend: WorkspaceBackend, banner: Banner) {
  const [localList, setLocalList] = useState<WorkspaceItem[]>([]);
  const [selection, setSelection] = useState<WorkspaceItem | null>(null);
  const [sidebarOpen, setSidebarOpen] = useState(false);
  // Whether the local list has been read once since the page loaded.
  const [localLoaded, setLocalLoaded] = useState(false);
  const visit = useMemo<Visit>(
    () => ({ item: selection, backend: selection === null ? null : selection.location === "local" ? localBackend : cloudBackend }),
    [selection, localBackend],
  );

  // Which visit's loads may still change the page.
  const generation = useRef(0);
  // Answers that come after their workspace was left read the selection from
  // here rather than from the closure they started in.
  const shown = useRef(selection);
  shown.current = selection;
  // What a file, folder or preview request answers belongs to the workspace
  // it was asked for: shown in another one, a file's text could be saved
  // over the other workspace's file of the same name.
  const stillShown = useCallback((workspaceId: string) => shown.current?.summary.id === workspaceId, []);

  // The banner belongs to the workspace it was shown in. Cleared here, in the
  // first effect of a visit, before any load of the new one can report.
  const { enter } = banner;
  useEffect(() => {
    generation.current += 1;
    enter(visit.item?.summary.id ?? null);
    if (visit.item) setSidebarOpen(false);
  }, [visit]);

  const select = useCallback((item: WorkspaceItem | null) => {
    setSelection((previous) => (previous && item && previous.summary.id === item.summary.id ? previous : item));
  }, []);
  const selectFirstIfNone = useCallback((items: WorkspaceItem[]) => {
    if (items.length > 0) setSelection((previous) => previous ?? items[0]);
  }, []);

  const refreshLocalList = useCallback(async () => {
    const items: WorkspaceItem[] = await nativeCommands.localWorkspaces();
    setLocalList(items);
    setLocalLoaded(true);
    selectFirstIfNone(items);
  }, [selectFirstIfNone]);

  const { report } = banner;
  const addLocalWorkspace = useCallback(async () => {
    try {
      const path = await pickFolder(texts.pickFolderTitle);
      if (path === null) return;
      const added = await nativeCommands.addLocalWorkspace(workspaceNameFromPath(path), path);
      await refreshLocalList();
      setSelection(added);
    } catch (failure) {
      report(failure);
    }
  }, [refreshLocalList, report]);

  return {
    localList,
    localLoaded,
    selection,
    visit,
    generation,
    shown,
    stillShown,
    select,
    setSelection,
    selectFirstIfNone,
    refreshLocalList,
    addLocalWorkspace,
    sidebarOpen,
    setSidebarOpen,
  };
}

export type Workspaces = ReturnType<typeof useWorkspaces>;

/** The local list is read again whenever the platform or the selection changes, on a platform with a local agent. */
export function useLocalListRefresh(platform: PlatformCapabilities, workspaces: Workspaces, banner: Banner) {
  const { selection, refreshLocalList } = workspaces;
  const { report } = banner;
  useEffect(() => {
    if (!platform.local_agent) return;
    refreshLocalList().catch(report);
  }, [platform, selection, refreshLocalList, report]);
}
