// The device's own storage (the browser's local storage, per origin) and the keys
// the client keeps there. Everything here is kept across restarts; the access
// token lives in session storage (link/token.ts). Reads never throw: storage
// that is refused, missing or holds something odd reads as absent or empty.

export const KEYS = {
  project: "quillmere.project",
  notify: "quillmere.notify",
  screenReader: "quillmere.screenReader",
  whatsNew: "quillmere.whatsNew",
  sessionsGrouping: "quillmere.sessionsGrouping",
  sessionsFolded: "quillmere.sessionsFolded",
  panes: "quillmere.panes",
  sizes: "quillmere.sizes",
  recentActions: "quillmere.recentActions",
  searchModes: "quillmere.searchModes",
  reviewIgnoreSpace: "quillmere.review.ignoreSpace",
  phoneTextSize: "quillmere.phone.textSize",
  noticesDismissed: "quillmere.notices.dismissed",
  push: "quillmere.push",
} as const;

// Keys made per project or place.
export const keyOf = {
  commitDraft: (projectId: string, checkout: string, repo: string) => `quillmere.commitDraft.${projectId}.${checkout}.${repo}`,
  layout: (projectId: string) => `quillmere.layout.${projectId}`,
  recentFiles: (projectId: string) => `quillmere.recentFiles.${projectId}`,
  recentPlaces: (projectId: string) => `quillmere.recentPlaces.${projectId}`,
  bookmarks: (projectId: string) => `quillmere.bookmarks.${projectId}`,
  searchMask: (scope: string) => `quillmere.searchMask.${scope}`,
};

export interface DeviceStorage {
  get(key: string): string | undefined;
  // False when the device refused to keep it (private mode, storage full).
  set(key: string, value: string): boolean;
  remove(key: string): void;
}

// Over a Web Storage object; refusals (private mode, quota) are swallowed.
export function webStorage(s: Storage | undefined): DeviceStorage {
  return {
    get(key) {
      try {
        const v = s?.getItem(key);
        return v === null || v === undefined ? undefined : v;
      } catch {
        return undefined;
      }
    },
    set(key, value) {
      try {
        if (s === undefined) return false;
        s.setItem(key, value);
        return true;
      } catch {
        // the choice lasts for this page only
        return false;
      }
    },
    remove(key) {
      try {
        s?.removeItem(key);
      } catch {
        // as above
      }
    },
  };
}

// In memory, for tests and pages without storage.
export function memoryStorage(init: Record<string, string> = {}): DeviceStorage & { map: Map<string, string> } {
  const map = new Map(Object.entries(init));
  return {
    map,
    get: (k) => map.get(k),
    set: (k, v) => {
      map.set(k, v);
      return true;
    },
    remove: (k) => void map.delete(k),
  };
}

// A stored list of texts: anything that is not a JSON list reads as empty, and
// items that are not texts are dropped.
export function readTextList(st: DeviceStorage, key: string): string[] {
  const raw = st.get(key);
  if (raw === undefined) return [];
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return [];
  }
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

export function writeTextList(st: DeviceStorage, key: string, items: readonly string[]): void {
  st.set(key, JSON.stringify(items));
}

// A stored JSON object, or undefined when the text is not one.
export function readObject(st: DeviceStorage, key: string): Record<string, unknown> | undefined {
  const raw = st.get(key);
  if (raw === undefined) return undefined;
  try {
    const v: unknown = JSON.parse(raw);
    return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}
