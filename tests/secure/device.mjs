// A paired device as the tests see it, on Node 24 (OpenSSL 3.5): TLS 1.3 with
// its own ML-DSA-87 certificate on standard input (one end of a socket pair),
// and commands as JSON lines on standard output (another socket pair), each
// answered by one line there.
//   node device.mjs labels.json
// Commands ({op, ...}):
//   keys {key}                       -> {mldsa, ed25519}: the keys connect will use
//   connect {alpn, key, maxVersion,  -> {connected, alpn, mldsa, ed25519} | {error}
//            url}                       url: TLS over a WebSocket to that address (a relay's
//                                       tunnel) in place of standard input
//   bind {withKey, badSig, role}     sends the device's binding record
//   send {data | json, len}          one record (len overrides the length field)
//   raw {data}                       bytes as they are
//   read                             -> {record} (keepalives too) | {end} | {error}
//   host {key}                       -> {json, verified}: the next non-empty record,
//                                       the host's binding checked by its own or the given key
//   code {hostEd25519}               -> {code}: the safety code of the host's keys
//                                       (its certificate's and this one) and the device's
//   end                              ends the TLS stream; -> {ok}
//   timed {n, method, addr, token}   -> {channel, ws}: n calls of method with empty params, each
//                                       timed in microseconds, alternately over the secure channel
//                                       and over the host's own "/ws" at addr
//   passkey {kind}                   -> {id, publicKey}: the authenticator's credential of that kind
//                                       ("p256", "rsa2048", "rsa1024"), made once
//   grant {message, kind, origin,    -> the proof of a grant: a WebAuthn assertion over the
//          uv, rpId, crossOrigin}       message's SHA-384 and both identity signatures
// Byte strings travel as base64; keys as base64url.
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import { createRequire } from 'node:module';
import tls from 'node:tls';

import { certificate } from '../../src/lib/tls13/testdata/cert.mjs';

const labels = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const control = new net.Socket({ fd: 1, readable: true, writable: true });
const reply = (v) => control.write(JSON.stringify(v) + '\n');

const ed = crypto.generateKeyPairSync('ed25519');
const edPub = ed.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
let conn = null;
let cert = null;
let inbuf = Buffer.alloc(0);
let ended = false;
let failure = null;
const waiters = [];

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n >>> 0);
  return b;
}
function record(msg, len) {
  const size = Math.floor((msg.length + 1027) / 1024) * 1024;
  const r = Buffer.alloc(size);
  u32(len ?? msg.length).copy(r, 0);
  msg.copy(r, 4);
  return r;
}
// Computed once connected: a closed socket can no longer export.
const messages = {};
const keysOf = {};
function bindingMessage(role) {
  return messages[role];
}
function makeBindingMessage(role) {
  const fields = [
    Buffer.from(labels.binding),
    Buffer.from(role),
    Buffer.from(conn.alpnProtocol || ''),
    conn.exportKeyingMaterial(32, labels.exporter),
    crypto.createHash('sha384').update(conn.getPeerX509Certificate().raw).digest(),
    crypto.createHash('sha384').update(conn.getX509Certificate().raw).digest(),
  ];
  return Buffer.concat(fields.flatMap((f) => [u32(f.length), f]));
}
// Eight groups of five digits from the length-prefixed fields' SHA-384, the
// machine's keys first.
function safetyCode(...keys) {
  const h = crypto.createHash('sha384');
  for (const p of [Buffer.from(labels.safetyCode, 'ascii'), ...keys]) h.update(u32(p.length)).update(p);
  const d = h.digest();
  const out = [];
  for (let g = 0; g < 8; g++) {
    let v = 0n;
    for (let i = 0; i < 5; i++) v = (v << 8n) | BigInt(d[g * 5 + i]);
    out.push(String(v % 100000n).padStart(5, '0'));
  }
  return out;
}
function pump() {
  while (waiters.length) {
    if (inbuf.length >= 4) {
      const n = inbuf.readUInt32BE(0);
      const size = Math.floor((n + 1027) / 1024) * 1024;
      if (inbuf.length >= size) {
        const msg = inbuf.subarray(4, 4 + n);
        inbuf = inbuf.subarray(size);
        waiters.shift()({ record: Buffer.from(msg).toString('base64') });
        continue;
      }
    }
    if (failure) waiters.shift()({ error: failure });
    else if (ended) waiters.shift()({ end: true });
    else return;
  }
}
const nextRecord = () => new Promise((res) => { waiters.push(res); pump(); });

