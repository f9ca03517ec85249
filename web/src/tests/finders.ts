// The "▶" markers of a file: which lines start a test or a program that can be
// run by name. A finder is picked by the file's path; each turns the file's
// lines into markers (a line from 1 and a name path, or null when the line
// cannot be run by name).

export interface Marker {
  line: number;
  name: string[] | null;
}

export type FinderKind = "goTest" | "goProgram" | "script" | "python";

const MAX_PATH = 20;
const SCRIPT_EXT = /\.(js|jsx|ts|tsx|mjs|cjs|mts|cts)$/i;
const TEST_FOLDERS = new Set(["test", "tests", "__tests__"]);
const TEST_STEM = /[._-](test|spec)$/i;

export function finderFor(path: string): FinderKind | undefined {
  const base = path.slice(path.lastIndexOf("/") + 1);
  if (path.endsWith("_test.go")) return "goTest";
  if (path.endsWith(".go")) return "goProgram";
  if (SCRIPT_EXT.test(base)) {
    const folders = path.split("/").slice(0, -1);
    const stem = base.replace(SCRIPT_EXT, "");
    if (folders.some((f) => TEST_FOLDERS.has(f)) || TEST_STEM.test(stem)) return "script";
    return undefined;
  }
  if (base.endsWith(".py") && (base.startsWith("test_") || base.endsWith("_test.py"))) return "python";
  return undefined;
}

export function findMarkers(path: string, text: string): Marker[] {
  switch (finderFor(path)) {
    case "goTest":
      return goTests(text);
    case "goProgram":
      return goPrograms(text);
    case "script":
      return scriptTests(text);
    case "python":
      return pythonTests(text);
    default:
      return [];
  }
}

// The test a line belongs to: the last marker at or before it.
export function testAt(markers: readonly Marker[], line: number): Marker | undefined {
  let found: Marker | undefined;
  for (const m of markers) {
    if (m.line > line) break;
    found = m;
  }
  return found;
}

