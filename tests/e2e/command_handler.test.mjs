// The bridge's command handler end to end: tavo_core (no sensors present)
// answers Node `ws` clients and a page in headless Chromium over wss, falls
// back to its second port, refuses a second instance and exits on TAVoExit.
// Needs TAVO_CORE and PROJECT_SOURCE_DIR; the browser test also a Chromium
// (browser.mjs: skipped without one, failed in CI).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import net from 'node:net';
import path from 'node:path';
import {
  connect as connectTo, logs, makeBridgeHome, okOf, startProgram, until as waitFor,
} from './bridge_client.mjs';
import { browserCase, chromium, requireBrowser } from './browser.mjs';

const program = process.env.TAVO_CORE;
const source = process.env.PROJECT_SOURCE_DIR;
let home;
let env;
let tls;

const startBridge = () => startProgram(program, env);
const connect = (ports) => connectTo(tls.ca, ports);
const until = (predicate, what, ms = 10000) => waitFor(predicate, what, ms);

before(() => {
  ({ home, env, tls } = makeBridgeHome('tavo-handler-e2e-', source));
});

after(() => rmSync(home, { recursive: true, force: true }));

test('commands are answered, a second instance is refused, TAVoExit ends the program', async () => {
  const bridge = startBridge();
  try {
    const { ws, events } = await connect();
    ws.send(JSON.stringify({ type: 'TavoVersion' }));
    await until(() => okOf(events, 'TavoVersion').length, 'TavoVersion');
    assert.deepEqual(okOf(events, 'TavoVersion')[0], { type: 'TavoVersion', version: '1.3.0' });

    ws.send(JSON.stringify({ type: 'DevicesInfo' }));
    const list = await until(() => okOf(events, 'DevicesInfo')[0], 'DevicesInfo');
    assert.deepEqual(list.device_instance_id, []);

    ws.send(JSON.stringify({ type: 'Drivers', command: { type: 'DriverStatus' } }));
    await until(() => okOf(events, 'DriverStatus').length, 'DriverStatus');

    // A malformed command is logged and never counted.
    ws.send('{"type":"NoSuchCommand"}');
    ws.send('{"type":"Connect"}');
    ws.send(JSON.stringify({ type: 'CheckStatus' }));
    const status = await until(() => okOf(events, 'TAVoStatus')[0], 'TAVoStatus');
    assert.equal(status.tavo_version, '1.3.0');
    assert.equal(status.commands_received, 4);
    assert.equal(status.clients_connected, 1);
    assert.equal(status.devices_connected, 0);
    assert.ok(status.events_transmitted > 0);

    // A start with a sample period of 0 never reaches a device thread.
    ws.send(JSON.stringify({ type: 'StartSampling', sensors: [{ serial_number: 'KY-X-1', sample_period_us: 0 }] }));
    await until(() => events.some((e) => e.Error?.Error === 'InvalidParameters'), 'refusal');

    // The second instance finds the lock taken and ends.
    const second = startBridge();
    assert.notEqual(await second.exited, 0);

    ws.send(JSON.stringify({ type: 'TAVoExit' }));
    await until(() => okOf(events, 'TAVoStatus').length >= 2, 'the exit status');
    assert.equal(await bridge.exited, 0);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
  }
});

test('with the first port taken the bridge listens on 60243', async () => {
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(65495, 'localhost', resolve));
  const bridge = startBridge();
  try {
    const client = await connect([60243]);
    client.ws.send(JSON.stringify({ type: 'TavoVersion' }));
    await until(() => okOf(client.events, 'TavoVersion').length, 'TavoVersion');
    client.ws.send(JSON.stringify({ type: 'TAVoExit' }));
    assert.equal(await bridge.exited, 0);
  } finally {
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
    blocker.close();
  }
});

// The page the browser test serves itself; it reports what it received in its title.
const page = `<!doctype html><title>waiting</title><script>
const ws = new WebSocket('wss://localhost:' + location.hash.slice(1) + '/');
ws.binaryType = 'arraybuffer';
const seen = [];
ws.onmessage = (m) => {
  const e = JSON.parse(new TextDecoder().decode(m.data));
  seen.push(e);
  if (e.Ok && e.Ok.type === 'TAVoStatus') document.title = 'status:' + e.Ok.commands_received;
};
ws.onopen = () => {
  ws.send(JSON.stringify({type: 'TavoVersion'}));
  ws.send(JSON.stringify({type: 'CheckStatus'}));
};
ws.onerror = () => { document.title = 'error'; };
window.seen = seen;
</script>`;

test('a page in headless Chromium drives the bridge with a browser Origin', browserCase(), async () => {
  requireBrowser();
  const { chromium: launcher } = await import('playwright-core');
  const web = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page);
  });
  await new Promise((resolve) => web.listen(0, 'localhost', resolve));
  const bridge = startBridge();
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
    const tab = await browser.newPage();  // a fresh --user-data-dir: the profile above
    await tab.goto(`https://localhost:${web.address().port}/#${probe.port}`);
    await tab.waitForFunction(() => document.title.startsWith('status:'), null, { timeout: 20000 });
    const seen = await tab.evaluate(() => window.seen);
    assert.ok(seen.some((e) => e.Ok?.type === 'TavoVersion' && e.Ok.version === '1.3.0'));
    // The Node client saw the browser's commands too: every event goes to every client.
    await until(() => logs(probe.events).some((m) => m.includes('CheckStatus')), 'the browser command log');
    probe.ws.send(JSON.stringify({ type: 'TAVoExit' }));
    assert.equal(await bridge.exited, 0);
  } finally {
    if (browser) await browser.close();
    if (bridge.child.exitCode === null) bridge.child.kill('SIGKILL');
    web.close();
  }
});
