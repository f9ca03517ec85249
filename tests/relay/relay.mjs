// A stand-in for the relay, on loopback only, for the tests. It answers the
// host's calls below "/api/ide/v1/" (routes, rendezvous, push, the control
// WebSocket and tunnel WebSockets), the account and registration calls below
// "/api/v1/" and "/healthz", keeps a journal of everything, and plays faults
// scripted per path, in order, before answering normally. Journal and fault
// paths below "/api/ide/v1/" are written without that prefix; the others whole
// ("/api/v1/hosts", "/healthz").
// A fault may also carry "headers", "delay" (ms before answering) and "date"
// (the Date header's text, or null for none).
// Devices open tunnels below "/_device/": "route?routeId=&token=",
// "rendezvous?id=" or "email?fingerprint=", admitted by the hashes the host last
// put (a route token's SHA-256, base64url; a rendezvous id, base64url itself, by
// the SHA-384 of its bytes, as the host hashes it); their bytes pass through as
// binary messages.
// The tests' own interface lives below "/_test/":
//   POST /_test/fault    {"method","path","status","code","retryAfter","body"}
//   POST /_test/control  {"text"} | {"binary"} | {"close": code} | {"drop": true}
//   POST /_test/tunnels  {"split": n}: host-bound bytes cut into messages of n bytes
//   POST /_test/account  {"email","hosts":[{"id","name","online","self","lastSeen"}]}
//   POST /_test/verify   {"on","verified","code","matchCode","verifyUrl","ttlSeconds"}:
//                        registration starts need a verified e-mail address while on
//   GET  /_test/journal  [{"method","path","auth","protocol","body","at"}]
// On start it prints {"port": N} as one line; it ends when standard input does.
import crypto from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { WebSocketServer, WebSocket } = require('ws');

const base = '/api/ide/v1/';
const journal = [];
const faults = new Map(); // "METHOD path" -> [fault]
const state = { routes: [], rendezvous: null, control: null, split: 0, next: 1 };
const account = { email: 'someone@example.com', hosts: [] };
const verify = { on: false, verified: false, code: 'reg-1', matchCode: 'ABCD1234', verifyUrl: '', ttlSeconds: 600 };
const waiting = new Map(); // tunnel id -> device socket waiting for the host's dial
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
const hash = (t) => crypto.createHash('sha256').update(t).digest('base64url');
const rendezvousHash = (id) => crypto.createHash('sha384').update(Buffer.from(id, 'base64url')).digest('base64url');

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function playFault(res, f, errorOf) {
  if (f.delay) await sleep(f.delay);
  const headers = { ...(f.headers ?? {}) };
  if (f.retryAfter !== undefined) headers['Retry-After'] = String(f.retryAfter);
  if (f.date === null) res.sendDate = false;
  else if (f.date !== undefined) headers.Date = f.date;
  const out = f.body !== undefined ? f.body : f.code !== undefined ? errorOf(f.code) : '';
  return answer(res, f.status, out, headers);
}

