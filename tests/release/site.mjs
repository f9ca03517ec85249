// A stand-in for the download site, the code-hosting service's release files and
// its release list, on the loopback: `node site.mjs <folder>`.
//
// It serves the files under <folder>/www as they are (the query is ignored), so
// a test lays out what it made with tar, gzip, zip and openssl there: the site's
// "latest.json" and per-version folders, the mirror's "<repo>/releases/download/
// <version>/<file>", the list "repos/<repo>/releases". Once listening it writes
// its port to <folder>/port, and it adds one JSON line per request to
// <folder>/seen.jsonl.
//
// <folder>/script.json, read again for every request, maps a path to what to do
// in place of the plain file:
//   {"from": "/other/path"}        serve that path's file instead (another version's manifest)
//   {"extra": 1}                   the file with that many more bytes (oversize)
//   {"corrupt": true}              the file with one byte changed (a wrong digest)
//   {"stall": true}                the headers and half the file, then silence
//   {"status": 403, "headers": {}} that status and those headers, no body (a rate limit)
//   {"redirect": "/there"}         a 302 to that address
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const root = path.resolve(process.argv[2] ?? ".");
const www = path.join(root, "www");

function script() {
  try {
    return JSON.parse(fs.readFileSync(path.join(root, "script.json"), "utf8"));
  } catch {
    return {};
  }
}

// The file a request path names, never outside www.
function fileOf(p) {
  const f = path.resolve(www, "." + decodeURIComponent(p));
  return f.startsWith(www + path.sep) ? f : null;
}

function answer(req, res) {
  const p = new URL(req.url, "http://site").pathname;
  fs.appendFileSync(
    path.join(root, "seen.jsonl"),
    JSON.stringify({ method: req.method, path: p, ua: req.headers["user-agent"] ?? "", api: req.headers["x-github-api-version"] ?? "", accept: req.headers.accept ?? "" }) + "\n",
  );
  const s = script()[p] ?? {};
  if (s.redirect) {
    res.writeHead(s.status ?? 302, { Location: s.redirect, "Content-Length": 0 });
    return res.end();
  }
  if (s.status) {
    res.writeHead(s.status, { "Content-Length": 0, ...(s.headers ?? {}) });
    return res.end();
  }
  const f = fileOf(s.from ?? p);
  let st;
  try {
    st = f && fs.statSync(f);
  } catch {}
  if (!st || !st.isFile()) {
    res.writeHead(404, { "Content-Length": 0 });
    return res.end();
  }
  if (!s.extra && !s.corrupt && !s.stall) {
    // Large archives stream from the disk.
    res.writeHead(200, { "Content-Length": st.size, "Content-Type": "application/octet-stream" });
    return fs.createReadStream(f).pipe(res);
  }
  let body = fs.readFileSync(f);
  if (s.extra) body = Buffer.concat([body, Buffer.alloc(s.extra, 0x41)]);
  if (s.corrupt && body.length) body[body.length >> 1] ^= 0xff;
  res.writeHead(200, { "Content-Length": body.length, "Content-Type": "application/octet-stream" });
  if (s.stall) {
    // Never ends; the client gives up and closes.
    res.write(body.subarray(0, body.length >> 1));
    return;
  }
  res.end(body);
}

const server = http.createServer((req, res) => {
  try {
    answer(req, res);
  } catch (e) {
    res.destroy(e);
  }
});
server.keepAliveTimeout = 1000;
server.listen(0, "127.0.0.1", () => {
  const tmp = path.join(root, "port.tmp");
  fs.writeFileSync(tmp, String(server.address().port));
  fs.renameSync(tmp, path.join(root, "port"));
});
for (const sig of ["SIGTERM", "SIGHUP", "SIGINT"]) process.on(sig, () => process.exit(0));
