// The bridge end to end over simulated sensors: tavo_core_sim with a
// scenario, driven by Node `ws` clients and by a page in headless Chromium
// (browser Origin) over wss. Devices are plugged in and pulled out on the
// scenario's times; the transcript shows the bytes they exchanged.
// Needs TAVO_CORE_SIM and PROJECT_SOURCE_DIR; the browser test also a Chromium
// (browser.mjs: skipped without one, failed in CI).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import path from 'node:path';
import {
  connect as connectTo, logs, makeBridgeHome, okOf, startProgram, until as waitFor,
} from './bridge_client.mjs';
import { browserCase, chromium, requireBrowser } from './browser.mjs';

const program = process.env.TAVO_CORE_SIM;
const source = process.env.PROJECT_SOURCE_DIR;
// Ky serial numbers name the device lock of every process of the user: keep ours apart.
const tag = String(process.pid);
let home;
let env;
let tls;

function writeScenario(name, scenario) {
  const file = path.join(home, name);
  writeFileSync(file, JSON.stringify(scenario));
  return file;
}

const startBridge = (extra = {}) => startProgram(program, { ...env, ...extra });
const connect = (ports) => connectTo(tls.ca, ports);
const until = (predicate, what, ms = 15000) => waitFor(predicate, what, ms);

