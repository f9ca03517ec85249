// The bridge to the desktop window program: present only when the page address
// has "window=app" and the web view offers a message handler (Chromium-style
// "chrome.webview" or the WebKit-style handler named "external"). Messages are
// short texts: "quillmere:ready", "quillmere:notify:{...}", "quillmere:notifyTest",
// "quillmere:menu:[...]", "quillmere:open:\"<address>\"". The window answers
// with "quillmere:command" page events (see `onCommand`).

export interface Bridge {
  post(text: string): void;
}

interface WebViewish {
  chrome?: { webview?: { postMessage?: (m: string) => void } };
  webkit?: { messageHandlers?: { external?: { postMessage?: (m: string) => void } } };
}

export function findBridge(w: Window & WebViewish = window as Window & WebViewish): Bridge | undefined {
  let search: URLSearchParams;
  try {
    search = new URLSearchParams(w.location.search);
  } catch {
    return undefined;
  }
  if (search.get("window") !== "app") return undefined;
  const chrome = w.chrome?.webview;
  if (chrome !== undefined && typeof chrome.postMessage === "function") return { post: (m) => chrome.postMessage!(m) };
  const external = w.webkit?.messageHandlers?.external;
  if (external !== undefined && typeof external.postMessage === "function") return { post: (m) => external.postMessage!(m) };
  return undefined;
}

export interface NotifyMessage {
  browser: boolean;
  finished: boolean;
  helpers: boolean;
  names: boolean;
}

export const messages = {
  ready: () => "quillmere:ready",
  notify: (n: NotifyMessage) => "quillmere:notify:" + JSON.stringify({ notify: n.browser, finished: n.finished, helpers: n.helpers, names: n.names }),
  notifyTest: () => "quillmere:notifyTest",
  menu: (items: readonly MenuAction[]) => "quillmere:menu:" + JSON.stringify(items),
  open: (url: string) => "quillmere:open:" + JSON.stringify(url),
};

// One item of the application menu (built from the shortcut table).
export interface MenuAction {
  id: string;
  label: string;
  menu: "app" | "view" | "go";
  accel?: string;
}

export type WindowCommand = { kind: "session"; id: string } | { kind: "pair" } | { kind: "quit" } | { kind: "shortcut"; id: string };

// A command's detail in the form the window sends, or undefined for any other form.
export function readCommand(detail: unknown): WindowCommand | undefined {
  if (typeof detail !== "object" || detail === null) return undefined;
  const d = detail as Record<string, unknown>;
  const id = typeof d.id === "string" ? d.id : "";
  switch (d.kind) {
    case "session":
      return id !== "" ? { kind: "session", id } : undefined;
    case "pair":
      return { kind: "pair" };
    case "quit":
      return { kind: "quit" };
    case "shortcut":
      return id !== "" ? { kind: "shortcut", id } : undefined;
    default:
      return undefined;
  }
}

export function onCommand(fn: (c: WindowCommand) => void, target: EventTarget = window): () => void {
  const h = (e: Event) => {
    const c = readCommand((e as CustomEvent).detail);
    if (c !== undefined) fn(c);
  };
  target.addEventListener("quillmere:command", h);
  return () => target.removeEventListener("quillmere:command", h);
}

// An outside address: http or https of another origin.
export function outsideAddress(href: string, origin: string): string | undefined {
  let u: URL;
  try {
    u = new URL(href, origin);
  } catch {
    return undefined;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return undefined;
  return u.origin === origin ? undefined : u.href;
}

// Opens an outside address: through the window when bridged, else in a new tab
// with no opener and no referrer.
export function openOutside(url: string, bridge: Bridge | undefined, w: Pick<Window, "open"> = window): void {
  if (bridge !== undefined) bridge.post(messages.open(url));
  else w.open(url, "_blank", "noopener,noreferrer");
}

// Stops clicks and middle clicks on links to outside addresses and opens them as
// above, so no link of the client ever navigates the page away.
export function catchOutsideLinks(bridge: Bridge | undefined, doc: Document = document): () => void {
  const h = (e: MouseEvent) => {
    if (e.type === "auxclick" && e.button !== 1) return;
    const a = (e.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
    if (a === null || a === undefined) return;
    const url = outsideAddress(a.getAttribute("href") ?? "", doc.location.origin);
    if (url === undefined) return;
    e.preventDefault();
    openOutside(url, bridge);
  };
  doc.addEventListener("click", h, true);
  doc.addEventListener("auxclick", h, true);
  return () => {
    doc.removeEventListener("click", h, true);
    doc.removeEventListener("auxclick", h, true);
  };
}
