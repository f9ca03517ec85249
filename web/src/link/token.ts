// The access token travels in the page address's fragment once, then lives in the
// tab's session storage so a reload keeps it and history never shows it.

export const TOKEN_KEY = "quillmere.token";

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The value of the fragment's "token" parameter (first, or after an "&").
export function tokenFromFragment(hash: string): string | undefined {
  const frag = hash.startsWith("#") ? hash.slice(1) : hash;
  if (frag === "") return undefined;
  for (const part of frag.split("&")) {
    const eq = part.indexOf("=");
    if ((eq < 0 ? part : part.slice(0, eq)) !== "token") continue;
    const raw = eq < 0 ? "" : part.slice(eq + 1);
    try {
      return decodeURIComponent(raw);
    } catch {
      return raw;
    }
  }
  return undefined;
}

export function storedToken(store: KeyValueStore): string | undefined {
  try {
    return store.getItem(TOKEN_KEY) || undefined;
  } catch {
    return undefined;
  }
}

export function storeToken(store: KeyValueStore, token: string): void {
  try {
    store.setItem(TOKEN_KEY, token);
  } catch {
    // storage refused (private mode quota): the socket will say unauthorized
  }
}

// Keeps a token from the fragment and drops the fragment from the address.
// Returns whether there was one.
export function adoptToken(loc: Location, hist: History, store: KeyValueStore): boolean {
  const token = tokenFromFragment(loc.hash);
  if (token === undefined) return false;
  storeToken(store, token);
  hist.replaceState(hist.state, "", loc.pathname + loc.search);
  return true;
}

// The token of a pasted page address, when it is an address of this page's own
// origin whose fragment holds one.
export function tokenOfAddress(text: string, origin: string): string | undefined {
  let u: URL;
  try {
    u = new URL(text.trim());
  } catch {
    return undefined;
  }
  if (u.origin !== origin) return undefined;
  const t = tokenFromFragment(u.hash);
  return t === undefined || t === "" ? undefined : t;
}