const wsModule = () => createRequire(new URL('../../web/package.json', import.meta.url))('ws');
function overWebSocket(url) {
  const { WebSocket, createWebSocketStream } = wsModule();
  return createWebSocketStream(new WebSocket(url.replace(/^http/, 'ws')));
}

// RPC calls timed from here, so both ways share one client and one clock.
const frameOf = (json) => Buffer.concat([Buffer.from([1, 0, 0, 0, 0]), Buffer.from(JSON.stringify(json))]);
const idOf = (msg) => JSON.parse(msg.subarray(5).toString()).id;
async function overChannel(id, method) {
  conn.write(record(frameOf({ id, method, params: {} })));
  for (;;) {
    const r = await nextRecord();
    if (!r.record) throw new Error('the channel ended: ' + JSON.stringify(r));
    const body = Buffer.from(r.record, 'base64');
    if (body.length > 5 && idOf(body) === id) return;
  }
}
function localWS(addr, token) {
  const { WebSocket } = wsModule();
  const ws = new WebSocket(`ws://${addr}/ws`, ['quillmere.v1', 'token.' + token], { origin: `http://${addr}` });
  const waiting = new Map();
  ws.on('message', (data) => {
    const id = idOf(Buffer.from(data));
    waiting.get(id)?.();
    waiting.delete(id);
  });
  const call = (id, method, params = {}) => new Promise((res) => {
    waiting.set(id, res);
    ws.send(frameOf({ id, method, params }));
  });
  return new Promise((res, rej) => {
    ws.on('error', rej);
    ws.on('open', async () => {
      await call(1, 'hello', { major: 1, minor: 0, clientVersion: 'device' });
      res({ call, close: () => ws.close() });
    });
  });
}
const micros = (t0) => Number(process.hrtime.bigint() - t0) / 1000;

// The fake authenticator: one credential a kind; assertions made as browsers
// and authenticators make them.
const passkeys = {};
function passkeyOf(kind) {
  if (!passkeys[kind]) {
    const pair = kind === 'p256'
      ? crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' })
      : crypto.generateKeyPairSync('rsa', { modulusLength: kind === 'rsa1024' ? 1024 : 2048 });
    passkeys[kind] = { id: crypto.randomBytes(16).toString('base64url'), ...pair };
  }
  return passkeys[kind];
}

