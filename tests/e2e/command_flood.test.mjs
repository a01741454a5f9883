// One client's flood of commands for a Ky sensor, through tavo_core_sim: the
// bridge works through it without dropping a stop, without locking another
// client out and with one notice per busy run.
// Needs TAVO_CORE_SIM and PROJECT_SOURCE_DIR; with PROJECT_SANITIZE set (a
// sanitizer build, several times slower) the time limits stretch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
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

// A bridge over one Ky sensor with a log folder of its own; `serial` is the
// sensor's serial number as the bridge lists it once `listed` resolves.
async function kyBridge(name) {
  const short = `KY-WOK-${tag}${name.length}`;
  const logHome = mkdtempSync(path.join(home, `${name}-`));
  const scenario = path.join(home, `${name}.json`);
  writeFileSync(scenario, JSON.stringify({ devices: [{ type: 'ky', product: 'KY-WOK', serial: short }] }));
  const bridge = startProgram(program, { ...env, TAVO_SIM_SCENARIO: scenario, XDG_DATA_HOME: logHome });
  const client = await connect();
  let asked = 0;
  const record = await until(() => {
    if (Date.now() - asked > 300) {
      send(client, { type: 'DevicesInfo' });
      asked = Date.now();
    }
    return okOf(client.events, 'DeviceInfo').find((d) => d.serial_number.includes(short));
  }, 'the Ky sensor', 20000);
  const logLines = () => {
    const folder = path.join(logHome, 'Quorvane/Ky Sampling/data/logs');
    if (!existsSync(folder)) return [];
    return readdirSync(folder).flatMap((f) => readFileSync(path.join(folder, f), 'latin1').split('\n'));
  };
  return { bridge, client, serial: record.serial_number, logLines };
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
