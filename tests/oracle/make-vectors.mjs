// Makes the known-answer vectors of tests/vectors from two oracles that share
// no code: @noble/post-quantum (here, on the system's Node) and OpenSSL 3.5
// (openssl.mjs under the pinned Node 24). Every value is checked by both before
// it is written; the run fails on any disagreement.
//
//   node tests/oracle/make-vectors.mjs <build>/tests/secure/labels.json
//
// Inputs come from a counter, so the vectors change only where OpenSSL's own
// randomness goes into them (its signatures and ciphertexts).
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { sha384 } from '@noble/hashes/sha2.js';

const here = dirname(fileURLToPath(import.meta.url));
const labels = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const sha256 = (b) => createHash('sha256').update(b).digest('hex');
let counter = 0;
const bytes = (n) => {
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i += 32) createHash('sha256').update(`quillmere vector ${counter}/${i}`).digest().copy(out, i);
  counter++;
  return new Uint8Array(out);
};
const check = (ok, what) => {
  if (!ok) throw new Error(`the oracles disagree: ${what}`);
};
const same = (a, b) => Buffer.from(a).equals(Buffer.from(b));

function fields(label, ...parts) {
  const h = sha384.create();
  for (const p of [new TextEncoder().encode(label), ...parts]) {
    const len = new Uint8Array(4);
    new DataView(len.buffer).setUint32(0, p.length);
    h.update(len).update(p);
  }
  return h.digest();
}
function safetyCode(...keys) {
  const d = fields(labels.safetyCode, ...keys);
  return Array.from({ length: 8 }, (_, g) => {
    let v = 0n;
    for (let i = 0; i < 5; i++) v = (v << 8n) | BigInt(d[g * 5 + i]);
    return String(v % 100000n).padStart(5, '0');
  });
}

const req = { op: 'vectors', labels, mlkem: [], mldsa: [], hybrid: [], identity: [] };
const mlkem = [], mldsa = [], hybrid = [], identity = [];

for (let i = 0; i < 2; i++) {
  const seed = bytes(64), coins = bytes(32);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, coins);
  mlkem.push({ seed: hex(seed), coins: hex(coins), pubSHA256: sha256(publicKey), ciphertextSHA256: sha256(cipherText),
    shared: hex(sharedSecret), publicKey, secretKey });
  req.mlkem.push({ seed: hex(seed), ciphertext: hex(cipherText) });
}
const contexts = ['', hex(new TextEncoder().encode('quillmere test context'))];
for (let i = 0; i < 2; i++) {
  const seed = bytes(32), rnd = bytes(32), message = bytes(64 + i * 100);
  const { publicKey } = ml_dsa87.keygen(seed);
  const { secretKey } = ml_dsa87.keygen(seed);
  const sig = ml_dsa87.sign(message, secretKey, { context: unhex(contexts[i]), extraEntropy: rnd });
  mldsa.push({ seed: hex(seed), message: hex(message), context: contexts[i], rnd: hex(rnd),
    pubSHA256: sha256(publicKey), signatureSHA256: sha256(sig), publicKey });
  req.mldsa.push({ seed: hex(seed), message: hex(message), context: contexts[i], signature: hex(sig) });
}
{
  const mlkemSeed = bytes(64), x25519Client = bytes(32), coins = bytes(32), x25519Server = bytes(32);
  const kem = ml_kem768.keygen(mlkemSeed);
  const clientShare = new Uint8Array([...kem.publicKey, ...x25519.getPublicKey(x25519Client)]);
  const enc = ml_kem768.encapsulate(kem.publicKey, coins);
  const serverShare = new Uint8Array([...enc.cipherText, ...x25519.getPublicKey(x25519Server)]);
  const secret = new Uint8Array([...enc.sharedSecret,
    ...x25519.getSharedSecret(x25519Server, x25519.getPublicKey(x25519Client))]);
  hybrid.push({ mlkemSeed: hex(mlkemSeed), x25519Client: hex(x25519Client), coins: hex(coins),
    x25519Server: hex(x25519Server), clientShareSHA256: sha256(clientShare), serverShareSHA256: sha256(serverShare),
    secret: hex(secret), clientShare, serverShare });
  req.hybrid.push({ mlkemSeed: hex(mlkemSeed), x25519Client: hex(x25519Client), serverShare: hex(serverShare) });
}
// Seed pairs until one's safety code has a group below 10000, so that its
// leading zeros are tested against the oracle.
for (let found = false, tries = 0; !found || identity.length < 2; tries++) {
  check(tries < 200, 'no safety code with a small group');
  const s = { machineMLDSA: bytes(32), machineEd25519: bytes(32), deviceMLDSA: bytes(32), deviceEd25519: bytes(32) };
  const m = [ml_dsa87.keygen(s.machineMLDSA).publicKey, ed25519.getPublicKey(s.machineEd25519)];
  const d = [ml_dsa87.keygen(s.deviceMLDSA).publicKey, ed25519.getPublicKey(s.deviceEd25519)];
  const code = safetyCode(...m, ...d);
  const small = code.some((g) => Number(g) < 10000);
  if (identity.length === 1 && !found && !small) continue;
  found ||= small;
  identity.push({
    ...Object.fromEntries(Object.entries(s).map(([k, v]) => [k, hex(v)])),
    machineFingerprint: Buffer.from(fields(labels.fingerprint, ...m)).toString('base64url'),
    deviceFingerprint: Buffer.from(fields(labels.fingerprint, ...d)).toString('base64url'),
    safetyCode: code,
    swappedSafetyCode: safetyCode(...d, ...m),
  });
  req.identity.push(Object.fromEntries(Object.entries(s).map(([k, v]) => [k, hex(v)])));
}

