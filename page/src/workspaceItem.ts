import type { WorkspaceSummary } from "./records";

/** What the sidebar lists: local items come from the native side as they are, cloud items are made here. */
export interface WorkspaceItem {
  summary: WorkspaceSummary;
  location: "local" | "cloud";
  path?: string;
}

export const cloudItem = (summary: WorkspaceSummary): WorkspaceItem => ({ summary, location: "cloud" });
