// The Node 24 (OpenSSL 3.5) client of the tests. The connection is standard
// input (one end of a socket pair); the request is the first argument as JSON:
//   {key: "ml-dsa-87" | "ml-dsa-65" | "none", curve, sigalgs, suites, alpn, maxVersion,
//    label, message}
// After the handshake it sends message, reads as many bytes back, sends "bye",
// waits for the end, and prints what it saw as one JSON object.
import net from 'node:net';
import tls from 'node:tls';

import { certificate } from './cert.mjs';

const req = JSON.parse(process.argv[2]);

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
