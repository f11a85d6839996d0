import { Cloud, Eye, HardDrive, Menu, MessageSquare } from "lucide-react";
import type { ReactNode } from "react";
import type { View } from "../hooks/preview";
import { texts } from "../texts";
import type { WorkspaceItem } from "../workspaceItem";
import { IconButton } from "./IconButton";

interface Props {
  selection: WorkspaceItem | null;
  view: View;
  onMenu: () => void;
  onChat: () => void;
  onPreview: () => void;
}

function ViewTab({ active, onClick, icon, label }: { active: boolean; onClick: () => void; icon: ReactNode; label: string }) {
  return (
    <button type="button" role="tab" aria-selected={active} className={active ? "view-active" : undefined} onClick={onClick}>
      {icon}
      <span>{label}</span>
    </button>
  );
}

/** The selected workspace's name and place, and for a cloud one the switch between its chat and its preview. */
export function TopBar({ selection, view, onMenu, onChat, onPreview }: Props) {
  const isLocal = selection?.location === "local";
  return (
    <header className="topbar">
      <IconButton className="icon-button mobile-only" label={texts.menu} onClick={onMenu}>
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
      {selection?.location === "cloud" && (
        <div className="view-switch" role="tablist" aria-label={texts.viewSwitch}>
          <ViewTab active={view === "chat"} onClick={onChat} icon={<MessageSquare />} label={texts.chatTab} />
          <ViewTab active={view === "preview"} onClick={onPreview} icon={<Eye />} label={texts.previewTab} />
        </div>
      )}
    </header>
  );
}
