// Builds the web client into one folder that the host embeds:
//   node build.mjs [--out DIR]        the client (default: dist/)
//   node build.mjs --tests DIR        bundle test/*.test.ts into DIR and run them with node --test
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { basename, dirname, join, relative, resolve } from "node:path";
import { createHash } from "node:crypto";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import { availableParallelism } from "node:os";
import { Worker } from "node:worker_threads";

const here = dirname(fileURLToPath(import.meta.url));

function arg(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

// ---- the client ----

const THEME = "#17181b";
// Text files that get a gzip twin when it is smaller.
const TWIN = /\.(html|js|css|svg|webmanifest|json|map)$/;

function write(out, name, data) {
  const path = join(out, name);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
}

function escapeAttr(s) {
  return s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}

function indexHtml(script, style, preload = []) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover, interactive-widget=resizes-content">
<meta name="apple-mobile-web-app-title" content="Quillmere">
<meta name="apple-mobile-web-app-capable" content="yes">
<meta name="mobile-web-app-capable" content="yes">
<meta name="apple-mobile-web-app-status-bar-style" content="black-translucent">
<meta name="theme-color" content="${THEME}">
<meta name="color-scheme" content="dark">
<link rel="icon" href="/icon.svg" type="image/svg+xml">
<link rel="manifest" href="/manifest.webmanifest">
<link rel="apple-touch-icon" href="/icon-180.png">
<title>Quillmere</title>
${style ? `<link rel="stylesheet" href="/${escapeAttr(style)}">\n` : ""}${preload.map((p) => `<link rel="modulepreload" href="/${escapeAttr(p)}">\n`).join("")}<script type="module" src="/${escapeAttr(script)}"></script>
</head>
<body>
<div id="app"></div>
</body>
</html>
`;
}

// The mark: a ring with a short tail, in the dock colour of each state.
function iconSvg(ring, dot) {
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<rect width="64" height="64" rx="14" fill="${THEME}"/>
<circle cx="31" cy="30" r="16" fill="none" stroke="${ring}" stroke-width="7"/>
<path d="M39 39 L50 50" stroke="${ring}" stroke-width="7" stroke-linecap="round"/>
${dot ? `<circle cx="51" cy="13" r="8" fill="${dot}"/>\n` : ""}</svg>
`;
}

const RING = [0x6a, 0xa3, 0xff];
const WAIT = [0xff, 0xb0, 0x3b];
const BG = [0x17, 0x18, 0x1b];

// A PNG of the same mark, drawn with a little anti-aliasing. `pad` shrinks the
// mark into the safe zone of a maskable icon.
function iconPng(size, ring, dot, pad = 0) {
  const px = new Uint8Array(size * size * 4);
  const scale = (size * (1 - 2 * pad)) / 64;
  const off = size * pad;
  const cover = (d) => Math.max(0, Math.min(1, 0.5 - d / scale));
  const segDist = (x, y, ax, ay, bx, by) => {
    const dx = bx - ax, dy = by - ay;
    const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
    return Math.hypot(x - ax - t * dx, y - ay - t * dy);
  };
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      const x = (i + 0.5 - off) / scale, y = (j + 0.5 - off) / scale;
      let c = BG;
      let a = 1;
      if (pad === 0) {
        // rounded corners outside the maskable variant
        const qx = Math.max(Math.abs(x - 32) - 18, 0), qy = Math.max(Math.abs(y - 32) - 18, 0);
        a = cover(Math.hypot(qx, qy) - 14);
      }
      const ringD = Math.abs(Math.hypot(x - 31, y - 30) - 16) - 3.5;
      const tailD = segDist(x, y, 39, 39, 50, 50) - 3.5;
      const m = cover(Math.min(ringD, tailD));
      let col = BG.map((b, k) => b + (ring[k] - b) * m);
      if (dot) {
        const dm = cover(Math.hypot(x - 51, y - 13) - 8);
        col = col.map((b, k) => b + (dot[k] - b) * dm);
      }
      c = col;
      const p = (j * size + i) * 4;
      px[p] = Math.round(c[0]);
      px[p + 1] = Math.round(c[1]);
      px[p + 2] = Math.round(c[2]);
      px[p + 3] = Math.round(a * 255);
    }
  }
  return encodePng(size, size, px);
}

