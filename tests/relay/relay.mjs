// A stand-in for the relay's host interface, on loopback only, for the tests.
// It answers the host's calls below "/api/ide/v1/", keeps a journal of every
// request, and plays faults scripted per path, in order, before answering
// normally. Its own test interface lives below "/_test/":
//   POST /_test/fault   {"method","path","status","code","retryAfter","body"}
//   GET  /_test/journal [{"method","path","auth","body","at"}]
// On start it prints {"port": N} as one line.
import http from 'node:http';

const base = '/api/ide/v1/';
const journal = [];
const faults = new Map(); // "METHOD path" -> [fault]
const state = { routes: [], rendezvous: null };

function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let n = 0;
    req.on('data', (c) => {
      n += c.length;
      if (n > limit) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      parts.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

function answer(res, status, obj, headers = {}) {
  const body = obj === undefined ? '' : typeof obj === 'string' ? obj : JSON.stringify(obj);
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(body);
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://relay');
  let body = '';
  try {
    body = await readBody(req);
  } catch {
    return;
  }
  if (url.pathname === '/_test/fault' && req.method === 'POST') {
    const f = JSON.parse(body);
    const key = `${f.method} ${f.path}`;
    if (!faults.has(key)) faults.set(key, []);
    faults.get(key).push(f);
    return answer(res, 204);
  }
  if (url.pathname === '/_test/journal') return answer(res, 200, journal);
  if (!url.pathname.startsWith(base)) return answer(res, 404, { error: { code: 'not_found' } });
  const path = url.pathname.slice(base.length);
  journal.push({ method: req.method, path, auth: req.headers.authorization ?? '', body, at: Date.now() });
  const queue = faults.get(`${req.method} ${path}`);
  if (queue && queue.length) {
    const f = queue.shift();
    const headers = f.retryAfter !== undefined ? { 'Retry-After': String(f.retryAfter) } : {};
    const out = f.body !== undefined ? f.body : f.code !== undefined ? { error: { code: f.code } } : '';
    return answer(res, f.status, out, headers);
  }
  if (req.headers.authorization !== 'Bearer ' + process.env.RELAY_CREDENTIAL)
    return answer(res, 401, { error: { code: 'unauthorized' } });
  if (req.method === 'PUT' && path === 'host/routes') {
    state.routes = JSON.parse(body).routes;
    return answer(res, 204);
  }
  if (req.method === 'PUT' && path === 'host/rendezvous') {
    const r = JSON.parse(body);
    state.rendezvous = { hash: r.hash, until: Date.now() + r.ttlSeconds * 1000 };
    return answer(res, 204);
  }
  if (req.method === 'DELETE' && path === 'host/rendezvous') {
    state.rendezvous = null;
    return answer(res, 204);
  }
  answer(res, 404, { error: { code: 'not_found' } });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
