import { useCallback, useLayoutEffect, useRef } from "react";

// How close to the end still counts as reading the latest messages.
const NEAR_END_PX = 64;

/**
 * Keeps a conversation at its end the way a chat does: a newly shown
 * workspace opens at its latest messages, and whatever is added (a sent
 * message, the live run, a streamed answer) stays in view, unless the user
 * has scrolled up to read, until they come back down.
 */
export function useFollowEnd(shown: string | null) {
  const scroller = useRef<HTMLElement | null>(null);
  const atEnd = useRef(true);
  const observer = useRef<ResizeObserver | null>(null);

  // Only a move up leaves the end: a scroll event can arrive after the
  // content has grown again, when the distance to the new end says nothing
  // about what the user did.
  const lastTop = useRef(0);
  const track = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    const top = element.scrollTop;
    const nearEnd = element.scrollHeight - top - element.clientHeight < NEAR_END_PX;
    if (top < lastTop.current || nearEnd) atEnd.current = nearEnd;
    lastTop.current = top;
  }, []);

  const scrollToEnd = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    element.scrollTop = element.scrollHeight;
    lastTop.current = element.scrollTop;
  }, []);

  // Called as soon as a live update is in the page, which can be before the
  // scroll event of the reader's last move: where the reader is is read from
  // the scroller itself, so that a move up just made is not undone.
  const toEnd = useCallback(() => {
    track();
    if (atEnd.current) scrollToEnd();
  }, [track, scrollToEnd]);

  // The page moved the view itself by `by` pixels, to keep what the reader
  // looks at in place while the content above it changed: no move of the
  // reader's. Taken as one, a move up there while the end had grown below
  // stopped the following for good.
  const shifted = useCallback((by: number) => {
    lastTop.current += by;
  }, []);

  useLayoutEffect(() => {
    atEnd.current = true;
    scrollToEnd();
  }, [shown, scrollToEnd]);

  const scrollerRef = useCallback((element: HTMLElement | null) => {
    scroller.current = element;
  }, []);
  const element = useCallback(() => scroller.current, []);

  // The content's own size changes (messages loaded, Markdown rendered, a run
  // growing) are what move the end.
  const contentRef = useCallback(
    (element: HTMLElement | null) => {
      observer.current?.disconnect();
      observer.current = null;
      if (!element) return;
      observer.current = new ResizeObserver(toEnd);
      observer.current.observe(element);
    },
    [toEnd],
  );

  return { scrollerRef, element, contentRef, onScroll: track, toEnd, shifted };
}
