// One workspace interface with two implementations: the cloud backend (one
// for the page's lifetime) and the local backend (made anew whenever the
// model configuration changes). Each is checked against the capabilities it
// declares when it is made.
import { nativeCommands, type WorkspacePatch } from "./commands";
import { runEntry } from "./runStore";
import type {
  ChatMessage,
  ConversationResponse,
  LocalTextFile,
  ModelConfig,
  RunEventEnvelope,
  RunStatusResponse,
  StartRunResponse,
  WorkspaceFilesResponse,
  WorkspacePreviewAccess,
  WorkspaceSummary,
} from "./records";

export interface WorkspaceCapabilities {
  conversation: { attachments: boolean; queuedInput: boolean; regenerate: boolean; resend: boolean };
  files: { write: boolean; upload: boolean; directories: boolean; archive: boolean };
  preview: boolean;
  document: boolean;
  runtime: boolean;
  goals: boolean;
  versions: boolean;
  repository: boolean;
  workspaceMcp: boolean;
}

export interface StartRequest {
  content: string;
  lang?: string;
  attachmentIds?: string[];
  clientMessageId?: string;
  idempotencyKey?: string;
}

export interface EventBatch {
  events: RunEventEnvelope[];
  nextSequence?: number | null;
  terminal: boolean;
}

export type { ChatMessage };

type Op<A extends unknown[], R> = (...args: A) => Promise<R>;

export interface WorkspaceBackend {
  capabilities: WorkspaceCapabilities;
  workspaces: {
    list: Op<[], WorkspaceSummary[]>;
    get: Op<[id: string], WorkspaceSummary>;
    create: Op<[request: { name: string; agentMode?: string | null }], WorkspaceSummary>;
    update: Op<[id: string, patch: WorkspacePatch], WorkspaceSummary>;
    remove: Op<[id: string], unknown>;
  };
  conversation: {
    history: Op<[id: string], ConversationResponse>;
    activeRun: Op<[id: string], RunStatusResponse | null>;
    start: Op<[id: string, request: StartRequest], StartRunResponse>;
    events: (id: string, runId: string, after?: number, signal?: AbortSignal) => AsyncGenerator<RunEventEnvelope>;
    eventBatch: Op<[id: string, runId: string, after?: number | null], EventBatch>;
    status: Op<[id: string, runId: string], RunStatusResponse>;
    queueInput: Op<[id: string, runId: string, content: string], void>;
    cancel: Op<[id: string, runId: string], unknown>;
    resume: Op<[id: string, runId: string], unknown>;
    regenerate: Op<unknown[], never>;
    resend: Op<unknown[], never>;
    continueRun: Op<unknown[], never>;
    uploadAttachments: Op<unknown[], never>;
    attachment: Op<unknown[], never>;
  };
  files: {
    list: Op<[id: string, path?: string], WorkspaceFilesResponse>;
    readText: Op<[id: string, path: string], LocalTextFile>;
    readBinary: Op<unknown[], never>;
    writeText: Op<[id: string, path: string, content: string], unknown>;
    createDirectory: Op<[id: string, path: string], unknown>;
    rename: Op<[id: string, from: string, to: string], unknown>;
    remove: Op<[id: string, path: string], unknown>;
    upload: Op<unknown[], never>;
    archive: Op<unknown[], never>;
  };
  preview?: { access: Op<[id: string], WorkspacePreviewAccess> };
  document?: unknown;
  runtime?: unknown;
  agentState?: unknown;
  versions?: unknown;
  repository?: unknown;
  workspaceMcp?: unknown;
}

/** The failure of an operation this kind of workspace does not offer. */
export function notAvailable(feature: string): Promise<never> {
  return Promise.reject(new Error(`${feature} is not available for this workspace`));
}

