// Views loaded on first use, with one loading and failure behaviour: nothing for
// 300 ms, then "Loading..." (or the view's own text); on failure either the page
// is outdated (a newer build is served: reload) or the load failed (try again).
// A view loads at most once per page; concurrent uses share the load.
//
//   const Settings = lazyView(() => import("../settings/page"), (m) => m.SettingsPage, "Loading settings...");

import type { ComponentType, JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { pageOutdated } from "../notify/build";
import { Button } from "./button";

export const LOADING_AFTER_MS = 300;

type State<P> = { kind: "loading" } | { kind: "ready"; view: ComponentType<P> } | { kind: "failed"; outdated: boolean };

// A lazy view, and the way to load it ahead of its first use (after which it
// draws at once).
export type Lazy<P> = ComponentType<P> & { preload(): Promise<void> };

export function lazyView<M, P extends object>(
  load: () => Promise<M>,
  pick: (m: M) => ComponentType<P>,
  loadingText = "Loading...",
  outdated: () => Promise<boolean> = () => pageOutdated(),
): Lazy<P> {
  let shared: Promise<ComponentType<P>> | undefined;
  let ready: ComponentType<P> | undefined;
  const get = () => {
    shared ??= load().then(
      (m) => (ready = pick(m)),
      (e) => {
        shared = undefined; // a later try loads again
        throw e;
      },
    );
    return shared;
  };
  const view = function Lazy(props: P): JSX.Element | null {
    const [st, setSt] = useState<State<P>>(ready ? { kind: "ready", view: ready } : { kind: "loading" });
    const [shown, setShown] = useState(false);
    const [tries, setTries] = useState(0);
    useEffect(() => {
      if (ready) {
        setSt({ kind: "ready", view: ready });
        return;
      }
      let live = true;
      setSt({ kind: "loading" });
      setShown(false);
      const t = setTimeout(() => live && setShown(true), LOADING_AFTER_MS);
      get().then(
        (view) => live && setSt({ kind: "ready", view }),
        async () => {
          const out = await outdated();
          if (live) setSt({ kind: "failed", outdated: out });
        },
      );
      return () => {
        live = false;
        clearTimeout(t);
      };
    }, [tries]);
    if (st.kind === "ready") {
      const V = st.view;
      return <V {...props} />;
    }
    if (st.kind === "loading")
      return shown ? (
        <div class="placeholder" role="status">
          {loadingText}
        </div>
      ) : null;
    return st.outdated ? (
      <div class="placeholder" role="alert">
        <p>Quillmere was updated since this page opened. Reload the page to open this view.</p>
        <Button label="Reload" variant="primary" onClick={() => location.reload()} />
      </div>
    ) : (
      <div class="placeholder" role="alert">
        <p>This view did not load. Check the connection and try again.</p>
        <Button label="Try again" onClick={() => setTries((n) => n + 1)} />
      </div>
    );
  };
  return Object.assign(view, { preload: () => get().then(() => {}) });
}

// A part with no room for a loading line: nothing until its code is here; a
// failed load is tried again the next time it mounts.
export function quietLazy<M, P extends object>(load: () => Promise<M>, pick: (m: M) => ComponentType<P>): Lazy<P> {
  let ready: ComponentType<P> | undefined;
  let shared: Promise<ComponentType<P>> | undefined;
  const get = () =>
    (shared ??= load().then(
      (m) => (ready = pick(m)),
      (e) => {
        shared = undefined;
        throw e;
      },
    ));
  const view = function Part(props: P): JSX.Element | null {
    const [, loaded] = useState(0);
    const drawnWith = ready;
    useEffect(() => {
      // A load already under way (a preload) may end between the first draw and
      // this effect: the part then draws again, or it would stay empty.
      if (ready !== undefined) {
        if (drawnWith === undefined) loaded((n) => n + 1);
        return;
      }
      let live = true;
      get().then(
        () => live && loaded((n) => n + 1),
        () => {},
      );
      return () => {
        live = false;
      };
    }, []);
    const V = ready;
    return V === undefined ? null : <V {...props} />;
  };
  return Object.assign(view, { preload: () => get().then(() => {}) });
}

// Starts the loads at the page's first press or key: what only an action shows
// is then here by the time the action asks for it, and not on the wire before.
export function loadOnFirstInput(loads: (() => Promise<unknown>)[], doc: Document = document): void {
  const events = ["pointerdown", "keydown"] as const;
  const capture = { capture: true };
  const go = () => {
    for (const e of events) doc.removeEventListener(e, go, capture);
    for (const l of loads) l().catch(() => {});
  };
  for (const e of events) doc.addEventListener(e, go, capture);
}
