import { Cloud, FolderOpen, LogIn, LogOut, Plus, Settings2, X } from "lucide-react";
import type { PlatformCapabilities } from "../records";
import { texts } from "../texts";
import type { WorkspaceItem } from "../workspaceItem";
import { IconButton } from "./IconButton";
import { WorkspaceButton } from "./WorkspaceButton";

function platformLabel(platform: string): string {
  if (platform === "android") return texts.platformAndroid;
  if (platform === "ios") return texts.platformIos;
  return texts.platformLocal;
}

interface Props {
  open: boolean;
  platform: PlatformCapabilities;
  localList: WorkspaceItem[];
  cloudList: WorkspaceItem[];
  selectedId: string | null;
  connected: boolean;
  onSelect: (item: WorkspaceItem) => void;
  onAddLocal: () => void;
  onCreateCloud: () => void;
  onSignIn: () => void;
  onSignOut: () => void;
  onModelSettings: () => void;
  onClose: () => void;
}

/** The workspaces on this device and in the cloud, and the footer with the platform. */
export function Sidebar({
  open,
  platform,
  localList,
  cloudList,
  selectedId,
  connected,
  onSelect,
  onAddLocal,
  onCreateCloud,
  onSignIn,
  onSignOut,
  onModelSettings,
  onClose,
}: Props) {
  const rows = (items: WorkspaceItem[]) =>
    items.map((item) => (
      <WorkspaceButton
        key={item.summary.id}
        workspace={item}
        selected={item.summary.id === selectedId}
        onClick={() => onSelect(item)}
      />
    ));
  return (
    <>
      <aside className={open ? "sidebar sidebar-open" : "sidebar"}>
        <div className="brand">
          <img className="brand-mark" src="/app-icon.svg" alt="" />
          <span className="brand-name">{texts.productName}</span>
          <IconButton className="icon-button mobile-only" label={texts.close} onClick={onClose}>
            <X />
          </IconButton>
        </div>
        <nav className="workspace-groups">
          {platform.local_agent && (
            <section className="workspace-group">
              <div className="group-heading">
                <span>{texts.localGroup}</span>
                <IconButton label={texts.openLocalFolder} onClick={onAddLocal}>
                  <Plus />
                </IconButton>
              </div>
              {rows(localList)}
              {localList.length === 0 && (
                <button type="button" className="group-empty" onClick={onAddLocal}>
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
                  <IconButton label={texts.newCloudWorkspace} onClick={onCreateCloud}>
                    <Plus />
                  </IconButton>
                  <IconButton label={texts.disconnectCloud} onClick={onSignOut}>
                    <LogOut />
                  </IconButton>
                </span>
              ) : (
                <IconButton label={texts.connectCloud} onClick={onSignIn}>
                  <LogIn />
                </IconButton>
              )}
            </div>
            {rows(cloudList)}
            {!connected && (
              <button type="button" className="group-empty" onClick={onSignIn}>
                <Cloud />
                <span>{texts.connectTarnbeckCloud}</span>
              </button>
            )}
          </section>
        </nav>
        <div className="sidebar-footer">
          <span className="platform-label">{platformLabel(platform.platform)}</span>
          {platform.local_agent && (
            <IconButton label={texts.modelSettings} onClick={onModelSettings}>
              <Settings2 />
            </IconButton>
          )}
        </div>
      </aside>
      {open && <button type="button" className="sidebar-scrim mobile-only" aria-label={texts.close} onClick={onClose} />}
    </>
  );
}
