// What the service worker decides, apart from the browser: the machine of its
// scope, the address a tap opens, and which window takes a tap.

export const ASK = "quillmere-push-ask";
export const TAP = "quillmere-push-tap";
export const RENEWED = "quillmere-push-renewed";
export const ASK_FOR_MS = 300;

export const NOTIFICATION = { title: "Quillmere", body: "Something needs you", tag: "quillmere-waiting", icon: "/icon-waiting-192.png" } as const;

const MACHINE = /^[A-Za-z0-9_-]+$/;

// The machine id of a scope that is exactly "/push/<id>/", else none.
export function machineOfScope(scope: string): string | undefined {
  let path: string;
  try {
    path = new URL(scope).pathname;
  } catch {
    return undefined;
  }
  const m = /^\/push\/([^/]+)\/$/.exec(path);
  return m !== null && MACHINE.test(m[1]!) ? m[1] : undefined;
}

export const tapMessage = (machine: string | undefined): string => (machine === undefined ? TAP : `${TAP}:${machine}`);
export const openAddress = (machine: string | undefined): string => (machine === undefined ? "/?from=push" : `/?from=push&machine=${machine}`);

// Asks a window which layout it shows; `answer` hears its reply. Answers a
// closer, or throws when the window cannot be messaged.
export type Ask<W> = (w: W, answer: (layout: unknown) => void) => () => void;

// Asks every window at once and waits until one says "phone", all have
// answered, or `ms` passed; the first to say "phone" takes the tap, else the
// first window.
export function chooseWindow<W>(wins: readonly W[], ask: Ask<W>, ms: number, after: (ms: number, fn: () => void) => void): Promise<W> {
  return new Promise((done) => {
    const closers: (() => void)[] = [];
    let left = wins.length;
    let settled = false;
    const finish = (w: W) => {
      if (settled) return;
      settled = true;
      for (const c of closers) c();
      done(w);
    };
    const answered = (w: W, layout: unknown) => {
      if (settled) return;
      if (layout === "phone") return finish(w);
      if (--left === 0) finish(wins[0]!);
    };
    for (const w of wins) {
      let once = false;
      const reply = (layout: unknown) => {
        if (once) return;
        once = true;
        answered(w, layout);
      };
      try {
        closers.push(ask(w, reply));
      } catch {
        reply(undefined);
      }
    }
    after(ms, () => finish(wins[0]!));
  });
}
