import { useCallback, useEffect, useRef, useState } from "react";
import type { LocalFileEntry, WorkspaceFileEntry } from "../records";
import type { Banner } from "./banner";
import type { Workspaces } from "./workspaces";

export type FileEntry = WorkspaceFileEntry | LocalFileEntry;

const parentFolder = (path: string) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");

/** The files panel: the open folder, the file open in the editor (local) or the preview (cloud), and saving. */
export function useFiles(workspaces: Workspaces, banner: Banner) {
  const [files, setFiles] = useState<FileEntry[]>([]);
  const [folderPath, setFolderPath] = useState("");
  // The folder shown, as soon as its listing is in: a root listing asked
  // before it (a workspace's first load) must not replace it when it comes later.
  const folderShown = useRef("");
  const [openFile, setOpenFile] = useState<string | null>(null);
  const [editorText, setEditorText] = useState("");
  const [savedText, setSavedText] = useState("");
  const [saving, setSaving] = useState(false);
  const { visit, stillShown } = workspaces;
  const { report } = banner;

  useEffect(() => {
    if (!visit.item) {
      setFiles([]);
      return;
    }
    setFolderPath("");
    folderShown.current = "";
    setOpenFile(null);
  }, [visit]);

  /** Lists a folder and shows it; answers whether it did. */
  const openFolder = useCallback(
    async (path: string) => {
      const { item, backend } = visit;
      if (!item || !backend) return false;
      const workspaceId = item.summary.id;
      try {
        const listing = await backend.files.list(workspaceId, path);
        if (!stillShown(workspaceId)) return false;
        setFiles(listing.files);
        setFolderPath(path);
        folderShown.current = path;
        setOpenFile(null);
        return true;
      } catch (failure) {
        if (stillShown(workspaceId)) report(failure);
        return false;
      }
    },
    [visit, stillShown, report],
  );

  /**
   * Opens a local file in the editor, with `edited` in place of its text when
   * given (a draft kept over a reload). Answers whether it opened.
   */
  const editFile = useCallback(
    async (path: string, edited: string | null = null) => {
      const { item, backend } = visit;
      if (item?.location !== "local" || !backend) return false;
      const workspaceId = item.summary.id;
      try {
        const file = await backend.files.readText(workspaceId, path);
        if (!stillShown(workspaceId)) return false;
        setOpenFile(file.path);
        setEditorText(edited ?? file.content);
        setSavedText(file.content);
        return true;
      } catch (failure) {
        if (stillShown(workspaceId)) report(failure);
        return false;
      }
    },
    [visit, stillShown, report],
  );

  const localFileOpen = visit.item?.location === "local" && openFile !== null;

  const goBack = useCallback(() => {
    if (localFileOpen) setOpenFile(null);
    else void openFolder(parentFolder(folderPath));
  }, [localFileOpen, openFolder, folderPath]);

  const saveFile = useCallback(async () => {
    const { item, backend } = visit;
    if (item?.location !== "local" || !backend || openFile === null) return;
    const content = editorText;
    const workspaceId = item.summary.id;
    setSaving(true);
    try {
      await backend.files.writeText(workspaceId, openFile, content);
      if (stillShown(workspaceId)) setSavedText(content);
    } catch (failure) {
      if (stillShown(workspaceId)) report(failure);
    } finally {
      setSaving(false);
    }
  }, [visit, openFile, editorText, stillShown, report]);

  return {
    files,
    setFiles,
    folderPath,
    folderShown,
    openFile,
    setOpenFile,
    localFileOpen,
    editorText,
    setEditorText,
    savedText,
    saving,
    openFolder,
    editFile,
    goBack,
    saveFile,
  };
}

export type Files = ReturnType<typeof useFiles>;
