import { LoaderCircle } from "lucide-react";
import { useState, type FormEvent } from "react";
import { nativeCommands } from "../commands";
import { saveCloudSession } from "../deviceVault";
import { errorText } from "../errorText";
import { texts } from "../texts";
import { Modal } from "./Modal";

export const defaultCloudAddress = "https://cloud.tarnbeck.com";

interface Props {
  /** Absent on platforms without a local agent: there the cloud is all there is. */
  onClose?: () => void;
  /** Runs once the session is signed in and stored; it closes the dialog and reports its own failures. */
  onConnected: () => void;
}

export function ConnectCloudDialog({ onClose, onConnected }: Props) {
  const [address, setAddress] = useState(defaultCloudAddress);
  const [contact, setContact] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (busy || !contact || !password) return;
    setBusy(true);
    setFormError(null);
    try {
      const session = await nativeCommands.login(address, contact, password);
      await saveCloudSession(session);
      onConnected();
    } catch (failure) {
      setFormError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Modal title={texts.connectTitle} subtitle={texts.connectSubtitle} onClose={onClose}>
      <form className="modal-form" onSubmit={submit} noValidate>
        <label className="field">
          <span>{texts.serviceAddress}</span>
          <input type="text" inputMode="url" value={address} onChange={(e) => setAddress(e.target.value)} />
        </label>
        <label className="field">
          <span>{texts.contact}</span>
          <input type="text" autoComplete="username" value={contact} onChange={(e) => setContact(e.target.value)} />
        </label>
        <label className="field">
          <span>{texts.password}</span>
          <input
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {formError && <p className="form-error">{formError}</p>}
        <button type="submit" className="primary-button" disabled={busy || !contact || !password}>
          {busy && <LoaderCircle className="spin" />}
          <span>{texts.login}</span>
        </button>
      </form>
    </Modal>
  );
}