const node24 = join(here, 'node_modules', '.bin', 'node');
const ossl = JSON.parse(execFileSync(node24, [join(here, 'openssl.mjs')], { input: JSON.stringify(req), timeout: 120000 }));

const out = { labels, mlkem: [], mldsa: [], hybrid: [], identity: [] };
mlkem.forEach((v, i) => {
  const o = ossl.mlkem[i];
  check(same(unhex(o.pub), v.publicKey), `ML-KEM key ${i}`);
  check(o.shared === v.shared, `ML-KEM decapsulation ${i}`);
  const nodeCt = new Uint8Array(Buffer.from(o.nodeCiphertext, 'base64'));
  check(hex(ml_kem768.decapsulate(nodeCt, v.secretKey)) === o.nodeShared, `ML-KEM OpenSSL ciphertext ${i}`);
  const { publicKey, secretKey, ...keep } = v;
  out.mlkem.push({ ...keep, nodeCiphertext: o.nodeCiphertext, nodeShared: o.nodeShared });
});
mldsa.forEach((v, i) => {
  const o = ossl.mldsa[i];
  check(same(unhex(o.pub), v.publicKey), `ML-DSA key ${i}`);
  check(o.verifies, `ML-DSA signature ${i} under OpenSSL`);
  const nodeSig = new Uint8Array(Buffer.from(o.nodeSignature, 'base64'));
  check(ml_dsa87.verify(nodeSig, unhex(v.message), v.publicKey, { context: unhex(v.context) }), `ML-DSA OpenSSL signature ${i}`);
  const { publicKey, ...keep } = v;
  out.mldsa.push({ ...keep, nodeSignature: o.nodeSignature });
});
hybrid.forEach((v, i) => {
  const o = ossl.hybrid[i];
  check(same(unhex(o.clientShare), v.clientShare), `hybrid client share ${i}`);
  check(o.secret === v.secret, `hybrid secret ${i}`);
  const { clientShare, serverShare, ...keep } = v;
  out.hybrid.push(keep);
});
identity.forEach((v, i) => {
  const o = ossl.identity[i];
  for (const k of ['machineFingerprint', 'deviceFingerprint'])
    check(o[k] === v[k], `${k} ${i}`);
  check(o.safetyCode.join() === v.safetyCode.join(), `safety code ${i}`);
  check(o.swappedSafetyCode.join() === v.swappedSafetyCode.join(), `swapped safety code ${i}`);
  out.identity.push(v);
});

const file = join(here, '..', 'vectors', 'pqc.json');
writeFileSync(file, JSON.stringify(out, null, 1) + '\n');
console.log(`wrote ${file}`);
