// The JSON records the page exchanges with the native side, as they travel.

export type RunState =
  | "queued"
  | "running"
  | "waiting_for_input"
  | "paused"
  | "completed"
  | "cancelled"
  | "interrupted"
  | "failed";

export interface WorkspaceSummary {
  id: string;
  name: string;
  emoji?: string | null;
  agent_mode: string;
  created_at: string;
  updated_at: string;
}

export interface WorkspaceListResponse {
  workspaces: WorkspaceSummary[];
}

export interface WorkspaceFileEntry {
  path: string;
  name: string;
  is_dir: boolean;
  size: number;
  modified_at?: string | null;
}

export interface LocalFileEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
}

export interface WorkspaceFilesResponse {
  path: string;
  files: Array<WorkspaceFileEntry | LocalFileEntry>;
  truncated: boolean;
}

export type WorkspacePreviewKind = "runtime" | "static" | "none";

export interface WorkspacePreviewAccess {
  kind: WorkspacePreviewKind;
  preferred_url?: string | null;
  runtime_url?: string | null;
  static_url?: string | null;
  file_preview_base_url: string;
  /** Seconds since the Unix epoch. */
  expires_at: number;
}

export interface ChatMessage {
  id: string;
  role: string;
  type: string;
  content: string;
  payload: string;
  /** Milliseconds since the Unix epoch. */
  timestamp: number;
}

export interface RunStatusResponse {
  run_id: string;
  turn_id: string;
  workspace_id: string;
  state: RunState;
  resumable: boolean;
  last_sequence?: number | null;
  created_at: string;
  updated_at: string;
}

export interface RunEventEnvelope {
  schema_version: number;
  event_id: string;
  run_id: string;
  turn_id: string;
  item_id?: string | null;
  sequence: number;
  timestamp_ms: number;
  event: unknown;
}

export interface RunEventsResponse {
  events: RunEventEnvelope[];
  next_sequence?: number | null;
  terminal: boolean;
}

export interface ConversationResponse {
  messages: ChatMessage[];
  runs: RunStatusResponse[];
  events: RunEventEnvelope[];
}

export interface StartRunResponse {
  run_id: string;
  turn_id: string;
  state: RunState;
}

export interface QueueRunInputResponse {
  input_id: string;
  accepted: boolean;
}

export interface PlatformCapabilities {
  platform: string;
  local_agent: boolean;
}

export interface NativeWorkspace {
  summary: WorkspaceSummary;
  location: "local" | "cloud";
  path: string;
}

export interface LocalTextFile {
  path: string;
  content: string;
}

export interface ModelConfig {
  api_key: string;
  base_url: string;
  model: string;
  max_context_tokens: number;
  max_tool_rounds: number;
}

export interface CloudCredentials {
  access_token: string;
  refresh_token: string;
  session_id: string;
}

export interface CloudSession {
  base_url: string;
  credentials: CloudCredentials;
}

export interface DeviceVaultConfig {
  snapshot_path: string;
  password: string;
}

export type LocalRunUpdate =
  | { type: "event"; envelope: RunEventEnvelope }
  | { type: "text"; run_id: string; text: string }
  | { type: "finished"; run_id: string; content: string }
  | { type: "failed"; run_id: string; message: string };
