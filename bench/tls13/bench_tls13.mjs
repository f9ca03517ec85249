// The Node 24 side of bench_tls13: handshakes per second of a Node client
// against our server (a Unix socket the benchmark listens on) and against a
// Node server of the same profile, in alternating rounds, each side's best.
// Request (first argument, JSON): {ours: socket path, dir: a folder for the
// Node server's socket, seconds, rounds}.
import crypto from 'node:crypto';
import path from 'node:path';
import tls from 'node:tls';

import { certificate } from '../../src/lib/tls13/testdata/cert.mjs';

const req = JSON.parse(process.argv[2]);
const profile = { ecdhCurve: 'X25519MLKEM768', sigalgs: 'mldsa87', ALPNProtocols: ['quillmere/1'], minVersion: 'TLSv1.3' };
const device = certificate('ml-dsa-87');

// One handshake, finished when the server's first byte arrives (the server
// has then checked the client's Finished).
function once(p) {
  return new Promise((resolve, reject) => {
    const c = tls.connect({ path: p, ...profile, ...device, rejectUnauthorized: false });
    c.on('secureConnect', () => c.write('x'));
    c.once('data', () => c.end());
    c.on('close', resolve);
    c.on('error', reject);
  });
}

async function rate(p) {
  for (let i = 0; i < 3; i++) await once(p);
  const start = process.hrtime.bigint();
  let n = 0, took = 0;
  while (took < req.seconds) {
    await once(p);
    n++;
    took = Number(process.hrtime.bigint() - start) / 1e9;
  }
  return n / took;
}

const theirs = path.join(req.dir, 'node.sock');
const server = tls.createServer({
  ...profile, ...certificate('ml-dsa-87'), requestCert: true, rejectUnauthorized: false,
  secureOptions: crypto.constants.SSL_OP_NO_TICKET,
}, (s) => {
  s.once('data', () => s.write('x'));
  s.on('error', () => {});
  s.on('end', () => s.end());
});
await new Promise((r) => server.listen(theirs, r));
const best = { ours: 0, node: 0 };
for (let i = 0; i < req.rounds; i++) {
  best.ours = Math.max(best.ours, await rate(req.ours));
  best.node = Math.max(best.node, await rate(theirs));
}
server.close();
process.stdout.write(JSON.stringify(best) + '\n');
