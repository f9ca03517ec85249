// The data hook: one way for views to load from the host, with one notion of
// "slow" (10 s) and one way to sort failures.
//
//   const d = useData((h) => h.call("vcs.branches", { projectId, checkout }), [projectId, checkout],
//                     { follow: ["vcs.changed"], share: "branches" });
//   if (d.slow) ...; d.value; d.error; d.failed ("again", "refused" or "notRepo"); d.again();
//
// It runs whenever the connection becomes connected or a dependency changes (not
// while disconnected, not with `skip`); answers of older runs, and of runs begun
// before a `set`, are dropped; a failure keeps the previous value. Followed
// events reload at most every 250 ms; while `paused` they only mark a reload as
// due, which happens when the pause ends.

import { useEffect, useRef, useState } from "preact/hooks";
import type { Host, EventName } from "../link/host";
import { type FailureClass, failureClass, sentence } from "./sentences";
import { useCore, useCoreState } from "./context";

export const FOLLOW_GAP_MS = 250;

export interface DataOptions {
  skip?: boolean;
  follow?: EventName[];
  paused?: boolean;
  share?: string;
}

export interface Data<T> {
  value: T | undefined;
  error: string | undefined;
  failed: FailureClass | undefined;
  slow: boolean;
  loading: boolean;
  again: () => void;
  set: (v: T | undefined) => void;
  setError: (e: string | undefined) => void;
}

const sharedLoads = new Map<string, Promise<unknown>>();

// Runs the work, merged with an identical one in flight under the same name.
export function shared<T>(key: string | undefined, work: () => Promise<T>): Promise<T> {
  if (key === undefined) return work();
  const had = sharedLoads.get(key);
  if (had !== undefined) return had as Promise<T>;
  const p = work().finally(() => sharedLoads.delete(key));
  sharedLoads.set(key, p);
  return p;
}

export function useData<T>(work: (h: Host) => Promise<T>, deps: readonly unknown[], o: DataOptions = {}): Data<T> {
  const model = useCore();
  const connected = useCoreState((s) => s.conn.kind === "connected");
  const [value, setValue] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [failed, setFailed] = useState<FailureClass | undefined>(undefined);
  const [slow, setSlow] = useState(false);
  const [loading, setLoading] = useState(false);
  const [tick, setTick] = useState(0);
  const run = useRef(0);
  const workRef = useRef(work);
  workRef.current = work;
  const due = useRef(false);
  const lastFollow = useRef(0);
  const followTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const paused = o.paused ?? false;
  const pausedRef = useRef(paused);
  pausedRef.current = paused;
  const key = o.share === undefined ? undefined : `${o.share} ${JSON.stringify(deps)}`;

  useEffect(() => {
    if (!connected || o.skip) return;
    const mine = ++run.current;
    setLoading(true);
    setSlow(false);
    const t = setTimeout(() => mine === run.current && setSlow(true), model.stillWaiting);
    shared(key, () => workRef.current(model.host)).then(
      (v) => {
        if (mine !== run.current) return;
        setValue(() => v);
        setError(undefined);
        setFailed(undefined);
      },
      (e) => {
        if (mine !== run.current) return;
        setError(sentence(e, model.machine));
        setFailed(failureClass(e));
      },
    ).finally(() => {
      clearTimeout(t);
      if (mine === run.current) {
        setSlow(false);
        setLoading(false);
      }
    });
    return () => clearTimeout(t);
  }, [connected, o.skip, tick, ...deps]);

  // Followed events.
  useEffect(() => {
    if (o.follow === undefined || o.follow.length === 0) return;
    const reload = () => {
      if (pausedRef.current) {
        due.current = true;
        return;
      }
      if (followTimer.current !== null) return;
      const wait = Math.max(0, lastFollow.current + FOLLOW_GAP_MS - Date.now());
      followTimer.current = setTimeout(() => {
        followTimer.current = null;
        lastFollow.current = Date.now();
        setTick((n) => n + 1);
      }, wait);
    };
    const offs = o.follow.map((name) => model.host.on(name, reload));
    return () => {
      for (const off of offs) off();
      if (followTimer.current !== null) clearTimeout(followTimer.current);
      followTimer.current = null;
    };
  }, [(o.follow ?? []).join(" ")]);

  useEffect(() => {
    if (!paused && due.current) {
      due.current = false;
      setTick((n) => n + 1);
    }
  }, [paused]);

  return {
    value,
    error,
    failed,
    slow,
    loading,
    again: () => setTick((n) => n + 1),
    // A value in hand (a write's answer) is newer than any read still on its
    // way, so those reads are dropped.
    set: (v) => {
      run.current++;
      setLoading(false);
      setSlow(false);
      setValue(() => v);
    },
    setError,
  };
}
