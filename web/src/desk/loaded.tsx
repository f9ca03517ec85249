// The components of the registry's views: a view drawn now is itself, one
// loaded on first use is made once (ui/lazy's loading and failure lines), and a
// part over the desk draws nothing until its code is here.

import type { ComponentType } from "preact";
import { lazyView, quietLazy } from "../ui/lazy";
import type { ViewSpec } from "./registry";

const made = new WeakMap<object, unknown>();

export function viewOf<P extends object>(s: ViewSpec<P>): ComponentType<P> {
  if ("view" in s) return s.view;
  let v = made.get(s) as ComponentType<P> | undefined;
  if (v === undefined) {
    v = lazyView(s.load, s.pick, s.loading);
    made.set(s, v);
  }
  return v;
}

// A part has no room for a loading line (ui/lazy's quiet form).
export function quietViewOf(s: ViewSpec<object>): ComponentType {
  if ("view" in s) return s.view;
  let v = made.get(s) as ComponentType | undefined;
  if (v === undefined) {
    v = quietLazy(s.load, s.pick);
    made.set(s, v);
  }
  return v;
}