const CRC = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  Buffer.from(data).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

function encodePng(w, h, rgba) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 4 + 1)] = 0;
    Buffer.from(rgba.buffer, y * w * 4, w * 4).copy(raw, y * (w * 4 + 1) + 1);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function manifest() {
  return (
    JSON.stringify(
      {
        id: "/",
        name: "Quillmere",
        short_name: "Quillmere",
        start_url: "/",
        scope: "/",
        display: "standalone",
        background_color: THEME,
        theme_color: THEME,
        icons: [
          { src: "/icon-192.png", sizes: "192x192", type: "image/png", purpose: "any" },
          { src: "/icon-512.png", sizes: "512x512", type: "image/png", purpose: "any" },
          { src: "/icon-maskable-512.png", sizes: "512x512", type: "image/png", purpose: "maskable" },
          { src: "/icon.svg", sizes: "any", type: "image/svg+xml", purpose: "any" },
        ],
      },
      null,
      2,
    ) + "\n"
  );
}

// The twins are made by Zopfli: plain gzip that any browser reads, a twentieth
// smaller than zlib's best. It is slow, so a few workers share the files, the
// largest first.
async function addTwins(out) {
  const files = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (TWIN.test(e.name)) files.push({ p, size: statSync(p).size });
    }
  };
  walk(out);
  const queue = files.sort((a, b) => b.size - a.size).map((f) => f.p);
  const workers = Array.from({ length: Math.max(1, Math.min(4, availableParallelism() - 1, queue.length)) }, () => new Worker(join(here, "tools/twin.mjs")));
  try {
    await Promise.all(
      workers.map(
        (w) =>
          new Promise((done, fail) => {
            const next = () => (queue.length > 0 ? w.postMessage(queue.shift()) : done());
            w.on("message", next);
            w.on("error", fail);
            w.on("exit", (code) => fail(new Error(`build: a gzip worker stopped (${code})`)));
            next();
          }),
      ),
    );
  } finally {
    await Promise.all(workers.map((w) => w.terminate()));
  }
}

// The service worker: a plain script at the root, so its scopes may lie anywhere.
async function buildWorker(out) {
  const r = await esbuild.build({
    entryPoints: [join(here, "src/sw/worker.ts")],
    bundle: true,
    format: "iife",
    target: ["es2022"],
    minify: true,
    write: false,
    legalComments: "none",
    logLevel: "warning",
  });
  write(out, "sw.js", r.outputFiles[0].contents);
}

