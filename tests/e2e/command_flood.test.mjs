// One client's flood of commands for a Ky sensor, through tavo_core_sim: the
// bridge works through it without dropping a stop, without locking another
// client out and with one notice per busy run; floods of stops and closes,
// which are never refused, neither make a live sensor look silent nor hold
// memory.
// Needs TAVO_CORE_SIM and PROJECT_SOURCE_DIR; with PROJECT_SANITIZE set (a
// sanitizer build, several times slower) the time limits stretch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import {
  connect as connectTo, logs, makeBridgeHome, okOf, startProgram, until as waitFor,
} from './bridge_client.mjs';

const program = process.env.TAVO_CORE_SIM;
const source = process.env.PROJECT_SOURCE_DIR;
// Ky serial numbers name the device lock of every process of the user: keep ours apart.
const tag = String(process.pid);
const scale = process.env.PROJECT_SANITIZE ? 4 : 1;
let home;
let env;
let tls;

const connect = (ports) => connectTo(tls.ca, ports);
const until = (predicate, what, ms = 15000) => waitFor(predicate, what, ms);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const send = (client, command) => client.ws.send(JSON.stringify(command));

before(() => {
  ({ home, env, tls } = makeBridgeHome('tavo-command-flood-e2e-', source));
});

after(() => rmSync(home, { recursive: true, force: true }));

// A bridge over `count` Ky sensors with a log folder of its own; `serial` is
// the first sensor's serial number as the bridge lists it, `serials` all of them.
async function kyBridge(name, count = 1) {
  const shorts = Array.from({ length: count }, (_, k) => `KY-WOK-${tag}${name.length}${count > 1 ? k : ''}`);
  const logHome = mkdtempSync(path.join(home, `${name}-`));
  const scenario = path.join(home, `${name}.json`);
  writeFileSync(scenario, JSON.stringify({
    devices: shorts.map((short) => ({ type: 'ky', product: 'KY-WOK', serial: short })),
  }));
  const bridge = startProgram(program, { ...env, TAVO_SIM_SCENARIO: scenario, XDG_DATA_HOME: logHome });
  const client = await connect();
  let asked = 0;
  const records = await until(() => {
    if (Date.now() - asked > 300) {
      send(client, { type: 'DevicesInfo' });
      asked = Date.now();
    }
    const found = shorts.map((short) => okOf(client.events, 'DeviceInfo').find((d) => d.serial_number.includes(short)));
    return found.every(Boolean) && found;
  }, 'the Ky sensors', 20000);
  const logLines = () => {
    const folder = path.join(logHome, 'Quorvane/Ky Sampling/data/logs');
    if (!existsSync(folder)) return [];
    return readdirSync(folder).flatMap((f) => readFileSync(path.join(folder, f), 'latin1').split('\n'));
  };
  const serials = records.map((r) => r.serial_number);
  return { bridge, client, serial: serials[0], serials, logLines };
}

// TAVoExit ends the bridge with 0, and nothing of the exit is an error.
async function cleanExit({ bridge, client, logLines }) {
  send(client, { type: 'TAVoExit' });
  assert.equal(await bridge.exited, 0);
  const lines = logLines();
  const exiting = lines.findIndex((l) => l.includes('TAVo exiting ...'));
  assert.ok(exiting >= 0, 'the exit in the log');
  assert.deepEqual(lines.slice(exiting).filter((l) => / ERROR /.test(l)), []);
}

const samplesOf = (events, serial) => okOf(events, 'TimeSeriesData').filter((d) => d.serial_number === serial);
const busyErrors = (events) =>
  events.map((e) => e.Error).filter((e) => e && JSON.stringify(e).includes('waiting commands'));

