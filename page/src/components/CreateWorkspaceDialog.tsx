import { LoaderCircle } from "lucide-react";
import { useState } from "react";
import { isComposing } from "../composing";
import { errorText } from "../errorText";
import { texts } from "../texts";
import { Modal } from "./Modal";

interface Props {
  onClose: () => void;
  /** Creates and selects the workspace and closes the dialog; a failure stays in the dialog. */
  onCreate: (name: string) => Promise<void>;
}

export function CreateWorkspaceDialog({ onClose, onCreate }: Props) {
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);

  async function submit() {
    const trimmed = name.trim();
    if (trimmed === "" || busy) return;
    setBusy(true);
    setFormError(null);
    try {
      await onCreate(trimmed);
    } catch (failure) {
      setFormError(errorText(failure));
      setBusy(false);
    }
  }

  return (
    <Modal title={texts.createTitle} subtitle={texts.createSubtitle} onClose={onClose}>
      <div className="modal-form">
        <label className="field">
          <span>{texts.workspaceName}</span>
          <input
            type="text"
            autoFocus
            placeholder={texts.workspaceNamePlaceholder}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(event) => {
              if (event.key !== "Enter" || isComposing(event)) return;
              event.preventDefault();
              void submit();
            }}
          />
        </label>
        {formError && <p className="form-error">{formError}</p>}
        <button type="button" className="primary-button" disabled={busy || name.trim() === ""} onClick={() => void submit()}>
          {busy && <LoaderCircle className="spin" />}
          <span>{texts.create}</span>
        </button>
      </div>
    </Modal>
  );
}