async function buildClient(out) {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(join(out, "assets"), { recursive: true });
  const result = await esbuild.build({
    entryPoints: [join(here, "src/app/main.tsx")],
    bundle: true,
    format: "esm",
    target: ["es2022"],
    minify: true,
    // heavy views load on first use, each in a chunk of its own
    splitting: true,
    write: false,
    outdir: join(out, "assets"),
    entryNames: "[name]-[hash]",
    chunkNames: "[name]-[hash]",
    assetNames: "[name]-[hash]",
    jsx: "automatic",
    jsxImportSource: "preact",
    legalComments: "none",
    loader: { ".woff2": "file" },
    metafile: true,
    logLevel: "warning",
  });
  let script = "";
  let style = "";
  const outputs = new Map(); // "assets/x.js" -> its metafile entry
  for (const f of result.outputFiles) {
    const name = f.path.slice(resolve(out).length + 1).replace(/\\/g, "/");
    write(out, name, f.contents);
    const meta = result.metafile.outputs[Object.keys(result.metafile.outputs).find((k) => resolve(k) === f.path)];
    if (meta !== undefined) outputs.set(name, meta);
    if (meta?.entryPoint !== undefined && resolve(meta.entryPoint) === join(here, "src/app/main.tsx")) {
      script = name;
      if (meta.cssBundle) style = meta.cssBundle.slice(meta.cssBundle.indexOf("assets/"));
    }
  }
  if (script === "") throw new Error("build: no entry script came out");
  style = await splitStyle(out, style, result.metafile, outputs);
  script = await mergeFirst(out, script, outputs);
  const preload = [];
  write(out, "index.html", indexHtml(script, style, preload));
  write(out, "manifest.webmanifest", manifest());
  await buildWorker(out);
  write(out, "icon.svg", iconSvg("#6aa3ff"));
  write(out, "icon-idle.svg", iconSvg("#8b8f99"));
  write(out, "icon-waiting.svg", iconSvg("#6aa3ff", "#ffb03b"));
  write(out, "icon-180.png", iconPng(180, RING));
  write(out, "icon-192.png", iconPng(192, RING));
  write(out, "icon-waiting-192.png", iconPng(192, RING, WAIT));
  write(out, "icon-512.png", iconPng(512, RING));
  write(out, "icon-maskable-512.png", iconPng(512, RING, null, 0.1));
  write(out, ".keep", "");
  await addTwins(out);
  console.log(`web: built ${script}${style ? " and " + style : ""} into ${out}`);
  // What the first render fetches: the entry, the chunks it imports at once and its style.
  const first = [script, ...preload, ...(style ? [style] : [])];
  const raw = first.reduce((n, f) => n + statSync(join(out, f)).size, 0);
  const gz = first.reduce((n, f) => n + statSync(join(out, existsSync(join(out, f + ".gz")) ? f + ".gz" : f)).size, 0);
  console.log(`web: first render ${first.length} files, ${raw} bytes raw, ${gz} bytes gzip`);
}

// The sheets the entry's first render does not need: the views', the toast's
// and menus', and each layout's own, which only that layout's chunk waits for
// (a phone never fetches the desk's). esbuild puts them in the entry's sheet
// all the same.
const LATER_STYLES = ["src/theme/views.css", "src/ui/popups.css", "src/desk/desk.css", "src/phone/phone.css"];

// Fetches a style sheet once, after the others, and settles once it applies,
// or failed: a view drawn unstyled beats one never drawn. Runs in the page,
// written into the chunks that wait for a sheet.
function styleLoader() {
  const sheets = new Map();
  return (href) => {
    let p = sheets.get(href);
    if (p === undefined) {
      const link = document.createElement("link");
      link.rel = "stylesheet";
      link.href = href;
      p = new Promise((done) => (link.onload = link.onerror = () => done()));
      document.head.appendChild(link);
      sheets.set(href, p);
    }
    return p;
  };
}

