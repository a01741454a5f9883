// What one local process or client can still try against everyone else, each
// through the whole bridge over simulated sensors: a GoDirect mode text of
// megabytes, a sample period no sensor delivers, and a flood of a device's lock
// pipe. Through each, a well-behaved client keeps being answered within a
// second, the log stays small, and the bridge's exit logs no error.
// The "another user" refusal on a pipe is tested at unit level only
// (pipe_server_test.cpp, through the peer check seam): a test cannot run as a
// second user.
// Needs TAVO_CORE_SIM, TAVO_LOCK_PIPE_FLOOD and PROJECT_SOURCE_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { Worker } from 'node:worker_threads';
import {
  connect as connectTo, logs, makeBridgeHome, okOf, startProgram, until,
} from './bridge_client.mjs';

const program = process.env.TAVO_CORE_SIM;
const flooder = process.env.TAVO_LOCK_PIPE_FLOOD;
const source = process.env.PROJECT_SOURCE_DIR;
// Ky serial numbers name the device lock of every process of the user: keep ours apart.
const tag = String(process.pid);
const serials = { ky: `KY-WOK-${tag}1`, ekg: `EKG${tag}`, rb: `RB${tag}` };

// The pipes' limit: ten Warns of a kind in a window, then one count line.
const pipeWarnBurst = 10;
// The longest a log line about a client's text may be: its clipped text and the
// line's own words.
const maxClippedLine = 600;

let home;
let tlsCa;
let bridge;
let client;  // the well-behaved client
let observer;  // a second client that only reads
let devices;  // the DeviceInfo records, by scenario serial

const send = (c, command) => c.ws.send(JSON.stringify(command));

// How long the well-behaved client waits for the answer to a version request.
async function answerMs() {
  const mark = client.events.length;
  const sent = Date.now();
  send(client, { type: 'TavoVersion' });
  await until(() => okOf(client.events.slice(mark), 'TavoVersion')[0], 'the version', 5000);
  return Date.now() - sent;
}

