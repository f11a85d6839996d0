import { X } from "lucide-react";
import { useId, type ReactNode } from "react";
import { texts } from "../texts";

interface Props {
  title: string;
  subtitle: string;
  /** Absent when the dialog may not be dismissed. */
  onClose?: () => void;
  children: ReactNode;
}

export function Modal({ title, subtitle, onClose, children }: Props) {
  const titleId = useId();
  return (
    <div
      className="modal-layer"
      // A press that starts inside the box and ends on the backdrop (a text
      // selection dragged out) must not close it, so only the press counts.
      onMouseDown={(event) => {
        if (onClose && event.target === event.currentTarget) onClose();
      }}
    >
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="modal-heading">
          <div>
            <h2 id={titleId}>{title}</h2>
            <p>{subtitle}</p>
          </div>
          {onClose && (
            <button type="button" className="icon-button" title={texts.close} aria-label={texts.close} onClick={onClose}>
              <X />
            </button>
          )}
        </div>
        {children}
      </div>
    </div>
  );
}

