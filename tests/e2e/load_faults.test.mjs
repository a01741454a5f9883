// Load and fault runs of the whole bridge over simulated sensors, with
// counts small enough for CI (bench/load/run has the full ones): many
// clients at once, connect and close cycles without growth, a stalled
// client, malformed and oversized frames, clients vanishing in a burst, a
// client flooding a sensor with commands, and devices pulled out or answering garbage while they sample. Through
// all of it the bridge stays up and every other client keeps receiving.
// Needs TAVO_CORE_SIM and PROJECT_SOURCE_DIR; with PROJECT_SANITIZE set (a
// sanitizer build, whose allocator holds freed memory back) memory is not
// compared.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import {
  deviceFaultScenario, keptOpenCases, listUntil, runConnectCycles, runDeviceFaults,
  runCommandFlood, runMalformedFrames, runManyClients, runStalledClient, runVanishing, startSampling,
  startSimBridge, until,
} from './load_runs.mjs';

const program = process.env.TAVO_CORE_SIM;
const source = process.env.PROJECT_SOURCE_DIR;
const tag = String(process.pid);
// The longest a reading client may go without a sample event while the
// sensors sample every 10 ms: well above the bridge's pauses, far below a stall.
const maxGapMs = 3000;
const MiB = 1024;  // in KiB, as /proc reports
const sanitized = Boolean(process.env.PROJECT_SANITIZE);
// Resident memory grew by less than `limit` MiB from `from` to `to`.
function assertGrowthBelow(from, to, limit, r) {
  if (!sanitized) assert.ok(to.rss_kib - from.rss_kib < limit * MiB, JSON.stringify(r));
}
let bridge;
const homes = [];

const sampling = {
  devices: [
    { type: 'ky', product: 'KY-WOK', serial: `KY-WOK-${tag}5`, hub: 0, channels: 2 },
    { type: 'ky', product: 'KY-WOK', serial: `KY-WOK-${tag}6`, hub: 1, samples: 'binary', channels: 2 },
  ],
};

before(async () => {
  bridge = await startSimBridge({ program, source, scenario: sampling, prefix: 'tavo-load-e2e-' });
  homes.push(bridge.home);
  const serials = await listUntil(bridge.control, (s) => s.length === 2, 'both sensors');
  startSampling(bridge.control, serials, 10000);
  await until(() => bridge.control.serials.size === 2, 'samples from both sensors');
});