// The account half: registration, verification, the account's calls, the ping.
function accountCall(req, res, path, body) {
  const auth = req.headers.authorization ?? '';
  if (req.method === 'GET' && path === '/healthz') return answer(res, 200, { ok: true });
  if (req.method === 'POST' && path === '/api/v1/hosts') return answer(res, 201, { token: process.env.RELAY_CREDENTIAL });
  if (req.method === 'POST' && path === '/api/v1/register/start') {
    if (!verify.on) return answer(res, 404, { error: 'not found' });
    const port = server.address().port;
    return answer(res, 200, {
      code: verify.code,
      verifyUrl: verify.verifyUrl || `http://127.0.0.1:${port}/verify`,
      expiresAt: new Date(Date.now() + verify.ttlSeconds * 1000).toISOString(),
      matchCode: verify.matchCode,
    });
  }
  if (req.method === 'GET' && path === '/api/v1/register/status') {
    if (auth !== 'Bearer ' + verify.code) return answer(res, 404, { error: 'no such registration' });
    return answer(res, 200, { verified: verify.verified });
  }
  if (auth !== 'Bearer ' + process.env.RELAY_CREDENTIAL) return answer(res, 401, { error: 'unauthorized' });
  if (req.method === 'GET' && path === '/api/v1/host/account')
    return answer(res, 200, { email: account.email, desktops: account.hosts.length });
  if (req.method === 'GET' && path === '/api/v1/host/devices') return answer(res, 200, { hosts: account.hosts });
  if (req.method === 'DELETE' && path.startsWith('/api/v1/host/hosts/')) {
    const id = decodeURIComponent(path.slice('/api/v1/host/hosts/'.length));
    const i = account.hosts.findIndex((h) => h.id === id);
    if (i < 0) return answer(res, 404, { error: 'no such desktop' });
    account.hosts.splice(i, 1);
    return answer(res, 204);
  }
  if (req.method === 'DELETE' && path === '/api/v1/host') return answer(res, 204);
  if (req.method === 'DELETE' && path === '/api/v1/host/account') {
    const n = account.hosts.length;
    account.hosts = [];
    return answer(res, 200, { desktops: n });
  }
  if (req.method === 'POST' && path === '/api/v1/host/pairings')
    return answer(res, 201, { code: 'JOIN-7Q2K', expiresAt: new Date(Date.now() + 600000).toISOString() });
  return answer(res, 404, { error: 'not found' });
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
  if (url.pathname === '/_test/control' && req.method === 'POST') {
    const c = JSON.parse(body);
    const ws = state.control;
    if (!ws) return answer(res, 409, { error: { code: 'no_control' } });
    if (c.text !== undefined) ws.send(c.text, { binary: false });
    else if (c.binary !== undefined) ws.send(Buffer.from(c.binary), { binary: true });
    else if (c.close !== undefined) ws.close(c.close, c.reason ?? '');
    else if (c.drop) ws.terminate();
    return answer(res, 204);
  }
  if (url.pathname === '/_test/tunnels' && req.method === 'POST') {
    state.split = JSON.parse(body).split ?? 0;
    return answer(res, 204);
  }
  if (url.pathname === '/_test/account' && req.method === 'POST') {
    Object.assign(account, JSON.parse(body));
    return answer(res, 204);
  }
  if (url.pathname === '/_test/verify' && req.method === 'POST') {
    Object.assign(verify, JSON.parse(body));
    return answer(res, 204);
  }
  if (url.pathname === '/_test/journal') return answer(res, 200, journal);
  if (url.pathname.startsWith('/api/v1/') || url.pathname === '/healthz') {
    journal.push({ method: req.method, path: url.pathname, auth: req.headers.authorization ?? '', body, at: Date.now() });
    const queue = faults.get(`${req.method} ${url.pathname}`);
    if (queue && queue.length) return playFault(res, queue.shift(), (code) => ({ error: code }));
    return accountCall(req, res, url.pathname, body);
  }
  if (!url.pathname.startsWith(base)) return answer(res, 404, { error: { code: 'not_found' } });
  const path = url.pathname.slice(base.length);
  journal.push({ method: req.method, path, auth: req.headers.authorization ?? '', body, at: Date.now() });
  const queue = faults.get(`${req.method} ${path}`);
  if (queue && queue.length) return playFault(res, queue.shift(), (code) => ({ error: { code } }));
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
  // Web Push: the relay's public key, and an empty push to a subscription
  // (a fault with a body such as {"gone": true} scripts the push service's word).
  if (req.method === 'GET' && path === 'host/push') return answer(res, 200, { vapidPublicKey: process.env.RELAY_VAPID_KEY ?? 'BRelayKey' });
  if (req.method === 'POST' && path === 'host/push') {
    const p = JSON.parse(body || '{}');
    if (typeof p.endpoint !== 'string' || p.endpoint === '') return answer(res, 400, { error: { code: 'bad_endpoint' } });
    return answer(res, 200, { gone: false });
  }
  answer(res, 404, { error: { code: 'not_found' } });
});

function refuse(socket, status, obj, headers = {}) {
  const body = obj === undefined ? '' : typeof obj === 'string' ? obj : JSON.stringify(obj);
  const lines = [`HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? ''}`, 'Connection: close',
    'Content-Type: application/json', `Content-Length: ${Buffer.byteLength(body)}`];
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  socket.end(lines.join('\r\n') + '\r\n\r\n' + body);
}

