// The command port: one function per native command, fixing the command's
// name and the camelCase argument object it is sent. An argument left absent
// is left out of the object (JSON.stringify drops undefined), which is not the
// same as sending null.
import { invoke } from "./bridge";
import type {
  CloudSession,
  ConversationResponse,
  DeviceVaultConfig,
  LocalFileEntry,
  LocalTextFile,
  ModelConfig,
  NativeWorkspace,
  PlatformCapabilities,
  QueueRunInputResponse,
  RunEventsResponse,
  RunStatusResponse,
  StartRunResponse,
  WorkspaceFilesResponse,
  WorkspaceListResponse,
  WorkspacePreviewAccess,
  WorkspaceSummary,
} from "./records";

export interface StartCloudRunOptions {
  lang?: string | null;
  attachmentIds?: string[];
  clientMessageId?: string | null;
  idempotencyKey?: string | null;
}

export interface WorkspacePatch {
  name?: string | null;
  agent_mode?: string | null;
}

export const nativeCommands = {
  platform: () => invoke<PlatformCapabilities>("platform_capabilities"),
  login: (baseUrl: string, contact: string, password: string) =>
    invoke<CloudSession>("cloud_login", { baseUrl, contact, password }),
  restoreCloud: (session: CloudSession) => invoke<null>("cloud_restore", { session }),
  cloudSession: () => invoke<CloudSession>("cloud_session"),
  logoutCloud: () => invoke<null>("cloud_logout"),
  cloudWorkspaces: () => invoke<WorkspaceListResponse>("cloud_workspaces"),
  cloudWorkspace: (workspaceId: string) => invoke<WorkspaceSummary>("cloud_workspace", { workspaceId }),
  // A default parameter, not `??`: an explicit null is sent as null.
  createCloudWorkspace: (name: string, agentMode: string | null = "execute") =>
    invoke<WorkspaceSummary>("create_cloud_workspace", { name, agentMode }),
  updateCloudWorkspace: (workspaceId: string, patch: WorkspacePatch) =>
    invoke<WorkspaceSummary>("update_cloud_workspace", { workspaceId, patch }),
  deleteCloudWorkspace: (workspaceId: string) => invoke<null>("delete_cloud_workspace", { workspaceId }),
  cloudConversation: (workspaceId: string) => invoke<ConversationResponse>("cloud_conversation", { workspaceId }),
  cloudFiles: (workspaceId: string, path = "") =>
    invoke<WorkspaceFilesResponse>("cloud_workspace_files", { workspaceId, path }),
  cloudPreview: (workspaceId: string) => invoke<WorkspacePreviewAccess>("cloud_workspace_preview", { workspaceId }),
  startCloudRun: (workspaceId: string, content: string, options?: StartCloudRunOptions) =>
    invoke<StartRunResponse>("start_cloud_run", { workspaceId, content, options }),
  cloudRunEvents: (workspaceId: string, runId: string, after: number | null = null) =>
    invoke<RunEventsResponse>("cloud_run_events", { workspaceId, runId, after }),
  cloudRunStatus: (workspaceId: string, runId: string) =>
    invoke<RunStatusResponse>("cloud_run_status", { workspaceId, runId }),
  resumeCloudRun: (workspaceId: string, runId: string) =>
    invoke<StartRunResponse>("resume_cloud_run", { workspaceId, runId }),
  cancelCloudRun: (workspaceId: string, runId: string) => invoke<null>("cancel_cloud_run", { workspaceId, runId }),
  queueCloudInput: (workspaceId: string, runId: string, content: string) =>
    invoke<QueueRunInputResponse>("queue_cloud_input", { workspaceId, runId, content }),
  localWorkspaces: () => invoke<NativeWorkspace[]>("local_workspaces"),
  addLocalWorkspace: (name: string, path: string) => invoke<NativeWorkspace>("add_local_workspace", { name, path }),
  updateLocalWorkspace: (workspaceId: string, name: string) =>
    invoke<NativeWorkspace>("update_local_workspace", { workspaceId, name }),
  removeLocalWorkspace: (workspaceId: string) => invoke<null>("remove_local_workspace", { workspaceId }),
  localMessages: (workspaceId: string) => invoke<ConversationResponse["messages"]>("local_messages", { workspaceId }),
  localConversation: (workspaceId: string) => invoke<ConversationResponse>("local_conversation", { workspaceId }),
  localFiles: (workspaceId: string, path = "") => invoke<LocalFileEntry[]>("local_files", { workspaceId, path }),
  readLocalFile: (workspaceId: string, path: string) => invoke<LocalTextFile>("read_local_file", { workspaceId, path }),
  writeLocalFile: (workspaceId: string, path: string, content: string) =>
    invoke<null>("write_local_file", { workspaceId, path, content }),
  createLocalDirectory: (workspaceId: string, path: string) =>
    invoke<null>("create_local_directory", { workspaceId, path }),
  renameLocalPath: (workspaceId: string, from: string, to: string) =>
    invoke<null>("rename_local_path", { workspaceId, from, to }),
  removeLocalPath: (workspaceId: string, path: string) => invoke<null>("remove_local_path", { workspaceId, path }),
  runLocalAgent: (workspaceId: string, content: string, config: ModelConfig) =>
    invoke<string>("run_local_agent", { workspaceId, content, config }),
  deviceVaultConfig: (legacySecret: string | null) =>
    invoke<DeviceVaultConfig>("device_vault_config", { legacySecret }),
};
