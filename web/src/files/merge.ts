// Line-based three-way merge of a buffer with the file on disk: both sides are
// diffed against the text the buffer was loaded from, changes on one side only
// are taken, and overlapping different changes become conflict blocks between
// markers. Lines keep their own line endings, so a merge never rewrites them.

export const MERGE_LABELS = { ours: "Your unsaved text", base: "As you opened it", theirs: "On disk" } as const;

export type MergeResult =
  | { kind: "merged"; text: string; conflicts: number }
  | { kind: "marked" }
  | { kind: "tooDifferent" };

// Beyond this many differing lines a side is "too different" to merge here:
// the diff would be slow and the result unreadable.
const MAX_EDITS = 4000;

export function splitLines(text: string): string[] {
  const out: string[] = [];
  let start = 0;
  for (;;) {
    const nl = text.indexOf("\n", start);
    if (nl < 0) break;
    out.push(text.slice(start, nl + 1));
    start = nl + 1;
  }
  if (start < text.length) out.push(text.slice(start));
  return out;
}

const MARKER = /^(<{7}|={7}|>{7}|\|{7})( |\r?\n|$)/;

export function hasMarkers(lines: readonly string[]): boolean {
  return lines.some((l) => MARKER.test(l));
}

// For each line of `a`, the index of the line of `b` it is matched with (or -1),
// from a shortest edit script (Myers); null when more than `max` edits are needed.
export function matchLines(a: readonly string[], b: readonly string[], max = MAX_EDITS): Int32Array | null {
  const n = a.length;
  const m = b.length;
  const match = new Int32Array(n).fill(-1);
  // Common head and tail are matched directly; the search runs on the middle.
  let head = 0;
  while (head < n && head < m && a[head] === b[head]) match[head] = head++;
  let tail = 0;
  while (tail < n - head && tail < m - head && a[n - 1 - tail] === b[m - 1 - tail]) {
    match[n - 1 - tail] = m - 1 - tail;
    tail++;
  }
  const an = n - head - tail;
  const bm = m - head - tail;
  if (an === 0 || bm === 0) return match;
  const limit = Math.min(an + bm, max);
  const off = limit + 1;
  const v = new Int32Array(2 * limit + 3);
  const trace: Int32Array[] = [];
  let found = -1;
  for (let d = 0; d <= limit && found < 0; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1]! < v[off + k + 1]!) ? v[off + k + 1]! : v[off + k - 1]! + 1;
      let y = x - k;
      while (x < an && y < bm && a[head + x] === b[head + y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= an && y >= bm) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return null;
  // Walk the trace back, recording the diagonals (matched lines).
  let x = an;
  let y = bm;
  for (let d = found; d > 0; d--) {
    const pv = trace[d]!;
    const k = x - y;
    const prevK = k === -d || (k !== d && pv[off + k - 1]! < pv[off + k + 1]!) ? k + 1 : k - 1;
    const px = pv[off + prevK]!;
    const py = px - prevK;
    // The snake after the edit step ends here; its start is one step past (px, py).
    while (x > px && y > py) {
      match[head + x - 1] = head + y - 1;
      x--;
      y--;
    }
    x = px;
    y = py;
  }
  while (x > 0 && y > 0) {
    match[head + x - 1] = head + y - 1;
    x--;
    y--;
  }
  return match;
}

const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((l, i) => l === b[i]);

export function merge3(base: string, ours: string, theirs: string): MergeResult {
  const b = splitLines(base);
  const o = splitLines(ours);
  const t = splitLines(theirs);
  if (hasMarkers(b) || hasMarkers(o) || hasMarkers(t)) return { kind: "marked" };
  const mo = matchLines(b, o);
  const mt = matchLines(b, t);
  if (mo === null || mt === null) return { kind: "tooDifferent" };
  const out: string[] = [];
  let conflicts = 0;
  let ib = 0;
  let io = 0;
  let it = 0;
  const eol = (lines: string[]) => {
    // A block's last line may lack a line break when it ended the file; the
    // marker after it must still start on a line of its own.
    const last = lines[lines.length - 1];
    if (last !== undefined && !last.endsWith("\n")) lines[lines.length - 1] = last + "\n";
    return lines;
  };
  while (ib < b.length || io < o.length || it < t.length) {
    if (ib < b.length && mo[ib] === io && mt[ib] === it) {
      out.push(b[ib]!);
      ib++;
      io++;
      it++;
      continue;
    }
    // The unstable chunk runs to the next base line both sides kept.
    let next = ib;
    while (next < b.length && (mo[next]! < 0 || mt[next]! < 0)) next++;
    const eo = next < b.length ? mo[next]! : o.length;
    const et = next < b.length ? mt[next]! : t.length;
    const cb = b.slice(ib, next);
    const co = o.slice(io, eo);
    const ct = t.slice(it, et);
    if (same(co, cb)) out.push(...ct);
    else if (same(ct, cb) || same(co, ct)) out.push(...co);
    else {
      conflicts++;
      out.push(`<<<<<<< ${MERGE_LABELS.ours}\n`, ...eol(co), `||||||| ${MERGE_LABELS.base}\n`, ...eol(cb));
      out.push("=======\n", ...eol(ct), `>>>>>>> ${MERGE_LABELS.theirs}\n`);
    }
    ib = next;
    io = eo;
    it = et;
  }
  return { kind: "merged", text: out.join(""), conflicts };
}
