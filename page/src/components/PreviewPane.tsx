import { Eye, LoaderCircle, RefreshCw } from "lucide-react";
import type { WorkspacePreviewAccess } from "../records";
import { texts } from "../texts";
import { ErrorBanner } from "./ErrorBanner";
import { IconButton } from "./IconButton";

const lastSegment = (path: string) => path.slice(path.lastIndexOf("/") + 1);

function subtitle(access: WorkspacePreviewAccess | null): string {
  if (access?.kind === "runtime") return texts.previewRuntime;
  if (access?.kind === "static") return texts.previewStatic;
  return texts.previewWorkspace;
}

/**
 * What a previewed site may do: run its scripts on its own origin, post its
 * forms and open links (the window hands those to the system's browser). The
 * site is whatever a run produced, so it gets no more: it cannot move or
 * close the window, raise dialogs over the page or save files.
 */
export const previewSandbox = "allow-scripts allow-same-origin allow-forms allow-popups";

interface Props {
  openFile: string | null;
  access: WorkspacePreviewAccess | null;
  url: string | null;
  busy: boolean;
  error: string | null;
  onRefresh: () => void;
}

/** A cloud workspace's result, or one of its files, in a frame. */
export function PreviewPane({ openFile, access, url, busy, error, onRefresh }: Props) {
  return (
    <section className="cloud-preview">
      <div className="preview-toolbar">
        <div className="preview-heading">
          <strong className="preview-title">{openFile !== null ? lastSegment(openFile) : texts.previewTitle}</strong>
          <span className="preview-subtitle">{openFile ?? subtitle(access)}</span>
        </div>
        <IconButton label={texts.refreshPreview} onClick={onRefresh} disabled={busy}>
          <RefreshCw className={busy ? "spin" : undefined} />
        </IconButton>
      </div>
      <div className="preview-stage">
        {url ? (
          <iframe
            key={url}
            src={url}
            title={openFile ?? texts.previewTitle}
            allow="clipboard-read; clipboard-write"
            sandbox={previewSandbox}
          />
        ) : busy ? (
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
      <ErrorBanner error={error} />
    </section>
  );
}
