// The bridge's WebSocket server against Node `ws` clients over TLS on loopback.
// Needs TAVO_SERVER_HARNESS (the harness program) and PROJECT_SOURCE_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import WebSocket from 'ws';

const harness = process.env.TAVO_SERVER_HARNESS;
const source = process.env.PROJECT_SOURCE_DIR;
const host = '127.0.0.1';
let dir;
let ca;
let busy;
let port;
let server;
let serverLog = '';

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function connect(options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://${host}:${port}/`, { ca, ...options });
    const messages = [];
    ws.on('message', (data, isBinary) => messages.push({ text: data.toString('utf8'), isBinary }));
    ws.once('open', () => resolve({ ws, messages }));
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
}

function logCount(text) {
  return serverLog.split(text).length - 1;
}

// The server registers a client just after its handshake: probe until every
// client receives events, then forget the probes.
async function synced(...clients) {
  for (let n = 0; !clients.every((c) => c.messages.length > 0); n++) {
    clients[0].ws.send(JSON.stringify({ type: 'Connect', serial_number: `probe${n}` }));
    await new Promise((r) => setTimeout(r, 20));
  }
  await new Promise((r) => setTimeout(r, 50));
  for (const c of clients) c.messages.length = 0;
}

async function waitFor(predicate, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 5));
  }
}

before(async () => {
  assert.ok(harness, 'TAVO_SERVER_HARNESS is not set');
  dir = mkdtempSync(path.join(tmpdir(), 'tavo-e2e-'));
  const env = {
    ...process.env,
    TAVO_LISTEN_HOST: host,
    TAVO_TLS_DIR: path.join(dir, 'tls'),
    TAVO_CERT_HOST: '127.0.0.1:1', // refused at once: the provisioned chain is used
    XDG_CACHE_HOME: path.join(dir, 'cache'),
  };
  delete env.TAVO_ALLOWED_ORIGINS;
  execFileSync(path.join(source, 'scripts', 'make-tls-identity'), { env, stdio: 'ignore' });
  ca = readFileSync(path.join(dir, 'tls', 'ca.pem'));

  // The first port is taken: the server falls back to the second.
  busy = net.createServer();
  await new Promise((r) => busy.listen(0, host, r));
  port = await freePort();
  server = spawn(harness, [String(busy.address().port), String(port)], { env });
  server.stderr.on('data', (d) => { serverLog += d.toString(); });
  await waitFor(() => serverLog.includes(`Server listening on addr ${host}:${port}`));
  assert.match(serverLog, /Unable to start TCP listener \(port = \d+\)/);
});

after(() => {
  server?.kill();
  busy?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('every client gets every event, in order, as binary messages', async () => {
  const a = await connect();
  const b = await connect();
  await synced(a, b);
  for (let i = 0; i < 100; i++) a.ws.send(JSON.stringify({ type: 'Connect', serial_number: `S${i}` }));
  await waitFor(() => a.messages.length >= 100 && b.messages.length >= 100);
  for (const { messages } of [a, b]) {
    messages.forEach((m, i) => {
      assert.equal(m.isBinary, true);
      const event = JSON.parse(m.text);
      assert.equal(event.Ok.type, 'TavoVersion');
      assert.match(event.Ok.version, new RegExp(`"S${i}"`));
    });
  }
  a.ws.close();
  b.ws.close();
});

test('malformed messages are dropped without an answer and the client stays served', async () => {
  const c = await connect();
  await synced(c);
  c.ws.send('not json');
  c.ws.send(Buffer.from([0xff, 0xfe]), { binary: true });
  c.ws.send(Buffer.from(JSON.stringify({ type: 'DevicesInfo' })), { binary: true });
  await waitFor(() => c.messages.length >= 1);
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(c.messages.length, 1);
  assert.match(JSON.parse(c.messages[0].text).Ok.version, /DevicesInfo/);
  await new Promise((resolve) => { c.ws.once('pong', resolve); c.ws.ping('hi'); });
  c.ws.close();
});

test('a client vanishing mid-broadcast does not disturb the others', async () => {
  const gone = await connect();
  const stays = await connect();
  await synced(stays, gone);
  const disconnects = logCount('Received DISCONNECT');
  const idle = logCount('No active clients/websockets');
  for (let i = 0; i < 50; i++) {
    stays.ws.send(JSON.stringify({ type: 'Connect', serial_number: `V${i}` }));
    if (i === 10) gone.ws._socket.destroy();
  }
  await waitFor(() => stays.messages.length >= 50);
  stays.messages.forEach((m, i) => assert.match(JSON.parse(m.text).Ok.version, new RegExp(`"V${i}"`)));
  await waitFor(() => logCount('Received DISCONNECT') === disconnects + 1);
  assert.equal(logCount('No active clients/websockets'), idle);
  stays.ws.close();
  await waitFor(() => logCount('No active clients/websockets') === idle + 1);
});

test('an origin outside the allow-list is refused; loopback origins are admitted', async () => {
  await assert.rejects(connect({ origin: 'https://evil.example' }), /HTTP 403/);
  const ok = await connect({ origin: 'https://localhost:8080' });
  ok.ws.close();
});

test('TLS 1.2 is refused', async () => {
  await assert.rejects(new Promise((resolve, reject) => {
    const s = tls.connect({ host, port, ca, servername: 'localhost', maxVersion: 'TLSv1.2' }, resolve);
    s.once('error', reject);
  }));
  const ok = await connect();
  ok.ws.close();
});