// Takes each later sheet out of the entry's into a file of its own, which each
// chunk holding a module that imports it waits for before it runs. Their rules
// came last in the entry's sheet and come last still.
async function splitStyle(out, style, metafile, outputs) {
  const cwd = (p) => relative(process.cwd(), join(here, p)).replace(/\\/g, "/");
  const laters = LATER_STYLES.map(cwd).filter((l) => metafile.inputs[l] !== undefined);
  if (!style || laters.length === 0) return style;
  const sheet = Object.entries(metafile.outputs).find(([k]) => relative(out, resolve(k)).replace(/\\/g, "/") === style)[1];
  const reached = (from, kinds) => {
    const seen = new Set();
    const walk = (p) => {
      if (seen.has(p)) return;
      seen.add(p);
      for (const i of metafile.inputs[p]?.imports ?? []) if (kinds.includes(i.kind)) walk(i.path);
    };
    walk(from);
    return seen;
  };
  const early = reached(cwd("src/app/main.tsx"), ["import-statement", "import-rule"]);
  for (const l of laters) if (early.has(l)) throw new Error(`build: the first render imports ${l}`);
  const moved = new Set(laters.flatMap((l) => [...reached(l, ["import-rule"])]));
  const css = async (files) => {
    const r = await esbuild.build({
      stdin: { contents: files.map((p) => `@import ${JSON.stringify(resolve(p))};`).join("\n"), loader: "css", resolveDir: process.cwd() },
      bundle: true,
      minify: true,
      target: ["es2022"],
      legalComments: "none",
      loader: { ".woff2": "file" },
      outdir: join(out, "assets"),
      assetNames: "[name]-[hash]",
      write: false,
      logLevel: "warning",
    });
    const text = r.outputFiles.find((f) => f.path.endsWith(".css")).contents;
    return { text, sum: createHash("sha256").update(text).digest("base64url").replace(/[-_]/g, "").slice(0, 8).toUpperCase() };
  };
  const first = await css(Object.keys(sheet.inputs).filter((p) => !moved.has(p)));
  const sheets = [];
  for (const l of laters) sheets.push({ l, made: await css([l]) });
  // the entry's sheet, and the sheet esbuild writes for each view that imports a later one
  for (const n of outputs.keys()) if (n.endsWith(".css")) rmSync(join(out, n));
  const kept = `assets/main-${first.sum}.css`;
  write(out, kept, first.text);
  for (const { l, made } of sheets) {
    const name = `assets/${basename(l, ".css")}-${made.sum}.css`;
    write(out, name, made.text);
    const importers = Object.keys(metafile.inputs).filter((i) => metafile.inputs[i].imports.some((x) => x.path === l));
    const wait = `await (globalThis.__quillmereStyles ??= (${styleLoader})())(${JSON.stringify(`/${name}`)});\n`;
    for (const [n, meta] of outputs)
      if (n.endsWith(".js") && importers.some((i) => meta.inputs[i] !== undefined)) writeFileSync(join(out, n), wait + readFileSync(join(out, n), "utf8"));
  }
  return kept;
}

// The layouts, one of which every visit shows at once (app/main.tsx fetches
// the one it starts with before the first render asks).
const LAYOUTS = ["src/app/deskpage.tsx", "src/phone/shell.tsx"];

