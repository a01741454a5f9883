// The reference for the fan-out benchmark: a minimal broadcast server on Node
// `ws` over TLS. It listens on 127.0.0.1 only and produces events itself, each
// stamped with the monotonic clock at the moment it is handed to the clients.
//
// Usage: node node_server.mjs <cert.pem> <key.pem>
// Prints "PORT <n>" once listening; then reads commands from stdin, one a line:
//   burst <count> <size> <window_bytes>  send <count> events as fast as the
//                                        slowest client's send buffer allows
//   rate <count> <size> <per_second>     send <count> events at a steady rate
//   quit
// and prints "DONE <sent>" after each burst or rate command.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const require = createRequire(new URL('../../tests/e2e/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const [certFile, keyFile] = process.argv.slice(2);
const https = createServer({
  cert: readFileSync(certFile),
  key: readFileSync(keyFile),
  minVersion: 'TLSv1.3',
});
const wss = new WebSocketServer({ server: https, perMessageDeflate: false });
wss.on('connection', (ws) => {
  ws.on('error', () => {});
});

// Same bytes as the bridge's TavoVersion event, padded to `size`:
// {"Ok":{"type":"TavoVersion","version":"<seq>:<t_ns>:xxx..."}}
const prefix = '{"Ok":{"type":"TavoVersion","version":"';
const suffix = '"}}';
function makeEvent(seq, size) {
  const head = `${prefix}${seq}:${process.hrtime.bigint()}:`;
  const pad = Math.max(0, size - head.length - suffix.length);
  return Buffer.from(head + 'x'.repeat(pad) + suffix);
}

function broadcast(data) {
  for (const client of wss.clients) client.send(data, { binary: true });
}

function maxBuffered() {
  let max = 0;
  for (const client of wss.clients) max = Math.max(max, client.bufferedAmount);
  return max;
}

const done = (sent) => process.stdout.write(`DONE ${sent}\n`);

function burst(count, size, windowBytes) {
  let seq = 0;
  const step = () => {
    let batch = 0;
    while (seq < count && batch < 64 && maxBuffered() < windowBytes) {
      broadcast(makeEvent(seq++, size));
      ++batch;
    }
    if (seq >= count) return done(seq);
    // Let the sockets drain before the next batch.
    if (batch === 0) setTimeout(step, 0);
    else setImmediate(step);
  };
  step();
}

function rate(count, size, perSecond) {
  const start = process.hrtime.bigint();
  const periodNs = BigInt(Math.round(1e9 / perSecond));
  let seq = 0;
  const step = () => {
    const due = (process.hrtime.bigint() - start) / periodNs + 1n;
    while (seq < count && BigInt(seq) < due) broadcast(makeEvent(seq++, size));
    if (seq >= count) return done(seq);
    setTimeout(step, 1);
  };
  step();
}

https.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${https.address().port}\n`);
});

const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const [cmd, ...args] = line.trim().split(/\s+/);
  const n = args.map(Number);
  if (cmd === 'burst') burst(n[0], n[1], n[2]);
  else if (cmd === 'rate') rate(n[0], n[1], n[2]);
  else if (cmd === 'quit') process.exit(0);
});
lines.on('close', () => process.exit(0));
