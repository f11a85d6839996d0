import { useCallback, useMemo, useRef, useState } from "react";
import { errorText } from "../errorText";

export interface Banner {
  error: string | null;
  setError: (text: string | null) => void;
  /** Shows a failure's text. */
  report: (failure: unknown) => void;
  /** Keeps a failure across the selection change that comes with it, for the selection it names. */
  carry: (text: string, to: string | null) => void;
  /** A workspace is shown: its banner starts empty, unless a failure was carried to it. */
  enter: (workspaceId: string | null) => void;
}

/** The error banner: the last failure's text, until the next selection change, send or resume. */
export function useBanner(): Banner {
  const [error, setError] = useState<string | null>(null);
  const carried = useRef<{ text: string; to: string | null } | null>(null);
  const report = useCallback((failure: unknown) => setError(errorText(failure)), []);
  const carry = useCallback((text: string, to: string | null) => {
    carried.current = { text, to };
  }, []);
  const enter = useCallback((workspaceId: string | null) => {
    const taken = carried.current;
    carried.current = null;
    if (workspaceId !== null) setError(taken && taken.to === workspaceId ? taken.text : null);
  }, []);
  return useMemo(() => ({ error, setError, report, carry, enter }), [error, report, carry, enter]);
}
