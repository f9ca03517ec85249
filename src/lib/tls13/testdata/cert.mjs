// A fresh ML-DSA key and a self-signed certificate for it, written by hand:
// Node has no certificate builder. For the tests' and the benchmark's peers.
import crypto from 'node:crypto';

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
const seq = (...parts) => der(0x30, Buffer.concat(parts));
const OIDS = { 'ml-dsa-87': '608648016503040313', 'ml-dsa-65': '608648016503040312' };

// A self-signed certificate written by hand: Node has no certificate builder.
export function certificate(kind) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync(kind);
  const alg = seq(der(0x06, Buffer.from(OIDS[kind], 'hex')));
  const name = seq(der(0x31, seq(der(0x06, Buffer.from('550403', 'hex')), der(0x0c, Buffer.from('device')))));
  const validity = seq(der(0x17, Buffer.from('000101000000Z')), der(0x18, Buffer.from('99991231000000Z')));
  const tbs = seq(der(0xa0, der(0x02, Buffer.from([2]))), der(0x02, Buffer.from([1])), alg, name, validity, name,
    publicKey.export({ format: 'der', type: 'spki' }));
  const sig = crypto.sign(null, tbs, privateKey);
  const cert = seq(tbs, alg, der(0x03, Buffer.concat([Buffer.from([0]), sig])));
  const pem = `-----BEGIN CERTIFICATE-----\n${cert.toString('base64').match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`;
  return { cert: pem, key: privateKey.export({ format: 'pem', type: 'pkcs8' }) };
}

