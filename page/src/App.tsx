import {
  ArrowLeft,
  ArrowUp,
  ChevronRight,
  Cloud,
  Eye,
  File,
  Folder,
  FolderOpen,
  HardDrive,
  LoaderCircle,
  LogIn,
  LogOut,
  Menu,
  MessageSquare,
  Play,
  Plus,
  RefreshCw,
  Save,
  Settings2,
  X,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { cloudBackend, createLocalBackend, type WorkspaceBackend } from "./backends";
import { listen, pickFolder } from "./bridge";
import { nativeCommands } from "./commands";
import { isComposing } from "./composing";
import { ConnectCloudDialog } from "./components/ConnectCloudDialog";
import { CreateWorkspaceDialog } from "./components/CreateWorkspaceDialog";
import { LiveRun } from "./components/LiveRun";
import { MessageItems } from "./components/MessageItems";
import { ModelSettingsDialog } from "./components/ModelSettingsDialog";
import { WorkspaceButton } from "./components/WorkspaceButton";
import { clearCloudSession, loadCloudSession, loadModelConfig, saveCloudSession, saveModelConfig } from "./deviceVault";
import { errorText } from "./errorText";
import { useFollowEnd } from "./followEnd";
import { defaultModelConfig } from "./modelConfig";
import type {
  ChatMessage,
  LocalFileEntry,
  LocalRunUpdate,
  ModelConfig,
  PlatformCapabilities,
  RunEventEnvelope,
  RunStatusResponse,
  WorkspaceFileEntry,
  WorkspacePreviewAccess,
} from "./records";
import { applyLocalRunUpdate, runEntry } from "./runStore";
import { texts } from "./texts";
import { cacheBust, encodePreviewPath } from "./urls";
import { cloudItem, type WorkspaceItem } from "./workspaceItem";
import { workspaceNameFromPath } from "./workspaceName";

type FileEntry = WorkspaceFileEntry | LocalFileEntry;
type View = "chat" | "preview";

const followInterval = 600;
// A preview address is handed out with an expiry; one about to lapse would
// leave the frame broken soon after it loads, so it is renewed this early.
const previewMargin = 30_000;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Cloud events arrive in batches that may overlap: one per id, in sequence order. */
function mergeBySequence(shown: RunEventEnvelope[], batch: RunEventEnvelope[]): RunEventEnvelope[] {
  const byId = new Map(shown.map((envelope) => [envelope.event_id, envelope]));
  for (const envelope of batch) byId.set(envelope.event_id, envelope);
  return [...byId.values()].sort((a, b) => a.sequence - b.sequence);
}

const isLiveState = (state: string) => state === "queued" || state === "running";

function platformLabel(platform: string): string {
  if (platform === "android") return texts.platformAndroid;
  if (platform === "ios") return texts.platformIos;
  return texts.platformLocal;
}

const lastSegment = (path: string) => path.slice(path.lastIndexOf("/") + 1);
const parentFolder = (path: string) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");

function IconButton({
  label,
  onClick,
  children,
  className = "icon-button",
  disabled,
}: {
  label: string;
  onClick: () => void;
  children: ReactNode;
  className?: string;
  disabled?: boolean;
}) {
  return (
    <button type="button" className={className} title={label} aria-label={label} onClick={onClick} disabled={disabled}>
      {children}
    </button>
  );
}

export function App() {
  const [platform, setPlatform] = useState<PlatformCapabilities>({ platform: "unknown", local_agent: false });
  const [localList, setLocalList] = useState<WorkspaceItem[]>([]);
  const [cloudList, setCloudList] = useState<WorkspaceItem[]>([]);
  const [selection, setSelection] = useState<WorkspaceItem | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [files, setFiles] = useState<FileEntry[]>([]);
  const [folderPath, setFolderPath] = useState("");
  const [openFile, setOpenFile] = useState<string | null>(null);
  const [editorText, setEditorText] = useState("");
  const [savedText, setSavedText] = useState("");
  const [saving, setSaving] = useState(false);
  const [composerText, setComposerText] = useState("");
  const [running, setRunning] = useState(false);
  const [liveEvents, setLiveEvents] = useState<RunEventEnvelope[]>([]);
  const [currentRun, setCurrentRun] = useState<RunStatusResponse | null>(null);
  const [streamedText, setStreamedText] = useState("");
  const [view, setView] = useState<View>("chat");
  const [previewAccess, setPreviewAccess] = useState<WorkspacePreviewAccess | null>(null);
  const [previewUrl, setPreviewUrl] = useState<string | null>(null);
  const [previewBusy, setPreviewBusy] = useState(false);
  const [sidebarOpen, setSidebarOpen] = useState(false);
  const [signInOpen, setSignInOpen] = useState(false);
  const [modelOpen, setModelOpen] = useState(false);
  const [createOpen, setCreateOpen] = useState(false);
  const [connected, setConnected] = useState(false);
  const [started, setStarted] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const followEnd = useFollowEnd(selection?.summary.id ?? null);
  const [modelConfig, setModelConfig] = useState<ModelConfig>(defaultModelConfig);

  const localBackend = useMemo(() => createLocalBackend(() => modelConfig), [modelConfig]);

  // Which cloud follow, and which selection's loads, may still change the page.
  const followGeneration = useRef(0);
  const selectionGeneration = useRef(0);
  // A failure that must outlive the selection change it comes with (the
  // sign-out's), for the selection it names.
  const carriedError = useRef<{ text: string; to: string | null } | null>(null);
  // The one live-update subscription outlives every render, so it reads what
  // it needs from here rather than from a closure.
  const selectionRef = useRef(selection);
  const folderPathRef = useRef(folderPath);
  const localBackendRef = useRef(localBackend);
  selectionRef.current = selection;
  folderPathRef.current = folderPath;
  localBackendRef.current = localBackend;
  // Local runs started from this page (run id -> workspace id) and the text
  // each has streamed so far, so that a run goes on being shown correctly
  // when its workspace is left and selected again.
  const startedRuns = useRef(new Map<string, string>());
  const streamedByRun = useRef(new Map<string, string>());
  // Local starts still waiting for their run id, per workspace: until it
  // comes, the run's updates cannot be told apart by their run id.
  const pendingStarts = useRef(new Map<string, number>());
  const countPending = (workspaceId: string, by: number) => {
    const count = (pendingStarts.current.get(workspaceId) ?? 0) + by;
    if (count > 0) pendingStarts.current.set(workspaceId, count);
    else pendingStarts.current.delete(workspaceId);
  };
  // What a file, folder or preview request answers belongs to the workspace
  // it was asked for: shown in another one, a file's text could be saved
  // over the other workspace's file of the same name.
  const stillShown = (workspaceId: string) => selectionRef.current?.summary.id === workspaceId;
  /** The local run of this page still going in the workspace, if any. */
  const ongoingRun = (workspaceId: string): string | null => {
    let ongoing: string | null = null;
    for (const [runId, owner] of startedRuns.current) {
      if (owner === workspaceId && !runEntry(runId).terminal) ongoing = runId;
    }
    return ongoing;
  };
  const mounted = useRef(false);
  const startupRan = useRef(false);

  const backendFor = useCallback(
    (item: WorkspaceItem): WorkspaceBackend => (item.location === "local" ? localBackend : cloudBackend),
    [localBackend],
  );

  const select = useCallback((item: WorkspaceItem | null) => {
    setSelection((previous) => (previous && item && previous.summary.id === item.summary.id ? previous : item));
  }, []);
  const selectFirstIfNone = (items: WorkspaceItem[]) => {
    if (items.length > 0) setSelection((previous) => previous ?? items[0]);
  };

  // Start-up, once per page load.
  useEffect(() => {
    mounted.current = true;
    if (!startupRan.current) {
      startupRan.current = true;
      void (async () => {
        try {
          const capabilities = await nativeCommands.platform();
          if (!mounted.current) return;
          setPlatform(capabilities);
          const stored = await loadModelConfig();
          if (!mounted.current) return;
          if (stored) setModelConfig(stored);
          const session = await loadCloudSession();
          if (!mounted.current || !session) return;
          await nativeCommands.restoreCloud(session);
          if (!mounted.current) return;
          const workspaces = (await cloudBackend.workspaces.list()).map(cloudItem);
          if (!mounted.current) return;
          setCloudList(workspaces);
          setConnected(true);
          selectFirstIfNone(workspaces);
          await saveCloudSession(await nativeCommands.cloudSession());
        } catch (failure) {
          if (mounted.current) setError(errorText(failure));
        } finally {
          if (mounted.current) setStarted(true);
        }
      })();
    }
    return () => {
      mounted.current = false;
    };
  }, []);

  const refreshLocalList = useCallback(async () => {
    const items: WorkspaceItem[] = await nativeCommands.localWorkspaces();
    setLocalList(items);
    selectFirstIfNone(items);
  }, []);

  useEffect(() => {
    if (!platform.local_agent) return;
    refreshLocalList().catch((failure) => setError(errorText(failure)));
  }, [platform, selection, refreshLocalList]);

  useEffect(() => {
    if (started && (platform.platform === "android" || platform.platform === "ios") && !connected) setSignInOpen(true);
  }, [started, platform, connected]);

  const loadCloudFilesAndPreview = useCallback(async (workspaceId: string, showErrors: boolean, generation?: number) => {
    const [listing, access] = await Promise.allSettled([
      cloudBackend.files.list(workspaceId, ""),
      cloudBackend.preview!.access(workspaceId),
    ]);
    if (generation !== undefined && generation !== selectionGeneration.current) return;
    if (listing.status === "fulfilled") setFiles(listing.value.files);
    else if (showErrors) setError(errorText(listing.reason));
    if (access.status === "fulfilled") {
      setPreviewAccess(access.value);
      setPreviewUrl(access.value.preferred_url ? cacheBust(access.value.preferred_url) : null);
    } else if (showErrors) setError(errorText(access.reason));
  }, []);

  const followCloudRun = useCallback(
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
          if (batch.events.length > 0) setLiveEvents((shown) => mergeBySequence(shown, batch.events));
          if (batch.nextSequence != null) cursor = batch.nextSequence;
          if (batch.terminal) break;
          await sleep(followInterval);
        }
        if (!current()) return;
        const [status, conversation] = await Promise.all([
          cloudBackend.conversation.status(workspaceId, runId),
          cloudBackend.conversation.history(workspaceId),
        ]);
        if (!current()) return;
        setCurrentRun(status.resumable ? status : null);
        setMessages(conversation.messages);
        await loadCloudFilesAndPreview(workspaceId, false, selectionGeneration.current);
        await saveCloudSession(await nativeCommands.cloudSession());
      } catch (failure) {
        if (current()) setError(errorText(failure));
      } finally {
        if (current()) setRunning(false);
      }
    },
    [loadCloudFilesAndPreview],
  );

  // Selection change, and a reload of the same selection when the model
  // configuration (and with it the local backend) changes.
  useEffect(() => {
    followGeneration.current += 1;
    const generation = ++selectionGeneration.current;
    const current = () => generation === selectionGeneration.current;
    const carried = carriedError.current;
    carriedError.current = null;
    const kept = carried && carried.to === (selection?.summary.id ?? null) ? carried.text : null;
    setRunning(false);
    if (!selection) {
      setMessages([]);
      setFiles([]);
      setCurrentRun(null);
      return;
    }
    setLiveEvents([]);
    setCurrentRun(null);
    setStreamedText("");
    setError(kept);
    setFolderPath("");
    setOpenFile(null);
    setPreviewAccess(null);
    setPreviewUrl(null);
    setView("chat");
    const workspaceId = selection.summary.id;
    if (selection.location === "local") {
      // A run started here that is still going shows again, with what it did
      // meanwhile; one whose id has not come yet shows as running.
      const ongoing = ongoingRun(workspaceId);
      if (ongoing !== null) {
        setRunning(true);
        setLiveEvents([...runEntry(ongoing).events]);
        setStreamedText(streamedByRun.current.get(ongoing) ?? "");
      } else if (pendingStarts.current.has(workspaceId)) {
        setRunning(true);
      }
      Promise.all([localBackend.conversation.history(workspaceId), localBackend.files.list(workspaceId, "")]).then(
        ([conversation, listing]) => {
          if (!current()) return;
          setMessages(conversation.messages);
          setFiles(listing.files);
        },
        (failure) => {
          if (current()) setError(errorText(failure));
        },
      );
    } else {
      cloudBackend.conversation.history(workspaceId).then(
        (conversation) => {
          if (!current()) return;
          setMessages(conversation.messages);
          let latest: RunStatusResponse | null = null;
          for (let i = conversation.runs.length - 1; i >= 0; i--) {
            const run = conversation.runs[i];
            if (isLiveState(run.state) || run.resumable) {
              latest = run;
              break;
            }
          }
          setCurrentRun(latest);
          if (latest && isLiveState(latest.state)) {
            void followCloudRun(workspaceId, latest.run_id, ++followGeneration.current);
          }
        },
        (failure) => {
          if (current()) setError(errorText(failure));
        },
      );
      void loadCloudFilesAndPreview(workspaceId, true, generation);
    }
    setSidebarOpen(false);
  }, [selection, localBackend, followCloudRun, loadCloudFilesAndPreview]);

  // One subscription for the page's lifetime: renewing it on every change
  // would drop the updates that arrive between unlisten and listen, and a
  // dropped "finished" would block sending for good.
  useEffect(() => {
    let ended = false;
    let unlisten: (() => void) | null = null;
    const onUpdate = (update: LocalRunUpdate) => {
      applyLocalRunUpdate(update);
      const runId = update.type === "event" ? update.envelope.run_id : update.run_id;
      if (update.type === "text") {
        streamedByRun.current.set(runId, (streamedByRun.current.get(runId) ?? "") + update.text);
      } else if (update.type === "finished" || update.type === "failed") {
        streamedByRun.current.delete(runId);
      }
      const shown = selectionRef.current;
      const owner = startedRuns.current.get(runId);
      // A run of a workspace that is not shown lives on in the run store only;
      // so does one not known yet while only other workspaces wait for theirs.
      if (owner !== undefined && owner !== shown?.summary.id) return;
      if (owner === undefined && pendingStarts.current.size > 0 && !pendingStarts.current.has(shown?.summary.id ?? "")) {
        return;
      }
      switch (update.type) {
        case "event": {
          const { envelope } = update;
          setLiveEvents((events) => [...events.filter((e) => e.event_id !== envelope.event_id), envelope]);
          break;
        }
        case "text":
          setStreamedText((text) => text + update.text);
          break;
        case "finished": {
          setRunning(false);
          setStreamedText("");
          if (shown?.location === "local") {
            const backend = localBackendRef.current;
            const id = shown.summary.id;
            Promise.all([backend.conversation.history(id), backend.files.list(id, folderPathRef.current)]).then(
              ([conversation, listing]) => {
                if (!stillShown(id)) return;
                setMessages(conversation.messages);
                setFiles(listing.files);
              },
              (failure) => {
                if (stillShown(id)) setError(errorText(failure));
              },
            );
          }
          break;
        }
        case "failed":
          setError(update.message);
          setRunning(false);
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
        if (!ended) setError(errorText(failure));
      },
    );
    return () => {
      ended = true;
      unlisten?.();
    };
  }, []);

  async function send() {
    const text = composerText.trim();
    const target = selection;
    if (!target || text === "" || running) return;
    if (target.location === "local" && modelConfig.api_key === "") {
      setModelOpen(true);
      return;
    }
    const now = Date.now();
    setMessages((shown) => [
      ...shown,
      { id: `local-${now}`, role: "user", type: "text", content: text, payload: "", timestamp: now },
    ]);
    setComposerText("");
    setRunning(true);
    setLiveEvents([]);
    setStreamedText("");
    setError(null);
    const generation = ++followGeneration.current;
    const workspaceId = target.summary.id;
    let localRunStarted = false;
    const local = target.location === "local";
    if (local) countPending(workspaceId, 1);
    try {
      if (local) {
        let run;
        try {
          run = await localBackend.conversation.start(workspaceId, { content: text });
        } finally {
          countPending(workspaceId, -1);
        }
        startedRuns.current.set(run.run_id, workspaceId);
        localRunStarted = true;
        // Left and shown again while the id was on its way: the selection
        // could not tell this run then, so show it now.
        const entry = runEntry(run.run_id);
        if (generation !== followGeneration.current && selectionRef.current?.summary.id === workspaceId && !entry.terminal) {
          setRunning(true);
          setLiveEvents([...entry.events]);
          setStreamedText(streamedByRun.current.get(run.run_id) ?? "");
        }
      } else {
        const run = await cloudBackend.conversation.start(workspaceId, { content: text });
        const status = await cloudBackend.conversation.status(workspaceId, run.run_id);
        if (generation !== followGeneration.current) return;
        setCurrentRun(status);
        await followCloudRun(workspaceId, run.run_id, generation);
      }
    } catch (failure) {
      // Only where it was sent: another workspace's banner is not the place.
      if (selectionRef.current?.summary.id === workspaceId) setError(errorText(failure));
    } finally {
      if (!localRunStarted) {
        if (generation === followGeneration.current) setRunning(false);
        else if (
          local &&
          selectionRef.current?.summary.id === workspaceId &&
          ongoingRun(workspaceId) === null &&
          !pendingStarts.current.has(workspaceId)
        ) {
          setRunning(false);
        }
      }
    }
  }

  function stopRun() {
    if (!selection || !currentRun) return;
    cloudBackend.conversation.cancel(selection.summary.id, currentRun.run_id).catch(() => {});
  }

  async function resumeRun() {
    if (!selection || !currentRun) return;
    const workspaceId = selection.summary.id;
    const runId = currentRun.run_id;
    setError(null);
    setLiveEvents([]);
    const generation = ++followGeneration.current;
    try {
      await cloudBackend.conversation.resume(workspaceId, runId);
      await followCloudRun(workspaceId, runId, generation);
    } catch (failure) {
      if (selectionRef.current?.summary.id === workspaceId) setError(errorText(failure));
    }
  }

  async function openFolder(path: string) {
    if (!selection) return;
    const workspaceId = selection.summary.id;
    try {
      const listing = await backendFor(selection).files.list(workspaceId, path);
      if (!stillShown(workspaceId)) return;
      setFiles(listing.files);
      setFolderPath(path);
      setOpenFile(null);
    } catch (failure) {
      if (stillShown(workspaceId)) setError(errorText(failure));
    }
  }

  async function openEntry(entry: FileEntry) {
    if (!selection) return;
    if (entry.is_dir) {
      await openFolder(entry.path);
      return;
    }
    const workspaceId = selection.summary.id;
    try {
      if (selection.location === "cloud") {
        setPreviewBusy(true);
        const access = await cloudBackend.preview!.access(workspaceId);
        if (!stillShown(workspaceId)) return;
        setPreviewAccess(access);
        setOpenFile(entry.path);
        setPreviewUrl(cacheBust(access.file_preview_base_url + encodePreviewPath(entry.path)));
        setView("preview");
      } else {
        const file = await localBackend.files.readText(workspaceId, entry.path);
        if (!stillShown(workspaceId)) return;
        setOpenFile(file.path);
        setEditorText(file.content);
        setSavedText(file.content);
      }
    } catch (failure) {
      if (stillShown(workspaceId)) setError(errorText(failure));
    } finally {
      setPreviewBusy(false);
    }
  }

  function goBack() {
    if (selection?.location === "local" && openFile !== null) setOpenFile(null);
    else void openFolder(parentFolder(folderPath));
  }

  async function saveFile() {
    if (selection?.location !== "local" || openFile === null) return;
    const content = editorText;
    const workspaceId = selection.summary.id;
    setSaving(true);
    try {
      await localBackend.files.writeText(workspaceId, openFile, content);
      if (stillShown(workspaceId)) setSavedText(content);
    } catch (failure) {
      if (stillShown(workspaceId)) setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  }

  async function showPreview(force: boolean) {
    if (!selection) return;
    setView("preview");
    if (!force && previewUrl && previewAccess && previewAccess.expires_at * 1000 > Date.now() + previewMargin) return;
    setPreviewBusy(true);
    const workspaceId = selection.summary.id;
    try {
      const access = await cloudBackend.preview!.access(workspaceId);
      if (!stillShown(workspaceId)) return;
      setPreviewAccess(access);
      setOpenFile(null);
      setPreviewUrl(access.preferred_url ? cacheBust(access.preferred_url) : null);
    } catch (failure) {
      if (stillShown(workspaceId)) setError(errorText(failure));
    } finally {
      setPreviewBusy(false);
    }
  }

  async function addLocalWorkspace() {
    try {
      const path = await pickFolder(texts.pickFolderTitle);
      if (path === null) return;
      const added = await nativeCommands.addLocalWorkspace(workspaceNameFromPath(path), path);
      await refreshLocalList();
      setSelection(added);
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  async function signOut() {
    try {
      await nativeCommands.logoutCloud();
    } catch {
      // The connection is already gone on the native side; a failed revoke
      // only leaves a session the service will expire on its own.
    }
    let failed: string | null = null;
    try {
      await clearCloudSession();
    } catch (failure) {
      failed = errorText(failure);
      setError(failed);
    } finally {
      setConnected(false);
      setCloudList([]);
      if (selectionRef.current?.location === "cloud") {
        // Straight to what the local list would select next, so that the
        // failure is not cleared by that selection a moment later.
        const next = localList[0] ?? null;
        if (failed !== null) carriedError.current = { text: failed, to: next?.summary.id ?? null };
        setSelection(next);
      }
    }
  }

  const onConnected = useCallback(async () => {
    setSignInOpen(false);
    // The dialog is gone by now: what fails from here on goes to the banner.
    try {
      const workspaces = (await cloudBackend.workspaces.list()).map(cloudItem);
      setCloudList(workspaces);
      setConnected(true);
      selectFirstIfNone(workspaces);
      await saveCloudSession(await nativeCommands.cloudSession());
    } catch (failure) {
      setError(errorText(failure));
    }
  }, []);

  const onModelChange = useCallback((config: ModelConfig) => {
    setModelConfig(config);
    saveModelConfig(config).catch((failure) => setError(errorText(failure)));
  }, []);

  async function createWorkspace(name: string) {
    const item = cloudItem(await cloudBackend.workspaces.create({ name }));
    setCloudList((items) => [item, ...items]);
    select(item);
    setCreateOpen(false);
  }

  const isLocal = selection?.location === "local";
  const isCloud = selection?.location === "cloud";
  const localFileOpen = isLocal && openFile !== null;
  const canSend = composerText.trim() !== "" && !running;
  const errorBanner = error !== null && (
    <div className="error-banner" role="alert">
      {error}
    </div>
  );
  const openSignIn = () => setSignInOpen(true);
  const closeSidebar = () => setSidebarOpen(false);

  return (
    <div className="app-shell" aria-busy={!started}>
      <aside className={sidebarOpen ? "sidebar sidebar-open" : "sidebar"}>
        <div className="brand">
          <img className="brand-mark" src="/app-icon.svg" alt="" />
          <span className="brand-name">{texts.productName}</span>
          <IconButton className="icon-button mobile-only" label={texts.close} onClick={closeSidebar}>
            <X />
          </IconButton>
        </div>
        <nav className="workspace-groups">
          {platform.local_agent && (
            <section className="workspace-group">
              <div className="group-heading">
                <span>{texts.localGroup}</span>
                <IconButton label={texts.openLocalFolder} onClick={() => void addLocalWorkspace()}>
                  <Plus />
                </IconButton>
              </div>
              {localList.map((item) => (
                <WorkspaceButton
                  key={item.summary.id}
                  workspace={item}
                  selected={item.summary.id === selection?.summary.id}
                  onClick={() => select(item)}
                />
              ))}
              {localList.length === 0 && (
                <button type="button" className="group-empty" onClick={() => void addLocalWorkspace()}>
                  <FolderOpen />
                  <span>{texts.openLocalFolder}</span>
                </button>
              )}
            </section>
          )}
          <section className="workspace-group">
            <div className="group-heading">
              <span>{texts.cloudGroup}</span>
              {connected ? (
                <span className="group-actions">
                  <IconButton label={texts.newCloudWorkspace} onClick={() => setCreateOpen(true)}>
                    <Plus />
                  </IconButton>
                  <IconButton label={texts.disconnectCloud} onClick={() => void signOut()}>
                    <LogOut />
                  </IconButton>
                </span>
              ) : (
                <IconButton label={texts.connectCloud} onClick={openSignIn}>
                  <LogIn />
                </IconButton>
              )}
            </div>
            {cloudList.map((item) => (
              <WorkspaceButton
                key={item.summary.id}
                workspace={item}
                selected={item.summary.id === selection?.summary.id}
                onClick={() => select(item)}
              />
            ))}
            {!connected && (
              <button type="button" className="group-empty" onClick={openSignIn}>
                <Cloud />
                <span>{texts.connectTarnbeckCloud}</span>
              </button>
            )}
          </section>
        </nav>
        <div className="sidebar-footer">
          <span className="platform-label">{platformLabel(platform.platform)}</span>
          {platform.local_agent && (
            <IconButton label={texts.modelSettings} onClick={() => setModelOpen(true)}>
              <Settings2 />
            </IconButton>
          )}
        </div>
      </aside>
      {sidebarOpen && (
        <button type="button" className="sidebar-scrim mobile-only" aria-label={texts.close} onClick={closeSidebar} />
      )}

      <main className="workspace-main">
        <header className="topbar">
          <IconButton className="icon-button mobile-only" label={texts.menu} onClick={() => setSidebarOpen(true)}>
            <Menu />
          </IconButton>
          <div className="workspace-title">
            {selection ? (
              <>
                {isLocal ? <HardDrive /> : <Cloud />}
                <span className="workspace-title-name">{selection.summary.name}</span>
                <span className="workspace-tag">{isLocal ? texts.localTag : texts.cloudTag}</span>
              </>
            ) : (
              <span className="workspace-title-name">{texts.chooseWorkspace}</span>
            )}
          </div>
          {isCloud && (
            <div className="view-switch" role="tablist" aria-label={texts.viewSwitch}>
              <button
                type="button"
                role="tab"
                aria-selected={view === "chat"}
                className={view === "chat" ? "view-active" : undefined}
                onClick={() => setView("chat")}
              >
                <MessageSquare />
                <span>{texts.chatTab}</span>
              </button>
              <button
                type="button"
                role="tab"
                aria-selected={view === "preview"}
                className={view === "preview" ? "view-active" : undefined}
                onClick={() => void showPreview(false)}
              >
                <Eye />
                <span>{texts.previewTab}</span>
              </button>
            </div>
          )}
        </header>

        <div className="workspace-content">
          {isCloud && view === "preview" ? (
            <section className="cloud-preview">
              <div className="preview-toolbar">
                <div className="preview-heading">
                  <strong className="preview-title">{openFile !== null ? lastSegment(openFile) : texts.previewTitle}</strong>
                  <span className="preview-subtitle">
                    {openFile ??
                      (previewAccess?.kind === "runtime"
                        ? texts.previewRuntime
                        : previewAccess?.kind === "static"
                          ? texts.previewStatic
                          : texts.previewWorkspace)}
                  </span>
                </div>
                <IconButton label={texts.refreshPreview} onClick={() => void showPreview(true)} disabled={previewBusy}>
                  <RefreshCw className={previewBusy ? "spin" : undefined} />
                </IconButton>
              </div>
              <div className="preview-stage">
                {previewUrl ? (
                  <iframe
                    key={previewUrl}
                    src={previewUrl}
                    title={openFile ?? texts.previewTitle}
                    allow="clipboard-read; clipboard-write"
                  />
                ) : previewBusy ? (
                  <div className="preview-loading">
                    <LoaderCircle className="spin" />
                    <span>{texts.openingPreview}</span>
                  </div>
                ) : (
                  <div className="preview-empty">
                    <Eye />
                    <strong>{texts.previewEmptyTitle}</strong>
                    <p>{texts.previewEmptyBody}</p>
                  </div>
                )}
              </div>
              {errorBanner}
            </section>
          ) : (
            <section className="conversation" ref={followEnd.scrollerRef} onScroll={followEnd.onScroll}>
              {selection ? (
                <>
                  <div className="message-list" ref={followEnd.contentRef}>
                    {messages.length === 0 && !running && (
                      <div className="empty-conversation">
                        <h2>{selection.summary.name}</h2>
                        <p>{texts.emptyConversation}</p>
                      </div>
                    )}
                    <MessageItems messages={messages} />
                    {running && (
                      <LiveRun
                        events={liveEvents}
                        streamedText={streamedText}
                        onStop={isCloud && currentRun ? stopRun : undefined}
                      />
                    )}
                    {errorBanner}
                    {!running && isCloud && currentRun?.resumable && (
                      <button type="button" className="resume-run" onClick={() => void resumeRun()}>
                        <Play />
                        <span>{texts.resume}</span>
                      </button>
                    )}
                  </div>
                  <div className="composer-wrap">
                    <div className="composer">
                      <textarea
                        rows={1}
                        value={composerText}
                        placeholder={isLocal ? texts.localPlaceholder : texts.cloudPlaceholder}
                        onChange={(event) => setComposerText(event.target.value)}
                        onKeyDown={(event) => {
                          if (event.key !== "Enter" || event.shiftKey || isComposing(event)) return;
                          event.preventDefault();
                          void send();
                        }}
                      />
                      <IconButton
                        className="send-button"
                        label={texts.send}
                        onClick={() => void send()}
                        disabled={!canSend}
                      >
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
                  <p>{platform.local_agent ? texts.welcomeLocal : texts.welcomeCloudOnly}</p>
                  {errorBanner}
                </div>
              )}
            </section>
          )}

          {selection && (
            <aside className="files-panel">
              <div className="files-heading">
                {localFileOpen || folderPath !== "" ? (
                  <IconButton label={texts.back} onClick={goBack}>
                    <ArrowLeft />
                  </IconButton>
                ) : (
                  <span className="files-label">{texts.files}</span>
                )}
                <strong className="files-title">
                  {localFileOpen ? lastSegment(openFile!) : folderPath || texts.workspaceFiles}
                </strong>
                {localFileOpen ? (
                  <IconButton
                    label={texts.save}
                    onClick={() => void saveFile()}
                    disabled={saving || editorText === savedText}
                  >
                    {saving ? <LoaderCircle className="spin" /> : <Save />}
                  </IconButton>
                ) : (
                  <span className="files-count">{files.length}</span>
                )}
              </div>
              {localFileOpen ? (
                <textarea
                  className="file-editor"
                  spellCheck={false}
                  value={editorText}
                  onChange={(event) => setEditorText(event.target.value)}
                />
              ) : (
                <div className="file-list">
                  {files.map((entry) => (
                    <button
                      key={entry.path}
                      type="button"
                      className={isCloud && entry.path === openFile ? "file-row file-row-active" : "file-row"}
                      onClick={() => void openEntry(entry)}
                    >
                      {entry.is_dir ? <Folder /> : <File />}
                      <span className="file-name">{entry.name}</span>
                      {entry.is_dir && <ChevronRight />}
                    </button>
                  ))}
                </div>
              )}
            </aside>
          )}
        </div>
      </main>

      {signInOpen && (
        <ConnectCloudDialog
          onClose={platform.local_agent ? () => setSignInOpen(false) : undefined}
          onConnected={() => void onConnected()}
        />
      )}
      {modelOpen && (
        <ModelSettingsDialog config={modelConfig} onChange={onModelChange} onClose={() => setModelOpen(false)} />
      )}
      {createOpen && <CreateWorkspaceDialog onClose={() => setCreateOpen(false)} onCreate={createWorkspace} />}
    </div>
  );
}