after(async () => {
  if (bridge) {
    const code = await bridge.exit();
    assert.equal(code, 0, `the bridge ended with ${code}: ${bridge.proc.stderr()}`);
  }
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

const assertAlive = () => assert.ok(bridge.alive(), `the bridge ended: ${bridge.proc.stderr()}`);

test('100 clients at once all receive the samples', async () => {
  const r = await runManyClients(bridge, { clients: 100, seconds: 2 });
  assertAlive();
  assert.equal(r.samples.none, 0, JSON.stringify(r));
  assert.equal(r.closed, 0, JSON.stringify(r));
  // Every client gets every event: the counts of one watch differ only by
  // the moments the four workers were asked for them (a starved client
  // shows in the gap).
  assert.ok(r.samples.min >= 0.5 * r.samples.max, JSON.stringify(r));
  assert.ok(r.longest_gap_ms < maxGapMs, JSON.stringify(r));
  assert.equal(r.with_clients.threads - r.before.threads, 100, JSON.stringify(r));
});

test('300 connect and close cycles leave no descriptors, threads or memory behind', async () => {
  const r = await runConnectCycles(bridge, { cycles: 300, parallel: 4, warmup: 100 });
  assertAlive();
  assert.ok(r.after.fds <= r.before.fds, JSON.stringify(r));
  assert.ok(r.after.threads <= r.before.threads, JSON.stringify(r));
  assertGrowthBelow(r.before, r.after, 4, r);
});

test('a client that stops reading holds up no other client', async () => {
  const r = await runStalledClient(bridge, { readers: 3, seconds: 5, flood: 5 });
  assertAlive();
  assert.equal(r.readers_closed, 0, JSON.stringify(r));
  assert.equal(r.samples.none, 0, JSON.stringify(r));
  assert.ok(r.longest_gap_ms < maxGapMs, JSON.stringify(r));
  assertGrowthBelow(r.before, r.peak, 64, r);
});

test('malformed and oversized frames cost only their own connection', async () => {
  const r = await runMalformedFrames(bridge, { watchers: 3, settleMs: 1000 });
  assertAlive();
  for (const c of r.cases)
    assert.equal(c.closed_by_bridge, !keptOpenCases.has(c.name), `${c.name}: ${JSON.stringify(r.cases)}`);
  assert.equal(r.watchers_closed, 0);
  assert.ok(r.longest_gap_ms < maxGapMs, JSON.stringify(r));
  // A 65 MiB message is refused, not held. The bridge reads a message up to its 64 MiB limit
  // before it can refuse it, and its buffer grows by doubling, holding the old half while it
  // copies; how much of that the peak sample catches depends on timing (88 MiB seen on a busy
  // machine), and a second copy of the message would pass 130. Once the connection is gone,
  // memory is back near where it was.
  assertGrowthBelow(r.before, r.peak, 112, r);
  assertGrowthBelow(r.before, r.after, 8, r);
  assert.ok(r.after.fds <= r.before.fds, JSON.stringify(r));
});

test('clients vanishing in the middle of a burst leave the others served', async () => {
  const r = await runVanishing(bridge, { watchers: 3, clients: 20, rounds: 3 });
  assertAlive();
  assert.equal(r.watchers_closed, 0);
  assert.equal(r.watcher_samples.none, 0, JSON.stringify(r));
  assert.ok(r.longest_gap_ms < maxGapMs, JSON.stringify(r));
  assert.ok(r.after.fds <= r.before.fds, JSON.stringify(r));
  assert.ok(r.after.threads <= r.before.threads, JSON.stringify(r));
});

test('a client flooding a sensor with commands holds up no other client, nor a stop', async () => {
  const r = await runCommandFlood(bridge, { seconds: 3 });
  assertAlive();
  // The flooded sensor streams on between the commands.
  assert.ok(r.other.samples > 0 && r.flooded.samples > r.other.samples / 2, JSON.stringify(r));
  assert.ok(r.flooded.longest_gap_ms < maxGapMs, JSON.stringify(r));
  assert.ok(r.other.longest_gap_ms < maxGapMs, JSON.stringify(r));
  assert.ok(r.device_list_ms.max < 2000, JSON.stringify(r));
  // A stop behind the flood takes effect within about a second.
  assert.ok(r.stop_ms < 1500, JSON.stringify(r));
  assert.ok(r.start_again_ms < 3000, JSON.stringify(r));
  assert.ok(r.busy_warnings <= 1, JSON.stringify(r));
});

test('devices pulled out or answering garbage while sampling leave the rest sampling', async () => {
  // Its own bridge, on the ports when the first one has gone.
  assert.equal(await bridge.exit(), 0);
  bridge = null;
  const faultMs = 6000;
  const { serials, scenario } = deviceFaultScenario(tag, faultMs);
  const devices = await startSimBridge({ program, source, scenario, prefix: 'tavo-load-e2e-' });
  homes.push(devices.home);
  try {
    const r = await runDeviceFaults(devices, { serials, faultMs });
    assert.ok(devices.alive(), devices.proc.stderr());
    assert.ok(r.steady_samples_during > 100, JSON.stringify(r));
    assert.ok(r.steady_longest_gap_ms < maxGapMs, JSON.stringify(r));
    // Bursts of line noise leave a binary Ky sensor sampling, after them too.
    assert.ok(r.noisy_samples_during > 100, JSON.stringify(r));
    assert.ok(r.noisy_longest_gap_ms < maxGapMs, JSON.stringify(r));
    assert.ok(r.noisy_last_sample_ago_ms < 1000, JSON.stringify(r));
    assert.ok(r.watchers_longest_gap_ms < maxGapMs, JSON.stringify(r));
    assert.equal(r.watchers_closed, 0);
    // Commands are answered meanwhile: no wait on a device that cannot answer.
    assert.ok(r.device_list_ms.max < 2000, JSON.stringify(r));
    assert.deepEqual(r.hopeless_listed, []);
    assert.equal(await devices.exit(), 0);
  } finally {
    devices.kill();
  }
});
