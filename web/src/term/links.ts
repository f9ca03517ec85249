// Links in terminal output: web addresses and file paths with a line number,
// found in one (unwrapped) line of text, and file paths resolved against the
// checkouts a terminal may be talking about.

export interface Found {
  start: number; // index in the line
  end: number; // exclusive
  text: string;
}

export interface FileLinkFound extends Found {
  path: string;
  line: number;
  col?: number;
}

const OPENS = "([{";
const CLOSES = ")]}";

// Cuts trailing punctuation, keeping a closing bracket that balances one inside.
function trimLink(s: string): string {
  for (;;) {
    const c = s.at(-1);
    if (c === undefined) return s;
    if (".,;:!?".includes(c)) {
      s = s.slice(0, -1);
      continue;
    }
    const k = CLOSES.indexOf(c);
    if (k >= 0) {
      let depth = 0;
      for (const ch of s) {
        if (ch === OPENS[k]) depth++;
        else if (ch === CLOSES[k]) depth--;
      }
      if (depth < 0) {
        s = s.slice(0, -1);
        continue;
      }
    }
    return s;
  }
}

export function webLinks(line: string): Found[] {
  const out: Found[] = [];
  for (const m of line.matchAll(/https?:\/\/[^\s"'<>`]+/g)) {
    const text = trimLink(m[0]);
    if (text.length > "https://".length - 1 && /^https?:\/\/./.test(text)) out.push({ start: m.index, end: m.index + text.length, text });
  }
  return out;
}

const FILE_RE = /((?:[A-Za-z]:)?(?:\.\.?[\\/]|[\\/])?(?:[\w.@+-]+[\\/])*[\w@+-][\w.@+-]*\.[A-Za-z0-9_]+)(?::(\d+)(?::(\d+))?|\((\d+)(?:, (\d+))?\)|", line (\d+))/g;

export function fileLinks(line: string): FileLinkFound[] {
  const web = webLinks(line);
  const out: FileLinkFound[] = [];
  for (const m of line.matchAll(FILE_RE)) {
    const start = m.index;
    const end = start + m[0].length;
    if (web.some((w) => start < w.end && end > w.start)) continue;
    const ln = Number(m[2] ?? m[4] ?? m[6]);
    const col = m[3] ?? m[5];
    out.push({ start, end, text: m[0], path: m[1]!, line: ln, ...(col !== undefined ? { col: Number(col) } : {}) });
  }
  return out;
}

export interface Candidate {
  checkout: string; // "" for the project root
  folder: string; // its absolute folder
}

const isAbs = (p: string) => p.startsWith("/") || /^[A-Z]:\//.test(p);

// Whether `path` lies inside `folder` by whole path components.
export function inside(path: string, folder: string): boolean {
  const f = folder.replace(/\/+$/, "");
  return path === f || path.startsWith(`${f}/`);
}

// The checkout and relative path a file link names, or undefined when it is no
// link: `names` gives a checkout's file names, or undefined while unknown.
export function resolveFile(raw: string, candidates: readonly Candidate[], names: (checkout: string) => ReadonlySet<string> | undefined): { checkout: string; path: string } | undefined {
  let p = raw.replace(/\\/g, "/").replace(/^([a-z]):/, (_, d: string) => `${d.toUpperCase()}:`);
  const seen = new Set<string>();
  for (const c of candidates) {
    if (seen.has(c.checkout)) continue;
    seen.add(c.checkout);
    let rel: string;
    if (isAbs(p)) {
      if (c.folder === "" || !inside(p, c.folder) || p.length <= c.folder.replace(/\/+$/, "").length) continue;
      rel = p.slice(c.folder.replace(/\/+$/, "").length + 1);
    } else {
      rel = p.replace(/^\.\//, "");
      if (rel.startsWith("../")) return undefined;
    }
    if (names(c.checkout)?.has(rel)) return { checkout: c.checkout, path: rel };
  }
  return undefined;
}

// The font size that fits the host's columns in a narrower window: the largest
// half-pixel step not above size × proposed ÷ host, never below 10 px unless
// the font already was.
export function shrunkFont(size: number, proposedCols: number, hostCols: number): number {
  if (proposedCols >= hostCols || hostCols <= 0) return size;
  const f = Math.floor(((size * proposedCols) / hostCols) * 2) / 2;
  return Math.max(f, Math.min(size, 10));
}