const unavailable = (feature: string) => () => notAvailable(feature);

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Refuses a backend whose capabilities name an operation or port it lacks. */
export function checkBackendPorts<B extends WorkspaceBackend>(backend: B): B {
  const caps = backend.capabilities;
  const missing: string[] = [];
  const operations: Array<[boolean, string, unknown]> = [
    [caps.conversation.attachments, "conversation.uploadAttachments", backend.conversation?.uploadAttachments],
    [caps.conversation.attachments, "conversation.attachment", backend.conversation?.attachment],
    [caps.conversation.queuedInput, "conversation.queueInput", backend.conversation?.queueInput],
    [caps.conversation.regenerate, "conversation.regenerate", backend.conversation?.regenerate],
    [caps.conversation.resend, "conversation.resend", backend.conversation?.resend],
    [caps.files.write, "files.writeText", backend.files?.writeText],
    [caps.files.upload, "files.upload", backend.files?.upload],
    [caps.files.directories, "files.createDirectory", backend.files?.createDirectory],
    [caps.files.archive, "files.archive", backend.files?.archive],
  ];
  for (const [enabled, name, operation] of operations) {
    if (enabled && typeof operation !== "function") missing.push(name);
  }
  const ports: Array<[boolean, string, unknown]> = [
    [caps.document, "document", backend.document],
    [caps.preview, "preview", backend.preview],
    [caps.runtime, "runtime", backend.runtime],
    [caps.goals, "agentState", backend.agentState],
    [caps.versions, "versions", backend.versions],
    [caps.repository, "repository", backend.repository],
    [caps.workspaceMcp, "workspaceMcp", backend.workspaceMcp],
  ];
  for (const [enabled, name, port] of ports) {
    if (enabled && port == null) missing.push(name);
  }
  if (missing.length > 0) throw new Error(`Workspace backend is missing enabled ports: ${missing.join(", ")}`);
  return backend;
}

const noFurtherPorts = {
  document: false,
  runtime: false,
  goals: false,
  versions: false,
  repository: false,
  workspaceMcp: false,
};

export const cloudCapabilities: WorkspaceCapabilities = {
  conversation: { attachments: false, queuedInput: true, regenerate: false, resend: false },
  files: { write: false, upload: false, directories: false, archive: false },
  preview: true,
  ...noFurtherPorts,
};

export const localCapabilities: WorkspaceCapabilities = {
  conversation: { attachments: false, queuedInput: false, regenerate: false, resend: false },
  files: { write: true, upload: false, directories: true, archive: false },
  preview: false,
  ...noFurtherPorts,
};

const unsupportedConversation = {
  regenerate: unavailable("Regenerate"),
  resend: unavailable("Resend"),
  continueRun: unavailable("Continue"),
  uploadAttachments: unavailable("Attachments"),
  attachment: unavailable("Attachments"),
};

const activeStates = new Set(["queued", "running", "waiting_for_input"]);

async function* cloudEvents(id: string, runId: string, after?: number, signal?: AbortSignal) {
  let cursor = after;
  while (!signal?.aborted) {
    const batch = await nativeCommands.cloudRunEvents(id, runId, cursor ?? null);
    for (const event of batch.events) {
      cursor = Math.max(cursor ?? -1, event.sequence);
      yield event;
    }
    if (batch.terminal) return;
    await sleep(300);
  }
}

