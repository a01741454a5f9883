// The bridge's WebSocket server under the usual desktop limits of open files,
// against hundreds of idle Node `ws` clients over TLS on loopback. Each server
// is the harness started under a shell's `ulimit`.
// Needs TAVO_SERVER_HARNESS (the harness program) and PROJECT_SOURCE_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import WebSocket from 'ws';

const harness = process.env.TAVO_SERVER_HARNESS;
const source = process.env.PROJECT_SOURCE_DIR;
const host = '127.0.0.1';
let dir;
let ca;
let env;
const servers = [];

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(predicate, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 5));
  }
}

// The harness with the given `ulimit` arguments (the shell sets them, then
// becomes the harness).
async function startServer(limits) {
  const port = await freePort();
  const child = spawn('sh', ['-c', `ulimit ${limits} && exec "$0" "$@"`, harness, String(port)], { env });
  const server = { port, child, log: '' };
  child.stderr.on('data', (d) => { server.log += d.toString(); });
  servers.push(server);
  await waitFor(() => server.log.includes(`Server listening on addr ${host}:${port}`));
  return server;
}

function logCount(server, text) {
  return server.log.split(text).length - 1;
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://${host}:${port}/`, { ca });
    const messages = [];
    ws.on('message', (data) => messages.push(data.toString('utf8')));
    ws.once('open', () => resolve({ ws, messages }));
    ws.once('error', reject);
  });
}

// Opens `count` clients, `batch` at a time; gives the ones served and the
// number refused.
async function connectMany(port, count, batch = 50) {
  const served = [];
  let refused = 0;
  for (let i = 0; i < count; i += batch) {
    const results = await Promise.allSettled(
      Array.from({ length: Math.min(batch, count - i) }, () => connect(port)));
    for (const r of results) {
      if (r.status === 'fulfilled') served.push(r.value);
      else refused++;
    }
  }
  return { served, refused };
}

// A client served in full: its command comes back as an event.
async function answered(client, text) {
  client.ws.send(JSON.stringify({ type: 'Connect', serial_number: text }));
  await waitFor(() => client.messages.some((m) => m.includes(text)));
}

before(() => {
  assert.ok(harness, 'TAVO_SERVER_HARNESS is not set');
  dir = mkdtempSync(path.join(tmpdir(), 'tavo-e2e-limits-'));
  env = {
    ...process.env,
    TAVO_LISTEN_HOST: host,
    TAVO_TLS_DIR: path.join(dir, 'tls'),
    TAVO_CERT_HOST: '127.0.0.1:1', // refused at once: the provisioned chain is used
    XDG_CACHE_HOME: path.join(dir, 'cache'),
  };
  delete env.TAVO_ALLOWED_ORIGINS;
  execFileSync(path.join(source, 'scripts', 'make-tls-identity'), { env, stdio: 'ignore' });
  ca = readFileSync(path.join(dir, 'tls', 'ca.pem'));
});

after(() => {
  for (const s of servers) s.child.kill();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('300 idle clients under a soft limit of 1,024 open files leave room for one more', async () => {
  const server = await startServer('-Sn 1024 && ulimit -Hn 4096');
  assert.match(server.log, /Serving at most 823 clients \(limit of open files: 4096\)/);
  const { served, refused } = await connectMany(server.port, 300);
  assert.equal(refused, 0);
  assert.equal(served.length, 300);
  const one = await connect(server.port);
  await answered(one, 'one more');
  await answered(served[0], 'the first');
  assert.equal(logCount(server, 'Too many open files'), 0);
  for (const c of [one, ...served]) c.ws.terminate();
});

test('beyond the cap clients are refused sparingly and the bridge keeps its own files', async () => {
  const server = await startServer('-n 1024');
  assert.match(server.log, /Serving at most 143 clients \(limit of open files: 1024\)/);
  const { served, refused } = await connectMany(server.port, 200);
  assert.equal(served.length, 143);
  assert.equal(refused, 57);
  // Ten lines per ten seconds and one that counts the rest, whatever the number
  // refused (the run may reach into a second window).
  assert.ok(logCount(server, 'the most the bridge serves') <= 22, server.log);
  assert.equal(logCount(server, 'Too many open files'), 0);

  // The key file is read for every handshake: a client that leaves makes room.
  served[0].ws.close();
  let next;
  for (let attempt = 0; !next && attempt < 200; attempt++) {
    next = await connect(server.port).catch(() => undefined);
    if (!next) await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(next, 'no room after a client left');
  await answered(next, 'after one left');
  for (const c of [next, ...served.slice(1)]) c.ws.terminate();
});
