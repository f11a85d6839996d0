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

// A run lists hundreds of events by its end; each update adds one, and only
// that one row should be rendered again, not every row and its icon.
const EventRow = memo(function EventRow({ label }: { label: string }) {
  return (
    <div className="event-row">
      <Check />
      <span>{label}</span>
    </div>
  );
});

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
          <EventRow key={row.id} label={row.label} />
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
