import { ConnectCloudDialog } from "./components/ConnectCloudDialog";
import { ConversationView } from "./components/ConversationView";
import { CreateWorkspaceDialog } from "./components/CreateWorkspaceDialog";
import { FilesPanel } from "./components/FilesPanel";
import { ModelSettingsDialog } from "./components/ModelSettingsDialog";
import { PreviewPane } from "./components/PreviewPane";
import { Sidebar } from "./components/Sidebar";
import { TopBar } from "./components/TopBar";
import { useFollowEnd } from "./followEnd";
import { useBanner } from "./hooks/banner";
import { useCloudRun } from "./hooks/cloudRun";
import { useComposer } from "./hooks/composer";
import { useConversation } from "./hooks/conversation";
import { useDraft } from "./hooks/draft";
import { useFiles } from "./hooks/files";
import { useLocalRuns } from "./hooks/localRuns";
import { useModelConfig } from "./hooks/model";
import { usePreview } from "./hooks/preview";
import { useSession } from "./hooks/session";
import { useLocalListRefresh, useWorkspaces } from "./hooks/workspaces";

export function App() {
  // The order matters twice over: each hook takes what the ones before it
  // give, and effects run in this order, so a new selection's generation is
  // counted before any part of the page loads for it, and its loads are
  // asked in the order the native side sees them.
  const banner = useBanner();
  const model = useModelConfig(banner);
  const workspaces = useWorkspaces(model.localBackend, banner);
  const session = useSession(banner, model.restore, workspaces);
  useLocalListRefresh(session.platform, workspaces, banner);
  const conversation = useConversation(workspaces.visit);
  const files = useFiles(workspaces, banner);
  const preview = usePreview(workspaces, files, banner);
  const cloudRun = useCloudRun(workspaces, conversation, preview, banner);
  const localRuns = useLocalRuns(workspaces, conversation, files, banner);
  const composer = useComposer(workspaces, conversation, cloudRun, localRuns, model, banner);
  useDraft(workspaces, session, files, composer);
  const followEnd = useFollowEnd(workspaces.selection?.summary.id ?? null);

  const { selection } = workspaces;
  const { platform } = session;
  const isCloud = selection?.location === "cloud";
  const { currentRun } = cloudRun;

  return (
    <div className="app-shell" aria-busy={!session.started}>
      <Sidebar
        open={workspaces.sidebarOpen}
        platform={platform}
        localList={workspaces.localList}
        cloudList={session.cloudList}
        selectedId={selection?.summary.id ?? null}
        connected={session.connected}
        onSelect={workspaces.select}
        onAddLocal={() => void workspaces.addLocalWorkspace()}
        onCreateCloud={() => session.setCreateOpen(true)}
        onSignIn={() => session.setSignInOpen(true)}
        onSignOut={() => void session.signOut()}
        onModelSettings={() => model.setDialogOpen(true)}
        onClose={() => workspaces.setSidebarOpen(false)}
      />

      <main className="workspace-main">
        <TopBar
          selection={selection}
          view={preview.view}
          onMenu={() => workspaces.setSidebarOpen(true)}
          onChat={() => preview.setView("chat")}
          onPreview={() => void preview.show(false)}
        />
        <div className="workspace-content">
          {isCloud && preview.view === "preview" ? (
            <PreviewPane
              openFile={files.openFile}
              access={preview.access}
              url={preview.url}
              busy={preview.busy}
              error={banner.error}
              onRefresh={() => void preview.show(true)}
            />
          ) : (
            <ConversationView
              followEnd={followEnd}
              selection={selection}
              localAgent={platform.local_agent}
              messages={conversation.messages}
              running={conversation.running}
              handingOver={conversation.handingOver}
              liveEvents={conversation.liveEvents}
              streamedText={conversation.streamedText}
              error={banner.error}
              onStop={isCloud && currentRun ? cloudRun.stop : undefined}
              onResume={isCloud && currentRun?.resumable ? () => void cloudRun.resume() : undefined}
              composerText={composer.text}
              canSend={composer.canSend}
              onComposerChange={composer.setText}
              onSend={() => void composer.send()}
            />
          )}
          {selection && <FilesPanel files={files} isCloud={isCloud} onPreviewFile={(path) => void preview.showFile(path)} />}
        </div>
      </main>

      {session.signInOpen && (
        <ConnectCloudDialog
          onClose={platform.local_agent ? () => session.setSignInOpen(false) : undefined}
          onConnected={() => void session.onConnected()}
        />
      )}
      {model.dialogOpen && (
        <ModelSettingsDialog config={model.config} onChange={model.change} onClose={() => model.setDialogOpen(false)} />
      )}
      {session.createOpen && (
        <CreateWorkspaceDialog onClose={() => session.setCreateOpen(false)} onCreate={session.createWorkspace} />
      )}
    </div>
  );
}
