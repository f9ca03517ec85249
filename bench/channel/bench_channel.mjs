// The Node 24 side of bench_channel, over socket pairs it is given.
//   echo:  a TLS client on standard input that sends back every byte it gets
//          (records echoed whole are records again);
//   alone: the same client on standard output, and a Node TLS server of the
//          same profile on standard input that sends the messages as records
//          and times their return; prints {seconds} on standard error.
// Request (first argument, JSON): {mode, total, size}.
import crypto from 'node:crypto';
import net from 'node:net';
import tls from 'node:tls';

import { certificate } from '../../src/lib/tls13/testdata/cert.mjs';

const req = JSON.parse(process.argv[2]);
const profile = { ecdhCurve: 'X25519MLKEM768', sigalgs: 'mldsa87', ALPNProtocols: ['quillmere/1'],
  minVersion: 'TLSv1.3', maxVersion: 'TLSv1.3' };

function echo(fd) {
  const c = tls.connect({ socket: new net.Socket({ fd, readable: true, writable: true }), ...profile,
    ...certificate('ml-dsa-87'), rejectUnauthorized: false });
  // Not pipe: it compares with process.stdout, which would claim descriptor 1.
  c.on('data', (d) => {
    if (!c.write(d)) {
      c.pause();
      c.once('drain', () => c.resume());
    }
  });
  c.on('error', () => {});
  return c;
}

if (req.mode === 'echo') {
  echo(0).on('close', () => process.exit(0));
} else {
  const s = new tls.TLSSocket(new net.Socket({ fd: 0, readable: true, writable: true }), {
    isServer: true, ...profile, ...certificate('ml-dsa-87'), requestCert: true, rejectUnauthorized: false,
    secureOptions: crypto.constants.SSL_OP_NO_TICKET,
  });
  echo(1);
  s.on('secure', () => {
    const size = Math.floor((req.size + 1027) / 1024) * 1024;
    const rec = Buffer.alloc(size);
    rec.writeUInt32BE(req.size, 0);
    const n = req.total / req.size;
    const start = process.hrtime.bigint();
    let sent = 0, got = 0;
    const pump = () => {
      while (sent < n) {
        sent++;
        if (!s.write(rec)) return;
      }
    };
    s.on('drain', pump);
    s.on('data', (d) => {
      got += d.length;
      if (got === n * size) {
        const seconds = Number(process.hrtime.bigint() - start) / 1e9;
        process.stderr.write(JSON.stringify({ seconds }) + '\n', () => process.exit(0));
      }
    });
    pump();
  });
}
