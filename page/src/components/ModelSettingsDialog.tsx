import { useState, type FormEvent } from "react";
import type { ModelConfig } from "../records";
import { texts } from "../texts";
import { Modal } from "./Modal";

interface Props {
  config: ModelConfig;
  onChange: (config: ModelConfig) => void;
  onClose: () => void;
}

export function ModelSettingsDialog({ config, onChange, onClose }: Props) {
  // A working copy: closing without saving leaves the configuration as it was,
  // and the fields not shown here travel along unchanged.
  const [draft, setDraft] = useState<ModelConfig>(() => ({ ...config }));
  const incomplete = draft.api_key === "" || draft.model === "";
  const edit = (key: "base_url" | "model" | "api_key") => (value: string) => setDraft((d) => ({ ...d, [key]: value }));

  function submit(event: FormEvent) {
    event.preventDefault();
    if (incomplete) return;
    onChange(draft);
    onClose();
  }

  return (
    <Modal title={texts.modelTitle} subtitle={texts.modelSubtitle} onClose={onClose}>
      <form className="modal-form" onSubmit={submit} noValidate>
        <label className="field">
          <span>{texts.apiAddress}</span>
          <input type="text" inputMode="url" value={draft.base_url} onChange={(e) => edit("base_url")(e.target.value)} />
        </label>
        <label className="field">
          <span>{texts.model}</span>
          <input type="text" value={draft.model} onChange={(e) => edit("model")(e.target.value)} />
        </label>
        <label className="field">
          <span>{texts.apiKey}</span>
          <input
            type="password"
            autoComplete="off"
            value={draft.api_key}
            onChange={(e) => edit("api_key")(e.target.value)}
          />
        </label>
        <button type="submit" className="primary-button" disabled={incomplete}>
          <span>{texts.saveSettings}</span>
        </button>
      </form>
    </Modal>
  );
}