const GO_TEST = /^func ((?:Test|Fuzz|Example)\w*)\(/;

export function goTests(text: string): Marker[] {
  const out: Marker[] = [];
  text.split("\n").forEach((l, i) => {
    if (!l.startsWith("func ")) return;
    const m = GO_TEST.exec(l);
    out.push({ line: i + 1, name: m !== null && m[1] !== "TestMain" ? [m[1]!] : null });
  });
  return out;
}

const CONSTRAINT = /^\/\/(go:build|\s*\+build)\b/;

export function goPrograms(text: string): Marker[] {
  const lines = text.split("\n");
  let ignored = false;
  let main = false;
  for (const l of lines) {
    if (CONSTRAINT.test(l) && /\bignore\b/.test(l)) ignored = true;
    if (/^package\s+main\b/.test(l)) {
      main = !ignored;
      break;
    }
    if (/^package\s/.test(l)) break;
  }
  const out: Marker[] = [];
  lines.forEach((l, i) => {
    if (l.startsWith("func ")) out.push({ line: i + 1, name: main && l.startsWith("func main()") ? ["main"] : null });
  });
  return out;
}

// ---- script tests ----

const CALL = /^(describe|suite|test|it)((?:\s*\.\s*[A-Za-z_$][\w$]*)*)\s*\(\s*/;
const REGEX_AFTER = new Set([..."(,=:[!&|?{};+-*%<>~^"]);

// The title at the start of `s` when it is a plain quoted text, else null.
function plainTitle(s: string): string | null {
  const q = s[0];
  if (q !== "'" && q !== '"' && q !== "`") return null;
  const end = s.indexOf(q, 1);
  if (end < 0) return null;
  const t = s.slice(1, end);
  return t.includes("\\") || (q === "`" && t.includes("${")) ? null : t;
}

type Mode = "code" | "line" | "block" | "sq" | "dq" | "tpl" | "re";

export function scriptTests(text: string): Marker[] {
  const out: Marker[] = [];
  const groups: { title: string | null; depth: number }[] = [];
  const templates: number[] = []; // the bracket depth of each open "${"
  let mode: Mode = "code";
  let depth = 0;
  let last = ""; // the last code character that is not white space
  let reClass = false;
  let lineNo = 1;
  let lineStart = true;
  for (let i = 0; i < text.length; i++) {
    if (lineStart) {
      lineStart = false;
      if (mode === "code") {
        let j = i;
        while (j < text.length && (text[j] === " " || text[j] === "\t")) j++;
        const m = CALL.exec(text.slice(j, text.indexOf("\n", j) < 0 ? text.length : text.indexOf("\n", j)));
        if (m !== null) {
          while (groups.length > 0 && groups[groups.length - 1]!.depth >= depth) groups.pop();
          const title = plainTitle(text.slice(j + m[0].length));
          const titles = [...groups.map((g) => g.title), title];
          const plain = titles.every((t): t is string => t !== null) && titles.length <= MAX_PATH;
          out.push({ line: lineNo, name: plain ? titles : null });
          if (m[1] === "describe" || m[1] === "suite") groups.push({ title, depth });
        }
      }
    }
    const c = text[i]!;
    const n = text[i + 1];
    if (c === "\n") {
      lineNo++;
      lineStart = true;
      if (mode === "line") mode = "code";
      if (mode === "sq" || mode === "dq" || mode === "re") mode = "code"; // unterminated: the line ends it
      continue;
    }
    switch (mode) {
      case "line":
        break;
      case "block":
        if (c === "*" && n === "/") {
          mode = "code";
          i++;
        }
        break;
      case "sq":
      case "dq":
        if (c === "\\") i++;
        else if (c === (mode === "sq" ? "'" : '"')) {
          mode = "code";
          last = c;
        }
        break;
      case "tpl":
        if (c === "\\") i++;
        else if (c === "`") {
          mode = "code";
          last = c;
        } else if (c === "$" && n === "{") {
          templates.push(depth);
          depth++;
          mode = "code";
          last = "{";
          i++;
        }
        break;
      case "re":
        if (c === "\\") i++;
        else if (reClass) reClass = c !== "]";
        else if (c === "[") reClass = true;
        else if (c === "/") {
          mode = "code";
          last = "/re";
        }
        break;
      case "code":
        if (c === " " || c === "\t" || c === "\r") break;
        if (c === "/" && n === "/") {
          mode = "line";
          i++;
          break;
        }
        if (c === "/" && n === "*") {
          mode = "block";
          i++;
          break;
        }
        if (c === "'") mode = "sq";
        else if (c === '"') mode = "dq";
        else if (c === "`") mode = "tpl";
        else if (c === "/" && (last === "" || REGEX_AFTER.has(last))) {
          mode = "re";
          reClass = false;
        } else if (c === "(" || c === "[" || c === "{") depth++;
        else if (c === ")" || c === "]" || c === "}") {
          if (c === "}" && templates.length > 0 && templates[templates.length - 1] === depth - 1) {
            templates.pop();
            depth--;
            mode = "tpl";
            break;
          }
          depth = Math.max(0, depth - 1);
          while (groups.length > 0 && groups[groups.length - 1]!.depth >= depth) groups.pop();
        }
        last = c;
        break;
    }
  }
  return out;
}

// ---- Python tests ----

const PY_DEF = /^([ \t]*)(?:(async[ \t]+def|def)|(class))[ \t]+([A-Za-z_]\w*)/;

export function pythonTests(text: string): Marker[] {
  const out: Marker[] = [];
  const open: { indent: number; name: string; counts: boolean; isClass: boolean }[] = [];
  text.split("\n").forEach((l, i) => {
    const body = l.trim();
    if (body === "" || body.startsWith("#")) return;
    const indent = l.length - l.trimStart().length;
    while (open.length > 0 && open[open.length - 1]!.indent >= indent) open.pop();
    const m = PY_DEF.exec(l);
    if (m === null) return;
    const isClass = m[3] !== undefined;
    const name = m[4]!;
    const inside = open.every((o) => o.isClass && o.counts);
    const counts = inside && (isClass ? name.startsWith("Test") : name.startsWith("test"));
    const path = [...open.map((o) => o.name), name];
    out.push({ line: i + 1, name: counts && path.length <= MAX_PATH ? path : null });
    open.push({ indent, name, counts, isClass });
  });
  return out;
}

// What a marker's menu says: the joined name path ("::" for Python).
export function markerName(kind: FinderKind, name: readonly string[]): string {
  return name.join(kind === "python" ? "::" : kind === "goProgram" ? "" : " > ");
}
