// The full-count load and fault runs (bench/load/run starts this). Each run
// gets a bridge of its own; its figures go to standard output as one JSON
// line, and a summary follows. Nothing here asserts: the CI test
// tests/e2e/load_faults.test.mjs does, with smaller counts.
import { rmSync } from 'node:fs';
import {
  deviceFaultScenario, listUntil, runCommandFlood, runConnectCycles, runDeviceFaults,
  runHostileLocal, runMalformedFrames, runManyClients, runStalledClient, runVanishing, startSampling,
  startSimBridge, until,
} from '../../tests/e2e/load_runs.mjs';
import { runHandshakeSlots } from '../../tests/e2e/handshake_runs.mjs';

const program = process.env.TAVO_CORE_SIM;
const source = process.env.PROJECT_SOURCE_DIR;
const tag = String(process.pid);
const chosen = new Set(process.argv.slice(2));
const wants = (name) => chosen.size === 0 || chosen.has(name);

// Two Ky sensors sampling every `periodUs` with `channels` channels each,
// one as text lines, one as binary frames.
function sampling(periodUs, channels, n) {
  return {
    periodUs,
    scenario: {
      devices: [
        { type: 'ky', product: 'KY-WOK', serial: `KY-WOK-${tag}${n}1`, hub: 0, channels },
        { type: 'ky', product: 'KY-WOK', serial: `KY-WOK-${tag}${n}2`, hub: 1, samples: 'binary', channels },
      ],
    },
  };
}

// Starts a bridge over `setup`, starts its sensors, runs `body` with it and
// ends it with TAVoExit; the figures with the bridge's exit code.
async function withBridge(name, setup, body) {
  const bridge = await startSimBridge({ program, source, scenario: setup.scenario, prefix: 'tavo-load-' });
  const t0 = Date.now();
  let figures;
  try {
    if (setup.periodUs) {
      const serials = await listUntil(bridge.control, (s) => s.length === 2, 'both sensors');
      startSampling(bridge.control, serials, setup.periodUs);
      await until(() => bridge.control.serials.size === 2, 'samples from both sensors');
      const b0 = bridge.control.bytes;
      const e0 = bridge.control.events;
      await new Promise((r) => setTimeout(r, 1000));
      setup.rate = { events_per_s: bridge.control.events - e0, bytes_per_s: bridge.control.bytes - b0 };
    }
    figures = await body(bridge);
  } catch (e) {
    figures = { failed: String(e.stack || e) };
  }
  const exit = await bridge.exit();
  const result = { run: name, ms: Date.now() - t0, exit_code: exit, crashed: bridge.crashed(),
                   event_rate: setup.rate, ...figures };
  rmSync(bridge.home, { recursive: true, force: true });
  console.log(JSON.stringify(result));
  return result;
}

const light = () => sampling(10000, 2, 1);
const heavy = () => sampling(1000, 8, 2);
const results = [];

if (wants('many')) {
  for (const [label, setup] of [['many@10ms', light()], ['many@1ms', heavy()]])
    results.push(await withBridge(label, setup, (b) => runManyClients(b, { clients: 100, seconds: 10 })));
}
if (wants('cycles')) {
  results.push(await withBridge('cycles', light(), async (b) => ({
    serial: await runConnectCycles(b, { cycles: 1000, parallel: 1, warmup: 100 }),
    parallel: await runConnectCycles(b, { cycles: 1000, parallel: 8, warmup: 0 }),
  })));
}
if (wants('stalled')) {
  // Fast enough that the stalled client's queue passes the 64 MiB bound.
  results.push(await withBridge('stalled', heavy(), (b) =>
    runStalledClient(b, { readers: 5, seconds: 45 })));
}
if (wants('malformed')) {
  results.push(await withBridge('malformed', light(), (b) =>
    runMalformedFrames(b, { watchers: 5, settleMs: 11000 })));
}
if (wants('vanishing')) {
  results.push(await withBridge('vanishing', light(), (b) =>
    runVanishing(b, { watchers: 5, clients: 50, rounds: 20, burst: 400 })));
}
if (wants('flood')) {
  results.push(await withBridge('flood', light(), (b) => runCommandFlood(b, { seconds: 10 })));
}
if (wants('devices')) {
  const faultMs = 6000;
  const { serials, scenario } = deviceFaultScenario(tag, faultMs);
  results.push(await withBridge('devices', { scenario }, (b) =>
    runDeviceFaults(b, { serials, faultMs, settleMs: 3000, watchers: 5 })));
}
if (wants('slots')) {
  // Held past the 10 s handshake time-out, so that the stallers' end shows in the log.
  for (const stallers of [160, 250])
    results.push(await withBridge(`slots@${stallers}`, light(), (b) =>
      runHandshakeSlots(b, { stallers, newcomers: 20, holdMs: 12000, connectMs: 10000 })));
}

if (wants('hostile')) {
  // Two Ky sensors sampling every 10 ms and a GoDirect EKG; the attacks go to
  // the EKG and to the first Ky sensor.
  const setup = light();
  setup.scenario.settings = { use_usbhid: true };
  setup.scenario.devices.push({ type: 'godirect', model: 'GDX-EKG', serial: `EKG${tag}` });
  delete setup.periodUs;
  results.push(await withBridge('hostile', setup, async (b) => {
    const serials = await listUntil(b.control, (s) => s.length === 3, 'the three devices');
    const kys = serials.filter((s) => s.startsWith('KY-'));
    startSampling(b.control, kys, 10000);
    await until(() => b.control.serials.size === 2, 'samples from both sensors');
    const record = b.control.kept.find((e) => e.Ok?.type === 'DeviceInfo' && e.Ok.serial_number === kys[0]);
    return runHostileLocal(b, {
      watchers: 5, godirect: serials.find((s) => s.includes(`EKG${tag}`)), ky: kys[0],
      devicePath: record.Ok.device_instance_id.replace(/\0+$/, ''),
      flooder: process.env.TAVO_LOCK_PIPE_FLOOD, modeBytes: Number(process.env.HOSTILE_MODE_BYTES ?? 30 * 1024 * 1024), pipeMessages: 200000,
    });
  }));
}

console.log('\nsummary');
for (const r of results) {
  const ok = r.exit_code === 0 && !r.crashed && !r.failed;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${r.run} (${(r.ms / 1000).toFixed(1)} s)${r.failed ? `: ${r.failed.split('\n')[0]}` : ''}`);
}
process.exitCode = results.every((r) => r.exit_code === 0 && !r.crashed && !r.failed) ? 0 : 1;
