// What the whole-bridge tests share: a private home with a fresh TLS
// identity, starting a bridge program, WebSocket clients on the bridge's
// ports, and waiting for events.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

export const bridgePorts = [65495, 60243];

// A temporary home with its own TLS identity (scripts/make-tls-identity of
// the source tree at `source`); `env` is the environment a bridge runs in.
export function makeBridgeHome(prefix, source) {
  const home = mkdtempSync(path.join(tmpdir(), prefix));
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    TAVO_LISTEN_HOST: 'localhost',
  };
  execFileSync(path.join(source, 'scripts/make-tls-identity'), { env, stdio: 'ignore' });
  const dir = path.join(home, '.config/Quorvane/Ky Sampling/tls');
  const tls = {
    ca: readFileSync(path.join(dir, 'ca.pem')),
    key: readFileSync(path.join(dir, 'key.pem')),
    cert: readFileSync(path.join(dir, 'chain.pem')),
  };
  return { home, env, tls };
}

// Starts `program` with `args`; `exited` resolves with its exit code, `stderr()` gives
// what it wrote there so far.
export function startProgram(program, env, args = []) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return { child, exited, stderr: () => stderr };
}

// A client on `port` trusting `ca`; `events` collects every event it receives.
export function open(port, ca, options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://localhost:${port}/`, { ca, ...options });
    const events = [];
    ws.on('message', (data) => events.push(JSON.parse(data.toString('utf8'))));
    ws.once('open', () => resolve({ ws, events, port }));
    ws.once('error', reject);
  });
}

// Connects to the first of `ports` that answers, trying for up to 20 s while
// the bridge starts.
export async function connect(ca, ports = bridgePorts) {
  const deadline = Date.now() + 20000;
  for (;;) {
    for (const port of ports) {
      try {
        return await open(port, ca);
      } catch (e) {
        if (Date.now() > deadline) throw e;
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The first truthy value of `predicate`, polled every 20 ms for up to `ms`.
export async function until(predicate, what, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = predicate();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const okOf = (events, type) => events.map((e) => e.Ok).filter((o) => o && o.type === type);
export const logs = (events) => okOf(events, 'Log').map((l) => l.message);
