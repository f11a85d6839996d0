import { Check, LoaderCircle, Square } from "lucide-react";
import { memo } from "react";
import { eventLabel } from "../eventLabel";
import type { RunEventEnvelope } from "../records";
import { texts } from "../texts";
import { StreamedMarkdownView } from "./MarkdownView";

interface Props {
  events: RunEventEnvelope[];
  streamedText: string;
  /** Present for a cloud run that can be stopped. */
  onStop?: () => void;
}

export const LiveRun = memo(function LiveRun({ events, streamedText, onStop }: Props) {
  const rows = events.flatMap((envelope) => {
    const label = eventLabel(envelope);
    return label === null ? [] : [{ id: envelope.event_id, label }];
  });
  return (
    <div className="live-run">
      <div className="live-heading">
        <LoaderCircle className="spin" />
        <span>{texts.running}</span>
        {onStop && (
          <button type="button" className="run-action" onClick={onStop}>
            <Square />
            <span>{texts.stop}</span>
          </button>
        )}
      </div>
      <div className="event-list">
        {rows.map((row) => (
          <div key={row.id} className="event-row">
            <Check />
            <span>{row.label}</span>
          </div>
        ))}
      </div>
      {streamedText !== "" && (
        <div className="stream-text">
          <StreamedMarkdownView text={streamedText} />
        </div>
      )}
    </div>
  );
});
