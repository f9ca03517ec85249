// The OpenSSL side of the oracles: Node 24 with OpenSSL 3.5. Reads one JSON
// request on standard input, answers one JSON object on standard output.
//   {"op":"vectors", ...}  keys from seeds, checks of the other oracle's outputs,
//                          and outputs of its own (random where OpenSSL is)
//   {"op":"cert", "der": base64, "name": text}  what OpenSSL reads in a certificate
//   {"op":"bench", "seconds": n}  operations per second
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Buffer.from(h, 'hex');
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

function der(tag, body) {
  let len;
  if (body.length < 0x80) len = Buffer.from([body.length]);
  else {
    const bytes = [];
    for (let n = body.length; n; n >>= 8) bytes.unshift(n & 0xff);
    len = Buffer.from([0x80 | bytes.length, ...bytes]);
  }
  return Buffer.concat([Buffer.from([tag]), len, body]);
}
const OID = {
  mldsa87: '608648016503040313',
  mlkem768: '608648016503040402',
  ed25519: '2b6570',
};
// PKCS #8 with only the seed: ML-DSA and ML-KEM hold it as [0] IMPLICIT,
// Ed25519 as an OCTET STRING.
function seedKey(kind, seed) {
  const alg = der(0x30, der(0x06, unhex(OID[kind])));
  const inner = kind === 'ed25519' ? der(0x04, seed) : der(0x80, seed);
  const body = Buffer.concat([unhex('020100'), alg, der(0x04, inner)]);
  return crypto.createPrivateKey({ key: der(0x30, body), format: 'der', type: 'pkcs8' });
}
const rawPublic = (key, n) => {
  const spki = crypto.createPublicKey(key).export({ format: 'der', type: 'spki' });
  return spki.subarray(spki.length - n);
};

function fields(label, ...parts) {
  const h = crypto.createHash('sha384');
  for (const p of [Buffer.from(label, 'ascii'), ...parts]) {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(p.length);
    h.update(len).update(p);
  }
  return h.digest();
}
function safetyCode(label, ...keys) {
  const d = fields(label, ...keys);
  const out = [];
  for (let g = 0; g < 8; g++) {
    let v = 0n;
    for (let i = 0; i < 5; i++) v = (v << 8n) | BigInt(d[g * 5 + i]);
    out.push(String(v % 100000n).padStart(5, '0'));
  }
  return out;
}

function vectors(req) {
  const out = { mlkem: [], mldsa: [], hybrid: [], identity: [] };
  for (const v of req.mlkem) {
    const priv = seedKey('mlkem768', unhex(v.seed));
    const pub = rawPublic(priv, 1184);
    const mine = crypto.encapsulate(crypto.createPublicKey(priv));
    out.mlkem.push({
      pub: hex(pub),
      // the other oracle's ciphertext, opened here
      shared: hex(crypto.decapsulate(priv, unhex(v.ciphertext))),
      nodeCiphertext: mine.ciphertext.toString('base64'),
      nodeShared: hex(mine.sharedKey),
    });
  }
  for (const v of req.mldsa) {
    const priv = seedKey('mldsa87', unhex(v.seed));
    const pubKey = crypto.createPublicKey(priv);
    const msg = unhex(v.message), context = unhex(v.context);
    out.mldsa.push({
      pub: hex(rawPublic(priv, 2592)),
      verifies: crypto.verify(null, msg, { key: pubKey, context }, unhex(v.signature)),
      nodeSignature: crypto.sign(null, msg, { key: priv, context }).toString('base64'),
    });
  }
  for (const v of req.hybrid) {
    // The client's secret from the server's share, the way a TLS client of
    // OpenSSL would: ML-KEM first, X25519 second.
    const kem = seedKey('mlkem768', unhex(v.mlkemSeed));
    const x = crypto.createPrivateKey({
      key: der(0x30, Buffer.concat([unhex('020100'), der(0x30, der(0x06, unhex('2b656e'))), der(0x04, der(0x04, unhex(v.x25519Client)))])),
      format: 'der', type: 'pkcs8',
    });
    const share = unhex(v.serverShare);
    const peer = crypto.createPublicKey({
      key: Buffer.concat([unhex('302a300506032b656e032100'), share.subarray(1088)]), format: 'der', type: 'spki',
    });
    out.hybrid.push({
      clientShare: hex(Buffer.concat([rawPublic(kem, 1184), rawPublic(x, 32)])),
      secret: hex(Buffer.concat([crypto.decapsulate(kem, share.subarray(0, 1088)), crypto.diffieHellman({ privateKey: x, publicKey: peer })])),
    });
  }
  const labels = req.labels;
  for (const v of req.identity) {
    const keys = (m, e) => [rawPublic(seedKey('mldsa87', unhex(m)), 2592), rawPublic(seedKey('ed25519', unhex(e)), 32)];
    const machine = keys(v.machineMLDSA, v.machineEd25519);
    const device = keys(v.deviceMLDSA, v.deviceEd25519);
    out.identity.push({
      machineFingerprint: fields(labels.fingerprint, ...machine).toString('base64url'),
      deviceFingerprint: fields(labels.fingerprint, ...device).toString('base64url'),
      safetyCode: safetyCode(labels.safetyCode, ...machine, ...device),
      swappedSafetyCode: safetyCode(labels.safetyCode, ...device, ...machine),
      machineEd25519Public: hex(machine[1]),
    });
  }
  return out;
}