export const cloudBackend: WorkspaceBackend = checkBackendPorts({
  capabilities: cloudCapabilities,
  workspaces: {
    list: async () => (await nativeCommands.cloudWorkspaces()).workspaces,
    get: (id) => nativeCommands.cloudWorkspace(id),
    create: (request) => nativeCommands.createCloudWorkspace(request.name, request.agentMode),
    update: (id, patch) => nativeCommands.updateCloudWorkspace(id, patch),
    remove: (id) => nativeCommands.deleteCloudWorkspace(id),
  },
  conversation: {
    history: (id) => nativeCommands.cloudConversation(id),
    async activeRun(id) {
      const { runs } = await nativeCommands.cloudConversation(id);
      for (let i = runs.length - 1; i >= 0; i--) {
        if (activeStates.has(runs[i].state)) return runs[i];
      }
      return null;
    },
    start: (id, request) =>
      nativeCommands.startCloudRun(id, request.content, {
        lang: request.lang,
        attachmentIds: request.attachmentIds,
        clientMessageId: request.clientMessageId,
        idempotencyKey: request.idempotencyKey,
      }),
    events: cloudEvents,
    async eventBatch(id, runId, after) {
      const answer = await nativeCommands.cloudRunEvents(id, runId, after ?? null);
      return { events: answer.events, nextSequence: answer.next_sequence, terminal: answer.terminal };
    },
    status: (id, runId) => nativeCommands.cloudRunStatus(id, runId),
    async queueInput(id, runId, content) {
      await nativeCommands.queueCloudInput(id, runId, content);
    },
    cancel: (id, runId) => nativeCommands.cancelCloudRun(id, runId),
    resume: (id, runId) => nativeCommands.resumeCloudRun(id, runId),
    ...unsupportedConversation,
  },
  files: {
    list: (id, path) => nativeCommands.cloudFiles(id, path),
    readText: unavailable("File editing"),
    readBinary: unavailable("Binary file reading"),
    writeText: unavailable("File editing"),
    createDirectory: unavailable("Directory creation"),
    rename: unavailable("Rename"),
    remove: unavailable("Delete"),
    upload: unavailable("Upload"),
    archive: unavailable("Archive"),
  },
  preview: { access: (id) => nativeCommands.cloudPreview(id) },
});

/** A local backend whose runs use the configuration `getConfig` gives when each starts. */
export function createLocalBackend(getConfig: () => ModelConfig): WorkspaceBackend {
  const get = async (id: string) => {
    const found = (await nativeCommands.localWorkspaces()).find((workspace) => workspace.summary.id === id);
    if (!found) throw new Error("Local workspace not found");
    return found.summary;
  };
  return checkBackendPorts({
    capabilities: localCapabilities,
    workspaces: {
      list: async () => (await nativeCommands.localWorkspaces()).map((workspace) => workspace.summary),
      get,
      create: unavailable("Use the native folder picker to add a local workspace"),
      async update(id, patch) {
        if (patch.name) return (await nativeCommands.updateLocalWorkspace(id, patch.name)).summary;
        return get(id);
      },
      remove: (id) => nativeCommands.removeLocalWorkspace(id),
    },
    conversation: {
      history: (id) => nativeCommands.localConversation(id),
      activeRun: async () => null,
      async start(id, request) {
        const runId = await nativeCommands.runLocalAgent(id, request.content, getConfig());
        runEntry(runId, id);
        return { run_id: runId, turn_id: runId, state: "running" };
      },
      async *events(_id, runId, after, signal) {
        let cursor = after ?? -1;
        while (!signal?.aborted) {
          const entry = runEntry(runId);
          for (const event of entry.events) {
            if (event.sequence > cursor) {
              cursor = event.sequence;
              yield event;
            }
          }
          if (entry.terminal) return;
          await sleep(100);
        }
      },
      async eventBatch(_id, runId) {
        const entry = runEntry(runId);
        return { events: [...entry.events], terminal: entry.terminal };
      },
      async status(id, runId) {
        const entry = runEntry(runId, id);
        const now = new Date().toISOString();
        return {
          run_id: runId,
          turn_id: runId,
          workspace_id: id,
          state: entry.failed ? "failed" : entry.terminal ? "completed" : "running",
          resumable: false,
          created_at: now,
          updated_at: now,
        };
      },
      queueInput: unavailable("Queued input"),
      cancel: unavailable("Local run cancellation"),
      resume: unavailable("Local run resume"),
      ...unsupportedConversation,
    },
    files: {
      list: async (id, path = "") => ({ path, files: await nativeCommands.localFiles(id, path), truncated: false }),
      readText: (id, path) => nativeCommands.readLocalFile(id, path),
      readBinary: unavailable("Binary file reading"),
      writeText: (id, path, content) => nativeCommands.writeLocalFile(id, path, content),
      createDirectory: (id, path) => nativeCommands.createLocalDirectory(id, path),
      rename: (id, from, to) => nativeCommands.renameLocalPath(id, from, to),
      remove: (id, path) => nativeCommands.removeLocalPath(id, path),
      upload: unavailable("Upload"),
      archive: unavailable("Archive"),
    },
  });
}
