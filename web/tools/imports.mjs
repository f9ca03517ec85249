// Checks the layers of the web client's folders (run by `npm run check`):
//   ui/ and notify/ import nothing from app/;
//   desk/ imports no feature folder;
//   link/ imports only itself and the generated method table;
//   no import circle holds more than one file.
// The imports that break these today (the shell's of the features, until the
// features register themselves; ui/ and notify/ reaching the model) and the
// circles they close are listed in imports.allowed.json. The list can only
// shrink: a new import or circle fails, and so does an entry that is no longer
// true (`node tools/imports.mjs --shrink` drops those, and adds nothing).
// Circles count type-only imports too: they tie the files as tightly for a reader.
//
//   node tools/imports.mjs [--shrink] [--src DIR] [--allowed FILE]
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

function arg(name, d) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : d;
}

export const FEATURES = ["editor", "files", "git", "debug", "lsp", "phone", "runs", "search", "sessions", "settings", "team", "term"];

// Each rule binds the files of one folder; `to` is the first part of the imported
// file's path under src/ ("" for the files at its top, such as proto.gen.ts).
const RULES = [
  { from: "ui", refuse: (to) => to === "app", says: "ui/ imports nothing from app/", listed: true },
  { from: "notify", refuse: (to) => to === "app", says: "notify/ imports nothing from app/", listed: true },
  { from: "desk", refuse: (to) => FEATURES.includes(to), says: "desk/ imports no feature folder", listed: true },
  { from: "link", refuse: (to) => to !== "link" && to !== "", says: "link/ imports nothing above it" },
];

function sources(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...sources(p));
    else if (/\.tsx?$/.test(e.name) && !e.name.endsWith(".d.ts")) out.push(p);
  }
  return out;
}

// import and export-from statements (type-only ones too), bare imports and
// import() calls.
const STATEMENT =
  /(?:^|[;\n])\s*(?:import|export)\s+[^;'"]*?\s*from\s*["']([^"']+)["']|(?:^|[;\n])\s*import\s*["']([^"']+)["']|\bimport\(\s*["']([^"']+)["']\s*\)/g;

export function importsOf(text) {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
  const out = [];
  for (const m of code.matchAll(STATEMENT)) {
    out.push(m[1] ?? m[2] ?? m[3]);
  }
  return out;
}

function resolveSpec(from, spec) {
  if (!spec.startsWith(".")) return undefined;
  const base = resolve(dirname(from), spec);
  for (const c of [base, base + ".ts", base + ".tsx", join(base, "index.ts"), join(base, "index.tsx")])
    if (/\.tsx?$/.test(c) && existsSync(c) && statSync(c).isFile()) return c;
  return undefined;
}

export const folderOf = (rel) => (rel.includes("/") ? rel.slice(0, rel.indexOf("/")) : "");

// The imports of each file under src, by paths relative to it.
export function graph(src) {
  const edges = new Map();
  for (const f of sources(src).sort()) {
    const list = [];
    for (const spec of importsOf(readFileSync(f, "utf8"))) {
      const to = resolveSpec(f, spec);
      if (to !== undefined) list.push(relative(src, to).replace(/\\/g, "/"));
    }
    edges.set(relative(src, f).replace(/\\/g, "/"), list);
  }
  return edges;
}

// Circles of more than one file: the strongly connected parts of the graph.
export function circles(edges) {
  let next = 0;
  const idx = new Map(), low = new Map(), on = new Set(), stack = [], out = [];
  const visit = (v) => {
    idx.set(v, next);
    low.set(v, next);
    next++;
    stack.push(v);
    on.add(v);
    for (const to of edges.get(v) ?? []) {
      if (!edges.has(to)) continue;
      if (!idx.has(to)) {
        visit(to);
        low.set(v, Math.min(low.get(v), low.get(to)));
      } else if (on.has(to)) low.set(v, Math.min(low.get(v), idx.get(to)));
    }
    if (low.get(v) === idx.get(v)) {
      const part = [];
      let w;
      do {
        w = stack.pop();
        on.delete(w);
        part.push(w);
      } while (w !== v);
      if (part.length > 1) out.push(part.sort());
    }
  };
  for (const v of edges.keys()) if (!idx.has(v)) visit(v);
  return out.sort((a, b) => b.length - a.length || a[0].localeCompare(b[0]));
}

// What breaks the layers against the allowed list: { problems, circles, made }.
export function check(edges, allowed) {
  const problems = [];
  const listed = new Set(allowed.imports ?? []);
  const made = new Set();
  for (const [from, list] of edges) {
    const rule = RULES.find((r) => r.from === folderOf(from));
    if (rule === undefined) continue;
    for (const to of list) {
      if (!rule.refuse(folderOf(to))) continue;
      const edge = `${from} -> ${to}`;
      if (rule.listed && listed.has(edge)) made.add(edge);
      else problems.push(`${edge}: ${rule.says}`);
    }
  }
  for (const e of listed) if (!made.has(e)) problems.push(`${e}: listed in imports.allowed.json but no longer made; drop it (--shrink)`);

  const found = circles(edges);
  const known = (allowed.circles ?? []).map((c) => new Set(c));
  for (const c of found)
    if (!known.some((k) => c.every((f) => k.has(f)))) problems.push(`a new import circle of ${c.length} files: ${c.join(", ")}`);
  const inCircle = new Set(found.flat());
  for (const k of known)
    for (const f of k) if (!inCircle.has(f)) problems.push(`${f}: listed in an allowed circle but in none now; drop it (--shrink)`);
  return { problems, circles: found, made };
}

function main() {
  const src = resolve(arg("--src", join(here, "../src")));
  const file = resolve(arg("--allowed", join(here, "imports.allowed.json")));
  let allowed = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
  let r = check(graph(src), allowed);
  if (process.argv.includes("--shrink")) {
    const inCircle = new Set(r.circles.flat());
    allowed = {
      ...allowed,
      imports: (allowed.imports ?? []).filter((e) => r.made.has(e)),
      circles: (allowed.circles ?? []).map((c) => c.filter((f) => inCircle.has(f))).filter((c) => c.length > 1),
    };
    writeFileSync(file, JSON.stringify(allowed, null, 2) + "\n");
    r = check(graph(src), allowed);
  }
  for (const p of r.problems) console.error(`imports: ${p}`);
  if (r.problems.length > 0) {
    console.error(`imports: ${r.problems.length} problem(s); the rules are at the top of web/tools/imports.mjs`);
    process.exit(1);
  }
  const files = r.circles.reduce((n, c) => n + c.length, 0);
  console.log(`imports: the layers hold; ${r.made.size} listed import(s) across the layers, ${r.circles.length} listed circle(s) of ${files} files`);
}

// run as a program, not when bundled into a test
const self = fileURLToPath(import.meta.url);
if (self.endsWith("/imports.mjs") && process.argv[1] !== undefined && resolve(process.argv[1]) === self) main();