test('a stop after a flood of commands stops the sensor within a second', async () => {
  const run = await kyBridge('stop');
  const { bridge, client, serial } = run;
  try {
    send(client, { type: 'StartSampling', sensors: [{ serial_number: serial, sample_period_us: 10000 }] });
    await until(() => samplesOf(client.events, serial).length > 0, 'samples', 20000);

    for (let i = 0; i < 300; ++i) send(client, { type: 'ZeroInputs', serial_number: serial });
    const mark = client.events.length;
    send(client, { type: 'StopSampling' });
    const sentAt = Date.now();
    await until(() => okOf(client.events.slice(mark), 'DeviceInfo')
      .find((d) => d.serial_number === serial && d.sampling === false), 'the stopped record', 1500 * scale);
    assert.ok(Date.now() - sentAt < 1500 * scale, `stopped ${Date.now() - sentAt} ms after the stop`);
    // Samples read before the stop may still arrive; then nothing more.
    await pause(500);
    const settled = client.events.length;
    await pause(1500);
    assert.equal(samplesOf(client.events.slice(settled), serial).length, 0);
    assert.ok(busyErrors(client.events).length <= 1, JSON.stringify(busyErrors(client.events)));

    // The rest of the flood is worked off, and the end of a busy run counted.
    if (logs(client.events).some((m) => m.includes('commands waiting, refusing')))
      await until(() => logs(client.events).some((m) => /takes commands again, \d+ refused/.test(m)),
                  'the end of the busy run', 20000);
    await cleanExit(run);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

test('a client that floods a sensor with configurations locks no other client out', async () => {
  const run = await kyBridge('lockout');
  const { bridge, client, serial } = run;
  try {
    const flooder = await connect([client.port]);
    for (let i = 0; i < 20000; ++i)
      send(flooder, { type: 'ConfigureDevice', serial_number: serial, sample_period_us: 10000 + (i % 7) * 1000 });
    const closed = new Promise((resolve) => flooder.ws.once('close', resolve));
    flooder.ws.close();
    await closed;
    const mark = client.events.length;
    send(client, { type: 'StartSampling', sensors: [{ serial_number: serial, sample_period_us: 10000 }] });
    const sentAt = Date.now();
    await until(() => samplesOf(client.events.slice(mark), serial).length > 0, 'samples for the other client', 5000 * scale);
    assert.ok(Date.now() - sentAt < 5000 * scale);
    await cleanExit(run);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

test('a busy run is warned once and counted when it ends', async () => {
  const run = await kyBridge('busy-run');
  const { bridge, client, serial } = run;
  try {
    // Far more than the sensor works off, for 3 s; a ZeroInputs between two
    // configurations keeps them from collapsing into one.
    for (let round = 0; round < 30; ++round) {
      for (let i = 0; i < 200; ++i) {
        send(client, { type: 'ConfigureDevice', serial_number: serial, sample_period_us: 10000 + i * 1000 });
        send(client, { type: 'ZeroInputs', serial_number: serial });
      }
      await pause(100);
    }
    const logged = (pattern) => logs(client.events).filter((m) => pattern.test(m));
    await until(() => logged(/takes commands again, \d+ refused while it was busy/).length > 0,
                'the end of the busy run', 30000);
    assert.equal(logged(/commands waiting, refusing/).length, 1, logged(/commands waiting/).slice(0, 5).join('\n'));
    assert.equal(logged(/takes commands again/).length, 1);
    assert.equal(busyErrors(client.events).length, 1);
    await cleanExit(run);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

test('one client flooding a sensor with commands leaves another client served within two seconds', async () => {
  const run = await kyBridge('share');
  const { bridge, client, serial } = run;
  let flooding = true;
  let flood = Promise.resolve();
  try {
    const flooder = await connect([client.port]);
    // Bursts of 300 commands every 20 ms for 10 s, while the sensor is not
    // sampling: far beyond what it works off. A ZeroInputs alone costs the
    // simulated sensor next to nothing, a configuration a sensor exchange; a
    // ZeroInputs between two configurations keeps them from collapsing. A
    // burst waits while the bridge has not yet read the last one.
    const floodEnds = Date.now() + 10000;
    flood = (async () => {
      while (flooding && Date.now() < floodEnds) {
        if (flooder.ws.bufferedAmount < 64 * 1024) {
          for (let i = 0; i < 150; ++i) {
            send(flooder, { type: 'ConfigureDevice', serial_number: serial, sample_period_us: 10000 + i * 1000 });
            send(flooder, { type: 'ZeroInputs', serial_number: serial });
          }
        }
        await pause(20);
      }
    })();
    await pause(1000);
    const mark = client.events.length;
    send(client, { type: 'StartSampling', sensors: [{ serial_number: serial, sample_period_us: 10000 }] });
    const sentAt = Date.now();
    await until(() => samplesOf(client.events.slice(mark), serial).length > 0,
                'samples for the other client', 2000 * scale);
    assert.ok(Date.now() - sentAt < 2000 * scale, `first sample ${Date.now() - sentAt} ms after the start`);
    await flood;
    send(client, { type: 'StopSampling' });
    flooder.ws.terminate();
    await cleanExit(run);
  } finally {
    flooding = false;
    await flood;
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

// The bridge's memory in MiB: resident now, and its peak so far.
function memoryOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)[1]);
  return { rss: kib('VmRSS') / 1024, peak: kib('VmHWM') / 1024 };
}

// Floods the bridge on `port` with `count` copies of `command` from a client
// on a worker thread; `taken` resolves once the bridge has taken them all.
function flood(port, command, count) {
  const worker = new Worker(new URL('./flood_sender.mjs', import.meta.url), {
    workerData: { port, ca: tls.ca, command: JSON.stringify(command), count },
  });
  const taken = new Promise((resolve, reject) => {
    worker.on('message', (m) => {
      if (m === 'taken') resolve();
      else if (m.startsWith('error')) reject(new Error(m));
    });
    worker.once('error', reject);
  });
  return { taken, close: () => worker.postMessage('close') };
}

test('floods of stops and of closes keep both sensors live and another client served', async () => {
  const run = await kyBridge('stop-close', 2);
  const { bridge, client: watcher, serials, logLines } = run;
  // A Ky sensor made to look silent is restarted and disconnected: never here.
  const faults = () => logs(watcher.events)
    .filter((m) => /has not responded|too many errors|RESTARTED|DISCONNECTED/.test(m));
  const sampling = (from) => serials.every((s) => samplesOf(watcher.events.slice(from), s).length > 0);
  const startAll = () => send(watcher, {
    type: 'StartSampling', sensors: serials.map((s) => ({ serial_number: s, sample_period_us: 10000 })),
  });
  const floods = [];
  try {
    // 20,000 stops while both sensors sample: they stop, and nothing looks silent.
    startAll();
    await until(() => sampling(0), 'samples of both sensors', 10000 * scale);
    const floodAt = Date.now();
    floods.push(flood(watcher.port, { type: 'StopSampling' }, 20000));
    await floods[0].taken;
    await until(() => serials.every((s) => okOf(watcher.events, 'DeviceInfo')
      .filter((d) => d.serial_number === s).at(-1).sampling === false), 'both sensors stopped', 2000 * scale);

    // The other client's start right after it is served within a second.
    let mark = watcher.events.length;
    let sentAt = Date.now();
    startAll();
    await until(() => sampling(mark), 'samples after the stop flood', 1000 * scale);
    assert.ok(Date.now() - sentAt < 1000 * scale, `first samples ${Date.now() - sentAt} ms after the start`);

    // 150,000 closes of an absent sensor while both sample: the other client's
    // commands are served within a second throughout, the samples go on, and
    // the bridge holds no more than a few MiB for the flood (a message per
    // close and sensor would be some 18 MiB).
    const before = memoryOf(bridge.child.pid);
    floods.push(flood(watcher.port, { type: 'CloseDevice', serial_number: 'KY-WOK-ABSENT' }, 150000));
    let taken = false;
    floods[1].taken.then(() => (taken = true));
    let slowest = 0;
    do {
      mark = watcher.events.length;
      sentAt = Date.now();
      send(watcher, { type: 'DevicesInfo' });
      await until(() => okOf(watcher.events.slice(mark), 'DevicesInfo').length > 0, 'the device list', 1000 * scale);
      slowest = Math.max(slowest, Date.now() - sentAt);
      await pause(100);
    } while (!taken);
    await floods[1].taken;
    assert.ok(slowest < 1000 * scale, `a device list ${slowest} ms after its request`);
    mark = watcher.events.length;
    await until(() => sampling(mark), 'samples after the close flood', 1000 * scale);
    if (!process.env.PROJECT_SANITIZE) {
      const after = memoryOf(bridge.child.pid);
      const grown = Math.max(after.peak - before.peak, after.rss - before.rss);
      assert.ok(grown < 8, `${grown} MiB more for the flood: ${JSON.stringify({ before, after })}`);
    }

    // Past the time a silent sensor is found out (5 s after its last answer,
    // checked every 2 s), both are still there and sampling.
    await pause(Math.max(0, floodAt + 7500 - Date.now()));
    mark = watcher.events.length;
    await until(() => sampling(mark), 'samples at the end', 1000 * scale);
    assert.deepEqual(faults(), []);
    send(watcher, { type: 'StopSampling' });
    await cleanExit(run);
    assert.deepEqual(logLines().filter((l) => /has not responded|too many errors/.test(l)), []);
  } finally {
    for (const f of floods) f.close();
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});
