import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { draftPlugin, type PageDraft } from "../bridge";
import type { Files } from "./files";
import type { Session } from "./session";
import type { Workspaces } from "./workspaces";

type Phase = { state: "reading" } | { state: "restoring"; draft: PageDraft } | { state: "kept" };

/**
 * What the user typed and has not sent or saved, kept outside the page.
 * The page's web process can end under it at any time, and a page that loads
 * again starts from nothing: it asks the shell for the draft kept before,
 * shows that workspace, folder, file and composer text again, and from then
 * on hands the shell every change.
 */
export function useDraft(workspaces: Workspaces, session: Session, files: Files, composer: { text: string; setText: (text: string) => void }) {
  const [phase, setPhase] = useState<Phase>({ state: "reading" });
  const { localList, localLoaded, selection, visit, setSelection } = workspaces;
  const { cloudList, started, platform } = session;
  const { setText } = composer;

  useEffect(() => {
    let mounted = true;
    draftPlugin.read().then(
      (draft) => {
        if (!mounted) return;
        if (draft?.composerText) setText(draft.composerText);
        setPhase(draft?.workspaceId ? { state: "restoring", draft } : { state: "kept" });
      },
      // A shell that keeps none: nothing to restore, and keeping fails quietly.
      () => mounted && setPhase({ state: "kept" }),
    );
    return () => {
      mounted = false;
    };
  }, []);

  // The workspace of the draft, once a list holds it; given up once both
  // lists are in without it (removed meanwhile).
  const pending = phase.state === "restoring" ? phase.draft : null;
  useEffect(() => {
    if (!pending) return;
    const item = [...localList, ...cloudList].find((candidate) => candidate.summary.id === pending.workspaceId);
    if (item) {
      if (selection?.summary.id !== item.summary.id) setSelection(item);
    } else if (started && (localLoaded || !platform.local_agent)) {
      setPhase({ state: "kept" });
    }
  }, [pending, localList, cloudList, started, localLoaded, platform, selection, setSelection]);

  // Shown: its folder and file, in the order the user opened them.
  const { openFolder, editFile } = files;
  useEffect(() => {
    if (!pending || visit.item?.summary.id !== pending.workspaceId) return;
    let current = true;
    void (async () => {
      if (visit.item?.location === "local") {
        const folder = pending.folderPath === "" || (await openFolder(pending.folderPath));
        if (current && folder && pending.openFile !== null) await editFile(pending.openFile, pending.editorText);
      }
      if (current) setPhase({ state: "kept" });
    })();
    return () => {
      current = false;
    };
  }, [pending, visit, openFolder, editFile]);

  // Every change handed on, the latest one last: one call on its way at a
  // time, and what changed meanwhile goes next. Sent as the change is
  // rendered, not after the paint: the process can end any moment after.
  const sending = useRef(false);
  const next = useRef<PageDraft | null>(null);
  const local = selection?.location === "local";
  const draft: PageDraft = {
    workspaceId: selection?.summary.id ?? null,
    folderPath: local ? files.folderPath : "",
    composerText: composer.text,
    openFile: local ? files.openFile : null,
    editorText: local && files.openFile !== null && files.editorText !== files.savedText ? files.editorText : null,
  };
  // Compared field by field: the page renders on every live update, and the
  // open file's text can be large.
  useLayoutEffect(() => {
    if (phase.state !== "kept") return;
    next.current = draft;
    if (sending.current) return;
    sending.current = true;
    void (async () => {
      while (next.current) {
        const sent = next.current;
        next.current = null;
        await draftPlugin.keep(sent).catch(() => {});
      }
      sending.current = false;
    })();
  }, [phase, draft.workspaceId, draft.folderPath, draft.composerText, draft.openFile, draft.editorText]);
}
