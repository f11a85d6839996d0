import { Cloud, HardDrive } from "lucide-react";
import type { WorkspaceItem } from "../workspaceItem";

interface Props {
  workspace: WorkspaceItem;
  selected: boolean;
  onClick: () => void;
}

export function WorkspaceButton({ workspace, selected, onClick }: Props) {
  return (
    <button
      type="button"
      className={selected ? "workspace-button workspace-selected" : "workspace-button"}
      aria-current={selected ? "true" : undefined}
      onClick={onClick}
    >
      <span className="workspace-icon">{workspace.location === "local" ? <HardDrive /> : <Cloud />}</span>
      <span className="workspace-name">{workspace.summary.name}</span>
    </button>
  );
}