// The entry and every chunk it imports at once load together on every visit,
// yet esbuild cuts them into a chunk per set of views that share a module: a
// few dozen small files, each a request and each compressed alone. They are
// bundled again into one file, which exports what the views loaded later take
// from them; those views are bundled again to take it from there. The chunks
// every layout imports at once join them, as one layout always loads. Then
// each view loaded later takes in the chunks it imports that nothing reaches
// but through it: they load with it and only after it, so they cost nothing
// there. As every file is then renamed, the new names carry a hash of the
// whole build, so a cached file never meets a file of another build.
async function mergeFirst(out, script, outputs) {
  const assets = join(out, "assets");
  // the metafile names files from the working directory
  const rel = (p) => relative(out, resolve(p)).replace(/\\/g, "/");
  const edges = (name, kinds) => outputs.get(name).imports.filter((i) => kinds.includes(i.kind)).map((i) => rel(i.path));
  const reach = (from, kinds, avoid) => {
    const seen = new Set();
    const walk = (n) => {
      if (seen.has(n) || n === avoid) return;
      seen.add(n);
      for (const m of edges(n, kinds)) walk(m);
    };
    walk(from);
    return seen;
  };
  const statics = (name) => reach(name, ["import-statement"]);
  const first = statics(script);
  const scripts = [...outputs.keys()].filter((n) => n.endsWith(".js")).sort();
  // A chunk that waits for a later sheet stays apart, or its group would wait
  // too; a view that waits itself takes its own chunks all the same, as they
  // load with it alone.
  const waits = new Set(scripts.filter((n) => readFileSync(join(out, n), "utf8").startsWith("await (globalThis.__quillmereStyles")));
  for (const n of first) if (waits.has(n)) throw new Error(`build: the first render waits for a later sheet (${n})`);
  const layouts = LAYOUTS.map((l) => {
    const n = scripts.find((n) => outputs.get(n).entryPoint !== undefined && resolve(outputs.get(n).entryPoint) === join(here, l));
    if (n === undefined) throw new Error(`build: the layout ${l} is not loaded on its own`);
    return n;
  });
  const each = layouts.map(statics);
  for (const n of each[0]) if (each.every((e) => e.has(n)) && !layouts.includes(n) && ![...statics(n)].some((m) => waits.has(m))) first.add(n);
  if (first.size === 1) return script;
  // groups: the file each merged chunk went into, keyed by its head
  const groups = new Map([[script, first]]);
  const taken = new Set(first);
  const loadedLater = scripts.filter((n) => outputs.get(n).entryPoint !== undefined && !taken.has(n));
  const dynamicTargets = new Set(scripts.flatMap((n) => edges(n, ["dynamic-import"])));
  for (const head of loadedLater) {
    if (taken.has(head)) continue;
    const around = reach(script, ["import-statement", "dynamic-import"], head);
    // what an earlier group takes from stays apart too, so no two groups import each other
    const takenFrom = new Set([...taken].filter((n) => !first.has(n)).flatMap((n) => edges(n, ["import-statement"])));
    const mine = new Set([...statics(head)].filter((n) => n === head || (!taken.has(n) && !around.has(n) && !waits.has(n) && !dynamicTargets.has(n) && !takenFrom.has(n))));
    // A chunk left out must not import one taken in, or the group and it would
    // import each other and run in another order than they were written for.
    for (let changed = true; changed; ) {
      changed = false;
      for (const n of statics(head)) {
        if (mine.has(n) || first.has(n)) continue;
        for (const m of statics(n))
          if (mine.has(m) && m !== head) {
            mine.delete(m);
            changed = true;
          }
      }
    }
    if (mine.size < 2) continue;
    groups.set(head, mine);
    for (const n of mine) taken.add(n);
  }
  // the build's own way of merging is part of what a name stands for
  const sum = createHash("sha256").update(readFileSync(fileURLToPath(import.meta.url)));
  for (const n of scripts) sum.update(n).update(readFileSync(join(out, n)));
  const build = sum.digest("hex");
  const tag = (s) => createHash("sha256").update(s).update(build).digest("base64url").replace(/[-_]/g, "").slice(0, 8).toUpperCase();
  const named = (n) => `assets/${basename(n).replace(/-[A-Z0-9]+\.js$/, "")}-${tag(n)}.js`;
  const fileOf = new Map(); // head -> the merged file
  for (const head of groups.keys()) fileOf.set(head, head === script ? `assets/main-${tag("main")}.js` : named(head));
  const groupOf = new Map(); // merged chunk -> its head
  for (const [head, members] of groups) for (const n of members) groupOf.set(n, head);
  const renamed = new Map(scripts.filter((n) => !groupOf.has(n)).map((n) => [n, named(n)]));
  for (const [head, file] of fileOf) if (head !== script) renamed.set(head, file);
  // each export of a merged chunk under a name of its own; short, as every
  // view loaded later imports dozens of them
  let names = 0;
  const alias = new Map([...groupOf.keys()].filter((n) => n !== script).map((n) => [n, new Map(outputs.get(n).exports.map((e) => [e, `$${(names++).toString(36)}`]))]));
  const local = (p) => relative(out, resolve(assets, p)).replace(/\\/g, "/");
  const options = { bundle: true, format: "esm", target: ["es2022"], minify: true, legalComments: "none", write: false, logLevel: "warning" };
  // Bundles one file again: chunks of its own group are taken in, a merged
  // chunk of another group is taken from that group's file by its other name,
  // and any other file is imported by its new name.
  const rebuild = async (what, own, input, entryGroup = false) => {
    const r = await esbuild.build({
      ...options,
      ...input,
      plugins: [
        {
          name: "groups",
          setup(b) {
            b.onResolve({ filter: /.*/ }, (a) => {
              if (a.kind === "entry-point" || a.namespace === "group") return undefined;
              const m = local(join(a.resolveDir, a.path));
              if (own.has(m)) return undefined;
              // a group's head is loaded later by the name of its group's file
              if (a.kind === "dynamic-import" && renamed.has(m)) return { path: `./${basename(renamed.get(m))}`, external: true };
              if (groupOf.has(m)) {
                if (a.kind !== "import-statement" || m === script) throw new Error(`build: ${what} takes ${m} in a way the merge cannot give`);
                return { path: m, namespace: "group" };
              }
              if (renamed.has(m)) return { path: `./${basename(renamed.get(m))}`, external: true };
              return undefined;
            });
            b.onResolve({ filter: /.*/, namespace: "group" }, (a) => ({ path: a.path, external: true }));
            // A chunk imported for its side effects alone, and merged into the
            // entry, has run before anything loaded later: the import goes, or it
            // would bring every name of the chunk along.
            b.onLoad({ filter: /\.js$/ }, (a) => {
              const n = local(a.path);
              if (entryGroup || a.namespace !== "file" || !outputs.has(n)) return undefined;
              const text = readFileSync(a.path, "utf8");
              // the imports open the chunk, after the wait for a later sheet where it has one
              const head = /^(?:await \(globalThis\.__quillmereStyles[\s\S]*?\("\/assets\/[^"]+\.css"\);\n)*(?:import[^;]*;)*/.exec(text)[0];
              const kept = head.replace(/import"\.\/([^"]+\.js)";/g, (all, f) => (first.has(`assets/${f}`) && `assets/${f}` !== script ? "" : all));
              return { contents: kept + text.slice(head.length), loader: "js" };
            });
            b.onLoad({ filter: /.*/, namespace: "group" }, (a) => ({
              contents: `export { ${[...alias.get(a.path)].map(([e, x]) => `${x} as ${e}`).join(", ")} } from "./${basename(fileOf.get(groupOf.get(a.path)))}";`,
              loader: "js",
            }));
          },
        },
      ],
    });
    return r.outputFiles[0].contents;
  };
  const made = new Map();
  for (const [head, members] of groups) {
    const others = [...members].filter((n) => n !== script);
    const entry = [
      head === script ? `import "./${basename(script)}";` : `export { ${outputs.get(head).exports.join(", ")} } from "./${basename(head)}";`,
      ...others.map((n) => `export { ${[...alias.get(n)].map(([e, a]) => `${e} as ${a}`).join(", ")} } from "./${basename(n)}";`),
    ].join("\n");
    made.set(fileOf.get(head), await rebuild(fileOf.get(head), members, { stdin: { contents: entry, resolveDir: assets, loader: "js" } }, head === script));
  }
  for (const [n, to] of renamed) if (!groups.has(n)) made.set(to, await rebuild(n, new Set([n]), { entryPoints: [join(out, n)] }));
  for (const n of scripts) rmSync(join(out, n));
  for (const [n, data] of made) write(out, n, data);
  return fileOf.get(script);
}

// ---- the tests ----

async function runTests(dir) {
  rmSync(dir, { recursive: true, force: true });
  const tests = readdirSync(join(here, "test"))
    .filter((n) => n.endsWith(".test.ts"))
    .sort();
  await esbuild.build({
    entryPoints: tests.map((n) => join(here, "test", n)),
    bundle: true,
    platform: "node",
    format: "esm",
    target: ["node20"],
    outdir: dir,
    outExtension: { ".js": ".mjs" },
    sourcemap: "inline",
    logLevel: "warning",
  });
  const files = tests.map((n) => join(dir, n.replace(/\.ts$/, ".mjs")));
  const only = arg("--only");
  const r = spawnSync(process.execPath, ["--enable-source-maps", "--test", ...files.filter((f) => !only || f.includes(only))], {
    stdio: "inherit",
    env: { ...process.env, QM_REPO: process.env.QM_REPO ?? resolve(here, "..") },
  });
  process.exit(r.status ?? 1);
}

const testsDir = arg("--tests");
if (testsDir !== undefined) await runTests(resolve(testsDir));
else await buildClient(resolve(arg("--out") ?? join(here, "dist")));
