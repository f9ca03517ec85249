// The Node 24 (OpenSSL 3.5) client of the tests. The connection is standard
// input (one end of a socket pair); the request is the first argument as JSON:
//   {key: "ml-dsa-87" | "ml-dsa-65" | "none", curve, sigalgs, suites, alpn, maxVersion,
//    label, message}
// After the handshake it sends message, reads as many bytes back, sends "bye",
// waits for the end, and prints what it saw as one JSON object.
import crypto from 'node:crypto';
import net from 'node:net';
import tls from 'node:tls';

const req = JSON.parse(process.argv[2]);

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
function certificate(kind) {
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

const out = { session: false };
const opts = {
  socket: new net.Socket({ fd: 0, readable: true, writable: true }),
  ecdhCurve: req.curve ?? 'X25519MLKEM768',
  sigalgs: req.sigalgs ?? 'mldsa87',
  ALPNProtocols: req.alpn ?? [],
  rejectUnauthorized: false,
  minVersion: req.minVersion ?? 'TLSv1.2',
  maxVersion: req.maxVersion ?? 'TLSv1.3',
};
// Node takes the TLS 1.3 suites in ciphers, by their standard names.
if (req.suites) opts.ciphers = req.suites;
if (req.key !== 'none') Object.assign(opts, certificate(req.key ?? 'ml-dsa-87'));

const message = Buffer.from(req.message ?? '', 'base64');
let done = false;
const finish = () => {
  if (done) return;
  done = true;
  process.stdout.write(JSON.stringify(out) + '\n', () => process.exit(0));
};
const conn = tls.connect(opts);
conn.on('session', () => { out.session = true; });
conn.on('error', (e) => { out.error = e.code ?? e.message; out.message = e.message; finish(); });
conn.on('close', finish);
conn.on('secureConnect', () => {
  out.connected = true;
  out.alpn = conn.alpnProtocol;
  out.cipher = conn.getCipher().standardName;
  out.version = conn.getProtocol();
  out.reused = conn.isSessionReused();
  out.exported = conn.exportKeyingMaterial(32, req.label ?? 'label').toString('hex');
  conn.write(message);
  const back = [];
  let got = 0;
  conn.on('data', (d) => {
    back.push(d);
    got += d.length;
    if (got === message.length) conn.write('bye');
  });
  conn.on('end', () => {
    out.echoed = Buffer.concat(back).equals(message);
    conn.end();
  });
});