const ops = {
  passkey(c) {
    const pk = passkeyOf(c.kind);
    return { id: pk.id, publicKey: pk.publicKey.export({ format: 'der', type: 'spki' }).toString('base64url') };
  },
  grant(c) {
    const message = Buffer.from(c.message, 'base64');
    const origin = new URL(c.origin);
    const client = { type: 'webauthn.get',
      challenge: crypto.createHash('sha384').update(message).digest().toString('base64url'), origin: origin.origin };
    if (c.crossOrigin !== undefined) client.crossOrigin = c.crossOrigin;
    const clientDataJSON = Buffer.from(JSON.stringify(client));
    const rpIdHash = crypto.createHash('sha256').update(c.rpId ?? origin.hostname).digest();
    const flags = Buffer.from([(c.uv ?? true) ? 0x05 : 0x01]);
    const authenticatorData = Buffer.concat([rpIdHash, flags, u32(7)]);
    const signed = Buffer.concat([authenticatorData, crypto.createHash('sha256').update(clientDataJSON).digest()]);
    const pk = passkeyOf(c.kind ?? 'p256');
    const signature = crypto.sign('sha256', signed, pk.privateKey);
    const own = crypto.createPrivateKey(cert.key);
    return { authenticatorData: authenticatorData.toString('base64url'),
      clientDataJSON: clientDataJSON.toString('base64url'), signature: signature.toString('base64url'),
      mldsaSignature: crypto.sign(null, message, own).toString('base64url'),
      ed25519Signature: crypto.sign(null, message, ed.privateKey).toString('base64url') };
  },
  keys(c) {
    cert = certificate(c.key ?? 'ml-dsa-87');
    const spki = crypto.createPublicKey(cert.cert).export({ format: 'der', type: 'spki' });
    return { mldsa: spki.subarray(-2592).toString('base64url'), ed25519: edPub.toString('base64url') };
  },
  connect(c) {
    const opts = {
      socket: c.url ? overWebSocket(c.url) : new net.Socket({ fd: 0, readable: true, writable: true }),
      ecdhCurve: 'X25519MLKEM768',
      sigalgs: 'mldsa87',
      ALPNProtocols: c.alpn ?? ['quillmere/1'],
      rejectUnauthorized: false,
      minVersion: 'TLSv1.3',
      maxVersion: c.maxVersion ?? 'TLSv1.3',
      ...(c.key === 'none' ? {} : cert ?? certificate(c.key ?? 'ml-dsa-87')),
    };
    // A new channel starts clean: what an earlier one left (its end, its
    // failure, its bytes, its late events) is no longer read.
    inbuf = Buffer.alloc(0);
    ended = false;
    failure = null;
    return new Promise((res) => {
      let settled = false;
      const sock = tls.connect(opts);
      conn = sock;
      const current = () => conn === sock;
      sock.on('data', (d) => { if (current()) { inbuf = Buffer.concat([inbuf, d]); pump(); } });
      sock.on('end', () => { if (current()) { ended = true; pump(); } });
      sock.on('close', () => { if (current()) { ended = true; pump(); } });
      sock.on('error', (e) => {
        if (!current()) return;
        failure = e.code ?? e.message;
        pump();
        if (!settled) { settled = true; res({ error: failure, message: e.message }); }
      });
      conn.on('secureConnect', () => {
        settled = true;
        const own = conn.getX509Certificate();
        if (!own) {
          res({ connected: true, alpn: conn.alpnProtocol || '' });
          return;
        }
        for (const role of ['host', 'device']) messages[role] = makeBindingMessage(role);
        keysOf.host = conn.getPeerX509Certificate().publicKey.export({ format: 'der', type: 'spki' }).subarray(-2592);
        const spki = own.publicKey.export({ format: 'der', type: 'spki' });
        res({ connected: true, alpn: conn.alpnProtocol || '', mldsa: spki.subarray(-2592).toString('base64url'),
          ed25519: edPub.toString('base64url') });
      });
    });
  },
  bind(c) {
    const sig = crypto.sign(null, bindingMessage(c.role ?? 'device'), ed.privateKey);
    if (c.badSig) sig[0] ^= 1;
    const rec = { sig: sig.toString('base64url') };
    if (c.withKey) rec.ed25519 = edPub.toString('base64url');
    conn.write(record(Buffer.from(JSON.stringify(rec))));
    return { ok: true };
  },
  send(c) {
    const msg = c.json !== undefined ? Buffer.from(JSON.stringify(c.json)) : Buffer.from(c.data ?? '', 'base64');
    conn.write(record(msg, c.len));
    return { ok: true };
  },
  raw(c) {
    conn.write(Buffer.from(c.data, 'base64'));
    return { ok: true };
  },
  read: () => nextRecord(),
  async host(c) {
    for (;;) {
      const r = await nextRecord();
      if (!r.record) return r;
      const body = Buffer.from(r.record, 'base64');
      if (body.length === 0) continue;
      const json = JSON.parse(body.toString());
      let verified = false;
      const key = c.key ?? json.ed25519;
      if (json.sig && key) {
        const pub = crypto.createPublicKey({
          key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(key, 'base64url')]),
          format: 'der', type: 'spki' });
        verified = crypto.verify(null, bindingMessage('host'), pub, Buffer.from(json.sig, 'base64url'));
      }
      return { json, verified };
    }
  },
  code(c) {
    const own = conn.getX509Certificate().publicKey.export({ format: 'der', type: 'spki' }).subarray(-2592);
    return { code: safetyCode(keysOf.host, Buffer.from(c.hostEd25519, 'base64url'), own, edPub) };
  },
  async timed(c) {
    const local = await localWS(c.addr, c.token);
    const out = { channel: [], ws: [] };
    let id = 1000;
    for (let i = 0; i < c.n; i++) {
      let t0 = process.hrtime.bigint();
      await local.call(++id, c.method);
      out.ws.push(micros(t0));
      t0 = process.hrtime.bigint();
      await overChannel(++id, c.method);
      out.channel.push(micros(t0));
    }
    local.close();
    return out;
  },
  end() {
    conn.end();
    return { ok: true };
  },
};

let pending = '';
let chain = Promise.resolve();
control.on('data', (d) => {
  pending += d.toString();
  let i;
  while ((i = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, i);
    pending = pending.slice(i + 1);
    const cmd = JSON.parse(line);
    chain = chain.then(async () => reply(await ops[cmd.op](cmd)))
      .catch((e) => reply({ error: 'fixture', message: String(e) }));
  }
});
control.on('end', () => process.exit(0));
