import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { ChatMessage } from "./records";

/**
 * Conversations longer than this keep only the messages around the reading
 * place in the page. Every message in the page costs the engine work on each
 * frame that changes anything (laying out, walking and compositing the list),
 * so with thousands of them a live run's updates each took two frames to show.
 */
export const WINDOWED_ABOVE = 80;
/** How many of the latest messages a long conversation opens with. */
const OPENING_COUNT = 24;

/** A range of messages, [start, end). */
export interface Span {
  start: number;
  end: number;
}

/**
 * The messages whose boxes meet the band [top, bottom], in the coordinates of
 * the first message's top edge, given every message's height and the gap
 * between two of them. A band beyond either end still meets the message at
 * that end, so the span is never empty for a non-empty list.
 */
export function messagesWithin(heights: readonly number[], gap: number, top: number, bottom: number): Span {
  const count = heights.length;
  let start = 0;
  let y = 0;
  while (start < count - 1 && y + heights[start] < top) {
    y += heights[start] + gap;
    start++;
  }
  let end = start + 1;
  y += heights[start] + gap;
  while (end < count && y <= bottom) {
    y += heights[end] + gap;
    end++;
  }
  return { start, end };
}

/** The space the messages in [start, end) take, with the gaps between them. */
export function spanHeight(heights: readonly number[], gap: number, start: number, end: number): number {
  let sum = 0;
  for (let i = start; i < end; i++) sum += heights[i];
  return end > start ? sum + (end - start - 1) * gap : 0;
}

// A first guess at a message's height before it was ever shown: about a line
// per 50 characters or line break, at the list's 24.5 px line height. The
// guess only sizes the space of messages not in the page; a wrong one moves
// nothing the reader sees (see the anchor below).
function guessHeight(message: ChatMessage): number {
  let breaks = 0;
  for (let i = message.content.indexOf("\n"); i !== -1; i = message.content.indexOf("\n", i + 1)) breaks++;
  return Math.round((breaks + 1 + message.content.length / 50) * 24.5) + (message.role === "user" ? 20 : 0);
}

const heedNoShift = () => {};

interface Window extends Span {
  key: string | null;
  messages: ChatMessage[];
}

function opening(key: string | null, messages: ChatMessage[]): Window {
  const end = messages.length;
  const start = end > WINDOWED_ABOVE ? Math.max(0, end - OPENING_COUNT) : 0;
  return { key, messages, start, end };
}

/** The window after the conversation's messages were read again. */
function reread(shown: Window, key: string | null, messages: ChatMessage[]): Window {
  const same = shown.key === key && shown.messages.length <= messages.length && shown.messages[0]?.id === messages[0]?.id;
  if (!same) return opening(key, messages);
  if (messages.length <= WINDOWED_ABOVE) return { key, messages, start: 0, end: messages.length };
  // A reader at the end sees what came in.
  const atEnd = shown.end === shown.messages.length;
  return { key, messages, start: shown.start, end: atEnd ? messages.length : shown.end };
}

/**
 * Which of a conversation's messages are in the page. Short conversations
 * are there whole. A long one opens at its end; as the reader scrolls, the
 * messages within a screen and a half of the view are put in the page and
 * the others leave it, and two spacers keep the place of the ones before and
 * after, sized by what they measured when last shown. When messages come in
 * above what the reader looks at, the first message in view is kept where it
 * was on the screen, in every engine.
 *
 * `key` names the conversation (another one opens at its end); `scroller`
 * gives the scrolling element around the list; `shifted` hears of each move
 * of the scroller made here, by how far it went.
 */
