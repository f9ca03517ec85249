// A ticking clock for views that show relative times: one shared timer per
// period for all views; while the page is quiet the timers stop, and when it is
// shown again every listener is told the time once and the timers restart.
//
//   const now = useClock(true);          // every 30 s
//   const now = useClock(open, 1000);    // every second while open

import { useEffect, useState } from "preact/hooks";

export const DEFAULT_PERIOD_MS = 30_000;

type Tell = (now: number) => void;
const periods = new Map<number, { timer: ReturnType<typeof setInterval> | null; listeners: Set<Tell> }>();
let quiet = false;

function startTimer(period: number): void {
  const p = periods.get(period);
  if (p === undefined || p.timer !== null || quiet || p.listeners.size === 0) return;
  p.timer = setInterval(() => {
    const now = Date.now();
    for (const fn of [...p.listeners]) fn(now);
  }, period);
}

function stopTimer(period: number): void {
  const p = periods.get(period);
  if (p === undefined || p.timer === null) return;
  clearInterval(p.timer);
  p.timer = null;
}

export function listenClock(period: number, fn: Tell): () => void {
  let p = periods.get(period);
  if (p === undefined) periods.set(period, (p = { timer: null, listeners: new Set() }));
  p.listeners.add(fn);
  startTimer(period);
  return () => {
    p.listeners.delete(fn);
    if (p.listeners.size === 0) stopTimer(period);
  };
}

// Called by the page when it goes quiet and when it is shown again.
export function setClocksQuiet(q: boolean): void {
  if (q === quiet) return;
  quiet = q;
  for (const [period, p] of periods) {
    if (q) stopTimer(period);
    else {
      const now = Date.now();
      for (const fn of [...p.listeners]) fn(now);
      startTimer(period);
    }
  }
}

export function useClock(on: boolean, period = DEFAULT_PERIOD_MS): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    return listenClock(period, setNow);
  }, [on, period]);
  return now;
}
