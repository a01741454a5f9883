// The bridge end to end over simulated sensors: tavo_core_sim with a
// scenario, driven by Node `ws` clients and by a page in headless Chromium
// (browser Origin) over wss. Devices are plugged in and pulled out on the
// scenario's times; the transcript shows the bytes they exchanged.
// Needs TAVO_CORE_SIM and PROJECT_SOURCE_DIR; the browser test also CHROMIUM
// (skipped without it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

const program = process.env.TAVO_CORE_SIM;
const source = process.env.PROJECT_SOURCE_DIR;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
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

function startBridge(extra = {}) {
  const child = spawn(program, [], { env: { ...env, ...extra }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return { child, exited, stderr: () => stderr };
}

function open(port, options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://localhost:${port}/`, { ca: tls.ca, ...options });
    const events = [];
    ws.on('message', (data) => events.push(JSON.parse(data.toString('utf8'))));
    ws.once('open', () => resolve({ ws, events, port }));
    ws.once('error', reject);
  });
}

async function connect(ports = [65495, 60243]) {
  const deadline = Date.now() + 20000;
  for (;;) {
    for (const port of ports) {
      try {
        return await open(port);
      } catch (e) {
        if (Date.now() > deadline) throw e;
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function until(predicate, what, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = predicate();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const okOf = (events, type) => events.map((e) => e.Ok).filter((o) => o && o.type === type);
const logs = (events) => okOf(events, 'Log').map((l) => l.message);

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

function transcript(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
}

const utf16Hex = (text) => Buffer.from(text, 'utf16le').toString('hex');
const asciiHex = (text) => Buffer.from(text, 'latin1').toString('hex');

before(() => {
  home = mkdtempSync(path.join(tmpdir(), 'tavo-core-sim-e2e-'));
  env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    TAVO_LISTEN_HOST: 'localhost',
  };
  execFileSync(path.join(source, 'scripts/make-tls-identity'), { env, stdio: 'ignore' });
  const dir = path.join(home, '.config/Quorvane/Ky Sampling/tls');
  tls = {
    ca: readFileSync(path.join(dir, 'ca.pem')),
    key: readFileSync(path.join(dir, 'key.pem')),
    cert: readFileSync(path.join(dir, 'chain.pem')),
  };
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

test('a page in headless Chromium lists the simulated devices with a browser Origin', { skip: !existsSync(chromium) }, async () => {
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
