import { Cloud, Eye, HardDrive, Menu, MessageSquare } from "lucide-react";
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
          <button
            type="button"
            role="tab"
            aria-selected={view === "chat"}
            className={view === "chat" ? "view-active" : undefined}
            onClick={onChat}
          >
            <MessageSquare />
            <span>{texts.chatTab}</span>
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={view === "preview"}
            className={view === "preview" ? "view-active" : undefined}
            onClick={onPreview}
          >
            <Eye />
            <span>{texts.previewTab}</span>
          </button>
        </div>
      )}
    </header>
  );
}
