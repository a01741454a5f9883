// 500 hostile local connections against the whole bridge over simulated
// sensors, each opened anew as soon as the bridge closes it: first peers that
// send part of a ClientHello and stall, then peers that send a whole one and
// stall once the bridge has answered. Throughout, newcomers complete their
// WebSocket handshake within a second, the connected client is answered
// within a second, the bridge's memory and descriptors stay bounded, and it
// ends cleanly. The bridge runs under a limit of 4096 open files, so that
// fewer connections may wait (480) than the peers that stall inside their
// ClientHello hold: each newcomer pushes out the oldest of them, which comes
// back at once. Those that stall after a whole one are answered and hold no
// handshake slot while they wait; the second run lasts until the handshake
// time-out has closed them all and they came back. About 20 s.
// Needs TAVO_CORE_SIM and PROJECT_SOURCE_DIR; with PROJECT_SANITIZE set (a
// sanitizer build, whose allocator keeps freed memory) memory is not judged.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { Worker } from 'node:worker_threads';
import { sleep, startSimBridge } from './load_runs.mjs';
import { askStatusEvery, clientHello, endBridgeCleanly, logCount } from './handshake_runs.mjs';

const program = process.env.TAVO_CORE_SIM;
const source = process.env.PROJECT_SOURCE_DIR;
const hostile = 500;
const sanitized = Boolean(process.env.PROJECT_SANITIZE);
// A sanitizer build computes each first flight several times slower, and on
// two cores it shares them with the other build's tests: there the bound
// only shows that newcomers are not held behind the stalled peers.
const newcomerMs = sanitized ? 3000 : 1000;
let bridge;

before(async () => {
  bridge = await startSimBridge({ program, source, scenario: {}, prefix: 'tavo-renewal-e2e-',
                                  fileLimit: 4096 });
});

after(async () => {
  if (bridge) await endBridgeCleanly(bridge);
});

// Holds `hostile` renewing peers that send `bytes` while newcomers connect
// one after another and the control client asks for the status; figures.
async function underRenewedPeers(bytes, { answered, seconds = 2, newcomers = 5 }) {
  const before = bridge.probe();
  const peers = new Worker(new URL('./renewing_peers.mjs', import.meta.url),
                           { workerData: { port: bridge.port, count: hostile, bytes: bytes.toString('base64') } });
  const report = (m) => new Promise((resolve) => {
    peers.once('message', resolve);
    peers.postMessage(m);
  });
  // Until the bridge holds them: all open, and those that sent a whole
  // ClientHello answered (a first burst of hundreds takes it a while).
  const started = Date.now();
  const held = (r) => r.open >= hostile * 0.9 && (!answered || r.answered >= hostile * 0.9);
  while (!held(await report('report')) && Date.now() - started < 20000) await sleep(50);
  const settle_ms = Date.now() - started;
  const asking = askStatusEvery(bridge, 100);
  const connects = [];
  const failures = [];
  let peak = bridge.probe();
  const until = Date.now() + seconds * 1000;
  for (let i = 0; i < newcomers && Date.now() < until; i++) {
    await sleep(Math.max(0, (until - Date.now()) / (newcomers - i) - 20));
    const t = Date.now();
    try {
      const c = await Promise.race([bridge.open(), sleep(5000).then(() => { throw new Error('no connection in 5 s'); })]);
      connects.push(Date.now() - t);
      c.ws.close();
    } catch (e) {
      failures.push(e.message);
    }
    const now = bridge.probe();
    if (now.rss_kib > peak.rss_kib) peak = now;
  }
  const during = await report('report');
  const answers = await asking.stop();
  const { renewed } = await report('stop');
  await peers.terminate();
  const settled = Date.now() + 5000;
  while (bridge.probe().fds > before.fds + 2 && Date.now() < settled) await sleep(50);
  return { settle_ms, connect_ms: connects, failures, answer_ms_max: Math.max(...answers), answers: answers.length,
           open: during.open, answered: during.answered, renewed, before, peak, after: bridge.probe() };
}

function check(r) {
  const text = JSON.stringify(r);
  assert.ok(bridge.alive(), bridge.proc.stderr());
  assert.deepEqual(r.failures, [], text);
  assert.ok(r.connect_ms.length >= 4 && Math.max(...r.connect_ms) < newcomerMs, text);
  assert.ok(r.answers > 0 && r.answer_ms_max < 1000, text);
  // Bounded: the waiting connections and handshakes are the bridge's only growth.
  if (!sanitized) assert.ok(r.peak.rss_kib - r.before.rss_kib < 96 * 1024, text);
  assert.ok(r.after.fds <= r.before.fds + 2, text);
}

test('renewed peers stalled inside their ClientHello keep no newcomer out', async () => {
  // A handshake record of 512 bytes announced, 3 of them sent.
  const r = await underRenewedPeers(Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01]),
                                    { answered: false });
  console.log('partial ClientHello', JSON.stringify(r));
  check(r);
  assert.ok(r.renewed > hostile, JSON.stringify(r));  // the bridge closed them, and they came back
  assert.ok(logCount(bridge, 'handshake error: sent no') > 0);
});

test('renewed peers stalled after a whole ClientHello keep no newcomer out', async () => {
  // Until after the handshake time-out has closed them all and they came back at once.
  const r = await underRenewedPeers(await clientHello(), { answered: true, seconds: 12, newcomers: 48 });
  console.log('whole ClientHello', JSON.stringify(r));
  check(r);
  assert.ok(r.answered >= hostile * 0.8, JSON.stringify(r));  // the bridge answered them
  assert.ok(r.renewed >= hostile * 0.9, JSON.stringify(r));  // closed at the time-out, and back
  assert.ok(logCount(bridge, 'handshake error: no handshake within') > 0);
});

test('made room sparingly in the log', () => {
  // Per kind of failure ten lines a window and one that counts the rest; the
  // run may reach into a second window.
  for (const line of ['handshake error: sent no',
                      'handshake error: no handshake within'])
    assert.ok(logCount(bridge, line) <= 22, `${line}: ${logCount(bridge, line)}`);
});
