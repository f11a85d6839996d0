import { ArrowLeft, ChevronRight, File, Folder, LoaderCircle, Save } from "lucide-react";
import type { FileEntry, Files } from "../hooks/files";
import { texts } from "../texts";
import { IconButton } from "./IconButton";

const lastSegment = (path: string) => path.slice(path.lastIndexOf("/") + 1);

interface Props {
  files: Files;
  isCloud: boolean;
  /** Opens a cloud workspace's file in the preview. */
  onPreviewFile: (path: string) => void;
}

/** The open folder's entries, or a local file in the editor. */
export function FilesPanel({ files, isCloud, onPreviewFile }: Props) {
  const { localFileOpen, openFile, folderPath } = files;
  const open = (entry: FileEntry) => {
    if (entry.is_dir) void files.openFolder(entry.path);
    else if (isCloud) onPreviewFile(entry.path);
    else void files.editFile(entry.path);
  };
  return (
    <aside className="files-panel">
      <div className="files-heading">
        {localFileOpen || folderPath !== "" ? (
          <IconButton label={texts.back} onClick={files.goBack}>
            <ArrowLeft />
          </IconButton>
        ) : (
          <span className="files-label">{texts.files}</span>
        )}
        <strong className="files-title">{localFileOpen ? lastSegment(openFile!) : folderPath || texts.workspaceFiles}</strong>
        {localFileOpen ? (
          <IconButton
            label={texts.save}
            onClick={() => void files.saveFile()}
            disabled={files.saving || files.editorText === files.savedText}
          >
            {files.saving ? <LoaderCircle className="spin" /> : <Save />}
          </IconButton>
        ) : (
          <span className="files-count">{files.files.length}</span>
        )}
      </div>
      {localFileOpen ? (
        <textarea
          className="file-editor"
          spellCheck={false}
          value={files.editorText}
          onChange={(event) => files.setEditorText(event.target.value)}
        />
      ) : (
        <div className="file-list">
          {files.files.map((entry) => (
            <button
              key={entry.path}
              type="button"
              className={isCloud && entry.path === openFile ? "file-row file-row-active" : "file-row"}
              onClick={() => open(entry)}
            >
              {entry.is_dir ? <Folder /> : <File />}
              <span className="file-name">{entry.name}</span>
              {entry.is_dir && <ChevronRight />}
            </button>
          ))}
        </div>
      )}
    </aside>
  );
}