// Device-bound and host-bound bytes of one tunnel.
function join(device, host) {
  const toHost = (data) => {
    const b = Buffer.from(data);
    if (state.split > 0) for (let i = 0; i < b.length; i += state.split) host.send(b.subarray(i, i + state.split));
    else host.send(b);
  };
  device.off('message', device.early.hold);
  for (const data of device.early.held) toHost(data);
  device.on('message', toHost);
  host.on('message', (data, binary) => {
    journal.push({ method: 'TUNNEL', path: 'host', body: '', size: Buffer.from(data).length, binary, at: Date.now() });
    device.send(data);
  });
  device.on('close', () => host.close());
  host.on('close', () => device.close());
}

function openTunnel(device, extra = {}) {
  const id = 't' + state.next++;
  // What the device sends before the host has dialled waits for it, as a relay's would.
  device.early = { held: [], hold: (data) => device.early.held.push(data) };
  device.on('message', device.early.hold);
  waiting.set(id, device);
  device.on('close', () => {
    if (waiting.get(id) === device) {
      waiting.delete(id);
      state.control?.send(JSON.stringify({ type: 'closed', tunnel: id }));
    }
  });
  state.control?.send(JSON.stringify({ type: 'open', tunnel: id, ...extra }));
}

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://relay');
  if (url.pathname.startsWith('/_device/')) {
    const kind = url.pathname.slice('/_device/'.length);
    const q = url.searchParams;
    let ok = false;
    let extra = {};
    if (kind === 'route') ok = state.routes.some((r) => r.routeId === q.get('routeId') && r.hash === hash(q.get('token') ?? ''));
    if (kind === 'rendezvous') ok = !!state.rendezvous && state.rendezvous.until > Date.now() && state.rendezvous.hash === rendezvousHash(q.get('id') ?? '');
    if (kind === 'email') {
      ok = true;
      extra = { emailPair: { fingerprint: q.get('fingerprint') ?? '' } };
    }
    journal.push({ method: 'DEVICE', path: kind, body: '', ok, at: Date.now() });
    if (!ok) return refuse(socket, 403, { error: { code: 'forbidden' } });
    return wss.handleUpgrade(req, socket, head, (ws) => openTunnel(ws, extra));
  }
  if (!url.pathname.startsWith(base)) return refuse(socket, 404);
  const path = url.pathname.slice(base.length);
  journal.push({ method: 'GET', path, auth: req.headers.authorization ?? '',
    protocol: req.headers['sec-websocket-protocol'] ?? '', body: '', at: Date.now() });
  const queue = faults.get(`GET ${path}`) ?? faults.get('GET host/tunnels/*');
  if (queue && queue.length) {
    const f = queue.shift();
    if (f.stall) return; // a dial that never answers
    const headers = f.retryAfter !== undefined ? { 'Retry-After': String(f.retryAfter) } : {};
    const out = f.body !== undefined ? f.body : f.code !== undefined ? { error: { code: f.code } } : '';
    return refuse(socket, f.status, out, headers);
  }
  if (req.headers.authorization !== 'Bearer ' + process.env.RELAY_CREDENTIAL) return refuse(socket, 401);
  if (path === 'host/control') {
    return wss.handleUpgrade(req, socket, head, (ws) => {
      state.control = ws;
      ws.on('message', (data, binary) => {
        journal.push({ method: 'WS', path, body: binary ? '' : data.toString('utf8'), binary, size: data.length, at: Date.now() });
      });
      ws.on('close', (code) => {
        journal.push({ method: 'WSCLOSE', path, body: '', code, at: Date.now() });
        if (state.control === ws) state.control = null;
      });
    });
  }
  if (path.startsWith('host/tunnels/')) {
    const id = path.slice('host/tunnels/'.length);
    const device = waiting.get(id);
    if (!device) return refuse(socket, 404, { error: { code: 'no_tunnel' } });
    waiting.delete(id);
    return wss.handleUpgrade(req, socket, head, (ws) => join(device, ws));
  }
  refuse(socket, 404);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
