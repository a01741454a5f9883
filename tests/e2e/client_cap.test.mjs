// Real clients at the client cap while hostile peers hold the free places:
// the whole bridge over simulated sensors under a limit of 512 open files
// (15 client places), 11 of them taken by idle clients, the other 4 by peers
// that send a whole ClientHello, stall, and are opened anew as soon as the
// bridge closes them. Two slow clients (each of their flights sent 0.8 s and
// 1.5 s late: within the 2 s a silent peer keeps its place, with room for a
// loaded machine) and two fast ones come at once: every one is served, the
// fast ones within the 2 s that a stalled peer keeps its place, the slow ones
// however long their handshakes take; the bridge then refuses a fifth
// newcomer, never serves more than 15 clients and ends cleanly. About 8 s.
// Needs TAVO_CORE_SIM and PROJECT_SOURCE_DIR; PROJECT_SANITIZE set: a
// sanitizer build, whose bounds are looser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { Worker } from 'node:worker_threads';
import { openClient, sleep, startSimBridge, statusOf, until } from './load_runs.mjs';
import { clientHello, endBridgeCleanly, logCount } from './handshake_runs.mjs';

const program = process.env.TAVO_CORE_SIM;
const source = process.env.PROJECT_SOURCE_DIR;
const places = 15;  // under 512 open files
const idle = 10;    // besides the control client
const stallers = places - idle - 1;
const sanitized = Boolean(process.env.PROJECT_SANITIZE);
// A stalled peer keeps its place for 2 s; then the newcomer's own handshake
// (a sanitizer build computes it several times slower, on two cores shared
// with the other build's tests).
const fastMs = sanitized ? 4000 : 2500;
let bridge;

before(async () => {
  bridge = await startSimBridge({ program, source, scenario: {}, prefix: 'tavo-cap-e2e-',
                                  fileLimit: 512 });
});

after(async () => {
  if (bridge) await endBridgeCleanly(bridge);
});

// A local relay to the bridge that passes the client's first bytes (its
// ClientHello) at once and each later piece `gapMs` after the one before:
// a client that answers each of the bridge's flights that late.
function slowRelay(gapMs) {
  return new Promise((resolve) => {
    const relay = net.createServer((client) => {
      const upstream = net.connect({ host: 'localhost', port: bridge.port });
      let sending = Promise.resolve();
      let first = true;
      client.on('data', (d) => {
        const gap = first ? 0 : gapMs;
        first = false;
        sending = sending.then(() => sleep(gap)).then(() => upstream.write(d));
      });
      upstream.on('data', (d) => client.write(d));
      for (const [a, b] of [[client, upstream], [upstream, client]]) {
        a.on('error', () => b.destroy());
        a.on('close', () => b.destroy());
      }
    });
    relay.listen(0, '127.0.0.1', () => resolve(relay));
  });
}

// Connects through `relay` (or straight to the bridge) and times it.
async function timedOpen(relay) {
  const started = Date.now();
  let timer;
  try {
    const client = await Promise.race([
      openClient(relay ? relay.address().port : bridge.port, bridge.ca),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error('no connection in 15 s')), 15000);
      }),
    ]);
    return { client, ms: Date.now() - started };
  } catch (e) {
    return { failed: e.message, ms: Date.now() - started };
  } finally {
    clearTimeout(timer);
  }
}

test('slow and fast clients take the places of renewed stalled peers, within the cap', async () => {
  await until(() => logCount(bridge, 'Serving at most') > 0, 'the cap in the log');
  assert.equal(logCount(bridge, `Serving at most ${places} clients (limit of open files: 512)`), 1);
  const watchers = [];
  for (let i = 0; i < idle; i++) watchers.push(await bridge.open());
  const before = bridge.probe();

  const peers = new Worker(new URL('./renewing_peers.mjs', import.meta.url), {
    workerData: { port: bridge.port, count: stallers, bytes: (await clientHello()).toString('base64') },
  });
  const report = (m) => new Promise((resolve) => {
    peers.once('message', resolve);
    peers.postMessage(m);
  });
  await until(async () => (await report('report')).answered === stallers, 'the stalled peers answered');

  // The served clients, as the bridge counts them, every 100 ms meanwhile.
  const counts = [];
  let counting = true;
  const counter = (async () => {
    while (counting) {
      counts.push((await statusOf(bridge.control)).clients_connected);
      await sleep(100);
    }
  })();
  const relays = await Promise.all([800, 1500].map(slowRelay));
  const [slow1, slow2, fast1, fast2] =
    await Promise.all([timedOpen(relays[0]), timedOpen(relays[1]), timedOpen(), timedOpen()]);
  const over = await timedOpen();
  counting = false;
  await counter;
  const { renewed } = await report('stop');
  await peers.terminate();
  for (const r of relays) r.close();

  const figures = JSON.stringify({
    slow_ms: [slow1.ms, slow2.ms], fast_ms: [fast1.ms, fast2.ms], over: over.failed ?? 'served',
    most_served: Math.max(...counts), renewed,
    made_room: logCount(bridge, 'waited for its peer while a newcomer found every client place taken'),
  });
  console.log('at the cap', figures);
  const joined = [slow1, slow2, fast1, fast2];
  for (const r of joined) assert.ok(r.client, `${r.failed}: ${figures}`);
  assert.ok(Math.max(fast1.ms, fast2.ms) < fastMs, figures);
  assert.ok(over.failed, figures);  // every place a served client's: refused
  assert.ok(Math.max(...counts) <= places, figures);
  assert.ok(renewed >= stallers, figures);  // their places were taken, and they came back

  for (const r of joined) r.client.ws.close();
  for (const w of watchers) w.ws.close();
  const settled = Date.now() + 5000;
  while (bridge.probe().fds > before.fds && Date.now() < settled) await sleep(50);
  assert.ok(bridge.alive(), bridge.proc.stderr());
  assert.ok(bridge.probe().fds <= before.fds, JSON.stringify({ before, after: bridge.probe() }));
});
