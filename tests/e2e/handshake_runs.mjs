// Peers that hold the bridge's handshakes open: plain TCP sockets that each
// send the first bytes of a ClientHello and then stall. Shared by the CI test
// (handshake_slots.test.mjs, small counts, assertions) and bench/load/run
// (run `slots`, full counts, figures).
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import path from 'node:path';
import { openClient, sleep, statusOf } from './load_runs.mjs';

// Occurrences of `text` in the bridge's log files.
export function logCount(bridge, text) {
  const folder = path.join(bridge.home, '.local/share/Quorvane/Ky Sampling/data/logs');
  return readdirSync(folder)
    .map((f) => readFileSync(path.join(folder, f), 'latin1').split(text).length - 1)
    .reduce((a, b) => a + b, 0);
}

// The lines of the bridge's log files from the first that has `from` on.
export function logLinesFrom(bridge, from) {
  const folder = path.join(bridge.home, '.local/share/Quorvane/Ky Sampling/data/logs');
  const lines = readdirSync(folder).sort()
    .flatMap((f) => readFileSync(path.join(folder, f), 'latin1').split('\n'));
  const first = lines.findIndex((l) => l.includes(from));
  return first < 0 ? [] : lines.slice(first);
}

// Stops `bridge` (SIGTERM) and checks that it ended cleanly: exit code 0, its
// exit in the log and no error after it; then removes its home.
export async function endBridgeCleanly(bridge) {
  const code = await bridge.exit();
  assert.equal(code, 0, `the bridge ended with ${code}: ${bridge.proc.stderr()}`);
  const exiting = logLinesFrom(bridge, 'TAVo exiting ...');
  assert.ok(exiting.length > 0, 'the exit in the log');
  assert.deepEqual(exiting.filter((l) => / ERROR /.test(l)), []);
  rmSync(bridge.home, { recursive: true, force: true });
}

// Has the bridge's control client ask for the status, again `everyMs` after
// each answer, until `stop()`, which resolves with how long each answer took.
export function askStatusEvery(bridge, everyMs) {
  const answers = [];
  let holding = true;
  const asking = (async () => {
    while (holding) {
      const asked = Date.now();
      await statusOf(bridge.control);
      answers.push(Date.now() - asked);
      await sleep(everyMs);
    }
  })();
  return {
    stop: async () => {
      holding = false;
      await asking;
      return answers;
    },
  };
}

// Opens `count` sockets to `port` that each send `bytes` and then nothing.
async function openStallers(port, count, bytes) {
  const sockets = await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const s = net.connect({ host: 'localhost', port }, () => s.write(bytes, () => resolve(s)));
    s.on('error', () => resolve(s));
  })));
  for (const s of sockets) s.on('close', () => { s.closedByBridge = true; });
  return sockets;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// `stallers` sockets send one byte of a ClientHello and hold on; meanwhile
// `newcomers` clients connect one after another (each given `connectMs`) and
// the bridge's control client asks for the status every 200 ms for `holdMs`.
// With `untilMadeRoom`, the stallers are held on past `holdMs` (up to
// `connectMs` more) until the bridge has closed one of them to make room
// (on a slow or busy machine its accepts may come late).
// Figures: how long each newcomer took to connect (failed: not within
// connectMs), the longest and median answer to the control client, how many
// stallers the bridge had closed by the end.
export async function runHandshakeSlots(bridge,
                                        { stallers, newcomers, holdMs, connectMs = 5000, untilMadeRoom = false }) {
  const before = bridge.probe();
  const t0 = Date.now();
  const sockets = await openStallers(bridge.port, stallers, Buffer.from([0x16]));
  const opened_ms = Date.now() - t0;
  const asking = askStatusEvery(bridge, 200);
  const connects = [];
  let failed = 0;
  const clients = [];
  for (let i = 0; i < newcomers; i++) {
    const started = Date.now();
    try {
      const c = await Promise.race([
        bridge.open(),
        sleep(connectMs).then(() => { throw new Error('not connected in time'); }),
      ]);
      connects.push(Date.now() - started);
      clients.push(c);
    } catch {
      failed += 1;
    }
  }
  const peak = bridge.probe();
  const left = holdMs - (Date.now() - t0);
  if (left > 0) await sleep(left);
  const madeRoomBy = Date.now() + connectMs;
  while (untilMadeRoom && !sockets.some((s) => s.closedByBridge) && Date.now() < madeRoomBy) await sleep(20);
  const answers = await asking.stop();
  const closed = sockets.filter((s) => s.closedByBridge).length;
  for (const s of sockets) s.destroy();
  for (const c of clients) c.ws.close();
  // The bridge closes its ends once it sees them gone.
  const settled = Date.now() + 3000;
  while (bridge.probe().fds > before.fds && Date.now() < settled) await sleep(50);
  return {
    stallers, newcomers, opened_ms,
    connect_ms: { max: Math.max(0, ...connects), median: connects.length ? median(connects) : null },
    failed,
    control_answer_ms: { max: Math.max(0, ...answers), median: answers.length ? median(answers) : null,
                         count: answers.length },
    stallers_closed: closed,
    log: {
      timed_out: logCount(bridge, 'handshake error: no handshake within'),
      made_room: logCount(bridge, 'handshake error: sent no'),
      summaries: logCount(bridge, 'similar entries') + logCount(bridge, 'repeated'),
    },
    before, peak, after: bridge.probe(),
  };
}

// The first flight of a TLS client: what Node's client sends before any answer.
export function clientHello() {
  return new Promise((resolve, reject) => {
    const server = net.createServer((s) => s.once('data', (d) => {
      resolve(d);
      s.destroy();
      server.close();
    }));
    server.listen(0, '127.0.0.1', () => {
      const c = tls.connect({ host: '127.0.0.1', port: server.address().port, servername: 'localhost' });
      c.on('error', () => {});
    });
    server.on('error', reject);
  });
}