// Asks for the device list until the serial numbers of the last answer satisfy `wanted`.
async function listUntil(client, wanted, what, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const mark = client.events.length;
    client.ws.send(JSON.stringify({ type: 'DevicesInfo' }));
    const answer = await until(() => okOf(client.events.slice(mark), 'DevicesInfo')[0], 'DevicesInfo');
    // The DeviceInfo records of the listed devices follow their list.
    await new Promise((r) => setTimeout(r, 150));
    const records = okOf(client.events.slice(mark), 'DeviceInfo')
      .filter((d) => answer.device_instance_id.includes(d.device_instance_id));
    const serials = records.map((d) => d.serial_number);
    if (records.length === answer.device_instance_id.length && wanted(serials)) return records;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; listed ${serials}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const hasSerial = (serials, serial) => serials.some((s) => s.includes(serial));

// The transcript's complete lines: the bridge may be writing the last one while it is read.
function transcript(file) {
  if (!existsSync(file)) return [];
  const lines = readFileSync(file, 'utf8').split('\n');
  lines.pop();  // empty after a complete last line, else a line still being written
  return lines.filter((l) => l).map((l) => JSON.parse(l));
}

const utf16Hex = (text) => Buffer.from(text, 'utf16le').toString('hex');
const asciiHex = (text) => Buffer.from(text, 'latin1').toString('hex');

before(() => {
  ({ home, env, tls } = makeBridgeHome('tavo-core-sim-e2e-', source));
});

after(() => rmSync(home, { recursive: true, force: true }));

test('a wrong scenario ends the program with a message naming the fault', async () => {
  const cases = [
    [{ devices: [{ type: 'ky', product: 'KY-ZZZ', serial: 'KY-ZZZ-1' }] }, 'devices[0].product: "KY-ZZZ" is not a product'],
    [{ devices: [{ type: 'godirect', model: 'GDX-RB', serial: 'A1', plugged: [{ in_ms: 5, out_ms: 1 }] }] },
     'devices[0].plugged[0].out_ms: must come after in_ms'],
  ];
  for (const [scenario, message] of cases) {
    const bridge = startBridge({ TAVO_SIM_SCENARIO: writeScenario('wrong.json', scenario) });
    assert.equal(await bridge.exited, 2);
    assert.match(bridge.stderr(), /^tavo_core_sim: scenario .*wrong\.json: /);
    assert.ok(bridge.stderr().includes(message), bridge.stderr());
  }
  const missing = startBridge({ TAVO_SIM_SCENARIO: path.join(home, 'no-such.json') });
  assert.equal(await missing.exited, 2);
  assert.match(missing.stderr(), /cannot open the scenario file/);
});

test('without devices the list is empty', async () => {
  const bridge = startBridge({ TAVO_SIM_SCENARIO: writeScenario('empty.json', { devices: [] }) });
  try {
    const client = await connect();
    const listed = await listUntil(client, (s) => s.length === 0, 'an empty list');
    assert.deepEqual(listed, []);
    client.ws.send(JSON.stringify({ type: 'TAVoExit' }));
    assert.equal(await bridge.exited, 0);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

test('Ky and GoDirect devices come and go; their bytes reach the transcript', async () => {
  const ky = `KY-WOK-${tag}1`;
  const late = `JQ-BEW-${tag}2`;
  const gd = `0K${tag}`;
  const file = path.join(home, 'come-and-go.jsonl');
  const scenario = writeScenario('come-and-go.json', {
    settings: { use_usbhid: true },
    devices: [
      { type: 'ky', product: 'KY-WOK', serial: ky, plugged: [{ in_ms: 0, out_ms: 12000 }] },
      { type: 'ky', product: 'JQ-BEW', serial: late, hub: 1, plugged: [{ in_ms: 3000 }] },
      { type: 'godirect', model: 'GDX-RB', serial: gd, plugged: [{ in_ms: 1000 }] },
    ],
  });
  const bridge = startBridge({ TAVO_SIM_SCENARIO: scenario, TAVO_SIM_TRANSCRIPT: file });
  try {
    const client = await connect();
    const all = await listUntil(client, (s) => hasSerial(s, ky) && hasSerial(s, late) && hasSerial(s, gd),
                                'every device plugged in');
    const hubs = Object.fromEntries(all.map((d) => [d.serial_number, d.usb_root_hub]));
    assert.notEqual(hubs[ky], hubs[late]);  // two root hubs
    assert.equal(all.find((d) => d.serial_number.includes(gd)).usb_root_hub, null);

    // The identity exchange: the bridge read each Ky sensor's descriptors,
    // its serial number among them, as UTF-16LE string descriptors.
    for (const serial of [ky, late]) {
      const lines = await until(() => {
        const mine = transcript(file).filter((l) => l.device === serial);
        return mine.some((l) => l.dir === 'in' && l.hex.includes(utf16Hex(serial))) && mine;
      }, `the transcript of ${serial}`);
      assert.ok(lines.every((l) => Number.isInteger(l.ms) && l.ms >= 0 && /^([0-9a-f]{2})+$/.test(l.hex)));
      assert.match(lines[0].hex, /^1201/);  // the device descriptor comes first
    }
    // A Ky driver, once it drives the sensor, asks for its serial number.
    const kyOut = transcript(file).filter((l) => l.device === ky && l.dir === 'out');
    if (kyOut.length > 0)
      assert.ok(kyOut.some((l) => l.hex.includes(asciiHex('?dev/'))), JSON.stringify(kyOut));

    // Pulled out at 12 s: gone from the list, the others stay; the log says so.
    await listUntil(client, (s) => !hasSerial(s, ky) && hasSerial(s, late) && hasSerial(s, gd),
                    'the first Ky sensor pulled out');
    await until(() => logs(client.events).some((m) => m.includes(ky.toLowerCase()) && m.includes('DISCONNECTED')),
                'the disconnect log event');
    assert.ok(logs(client.events).some((m) => m.includes('Sensor left Bus 001')));
    client.ws.send(JSON.stringify({ type: 'CheckStatus' }));
    const status = await until(() => okOf(client.events, 'TAVoStatus')[0], 'TAVoStatus');
    assert.equal(status.device_disconnects, 1);

    client.ws.send(JSON.stringify({ type: 'TAVoExit' }));
    assert.equal(await bridge.exited, 0);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

test('malformed commands are dropped; the last client leaving stops sampling', async () => {
  const ky = `KY-MEV-${tag}3`;
  const file = path.join(home, 'sampling.jsonl');
  const scenario = writeScenario('sampling.json', {
    devices: [{ type: 'ky', product: 'KY-MEV', serial: ky }],
  });
  const bridge = startBridge({ TAVO_SIM_SCENARIO: scenario, TAVO_SIM_TRANSCRIPT: file });
  try {
    const first = await connect();
    await listUntil(first, (s) => hasSerial(s, ky), 'the Ky sensor');
    const watcher = await connect([first.port]);

    first.ws.send(JSON.stringify({ type: 'CheckStatus' }));
    const before = await until(() => okOf(first.events, 'TAVoStatus')[0], 'TAVoStatus');
    first.ws.send('{"type":"NoSuchCommand"}');
    first.ws.send('not json');
    first.ws.send('{"type":"Connect"}');
    first.ws.send(JSON.stringify({ type: 'CheckStatus' }));
    const afterMalformed = await until(() => okOf(first.events, 'TAVoStatus')[1], 'the second TAVoStatus');
    assert.equal(afterMalformed.commands_received, before.commands_received + 1);
    assert.equal(afterMalformed.clients_connected, 2);

    const logFolder = path.join(home, '.local/share/Quorvane/Ky Sampling/data/logs');
    const logCount = (text) => readdirSync(logFolder)
      .map((f) => readFileSync(path.join(logFolder, f), 'latin1').split(text).length - 1)
      .reduce((a, b) => a + b, 0);
    const stillConnected = logCount('Active connections still exist: (#conn = 1)');
    const noneLeft = logCount('No active clients/websockets');

    first.ws.send(JSON.stringify({ type: 'StartSampling', sensors: [{ serial_number: ky, sample_period_us: 1000 }] }));
    await until(() => logs(watcher.events).some((m) => m.includes('StartSampling')), 'the start in the log');
    first.ws.close();
    // One client still connected: sampling goes on.
    await until(() => logCount('Active connections still exist: (#conn = 1)') > stillConnected,
                'the remaining client in the log file');
    assert.equal(logCount('No active clients/websockets'), noneLeft);
    const mark = transcript(file).length;
    watcher.ws.close();

    // The last client gone: its thread tells the handler to stop sampling.
    await until(() => logCount('No active clients/websockets') > noneLeft, 'the last client in the log file');
    // A Ky driver that started the sensor stops it.
    const sent = transcript(file).filter((l) => l.device === ky && l.dir === 'out');
    if (sent.some((l) => l.hex.includes(asciiHex('>in/sampler/start'))))
      await until(() => transcript(file).slice(mark).some((l) => l.device === ky && l.dir === 'out' &&
                                                                 l.hex.includes(asciiHex('>in/sampler/stop'))),
                  'the sampler stop in the transcript');

    const last = await connect();
    last.ws.send(JSON.stringify({ type: 'TAVoExit' }));
    assert.equal(await bridge.exited, 0);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

// The page the browser test serves itself: it asks for the device list until
// the expected Ky sensor and GoDirect device are in it, and then reports in
// its title.
const page = `<!doctype html><title>waiting</title><script>
const [port, ky, gd] = decodeURIComponent(location.hash.slice(1)).split(',');
const ws = new WebSocket('wss://localhost:' + port + '/');
ws.binaryType = 'arraybuffer';
const records = {};
let listed = [];
ws.onmessage = (m) => {
  const e = JSON.parse(new TextDecoder().decode(m.data));
  if (!e.Ok) return;
  if (e.Ok.type === 'DevicesInfo') listed = e.Ok.device_instance_id;
  if (e.Ok.type === 'DeviceInfo') records[e.Ok.device_instance_id] = e.Ok.serial_number;
  const serials = listed.map((id) => records[id] || '');
  if (serials.some((s) => s === ky) && serials.some((s) => s.includes(gd)))
    document.title = 'listed:' + serials.join('|');
};
ws.onopen = () => {
  ws.send(JSON.stringify({type: 'DevicesInfo'}));
  setInterval(() => ws.send(JSON.stringify({type: 'DevicesInfo'})), 300);
};
ws.onerror = () => { document.title = 'error'; };
</script>`;

test('a page in headless Chromium lists the simulated devices with a browser Origin', browserCase(), async () => {
  requireBrowser();
  const { chromium: launcher } = await import('playwright-core');
  const ky = `JQ-ZUL-${tag}4`;
  const gd = `0B${tag}`;
  const scenario = writeScenario('browser.json', {
    settings: { use_usbhid: true },
    devices: [
      { type: 'ky', product: 'JQ-ZUL', serial: ky },
      { type: 'godirect', model: 'GDX-ST', serial: gd, plugged: [{ in_ms: 500 }] },
    ],
  });
  const web = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page);
  });
  await new Promise((resolve) => web.listen(0, 'localhost', resolve));
  const bridge = startBridge({ TAVO_SIM_SCENARIO: scenario });
  let browser;
  try {
    const probe = await connect();
    const profile = mkdtempSync(path.join(home, 'chromium-'));
    browser = await launcher.launchPersistentContext(profile, {
      executablePath: chromium,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--ignore-certificate-errors'],
    });
    const tab = await browser.newPage();
    await tab.goto(`https://localhost:${web.address().port}/#${encodeURIComponent([probe.port, ky, gd].join(','))}`);
    await tab.waitForFunction(() => document.title.startsWith('listed:'), null, { timeout: 30000 });
    // Every event goes to every client: the Node client saw the page's requests answered too.
    assert.ok(okOf(probe.events, 'DevicesInfo').length > 0);
    probe.ws.send(JSON.stringify({ type: 'TAVoExit' }));
    assert.equal(await bridge.exited, 0);
  } finally {
    if (browser) await browser.close();
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
    web.close();
  }
});

test('Ky sensors on one hub sample as text lines and binary frames, then stop', async () => {
  const text = `KY-WOK-${tag}5`;
  const binary = `KY-WOK-${tag}6`;
  const file = path.join(home, 'ky-sampling.jsonl');
  const scenario = writeScenario('ky-sampling.json', {
    devices: [
      { type: 'ky', product: 'KY-WOK', serial: text, hub: 2 },
      { type: 'ky', product: 'KY-WOK', serial: binary, hub: 2, samples: 'binary', channels: 2 },
    ],
  });
  const bridge = startBridge({ TAVO_SIM_SCENARIO: scenario, TAVO_SIM_TRANSCRIPT: file });
  try {
    const client = await connect();
    const listed = await listUntil(client, (s) => hasSerial(s, text) && hasSerial(s, binary), 'both Ky sensors');
    const serialOf = (wanted) => listed.find((d) => d.serial_number.includes(wanted)).serial_number;

    const mark = client.events.length;
    client.ws.send(JSON.stringify({
      type: 'StartSampling',
      sensors: [serialOf(text), serialOf(binary)].map((s) => ({ serial_number: s, sample_period_us: 10000 })),
    }));
    const since = () => client.events.slice(mark);
    await until(() => okOf(since(), 'TimeSeriesData').some((d) => d.serial_number === serialOf(text)),
                'text samples', 20000);
    await until(() => okOf(since(), 'BinTimeSeriesData').some((d) => d.serial_number === serialOf(binary)),
                'binary samples', 20000);
    // One StartTimeOffsets event for the start, naming both sensors.
    const offsets = await until(() => okOf(since(), 'StartTimeOffsets')[0], 'the start-time offsets');
    assert.equal(okOf(since(), 'StartTimeOffsets').length, 1);
    assert.equal(offsets.offsets.length, 2, JSON.stringify(offsets));
    const bin = okOf(since(), 'BinTimeSeriesData').find((d) => d.serial_number === serialOf(binary));
    assert.ok(bin.samples.length >= 1, JSON.stringify(bin));

    // Both were told to start and, once stopped, to stop.
    const sent = (serial, line) =>
      transcript(file).some((l) => l.device === serial && l.dir === 'out' && l.hex.includes(asciiHex(line)));
    assert.ok(sent(text, '>in/sampler/start') && sent(binary, '>in/sampler/start'));
    client.ws.send(JSON.stringify({ type: 'StopSampling' }));
    await until(() => sent(text, '>in/sampler/stop') && sent(binary, '>in/sampler/stop'), 'the sampler stops');
    // Samples already read when the stop went out may still arrive; then nothing more.
    await new Promise((r) => setTimeout(r, 1000));
    const settled = client.events.length;
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(okOf(client.events.slice(settled), 'TimeSeriesData').length, 0);

    client.ws.send(JSON.stringify({ type: 'TAVoExit' }));
    assert.equal(await bridge.exited, 0);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

// A clean exit closes the sampling sensors and the UI loop, and the program
// keeps running up to half a second for the clients' close frames (here for a
// client that no longer reads): nothing of that is an error, neither in the
// log file nor in the events that client received.
test('an exit while sampling logs no error', async () => {
  const exits = [
    ['TAVoExit', (bridge, client) => client.ws.send(JSON.stringify({ type: 'TAVoExit' }))],
    ['SIGTERM', (bridge) => bridge.child.kill('SIGTERM')],
  ];
  for (const [how, exit] of exits) {
    const serial = `KY-WOK-${tag}9${how.length}`;
    const logHome = mkdtempSync(path.join(home, 'exit-'));
    const bridge = startBridge({ TAVO_SIM_SCENARIO: writeScenario('exit.json', {
      devices: [{ type: 'ky', product: 'KY-WOK', serial }],
    }), XDG_DATA_HOME: logHome });
    try {
      const client = await connect();
      const watcher = await connect([client.port]);
      const listed = await listUntil(client, (s) => hasSerial(s, serial), 'the Ky sensor');
      const full = listed.find((d) => d.serial_number.includes(serial)).serial_number;
      client.ws.send(JSON.stringify({
        type: 'StartSampling', sensors: [{ serial_number: full, sample_period_us: 10000 }],
      }));
      await until(() => okOf(client.events, 'TimeSeriesData').length > 0, `samples (${how})`, 20000);
      // The watcher stops reading: the bridge waits out its close limit for it.
      watcher.ws._socket.pause();
      exit(bridge, client);
      assert.equal(await bridge.exited, 0, how);

      const logFolder = path.join(logHome, 'Quorvane/Ky Sampling/data/logs');
      const lines = readdirSync(logFolder)
        .flatMap((f) => readFileSync(path.join(logFolder, f), 'latin1').split('\n'));
      const exiting = lines.findIndex((l) => l.includes('TAVo exiting ...'));
      assert.ok(exiting >= 0, `the exit in the log (${how})`);
      assert.deepEqual(lines.slice(exiting).filter((l) => / ERROR /.test(l)), [], how);
      const levels = okOf(watcher.events, 'Log').map((l) => `${l.level}: ${l.message}`);
      assert.deepEqual(levels.filter((l) => l.startsWith('ERROR')), [], how);
    } finally {
      if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
    }
  }
});

// SIGINT and SIGTERM go to the program's close request only when no thread
// but the one waiting for them takes them: the kernel hands a process's signal
// to any thread that does not block it, and elsewhere it ends the program
// unhandled. (A thread waiting in sigwait shows them unblocked while it waits.)
test('only the thread waiting for SIGINT and SIGTERM takes them; SIGTERM ends the program cleanly', async () => {
  const ky = `KY-WOK-${tag}11`;
  const gd = `0K${tag}11`;
  // A device still to be pulled out keeps the simulated bus's thread running.
  const bridge = startBridge({ TAVO_SIM_SCENARIO: writeScenario('signals.json', {
    settings: { use_usbhid: true },
    devices: [{ type: 'ky', product: 'KY-WOK', serial: ky, plugged: [{ in_ms: 0, out_ms: 600000 }] },
              { type: 'godirect', model: 'GDX-RB', serial: gd }],
  }) });
  try {
    const client = await connect();
    await listUntil(client, (s) => hasSerial(s, ky) && hasSerial(s, gd), 'both devices');
    const closeSignals = (1n << BigInt(2 - 1)) | (1n << BigInt(15 - 1));
    const tasks = path.join('/proc', String(bridge.child.pid), 'task');
    const unblocked = readdirSync(tasks).filter((task) => {
      const status = readFileSync(path.join(tasks, task, 'status'), 'utf8');
      const blocked = BigInt(`0x${/^SigBlk:\s+([0-9a-f]+)/m.exec(status)[1]}`);
      return (blocked & closeSignals) !== closeSignals;
    }).map((task) => `${task} waiting in ${readFileSync(path.join(tasks, task, 'wchan'), 'latin1')}`);
    assert.ok(unblocked.length <= 1, unblocked.join(', '));
    for (const u of unblocked) if (!u.endsWith(' 0')) assert.match(u, /sigtimedwait/);
    bridge.child.kill('SIGTERM');
    assert.equal(await bridge.exited, 0);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

test('a Ky sensor with old firmware is updated when a client asks', async () => {
  const serial = `KY-WOK-${tag}7`;
  const file = path.join(home, 'ky-update.jsonl');
  const scenario = writeScenario('ky-update.json', {
    devices: [{ type: 'ky', product: 'KY-WOK', serial, firmware: '1.3.0' }],
  });
  const bridge = startBridge({ TAVO_SIM_SCENARIO: scenario, TAVO_SIM_TRANSCRIPT: file });
  try {
    const client = await connect();
    const ours = () => okOf(client.events, 'DeviceInfo').filter((d) => d.serial_number.includes(serial));
    const [asking] = await listUntil(client, (s) => hasSerial(s, serial), 'the Ky sensor');
    assert.equal(asking.firmware_update_required, true, JSON.stringify(asking));
    assert.equal(asking.kysensor_info.firmware_version.min, 3);

    client.ws.send(JSON.stringify({ type: 'UpdateFirmware' }));
    // The upload is announced before and after; the sensor then restarts into
    // the new application and is listed with its version.
    await until(() => ours().some((d) => d.firmware_updating), 'the upload', 30000);
    const started = ours().findIndex((d) => d.firmware_updating);
    await until(() => ours().slice(started).some((d) => !d.firmware_updating), 'the end of the upload', 30000);
    const [updated] = await listUntil(
      client,
      (s) => hasSerial(s, serial) && ours().some((d) => d.kysensor_info?.firmware_version.min === 4),
      'the updated sensor', 30000);
    const now = ours().filter((d) => d.kysensor_info?.firmware_version.min === 4).at(-1);
    assert.ok(updated);
    assert.equal(now.firmware_update_required, false);
    assert.equal(now.firmware_updating, false);
    assert.deepEqual([now.kysensor_info.firmware_version.maj, now.kysensor_info.firmware_version.release], [1, 0]);

    // Every packet went out once, then the closing lines.
    const out = transcript(file).filter((l) => l.device === serial && l.dir === 'out');
    const packets = out.filter((l) => l.hex.startsWith(asciiHex('*u')) && l.hex.length === 2 * 216);
    assert.equal(packets.length, 337);
    const lines = out.map((l) => l.hex);
    const finish = lines.indexOf(asciiHex('*f 67336 0x8a66c09b\n'));
    assert.ok(finish > 0, 'the end-of-upload line');
    assert.equal(lines[finish + 1], asciiHex('*b\n'));

    client.ws.send(JSON.stringify({ type: 'TAVoExit' }));
    assert.equal(await bridge.exited, 0);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

// The simulated device hands its input reports over one per USB frame, so
// sample packets longer than one report arrive spread over several reads.
test('a GoDirect sensor on HID is listed with its modes, samples and stops', async () => {
  const gd = `0K${tag}7`;
  const scenario = writeScenario('godirect.json', {
    settings: { use_usbhid: true },
    devices: [{ type: 'godirect', model: 'GDX-RB', serial: gd }],
  });
  const bridge = startBridge({ TAVO_SIM_SCENARIO: scenario });
  try {
    const client = await connect();
    const serial = `GDX-RB-${gd}`;
    let asked = 0;
    const record = await until(() => {
      if (Date.now() - asked > 300) {
        client.ws.send(JSON.stringify({ type: 'DevicesInfo' }));
        asked = Date.now();
      }
      return okOf(client.events, 'DeviceInfo').find((d) => d.serial_number === serial && d.godirect_modes);
    }, 'the GoDirect device record', 20000);
    assert.equal(record.device_name, 'GDX-RB');
    assert.equal(record.sampling, false);
    assert.deepEqual(record.godirect_modes.modes.map((m) => m.mode_name), ['Default']);

    const mark = client.events.length;
    const since = () => client.events.slice(mark);
    client.ws.send(JSON.stringify({
      type: 'StartSampling', sensors: [{ serial_number: serial, sample_period_us: 20000 }],
    }));
    await until(() => okOf(since(), 'TimeSeriesData').length >= 5, 'samples', 20000);
    await until(() => okOf(since(), 'StartTimeOffsets').length >= 1, 'the start-time offsets');
    for (const data of okOf(since(), 'TimeSeriesData')) {
      assert.equal(data.serial_number, serial);
      assert.deepEqual(data.samples.map((s) => s.channel), [1, 2]);
    }

    const stopMark = client.events.length;
    client.ws.send(JSON.stringify({ type: 'StopSampling' }));
    await until(() => okOf(client.events.slice(stopMark), 'DeviceInfo')
      .find((d) => d.serial_number === serial && !d.sampling), 'the record of the stopped device');
    const settled = client.events.length;
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(okOf(client.events.slice(settled), 'TimeSeriesData').length, 0);

    client.ws.send(JSON.stringify({ type: 'TAVoExit' }));
    assert.equal(await bridge.exited, 0);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

// The upload bytes of `count` samples after the prefix of output 1: 0x00, the
// count (u16 LE) and the placement (i64 LE, 0 or -1).
const uploadHeader = (count, placement) =>
  asciiHex('>out/sampler/cha1/samples\n') + '00' +
  Buffer.from([count & 0xff, count >> 8]).toString('hex') + (placement === 0 ? '00' : 'ff').repeat(8);

test('a client lists a stimulator, starts its output, stimulates and receives its status', async () => {
  const stim = `JQ-MAF-${tag}8`;
  const file = path.join(home, 'stimulator.jsonl');
  const scenario = writeScenario('stimulator.json', {
    settings: { fw_updates: false },
    devices: [{ type: 'ky', product: 'JQ-MAF', serial: stim, outputs: 2, output_buffer: 2000 }],
  });
  const bridge = startBridge({ TAVO_SIM_SCENARIO: scenario, TAVO_SIM_TRANSCRIPT: file });
  try {
    const client = await connect();
    const listed = await listUntil(client, (s) => hasSerial(s, stim), 'the stimulator');
    const serial = listed.find((d) => d.serial_number.includes(stim)).serial_number;

    // Listed with the description of its outputs, read once it was set up.
    let asked = 0;
    const described = await until(() => {
      if (Date.now() - asked > 300) {
        client.ws.send(JSON.stringify({ type: 'DevicesInfo' }));
        asked = Date.now();
      }
      return okOf(client.events, 'DeviceInfo').find((d) => d.serial_number === serial &&
        d.kysensor_info?.device_static_info?.out_analog_status);
    }, 'the output description', 20000);
    const info = described.kysensor_info.device_static_info;
    assert.equal(info.out_analog_status.num_channels, 2);
    assert.deepEqual(info.out_analog_status.channels.map((c) => [c.channel, c.label]),
                     [[1, 'Output 1'], [2, 'Output 2']]);
    assert.equal(info.out_analog_sampler_status.sampler_buffer_size, 2000);

    // Started with output 1 and its first 100 samples: the cache is empty at
    // once, so the clients are asked for half a second of samples.
    const mark = client.events.length;
    const since = () => client.events.slice(mark);
    const ramp = (n, k) => Array.from({ length: n }, (_, i) => ((i * k) % 2000) - 1000);
    client.ws.send(JSON.stringify({
      type: 'StartSampling',
      sensors: [{
        serial_number: serial, sample_period_us: 10000,
        analog_out_channel: { channel: 1, sampler_interval: 1000, samples: ramp(100, 3), gain_id: 1,
                              samples_generation: 1 },
      }],
    }));
    const request = await until(() => okOf(since(), 'FillAnalogOutSamples')[0], 'a request for samples', 20000);
    assert.deepEqual(request, { type: 'FillAnalogOutSamples', serial_number: serial, channel: 1, num_samples: 500 });
    await until(() => okOf(since(), 'TimeSeriesData').some((d) => d.serial_number === serial), 'samples', 20000);

    // A new waveform replaces what waits: its first message overwrites.
    const stimulated = client.events.length;
    client.ws.send(JSON.stringify({ type: 'Stimulate', serial_number: serial, channel: 1, samples: ramp(500, 11),
                                    samples_generation: 2 }));
    const out = () => transcript(file).filter((l) => l.device === stim && l.dir === 'out');
    await until(() => out().some((l) => l.hex.startsWith(uploadHeader(109, 0))), 'the replacing upload');
    assert.ok(out().some((l) => l.hex.startsWith(uploadHeader(100, -1))), 'the start samples were uploaded');
    // Every upload stays within the line length the device reported (256).
    assert.ok(out().filter((l) => l.hex.startsWith(asciiHex('>out/'))).every((l) => l.hex.length <= 512));
    // The device answers each upload with its buffer status.
    const statusLine = /^3c4f4b3a/;  // "<OK:"
    assert.ok(transcript(file).some((l) => l.device === stim && l.dir === 'in' && statusLine.test(l.hex)));
    // The samples arrived: the next low cache asks again.
    await until(() => okOf(client.events.slice(stimulated), 'FillAnalogOutSamples').length >= 1, 'a second request');
    // Half a second later the output runs dry: the warning carries the channel's status.
    const dry = await until(() => logs(since()).find((m) => m.includes('underflow on channel 1')),
                            'the underflow warning', 20000);
    assert.match(dry, /Info: AnalogOutChannel\(channel: 1, sampler_interval: 1000, status: SamplesStatus\(oldest: \d+, newest: \d+, space: \d+\)/);

    client.ws.send(JSON.stringify({ type: 'StopSampling' }));
    await until(() => out().some((l) => l.hex.includes(asciiHex('>in/sampler/stop'))), 'the sampler stop');
    client.ws.send(JSON.stringify({ type: 'TAVoExit' }));
    assert.equal(await bridge.exited, 0);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});