function cert(req) {
  const c = new crypto.X509Certificate(Buffer.from(req.der, 'base64'));
  return {
    keyType: c.publicKey.asymmetricKeyType,
    verifies: c.verify(c.publicKey),
    subject: c.subject,
    issuer: c.issuer,
    serial: c.serialNumber,
    altName: c.subjectAltName,
    host: c.checkHost(req.name) ?? null,
    from: c.validFromDate.toISOString(),
    to: c.validToDate.toISOString(),
    ca: c.ca,
    spki: c.publicKey.export({ format: 'der', type: 'spki' }).toString('base64'),
  };
}

// Operations per second of each: the best of `rounds` rounds of `seconds`, so
// that a busy machine's pauses count less.
function bench(req) {
  const run = (fn) => {
    let best = 0;
    for (let round = 0; round < (req.rounds ?? 3); round++) {
      const start = performance.now(), end = start + req.seconds * 1000;
      let n = 0;
      while (performance.now() < end) { fn(); n++; }
      best = Math.max(best, n / ((performance.now() - start) / 1000));
    }
    return best;
  };
  const dsa = seedKey('mldsa87', Buffer.alloc(32, 1));
  const dsaPub = crypto.createPublicKey(dsa);
  const msg = Buffer.alloc(1024, 7);
  const sig = crypto.sign(null, msg, dsa);
  const kem = seedKey('mlkem768', Buffer.alloc(64, 2));
  const kemPub = crypto.createPublicKey(kem);
  const kemSpki = kemPub.export({ format: 'der', type: 'spki' });
  const ct = crypto.encapsulate(kemPub).ciphertext;
  return {
    sign: run(() => crypto.sign(null, msg, dsa)),
    verify: run(() => crypto.verify(null, msg, dsaPub, sig)),
    // To the peer's key as it arrives, in bytes: OpenSSL decodes it (and
    // expands its matrix) each time, as a TLS key share is.
    encapsulate: run(() => crypto.encapsulate({ key: kemSpki, format: 'der', type: 'spki' })),
    // To a key object made once, whose matrix OpenSSL expanded when it was made.
    encapsulateHeld: run(() => crypto.encapsulate(kemPub)),
    decapsulate: run(() => crypto.decapsulate(kem, ct)),
  };
}

const req = JSON.parse(readFileSync(0, 'utf8'));
const ops = { vectors, cert, bench };
process.stdout.write(JSON.stringify(ops[req.op](req)));