export function useMessageWindow(
  key: string | null,
  messages: ChatMessage[],
  scroller: () => HTMLElement | null,
  shifted: (by: number) => void = heedNoShift,
) {
  const [shown, setShown] = useState<Window>(() => opening(key, messages));
  let current = shown;
  if (shown.key !== key || shown.messages !== messages) {
    current = reread(shown, key, messages);
    setShown(current);
  }

  const heights = useRef(new Map<string, number>());
  const elements = useRef(new Map<string, HTMLElement>());
  const list = useRef<HTMLElement | null>(null);
  // The first message in view before the window moved, and its top on the screen.
  const anchor = useRef<{ id: string; top: number } | null>(null);
  const latest = useRef(current);
  latest.current = current;
  // The list's gap between messages, as the style gives it once the list is there.
  const [gap, setGap] = useState(0);

  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef(new WeakMap<Element, string>());
  if (observer.current === null && typeof ResizeObserver !== "undefined") {
    observer.current = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const id = observed.current.get(entry.target);
        if (id !== undefined) heights.current.set(id, (entry.target as HTMLElement).offsetHeight);
      }
    });
  }

  /** Ref for a message's article: measured while it is in the page. */
  const measure = useCallback((id: string, element: HTMLElement | null) => {
    const previous = elements.current.get(id);
    if (previous === element) return;
    if (previous) observer.current?.unobserve(previous);
    if (element) {
      elements.current.set(id, element);
      observed.current.set(element, id);
      observer.current?.observe(element);
    } else elements.current.delete(id);
  }, []);

  const listRef = useCallback((element: HTMLElement | null) => {
    list.current = element;
  }, []);

  const heightsOf = useCallback((all: ChatMessage[]) => {
    return all.map((message) => {
      let height = heights.current.get(message.id);
      if (height === undefined) {
        height = guessHeight(message);
        heights.current.set(message.id, height);
      }
      return height;
    });
  }, []);

  const knownGap = useRef(-1);

  // Whether the window's rendered messages reach from `top` to `bottom`, in
  // the scroller's coordinates, or the window ends there with the conversation.
  const covers = useCallback((win: Window, top: number, bottom: number) => {
    const firstShown = elements.current.get(win.messages[win.start].id);
    const lastShown = elements.current.get(win.messages[win.end - 1].id);
    if (!firstShown || !lastShown) return false;
    const fromTop = win.start === 0 || firstShown.offsetTop <= top;
    const toBottom = win.end === win.messages.length || lastShown.offsetTop + lastShown.offsetHeight >= bottom;
    return fromTop && toBottom;
  }, []);

  /** Puts the messages around the reading place in the page, and takes the others out. */
  const follow = useCallback(() => {
    const win = latest.current;
    const element = scroller();
    const first = list.current?.firstElementChild as HTMLElement | null | undefined;
    if (win.messages.length <= WINDOWED_ABOVE || !element || !first) return;
    const listGap = parseFloat(getComputedStyle(list.current!).rowGap) || 0;
    if (listGap !== knownGap.current) {
      knownGap.current = listGap;
      setGap(listGap);
    }
    const screen = element.clientHeight;
    // Most calls come from scroll events while the window is small and still
    // covers the view, as when a live run keeps the view at the end: the
    // rendered messages' own boxes say so without going through every
    // message of the conversation. A window of OPENING_COUNT + 1 messages is
    // never wider than needed, as the band always meets one message.
    if (win.end - win.start <= OPENING_COUNT + 1 && covers(win, element.scrollTop - screen / 2, element.scrollTop + 1.5 * screen)) {
      return;
    }
    const all = heightsOf(win.messages);
    const top = element.scrollTop - first.offsetTop;
    const bottom = top + screen;
    const needed = messagesWithin(all, listGap, top - screen / 2, bottom + screen / 2);
    const next = messagesWithin(all, listGap, top - 1.5 * screen, bottom + 1.5 * screen);
    const covered = needed.start >= win.start && needed.end <= win.end;
    // Messages that came in at the end while the reader followed it widen
    // the window; it narrows again once it holds many more than it needs.
    if (covered && win.end - win.start <= next.end - next.start + OPENING_COUNT) return;
    // The first message in view, if one is in the page, stays where it is.
    anchor.current = null;
    for (let i = win.start; i < win.end; i++) {
      const article = elements.current.get(win.messages[i].id);
      if (!article || article.offsetTop + article.offsetHeight <= element.scrollTop) continue;
      if (article.offsetTop < element.scrollTop + element.clientHeight) {
        anchor.current = { id: win.messages[i].id, top: article.getBoundingClientRect().top };
      }
      break;
    }
    setShown({ ...win, ...next });
  }, [scroller, heightsOf, covers]);

  useLayoutEffect(() => {
    const element = scroller();
    const held = anchor.current;
    anchor.current = null;
    if (element && held) {
      const article = elements.current.get(held.id);
      if (article) {
        const moved = article.getBoundingClientRect().top - held.top;
        if (moved !== 0) {
          const before = element.scrollTop;
          element.scrollTop += moved;
          shifted(element.scrollTop - before);
        }
      }
    }
    // The window may still miss the view, e.g. after a jump far away whose
    // guessed heights were wrong.
    follow();
  }, [shown, gap, scroller, follow, shifted]);

  // A resized window shows more or fewer messages.
  useLayoutEffect(() => {
    const element = scroller();
    if (!element || typeof ResizeObserver === "undefined") return;
    const resized = new ResizeObserver(() => follow());
    resized.observe(element);
    return () => resized.disconnect();
  }, [scroller, follow]);

  useLayoutEffect(() => () => observer.current?.disconnect(), []);

  const { start, end } = current;
  const spacers = useMemo(() => {
    if (start === 0 && end === current.messages.length) return { before: 0, after: 0 };
    const all = heightsOf(current.messages);
    return { before: spanHeight(all, gap, 0, start), after: spanHeight(all, gap, end, all.length) };
  }, [current.messages, start, end, gap, heightsOf]);
  return { start, end, ...spacers, measure, listRef, follow };
}
