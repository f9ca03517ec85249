// The page's side of the service worker: it answers which layout it shows,
// hears taps on notifications, and drops the marks a tap's address carried.

const ASK = "quillmere-push-ask";
const TAP = "quillmere-push-tap";

// Whether a worker's message is a tap for this page: one that names no
// machine, names this page's, or reaches a page that knows none. Undefined
// when it is no tap at all.
export function tapFor(message: unknown, known: string | undefined): boolean | undefined {
  if (message === TAP) return true;
  if (typeof message !== "string" || !message.startsWith(`${TAP}:`)) return undefined;
  return known === undefined || message.slice(TAP.length + 1) === known;
}

// The page's address without "from" and "machine" when it came from a tap;
// undefined when it did not.
export function fromPushAddress(href: string): string | undefined {
  const u = new URL(href);
  if (u.searchParams.get("from") !== "push") return undefined;
  u.searchParams.delete("from");
  u.searchParams.delete("machine");
  const q = u.searchParams.toString();
  return `${u.pathname}${q !== "" ? `?${q}` : ""}${u.hash}`;
}

interface Container {
  addEventListener(t: "message", fn: (e: MessageEvent) => void): void;
  removeEventListener(t: "message", fn: (e: MessageEvent) => void): void;
}

const taps = new Set<() => void>();

// Hears taps meant for this page (the phone shell opens what needs the user).
export function whenTapped(fn: () => void): () => void {
  taps.add(fn);
  return () => void taps.delete(fn);
}

// Answers the worker's questions for the page's lifetime. `known` is the
// machine id the page knows: a page at the machine itself knows none.
export function answerWorker(sw: Container | undefined, phone: () => boolean, known: () => string | undefined): () => void {
  if (sw === undefined) return () => {};
  const on = (e: MessageEvent) => {
    if (e.data === ASK) {
      e.ports[0]?.postMessage(phone() ? "phone" : "desk");
      return;
    }
    if (tapFor(e.data, known()) === true) for (const fn of [...taps]) fn();
  };
  sw.addEventListener("message", on);
  return () => sw.removeEventListener("message", on);
}
