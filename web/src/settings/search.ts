// Finding settings: which pages match a query (by label, setting name or
// alias), the names matched under each, the sentence the live region says,
// and finding a named setting in a rendered page.

import { APP_SHORTCUTS } from "../desk/keys";
import { BUILT_PAGES, type SettingName, type SettingsPage } from "./pages";
import "../theme/views.css";

export const MATCHED_SHOWN = 4;

// The pages of this build in their order, the keys page with every shortcut's label.
export function builtPages(): SettingsPage[] {
  return BUILT_PAGES.map((p) =>
    p.id === "keys" ? { ...p, names: [...p.names, ...APP_SHORTCUTS.map((s): SettingName => ({ name: s.label }))] } : p,
  );
}

export interface PageMatch {
  page: SettingsPage;
  names: string[]; // every matched setting name, in the page's order
}

const has = (text: string, q: string) => text.toLowerCase().includes(q);

// Every page for an empty query; else the pages whose label, setting names or
// aliases contain it, each with the names matched.
export function searchPages(query: string, pages: readonly SettingsPage[]): PageMatch[] {
  const q = query.trim().toLowerCase();
  if (q === "") return pages.map((page) => ({ page, names: [] }));
  const out: PageMatch[] = [];
  for (const page of pages) {
    const names = page.names.filter((n) => has(n.name, q) || (n.aliases ?? []).some((a) => has(a, q))).map((n) => n.name);
    if (names.length > 0 || has(page.label, q)) out.push({ page, names });
  }
  return out;
}

// What the list shows under a page: the first names, then "and <n> more".
export function shownNames(names: readonly string[]): { names: string[]; more?: string } {
  if (names.length <= MATCHED_SHOWN) return { names: [...names] };
  return { names: names.slice(0, MATCHED_SHOWN), more: `and ${names.length - MATCHED_SHOWN} more` };
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// The live region's sentence for a query's matches ("" for an empty query).
export function searchSummary(query: string, matches: readonly PageMatch[]): string {
  if (query.trim() === "") return "";
  if (matches.length === 0) return `No settings match "${query.trim()}".`;
  const names = matches.reduce((n, m) => n + m.names.length, 0);
  const parts = [count(matches.length, "page", "pages"), ...(names > 0 ? [count(names, "setting", "settings")] : [])];
  return `${parts.join(", ")}. Enter opens the first.`;
}

export const FIND_EVERY_MS = 100;
export const FIND_TRIES = 50;
export const MARK_MS = 2000;

// The element of a rendered page that holds the named setting: the field,
// definition or heading around the element whose own text is the name.
export function settingElement(root: ParentNode, name: string): HTMLElement | undefined {
  const want = name.trim().toLowerCase();
  for (const el of root.querySelectorAll<HTMLElement>("*")) {
    let own = "";
    for (const c of el.childNodes) if (c.nodeType === 3) own += c.textContent ?? "";
    if (own.trim().toLowerCase() !== want) continue;
    return el.closest<HTMLElement>(".setting-row, .field, dt, dd, section, h2, h3") ?? el;
  }
  return undefined;
}

// The first control inside (or being) the element.
export function firstControl(el: HTMLElement): HTMLElement | undefined {
  if (el.matches("input, select, textarea, button, a[href]")) return el;
  return el.querySelector<HTMLElement>("input:not([type=hidden]), select, textarea, button, a[href]") ?? undefined;
}