// Asks for versions every 100 ms while `work` runs; the longest wait.
async function longestAnswerDuring(work) {
  let done = false;
  let longest = 0;
  const asking = (async () => {
    while (!done) {
      longest = Math.max(longest, await answerMs());
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  try {
    await work();
  } finally {
    done = true;
    await asking;
  }
  return longest;
}

function logLines() {
  const folder = path.join(home, 'data/Quorvane/Ky Sampling/data/logs');
  return readdirSync(folder).flatMap((f) => readFileSync(path.join(folder, f), 'latin1').split('\n'));
}

before(async () => {
  let env;
  let tls;
  ({ home, env, tls } = makeBridgeHome('tavo-hostile-e2e-', source));
  tlsCa = tls.ca;
  const scenario = path.join(home, 'scenario.json');
  writeFileSync(scenario, JSON.stringify({
    settings: { use_usbhid: true },
    devices: [
      { type: 'ky', product: 'KY-WOK', serial: serials.ky },
      { type: 'godirect', model: 'GDX-EKG', serial: serials.ekg },
      { type: 'godirect', model: 'GDX-RB', serial: serials.rb },
    ],
  }));
  bridge = startProgram(program, {
    ...env, TAVO_SIM_SCENARIO: scenario, XDG_DATA_HOME: path.join(home, 'data'),
  });
  client = await connectTo(tls.ca);
  observer = await connectTo(tls.ca, [client.port]);
  const deadline = Date.now() + 20000;
  for (;;) {
    const mark = client.events.length;
    send(client, { type: 'DevicesInfo' });
    await new Promise((r) => setTimeout(r, 500));
    const records = okOf(client.events.slice(mark), 'DeviceInfo');
    devices = Object.fromEntries(Object.entries(serials).map(
      ([name, serial]) => [name, records.find((d) => d.serial_number.includes(serial))]));
    if (Object.values(devices).every((d) => d)) break;
    if (Date.now() > deadline) throw new Error(`devices not listed: ${JSON.stringify(devices)}`);
  }
});

after(async () => {
  try {
    if (bridge && bridge.child.exitCode === null) {
      send(client, { type: 'TAVoExit' });
      assert.equal(await bridge.exited, 0, bridge.stderr());
      const lines = logLines();
      const exiting = lines.findIndex((l) => l.includes('TAVo exiting ...'));
      assert.ok(exiting >= 0, 'the exit in the log');
      assert.deepEqual(lines.slice(exiting).filter((l) => / ERROR /.test(l)), []);
    }
  } finally {
    if (bridge && bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
});

// Sends `command` with its "MODE" replaced by a mode text of `modeBytes` from a
// client on a worker thread: building and masking the frame would otherwise
// hold up the thread that times the answers.
async function sendFromWorker(command, modeBytes) {
  const sender = new Worker(new URL('./load_sender.mjs', import.meta.url), {
    workerData: { port: client.port, ca: tlsCa.toString(), command: JSON.stringify(command), modeBytes },
  });
  const outcome = await new Promise((resolve) => {
    sender.once('message', resolve);
    sender.once('exit', () => resolve('ended'));
  });
  assert.equal(outcome, 'sent');
  return sender;
}

test('a GoDirect mode text of megabytes reaches the log and every client clipped', async () => {
  const modeBytes = 1024 * 1024;
  for (const [name, prefix] of [['ekg', 'GoDirect EKG ('], ['rb', 'GoDirect device (']]) {
    const mark = observer.events.length;
    const longest = await longestAnswerDuring(async () => {
      const sender = await sendFromWorker({
        type: 'ConfigureDevice', serial_number: devices[name].serial_number,
        sample_period_us: 20000, device_mode: 'MODE',
      }, modeBytes);
      await until(() => logs(observer.events.slice(mark))
        .find((m) => m.startsWith(prefix) && m.includes(') does not support mode: MMM')),
      `the refused mode of ${name}`);
      await sender.terminate();
    });
    assert.ok(longest < 1000, `${name}: an answer took ${longest} ms`);
    const lines = logs(observer.events.slice(mark)).filter((m) => m.includes('MMMMMMMMMM'));
    assert.ok(lines.length > 0);
    for (const line of lines) assert.ok(line.length < maxClippedLine, `${name}: ${line.length} bytes`);
    assert.ok(lines.some((m) => m.endsWith(`... [${modeBytes - 300} bytes cut]`)), lines.join('\n'));
  }
  assert.ok(logLines().every((l) => l.length < 2 * maxClippedLine));
  assert.equal(observer.ws.readyState, observer.ws.OPEN);
});

test('a sample period below 100 us is refused; one at the floor samples', async () => {
  const ky = devices.ky.serial_number;
  const refused = [
    { type: 'StartSampling', sensors: [{ serial_number: ky, sample_period_us: 1 }] },
    { type: 'StartSampling', sensors: [{ serial_number: ky, sample_period_us: 99 }] },
    { type: 'ConfigureDevice', serial_number: ky, sample_period_us: 1 },
  ];
  for (const command of refused) {
    const mark = client.events.length;
    send(client, command);
    await until(() => client.events.slice(mark).find((e) => e.Error), 'the refusal');
    const errors = client.events.slice(mark).filter((e) => e.Error).map((e) => e.Error.Error);
    assert.deepEqual(errors, ['InvalidParameters'], JSON.stringify(command));
  }
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(okOf(observer.events, 'TimeSeriesData').length, 0);

  const mark = observer.events.length;
  const longest = await longestAnswerDuring(async () => {
    send(client, { type: 'StartSampling', sensors: [{ serial_number: ky, sample_period_us: 1000 }] });
    await until(() => okOf(observer.events.slice(mark), 'TimeSeriesData').length > 100, 'samples');
    send(client, { type: 'StopSampling' });
  });
  assert.ok(longest < 1000, `an answer took ${longest} ms`);
  assert.equal(observer.ws.readyState, observer.ws.OPEN);
});

test('a flood of empty requests on a device lock pipe is logged a few times and dropped', async () => {
  const messages = 2000;
  const mark = observer.events.length;
  let result;
  const longest = await longestAnswerDuring(async () => {
    // The pipe's name comes from the path's first segments; the path ends in a NUL.
    const devicePath = devices.ky.device_instance_id.replace(/\0+$/, '');
    const { stdout } = await promisify(execFile)(flooder, [devicePath, String(messages)]);
    result = JSON.parse(stdout);
  });
  assert.ok(longest < 1000, `an answer took ${longest} ms`);
  // The flooder's connections were closed after 16 empty requests each (what
  // it had queued beyond them went with the connection), and a real program
  // asking afterwards is still answered.
  assert.equal(result.sent, messages);
  assert.ok(result.reconnects > 0, JSON.stringify(result));
  assert.equal(result.answer, 'false');
  await new Promise((r) => setTimeout(r, 300));
  const empties = logs(observer.events.slice(mark))
    .filter((m) => m.startsWith('Previous message is empty, not writing response.'));
  assert.ok(empties.length >= 1 && empties.length <= pipeWarnBurst + 1, empties.join('\n'));
  const dropped = logs(observer.events.slice(mark))
    .filter((m) => m.startsWith('Closed a client that sent only empty messages on pipe:'));
  assert.ok(dropped.length <= pipeWarnBurst + 1, dropped.length);
  const fileEmpties = logLines().filter((l) => l.includes('Previous message is empty'));
  assert.ok(fileEmpties.length <= pipeWarnBurst + 1, fileEmpties.length);
});
