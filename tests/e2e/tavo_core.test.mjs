// The whole bridge program with a real WebSocket client: tavo_core starts
// headless in a scratch home, serves TLS on its fixed ports, answers a client,
// broadcasts its log lines as binary Log events, and on TAVoExit or SIGTERM
// sends its clients a close frame and exits.
// Needs TAVO_CORE (the program) and PROJECT_SOURCE_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

const program = process.env.TAVO_CORE;
const source = process.env.PROJECT_SOURCE_DIR;
let home;
let env;
let bridge;

function connectOnce(port, ca) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://localhost:${port}/`, { ca });
    const messages = [];
    ws.on('message', (data, isBinary) => messages.push({ text: data.toString('utf8'), isBinary }));
    const closed = new Promise((r) => ws.once('close', (code) => r(code)));
    ws.once('open', () => resolve({ ws, messages, closed }));
    ws.once('error', reject);
  });
}

// The listener takes 65495, else 60243; retry while the program starts.
async function connect(ca) {
  const deadline = Date.now() + 20000;
  for (;;) {
    for (const port of [65495, 60243]) {
      try {
        return await connectOnce(port, ca);
      } catch (e) {
        if (Date.now() > deadline) throw e;
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function until(predicate, what) {
  const deadline = Date.now() + 10000;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

before(() => {
  home = mkdtempSync(path.join(tmpdir(), 'tavo-core-e2e-'));
  env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    TAVO_LISTEN_HOST: 'localhost',
  };
  execFileSync(path.join(source, 'scripts/make-tls-identity'), { env, stdio: 'ignore' });
});

// Starts the program; resolves with its exit code once it has ended.
function startBridge() {
  bridge = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  return new Promise((resolve) => bridge.once('exit', (code) => resolve(code)));
}

after(() => {
  if (bridge && bridge.exitCode === null && bridge.signalCode === null) bridge.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
});

const goingAway = 1001;

test('a client is served, sees the log as binary events, and TAVoExit ends the program', async () => {
  const exited = startBridge();
  const ca = readFileSync(path.join(home, '.config/Quorvane/Ky Sampling/tls/ca.pem'));
  const { ws, messages, closed } = await connect(ca);
  ws.send(JSON.stringify({ type: 'TavoVersion' }));
  const received = (text) => messages.some((m) => m.text.includes(text));
  await until(() => received('Received command from client: TavoVersion'), 'the command log event');
  for (const m of messages) {
    assert.equal(m.isBinary, true);
    const event = JSON.parse(m.text);
    assert.ok(event.Ok || event.Error, m.text);
  }
  const log = messages.map((m) => JSON.parse(m.text)).find((e) => e.Ok?.type === 'Log');
  assert.deepEqual(Object.keys(log.Ok), ['type', 'timestamp', 'level', 'file', 'line', 'message']);

  ws.send(JSON.stringify({ type: 'TAVoExit' }));
  assert.equal(await exited, 0);
  assert.equal(await closed, goingAway);
});

test('SIGTERM ends the program with a close frame to every client', async () => {
  const exited = startBridge();
  const ca = readFileSync(path.join(home, '.config/Quorvane/Ky Sampling/tls/ca.pem'));
  const clients = [await connect(ca), await connect(ca)];
  bridge.kill('SIGTERM');
  assert.equal(await exited, 0);
  for (const { closed } of clients) assert.equal(await closed, goingAway);
});
