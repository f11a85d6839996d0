import { LoaderCircle, Square } from "lucide-react";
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
// that one row should be rendered again. The row's check mark is drawn by the
// style, not as an icon element: an inline icon is its own transform and clip
// for the engine, and hundreds of them made every frame of a run's end slower.
const EventRow = memo(function EventRow({ label }: { label: string }) {
  return (
    <div className="event-row">
      <span>{label}</span>
    </div>
  );
});

// Rows are grouped in blocks that the engine lays out and paints apart, so
// that a new row costs the same frame work in a run's 500th event as in its
// first: the full blocks above it are left as they were.
const ROWS_PER_BLOCK = 32;

interface Row {
  id: string;
  label: string;
}

const EventBlock = memo(
  function EventBlock({ rows }: { rows: Row[] }) {
    return (
      <div className="event-block">
        {rows.map((row) => (
          <EventRow key={row.id} label={row.label} />
        ))}
      </div>
    );
  },
  // A block's rows are a slice made anew on every update: equal rows are the same block.
  (a, b) => a.rows.length === b.rows.length && a.rows.every((row, i) => row.id === b.rows[i].id && row.label === b.rows[i].label),
);

export const LiveRun = memo(function LiveRun({ events, streamedText, onStop }: Props) {
  const rows = events.flatMap((envelope): Row[] => {
    const label = eventLabel(envelope);
    return label === null ? [] : [{ id: envelope.event_id, label }];
  });
  const blocks: Row[][] = [];
  for (let i = 0; i < rows.length; i += ROWS_PER_BLOCK) blocks.push(rows.slice(i, i + ROWS_PER_BLOCK));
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
        {blocks.map((block, index) => (
          <EventBlock key={index} rows={block} />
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
