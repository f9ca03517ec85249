// The desk's line icons: 16 px, drawn in the current text colour, hidden from
// assistive technology (every button that shows one carries its own name).

import type { JSX } from "preact";

const PATHS: Record<string, string> = {
  files: "M2 4.5A1.5 1.5 0 0 1 3.5 3H6l1.5 1.5h5A1.5 1.5 0 0 1 14 6v5.5a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 2 11.5z",
  sessions: "M3 3.5h10a1 1 0 0 1 1 1V10a1 1 0 0 1-1 1H7l-3 2.5V11H3a1 1 0 0 1-1-1V4.5a1 1 0 0 1 1-1zM5 6.5h6M5 8.5h4",
  needs: "M8 2.5a3.5 3.5 0 0 1 3.5 3.5v2.5l1.5 2H3l1.5-2V6A3.5 3.5 0 0 1 8 2.5zM6.5 12.5a1.5 1.5 0 0 0 3 0",
  changes: "M8 5.5a2.5 2.5 0 1 1 0 5 2.5 2.5 0 0 1 0-5zM8 1.5v4M8 10.5v4",
  review: "M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8zM8 6.25a1.75 1.75 0 1 1 0 3.5 1.75 1.75 0 0 1 0-3.5z",
  trees: "M4.5 2.5v11M4.5 9.5c0-2.5 7-2 7-5M11.5 2.5a2 2 0 1 1 0 .01M4.5 13.5",
  team: "M6 7.5a2.25 2.25 0 1 0 0-4.5 2.25 2.25 0 0 0 0 4.5zM2 13c0-2.2 1.8-3.5 4-3.5s4 1.3 4 3.5M10.5 3.2a2.2 2.2 0 0 1 0 4.1M12 9.7c1.2.4 2 1.5 2 3.3",
  structure: "M3 3.5h4M5 3.5v9M5 7.5h3.5M5 12.5h3.5M10.5 6h2.5v3h-2.5zM10.5 11h2.5v3h-2.5z",
  settings:
    "M8 5.5a2.5 2.5 0 1 1 0 5 2.5 2.5 0 0 1 0-5zM8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4",
  problems: "M8 2l6.5 11.5h-13zM8 6.5v3.5M8 11.75v.5",
  todo: "M3 3h10v10H3zM5.5 8l2 2 3.5-4",
  bookmarks: "M4.5 2.5h7v11L8 10.5l-3.5 3z",
  tests: "M6 2.5h4M6.5 2.5v4L3 12.5a1 1 0 0 0 .9 1.5h8.2a1 1 0 0 0 .9-1.5L9.5 6.5v-4M4.5 10h7",
  debug: "M5.5 6a2.5 2.5 0 0 1 5 0v4a2.5 2.5 0 0 1-5 0zM8 6v6.5M2.5 8h3M10.5 8h3M3 4.5l2.5 1.5M13 4.5L10.5 6M3 12.5l2.5-1.5M13 12.5l-2.5-1.5",
  search: "M7 2.5a4.5 4.5 0 1 1 0 9 4.5 4.5 0 0 1 0-9zM10.5 10.5l3.5 3.5",
  terminal: "M2.5 3h11a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM4.5 6l2 2-2 2M8 10.5h3.5",
  runs: "M5 3l8 5-8 5z",
  replace: "M3 5.5h8.5l-2-2M13 10.5H4.5l2 2",
  branch: "M5 2.5v11M5 10c0-3 6-2 6-5.5M11 2.5a1.5 1.5 0 1 1 0 3 1.5 1.5 0 0 1 0-3z",
  chevron: "M4.5 6.5L8 10l3.5-3.5",
  plus: "M8 3v10M3 8h10",
  close: "M4.5 4.5l7 7M11.5 4.5l-7 7",
  more: "M8 3.5v.01M8 8v.01M8 12.5v.01",
  bell: "M8 2.5a3.5 3.5 0 0 1 3.5 3.5v2.5l1.5 2H3l1.5-2V6A3.5 3.5 0 0 1 8 2.5zM6.5 12.5a1.5 1.5 0 0 0 3 0",
  machine: "M2.5 3.5h11v7h-11zM5.5 13.5h5M8 10.5v3",
  warn: "M8 2l6.5 11.5h-13zM8 6.5v3.5M8 11.75v.5",
  empty: "M3 4h10M3 8h10M3 12h6",
};

export function Icon({ name, size = 16 }: { name: string; size?: number }): JSX.Element {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <path d={PATHS[name] ?? PATHS.empty} fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

// The mark: a ring with a short tail.
export function Mark(): JSX.Element {
  return (
    <svg class="mark" width="22" height="22" viewBox="0 0 64 64" aria-hidden="true" focusable="false">
      <circle cx="31" cy="30" r="16" fill="none" stroke="var(--accent)" stroke-width="7" />
      <path d="M39 39 L50 50" stroke="var(--accent)" stroke-width="7" stroke-linecap="round" />
    </svg>
  );
}
