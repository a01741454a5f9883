// Load and fault runs of the whole bridge over simulated sensors
// (tavo_core_sim), shared by the CI test (load_faults.test.mjs, small counts,
// assertions) and the runner bench/load/run (full counts, figures).
//
// Every run takes a started bridge (`startSimBridge`) and its counts, and
// gives back its figures: events received per client, the bridge's
// descriptors, threads and resident memory (read from /proc) before and
// after, and times. A run fails (throws) only when the bridge cannot be
// driven at all; whether the figures are good is the caller's judgement.
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';
import { randomBytes } from 'node:crypto';
import { Worker } from 'node:worker_threads';
import WebSocket from 'ws';
import { bridgePorts, makeBridgeHome, startProgram } from './bridge_client.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The first truthy value of `predicate`, polled every 20 ms for up to `ms`.
export async function until(predicate, what, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = await predicate();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Descriptors, threads and resident memory (KiB) of process `pid`.
export function probe(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
  return {
    fds: readdirSync(`/proc/${pid}/fd`).length,
    threads: field('Threads'),
    rss_kib: field('VmRSS'),
  };
}

// The event type of one received message, and the serial number of a sample
// event, read from its first bytes: the bridge writes {"Ok":{"type":"...",
// ...}} or {"Error":...} with "type" first and a sample event's
// "serial_number" right after it.
export function eventType(data) {
  const head = data.toString('latin1', 0, Math.min(data.length, 64));
  const m = /^\{"(Ok|Error)":\{"type":"(\w+)"/.exec(head);
  if (!m) return head.startsWith('{"Error"') ? 'Error' : 'unknown';
  return m[1] === 'Ok' ? m[2] : `Error.${m[2]}`;
}

function sampleSerial(data) {
  const head = data.toString('latin1', 0, Math.min(data.length, 200));
  return /"serial_number":"([^"]*)"/.exec(head)?.[1];
}

const sampleTypes = new Set(['TimeSeriesData', 'BinTimeSeriesData']);

// A WebSocket client that counts what it receives: all events, sample
// events, and when the last sample event came; per serial number (in
// `serials`) the sample events, the last one's time and the longest time
// between two. `keep` (a predicate on the type) keeps parsed copies of those
// events.
export function openClient(port, ca, { keep = () => false, ...options } = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://localhost:${port}/`, { ca, ...options });
    const client = {
      ws, port, events: 0, samples: 0, bytes: 0, lastSampleAt: 0, kept: [], closed: false,
      closeCode: undefined, serials: new Map(),
      send: (command) => ws.send(JSON.stringify(command)),
    };
    ws.on('message', (data) => {
      client.events += 1;
      client.bytes += data.length;
      const type = eventType(data);
      if (sampleTypes.has(type)) {
        const now = Date.now();
        client.samples += 1;
        client.lastSampleAt = now;
        const serial = sampleSerial(data);
        const seen = client.serials.get(serial) ?? { count: 0, first: now, last: now, longestGap: 0 };
        seen.longestGap = Math.max(seen.longestGap, now - seen.last);
        seen.count += 1;
        seen.last = now;
        client.serials.set(serial, seen);
      }
      if (keep(type)) client.kept.push(JSON.parse(data.toString('utf8')));
    });
    ws.once('close', (code) => {
      client.closed = true;
      client.closeCode = code;
    });
    ws.once('open', () => resolve(client));
    ws.once('error', (e) => {
      client.error = e;
      reject(e);
    });
  });
}

const isListed = (type) => ['DevicesInfo', 'DeviceInfo', 'TAVoStatus', 'Log', 'StartTimeOffsets'].includes(type);

// Starts tavo_core_sim over `scenario` in a scratch home made by `home`
// (makeBridgeHome); resolves once a client has connected. `fileLimit`: the
// bridge's hard limit of open files, where its bounds are chosen from.
export async function startSimBridge({ program, source, scenario, prefix = 'tavo-load-', fileLimit }) {
  const { home, env, tls: identity } = makeBridgeHome(prefix, source);
  const scenarioFile = path.join(home, 'scenario.json');
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  const startedAt = Date.now();
  const bridgeEnv = { ...env, TAVO_SIM_SCENARIO: scenarioFile };
  const proc = fileLimit
    ? startProgram('/bin/sh', bridgeEnv, ['-c', `ulimit -n ${Number(fileLimit)} && exec "$0"`, program])
    : startProgram(program, bridgeEnv);
  let crashed = null;
  proc.exited.then((code) => {
    if (code !== 0) crashed = { code, signal: proc.child.signalCode };
  });
  let first;
  const deadline = Date.now() + 20000;
  for (;;) {
    if (crashed || proc.child.exitCode !== null) throw new Error(`the bridge ended: ${proc.stderr()}`);
    for (const p of bridgePorts) {
      try {
        first = await openClient(p, identity.ca, { keep: isListed });
        break;
      } catch (e) {
        if (Date.now() > deadline) throw e;
      }
    }
    if (first) break;
    await sleep(100);
  }
  const bridge = {
    home, proc, pid: proc.child.pid, ca: identity.ca, port: first.port, control: first,
    startedAt, startMs: Date.now() - startedAt,
    crashed: () => crashed || (proc.child.exitCode !== null && proc.child.exitCode !== 0
      ? { code: proc.child.exitCode, signal: proc.child.signalCode } : null),
    alive: () => proc.child.exitCode === null && proc.child.signalCode === null,
    probe: () => probe(proc.child.pid),
    open: (options) => openClient(first.port, identity.ca, options),
    // Ends the bridge by TAVoExit from a fresh client; its exit code (null: killed).
    async exit(ms = 15000) {
      if (!bridge.alive()) return proc.child.exitCode;
      const c = await bridge.open();
      c.send({ type: 'TAVoExit' });
      const timer = setTimeout(() => proc.child.kill('SIGKILL'), ms);
      const code = await proc.exited;
      clearTimeout(timer);
      return code;
    },
    kill: () => { if (bridge.alive()) proc.child.kill('SIGKILL'); },
  };
  return bridge;
}

// The serial numbers of the devices listed now, asked for from `client`
// (whose `keep` keeps DevicesInfo and DeviceInfo events).
export async function listedSerials(client, ms = 20000) {
  const mark = client.kept.length;
  client.send({ type: 'DevicesInfo' });
  const list = await until(() => client.kept.slice(mark).find((e) => e.Ok?.type === 'DevicesInfo'),
                           'DevicesInfo', ms);
  const ids = list.Ok.device_instance_id;
  await until(() => {
    const seen = new Set(client.kept.slice(mark).filter((e) => e.Ok?.type === 'DeviceInfo')
      .map((e) => e.Ok.device_instance_id));
    return ids.every((id) => seen.has(id));
  }, 'the listed DeviceInfo records', 700).catch(() => {});  // a device in trouble sends none
  const records = client.kept.slice(mark).filter((e) => e.Ok?.type === 'DeviceInfo' &&
                                                   ids.includes(e.Ok.device_instance_id));
  return [...new Set(records.map((e) => e.Ok.serial_number))];
}

// Asks for the device list until `wanted(serials)` holds; the serials.
export async function listUntil(client, wanted, what, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const serials = await listedSerials(client, ms);
    if (wanted(serials)) return serials;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; listed ${serials}`);
    await sleep(200);
  }
}

export function startSampling(client, serials, periodUs) {
  client.send({
    type: 'StartSampling',
    sensors: serials.map((s) => ({ serial_number: s, sample_period_us: periodUs })),
  });
}

// Per-client event counts: min, median, max and how many clients got none.
export function spread(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return {
    min: sorted[0] ?? 0,
    median: sorted[Math.floor(sorted.length / 2)] ?? 0,
    max: sorted.at(-1) ?? 0,
    none: sorted.filter((v) => v === 0).length,
  };
}

// Reading clients on a worker thread of their own (load_watchers.mjs): what
// the run does on this thread cannot delay them. `mark()` starts a watch;
// `report()` gives, since the mark, the sample events and events per
// client, how many were closed, and the longest time any open one went
// without a sample event (a starved client shows there).
export async function startWatchers(bridge, count) {
  const worker = new Worker(new URL('./load_watchers.mjs', import.meta.url), {
    workerData: { port: bridge.port, ca: bridge.ca.toString(), count },
  });
  worker.unref();  // a run that fails midway must not keep the process alive
  const waiting = [];
  worker.on('message', (m) => waiting.shift()?.(m));
  const failed = new Promise((_, reject) => worker.once('error', reject));
  const ask = (op) => {
    const answer = new Promise((resolve) => waiting.push(resolve));
    if (op) worker.postMessage({ op });
    return Promise.race([answer, failed]);
  };
  await ask(null);  // ready
  return {
    mark: () => ask('mark'),
    report: () => ask('report'),
    close: async () => {
      worker.postMessage({ op: 'close' });
      await new Promise((r) => worker.once('exit', r));
    },
  };
}

const closeAll = async (clients) => {
  for (const c of clients) if (!c.closed) c.ws.terminate();
  await sleep(50);
};

// ---------------------------------------------------------------- the runs

// `clients` clients at once while the sensors sample for `seconds`: events
// and sample events per client. The clients read on worker threads, at most
// `perWorker` each, so that the figures are the bridge's, not one Node
// thread's.
export async function runManyClients(bridge, { clients, seconds, perWorker = 25 }) {
  const before = bridge.probe();
  const t0 = Date.now();
  const groups = [];
  for (let left = clients; left > 0; left -= perWorker)
    groups.push(startWatchers(bridge, Math.min(perWorker, left)));
  const workers = await Promise.all(groups);
  const connectMs = Date.now() - t0;
  const during = bridge.probe();
  await Promise.all(workers.map((w) => w.mark()));
  let peak = during;
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    await sleep(200);
    const p = bridge.probe();
    if (p.rss_kib > peak.rss_kib) peak = p;
  }
  const reports = await Promise.all(workers.map((w) => w.report()));
  await Promise.all(workers.map((w) => w.close()));
  const events = reports.flatMap((r) => r.events);
  const samples = reports.flatMap((r) => r.samples);
  await until(async () => (await statusOf(bridge.control)).clients_connected === 1,
              'the clients gone', 15000);
  await sleep(300);
  return {
    clients, seconds, connect_ms: connectMs,
    events: spread(events), samples: spread(samples),
    events_per_s_per_client: Math.round(spread(events).median / seconds),
    longest_gap_ms: Math.max(...reports.map((r) => r.longest_gap_ms)),
    closed: reports.reduce((n, r) => n + r.closed, 0),
    before, with_clients: during, peak, after: bridge.probe(),
  };
}

// The status the bridge reports now.
export async function statusOf(client) {
  const mark = client.kept.length;
  client.send({ type: 'CheckStatus' });
  const keepStatus = client.kept;
  return until(() => keepStatus.slice(mark).find((e) => e.Ok?.type === 'TAVoStatus')?.Ok,
               'TAVoStatus', 10000);
}

// One client stops reading (its socket is paused) for `seconds` while
// `readers` others read; the others' longest gap between sample events, and
// whether the bridge dropped the stalled one. `flood` commands every 100 ms
// make more events for everyone.
export async function runStalledClient(bridge, { readers, seconds, flood = 0 }) {
  const watchers = await startWatchers(bridge, readers);
  const stalled = await bridge.open();
  const before = bridge.probe();
  stalled.ws._socket.pause();
  await watchers.mark();
  let peak = before;
  const t0 = Date.now();
  let droppedAt = null;
  stalled.ws.once('close', () => { droppedAt = Date.now() - t0; });
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    for (let i = 0; i < flood; i++) bridge.control.send({ type: 'TavoVersion' });
    await sleep(100);
    const p = bridge.probe();
    if (p.rss_kib > peak.rss_kib) peak = p;
  }
  const report = await watchers.report();
  const stalledEvents = stalled.events;
  stalled.ws._socket.resume();
  await sleep(300);
  const result = {
    readers, seconds, started_at: t0, longest_gap_ms: report.longest_gap_ms,
    longest_gap_seen_ms: report.longest_gap_at ? report.longest_gap_at - t0 : null,
    samples: spread(report.samples),
    readers_closed: report.closed, stalled_events_before_resume: stalledEvents,
    stalled_dropped: stalled.closed, dropped_at_ms: droppedAt, before, peak, after: bridge.probe(),
  };
  stalled.ws.terminate();
  await watchers.close();
  return result;
}

// A raw TLS connection that has done the WebSocket upgrade; frames are then
// written by hand. Resolves with the socket and what it has read so far.
export function rawUpgrade(port, ca) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: 'localhost', port, ca, servername: 'localhost' });
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    const raw = { socket, received: 0, closed: false };
    socket.on('data', (d) => {
      raw.received += d.length;
      if (upgraded) return;
      buffer = Buffer.concat([buffer, d]);
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      upgraded = true;
      if (!buffer.toString('latin1', 0, end).startsWith('HTTP/1.1 101')) {
        reject(new Error(`upgrade refused: ${buffer.toString('latin1', 0, end)}`));
        return;
      }
      resolve(raw);
    });
    socket.on('close', () => { raw.closed = true; });
    socket.on('error', (e) => { if (!upgraded) reject(e); });
    socket.once('secureConnect', () => {
      socket.write('GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n' +
                   'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
                   'Sec-WebSocket-Version: 13\r\n\r\n');
    });
  });
}

// One client frame: `fin`, `opcode`, `payload`, masked unless `mask` is false;
// `claimedLength` writes a length other than the payload's; `rsv` sets the
// reserved bits.
export function frame({ fin = true, opcode, payload = Buffer.alloc(0), mask = true,
                        claimedLength, rsv = 0 }) {
  const length = claimedLength ?? BigInt(payload.length);
  const big = BigInt(length);
  const header = [((fin ? 0x80 : 0) | (rsv << 4) | opcode)];
  let ext = Buffer.alloc(0);
  if (big < 126n) {
    header.push((mask ? 0x80 : 0) | Number(big));
  } else if (big < 65536n) {
    header.push((mask ? 0x80 : 0) | 126);
    ext = Buffer.alloc(2);
    ext.writeUInt16BE(Number(big));
  } else {
    header.push((mask ? 0x80 : 0) | 127);
    ext = Buffer.alloc(8);
    ext.writeBigUInt64BE(big);
  }
  // Large payloads go with the all-zero key (still a masked frame), which
  // spares masking them byte by byte here.
  const key = !mask ? Buffer.alloc(0) : payload.length > 4096 ? Buffer.alloc(4) : randomBytes(4);
  const body = Buffer.from(payload);
  if (mask && payload.length <= 4096) for (let i = 0; i < body.length; i++) body[i] ^= key[i % 4];
  return Buffer.concat([Buffer.from(header), ext, key, body]);
}

const text = (s) => Buffer.from(s, 'utf8');
const MiB = 1 << 20;

// Frames no client may send, each on a connection of its own, by name; the
// bridge closes the connection after each, except after those of
// `keptOpenCases`: messages that are well-formed frames but no command
// (logged and dropped), and frames not yet complete (the message time-out
// ends them). The huge ones claim their size and send only a part.
export const keptOpenCases = new Set([
  'binary command that is not UTF-8', 'deeply nested JSON', 'frame claiming 17 MiB',
  'half a header, then silence',
]);
export const malformedCases = [
  ['unmasked text frame', () => [frame({ opcode: 1, payload: text('{"type":"TavoVersion"}'), mask: false })]],
  ['reserved bits set', () => [frame({ opcode: 1, payload: text('{}'), rsv: 7 })]],
  ['reserved opcode 3', () => [frame({ opcode: 3, payload: text('x') })]],
  ['reserved control opcode 11', () => [frame({ opcode: 11 })]],
  ['continuation without a start', () => [frame({ opcode: 0, payload: text('{}') })]],
  ['ping longer than 125 bytes', () => [frame({ opcode: 9, payload: Buffer.alloc(200, 1) })]],
  ['fragmented ping', () => [frame({ opcode: 9, fin: false, payload: text('p') })]],
  ['close with a 1-byte payload', () => [frame({ opcode: 8, payload: Buffer.from([3]) })]],
  ['close with a bad code', () => [frame({ opcode: 8, payload: Buffer.from([0x03, 0xe7]) })]],
  ['text frame that is not UTF-8', () => [frame({ opcode: 1, payload: Buffer.from([0xc3, 0x28, 0xff]) })]],
  ['binary command that is not UTF-8', () => [frame({ opcode: 2, payload: Buffer.from([0xff, 0xfe, 0x7b]) })]],
  ['text message interrupted by a new text frame', () => [
    frame({ opcode: 1, fin: false, payload: text('{"type":') }),
    frame({ opcode: 1, payload: text('"TavoVersion"}') })]],
  ['length with the top bit set', () => [frame({ opcode: 2, claimedLength: 1n << 63n, payload: text('{}') })]],
  ['frame claiming 2^62 bytes', () => [frame({ opcode: 2, claimedLength: 1n << 62n, payload: Buffer.alloc(1024) })]],
  ['frame claiming 17 MiB', () => [frame({ opcode: 2, claimedLength: BigInt(17 * MiB), payload: Buffer.alloc(64 * 1024) })]],
  ['non-minimal length encoding', () => [Buffer.concat([Buffer.from([0x81, 0x80 | 127]),
    Buffer.from([0, 0, 0, 0, 0, 0, 0, 2]), Buffer.alloc(4), text('{}')])]],
  ['message of 65 MiB in 5 MiB fragments', () => {
    const parts = [];
    const piece = Buffer.alloc(5 * MiB, 0x20);
    for (let i = 0; i < 13; i++) parts.push(frame({ opcode: i === 0 ? 1 : 0, fin: i === 12, payload: piece }));
    return parts;
  }],
  ['deeply nested JSON', () => [frame({ opcode: 1, payload: text('['.repeat(100000)) })]],
  ['half a header, then silence', () => [Buffer.from([0x82])]],
];

// Sends every malformed case on a connection of its own while `watchers`
// read; per case, whether the bridge closed the connection within
// `settleMs`, and the watchers' longest gap between sample events. The
// bridge must stay up.
export async function runMalformedFrames(bridge, { watchers: n = 3, settleMs = 500, cases = malformedCases }) {
  const watchers = await startWatchers(bridge, n);
  const before = bridge.probe();
  const outcomes = [];
  let peak = before;
  const t0 = Date.now();
  await watchers.mark();
  for (const [name, make] of cases) {
    const raw = await rawUpgrade(bridge.port, bridge.ca);
    for (const bytes of make()) {
      if (raw.closed) break;
      await new Promise((r) => raw.socket.write(bytes, r));
    }
    await until(() => raw.closed, name, settleMs).catch(() => {});
    outcomes.push({ name, closed_by_bridge: raw.closed, alive: bridge.alive() });
    raw.socket.destroy();
    if (!bridge.alive()) break;
    const p = bridge.probe();
    if (p.rss_kib > peak.rss_kib) peak = p;
  }
  const report = await watchers.report();
  await watchers.close();
  return {
    cases: outcomes, ms: Date.now() - t0, longest_gap_ms: report.longest_gap_ms,
    watcher_samples: spread(report.samples), watchers_closed: report.closed,
    before, peak, after: bridge.alive() ? bridge.probe() : null,
  };
}

// `rounds` rounds of `clients` clients that each send a burst of `burst`
// commands and vanish in the middle of it (half drop the connection at
// once, half half-close it; no close frame either way), while `watchers`
// read.
export async function runVanishing(bridge, { watchers: n = 3, clients, rounds, burst = 200 }) {
  const watchers = await startWatchers(bridge, n);
  const before = bridge.probe();
  let vanished = 0;
  const t0 = Date.now();
  await watchers.mark();
  for (let r = 0; r < rounds; r++) {
    const group = await Promise.all(Array.from({ length: clients }, () => bridge.open()));
    await Promise.all(group.map(async (c, i) => {
      for (let k = 0; k < burst; k++) {
        c.send(k % 2 ? { type: 'DevicesInfo' } : { type: 'TavoVersion' });
        if (k === (burst >> 1)) {
          if (i % 2) c.ws._socket.destroy();
          else c.ws._socket.end();
          vanished += 1;
          return;
        }
        if (k % 16 === 0) await sleep(0);
      }
    }));
  }
  const ms = Date.now() - t0;
  await until(async () => (await statusOf(bridge.control)).clients_connected <= n + 1,
              'the vanished clients gone', 15000);
  const report = await watchers.report();
  await watchers.close();
  await sleep(300);
  return {
    clients, rounds, vanished, ms, longest_gap_ms: report.longest_gap_ms,
    watcher_samples: spread(report.samples), watchers_closed: report.closed,
    before, after: bridge.probe(),
  };
}

// `cycles` connections opened and closed, `parallel` at a time; descriptors,
// threads and memory after a warm-up and at the end.
export async function runConnectCycles(bridge, { cycles, parallel = 4, warmup = 50 }) {
  const cycle = async () => {
    const c = await bridge.open();
    const closed = new Promise((r) => c.ws.once('close', r));
    c.ws.close();
    await closed;
  };
  const batch = async (count) => {
    for (let i = 0; i < count; i += parallel)
      await Promise.all(Array.from({ length: Math.min(parallel, count - i) }, cycle));
  };
  const settle = () => until(async () => (await statusOf(bridge.control)).clients_connected === 1,
                             'the cycled clients gone', 10000);
  await batch(warmup);
  await settle();
  await sleep(300);
  const before = bridge.probe();
  const t0 = Date.now();
  await batch(cycles);
  const ms = Date.now() - t0;
  await settle();
  await sleep(300);
  return { cycles, parallel, ms, per_cycle_ms: +(ms / cycles).toFixed(2), before, after: bridge.probe() };
}

// One client floods the first sensor the control client samples from with
// `pairs` ConfigureDevice and ZeroInputs for it every 100 ms (a ZeroInputs
// between two configurations keeps them from collapsing) for `seconds`,
// then sends StopSampling. Figures: both sensors' sample events and longest
// gap during the flood, the longest device list meanwhile (another client),
// how long the stop took until both sensors reported themselves stopped,
// the busy notices logged, and how long a new start took to bring samples.
export async function runCommandFlood(bridge, { seconds, pairs = 200, periodUs = 10000 }) {
  const control = bridge.control;
  const sensors = [...control.serials.keys()];
  const [flooded] = sensors;
  const flooder = await bridge.open();
  const asker = await bridge.open({ keep: (type) => type === 'DevicesInfo' });
  const logsMark = control.kept.length;
  const before = new Map(sensors.map((s) => [s, control.serials.get(s).count]));
  for (const s of sensors) control.serials.get(s).longestGap = 0;
  const listMs = [];
  const started = Date.now();
  const asking = (async () => {
    while (Date.now() - started < seconds * 1000) {
      const t = Date.now();
      const mark = asker.kept.length;
      asker.send({ type: 'DevicesInfo' });
      await until(() => asker.kept.length > mark, 'a device list', 15000);
      listMs.push(Date.now() - t);
      await sleep(200);
    }
  })();
  while (Date.now() - started < seconds * 1000) {
    for (let i = 0; i < pairs; ++i) {
      flooder.send({ type: 'ConfigureDevice', serial_number: flooded, sample_period_us: periodUs });
      flooder.send({ type: 'ZeroInputs', serial_number: flooded });
    }
    await sleep(100);
  }
  await asking;
  const during = Object.fromEntries(sensors.map((s) => {
    const seen = control.serials.get(s);
    return [s === flooded ? 'flooded' : 'other',
            { samples: seen.count - before.get(s), longest_gap_ms: seen.longestGap }];
  }));

  const stopMark = control.kept.length;
  const stopAt = Date.now();
  flooder.send({ type: 'StopSampling' });
  const stopped = (s) => control.kept.slice(stopMark)
    .some((e) => e.Ok?.type === 'DeviceInfo' && e.Ok.serial_number === s && e.Ok.sampling === false);
  await until(() => sensors.every(stopped), 'both sensors stopped', 30000);
  const stopMs = Date.now() - stopAt;
  flooder.ws.close();
  asker.ws.close();

  const marks = new Map(sensors.map((s) => [s, control.serials.get(s).count]));
  const startAt = Date.now();
  startSampling(control, sensors, periodUs);
  await until(() => sensors.every((s) => control.serials.get(s).count > marks.get(s)),
              'samples again after the flood', 30000);
  const startMs = Date.now() - startAt;
  const logged = (pattern) => control.kept.slice(logsMark)
    .filter((e) => e.Ok?.type === 'Log' && pattern.test(e.Ok.message)).length;
  return {
    seconds, commands: 2 * pairs * 10 * seconds, ...during,
    device_list_ms: { median: spread(listMs).median, max: spread(listMs).max, count: listMs.length },
    stop_ms: stopMs,
    start_again_ms: startMs,
    busy_warnings: logged(/commands waiting, refusing/),
    busy_runs_ended: logged(/takes commands again, \d+ refused/),
  };
}

// The devices of the device fault run, their serial numbers made unique by
// `tag` (Ky serial numbers name device locks shared by every process of the
// user): `steady` samples throughout; `pulled` is pulled out at `faultMs` and
// plugged back 2 s later; `garbled` (Ky) and `garbledGd` (GoDirect) answer
// garbage from `faultMs` for 2 s and 1 s; `noisy` (Ky, binary samples) gets
// 30 ms of garbage at `faultMs`, 0.5 s and 1 s later and samples on; `hopeless` (Ky)
// and `hopelessGd` answer nothing but garbage from the start.
export function deviceFaultScenario(tag, faultMs) {
  const serials = {
    steady: `KY-WOK-${tag}1`, pulled: `KY-WOK-${tag}2`, garbled: `KY-WOK-${tag}3`,
    hopeless: `KY-WOK-${tag}4`, garbledGd: `0K${tag}`, hopelessGd: `0B${tag}`,
    noisy: `KY-WOK-${tag}7`,
  };
  const scenario = {
    settings: { use_usbhid: true },
    devices: [
      { type: 'ky', product: 'KY-WOK', serial: serials.steady, hub: 0, channels: 2 },
      { type: 'ky', product: 'KY-WOK', serial: serials.pulled, hub: 1, samples: 'binary',
        plugged: [{ in_ms: 0, out_ms: faultMs }, { in_ms: faultMs + 2000 }] },
      { type: 'ky', product: 'KY-WOK', serial: serials.garbled, hub: 2,
        garbage: [{ from_ms: faultMs, to_ms: faultMs + 2000 }] },
      { type: 'ky', product: 'KY-WOK', serial: serials.hopeless, hub: 3, garbage: [{ from_ms: 0 }] },
      { type: 'ky', product: 'KY-WOK', serial: serials.noisy, hub: 4, samples: 'binary', channels: 2,
        garbage: [0, 500, 1000].map((at) => ({ from_ms: faultMs + at, to_ms: faultMs + at + 30 })) },
      { type: 'godirect', model: 'GDX-RB', serial: serials.garbledGd,
        garbage: [{ from_ms: faultMs + 500, to_ms: faultMs + 1500 }] },
      { type: 'godirect', model: 'GDX-ST', serial: serials.hopelessGd, garbage: [{ from_ms: 0 }] },
    ],
  };
  return { serials, scenario };
}

const listedAs = (listed, serial) => listed.find((s) => s.includes(serial));

// Drives the bridge of `deviceFaultScenario(tag, faultMs)`: every sensor
// that lists samples from before `faultMs` until `settleMs` after the faults
// are over; then the pulled and garbled sensors must be listed again and
// sample when started again. Figures: the steady and the noisy sensor's sample
// events and longest gap, the times a device list took meanwhile, how long the devices
// took to come back.
export async function runDeviceFaults(bridge, { serials, faultMs, settleMs = 1000, periodUs = 10000,
                                                watchers: n = 3 }) {
  const control = bridge.control;
  const wanted = [serials.steady, serials.pulled, serials.garbled, serials.garbledGd, serials.noisy];
  const listed = await listUntil(control, (s) => wanted.every((w) => listedAs(s, w)),
                                 'the healthy devices listed', faultMs);
  const names = Object.fromEntries(wanted.map((w) => [w, listedAs(listed, w)]));
  const watchers = await startWatchers(bridge, n);
  try {
    return await driveDeviceFaults();
  } finally {
    await watchers.close();
  }

  async function driveDeviceFaults() {
    startSampling(control, Object.values(names), periodUs);
    await until(() => Object.values(names).every((s) => control.serials.get(s)?.count > 0),
                'samples from every device', faultMs);
    const sinceStart = Date.now() - bridge.startedAt;
    if (sinceStart > faultMs - 500)
      throw new Error(`the devices sampled only ${sinceStart} ms after the start, too late for ` +
                      `faults at ${faultMs} ms`);
    const before = bridge.probe();
    await watchers.mark();
    const steadyBefore = control.serials.get(names[serials.steady]).count;
    const noisyBefore = control.serials.get(names[serials.noisy]).count;
    // Meanwhile the bridge answers commands: the time each device list takes.
    const listMs = [];
    while (Date.now() - bridge.startedAt < faultMs + 2000 + settleMs) {
      const t = Date.now();
      const mark = control.kept.length;
      control.send({ type: 'DevicesInfo' });
      await until(() => control.kept.slice(mark).some((e) => e.Ok?.type === 'DevicesInfo'),
                  'a device list', 15000);
      listMs.push(Date.now() - t);
      await sleep(200);
    }
    const during = await watchers.report();
    const steady = control.serials.get(names[serials.steady]);
    const steadyGap = steady.longestGap;
    const steadyDuring = steady.count - steadyBefore;
    const noisy = control.serials.get(names[serials.noisy]);
    const noisyDuring = noisy.count - noisyBefore;
    const noisyGap = noisy.longestGap;
    const noisyLastAgo = Date.now() - noisy.last;

    // Back after the faults: listed again, and sampling when started again.
    const t0 = Date.now();
    const again = await listUntil(control, (s) => wanted.every((w) => listedAs(s, w)),
                                  'the pulled and garbled devices listed again', 30000);
    const listedAgainMs = Date.now() - t0;
    const marks = new Map([...control.serials].map(([k, v]) => [k, v.count]));
    const restarted = wanted.map((w) => listedAs(again, w));
    // A device listed again while its protocol still recovers can miss the
    // first start, as it would for any client: start again whatever has not
    // sampled yet, every few seconds.
    const resumed = (s) => (control.serials.get(s)?.count ?? 0) > (marks.get(s) ?? 0);
    let lastStart = 0;
    await until(() => {
      if (restarted.every(resumed)) return true;
      if (Date.now() - lastStart > 3000) {
        startSampling(control, restarted.filter((s) => !resumed(s)), periodUs);
        lastStart = Date.now();
      }
      return false;
    }, 'samples from every device again', 30000).catch((e) => {
      throw new Error(`${e.message}; not sampling: ${restarted.filter((s) => !resumed(s))}`);
    });
    const sampleAgainMs = Date.now() - t0 - listedAgainMs;
    control.send({ type: 'StopSampling' });
    const after = await watchers.report();
    await sleep(300);
    return {
      fault_ms: faultMs,
      sampling_since_ms: sinceStart,
      steady_samples_during: steadyDuring,
      steady_longest_gap_ms: steadyGap,
      noisy_samples_during: noisyDuring,
      noisy_longest_gap_ms: noisyGap,
      noisy_last_sample_ago_ms: noisyLastAgo,
      watchers_longest_gap_ms: during.longest_gap_ms,
      device_list_ms: { median: spread(listMs).median, max: spread(listMs).max, count: listMs.length },
      watcher_samples: spread(after.samples),
      watchers_closed: after.closed,
      listed_again_ms: listedAgainMs,
      sampling_again_ms: sampleAgainMs,
      hopeless_listed: [serials.hopeless, serials.hopelessGd].filter((w) => listedAs(again, w)),
      before, after: bridge.probe(),
    };
  }
}


// What one hostile local process or client tries while `watchers` clients read
// and the sensors sample: ConfigureDevice with a mode text of `modeBytes` on the
// GoDirect device `godirect`, StartSampling with a period of 1 us on the Ky
// sensor `ky`, then `pipeMessages` one-byte messages on that sensor's lock pipe
// from `flooder` (tests/e2e/lock_pipe_flood.cpp). Per attack: how long the
// control client waited for an answer at most (a version request every
// 100 ms), the longest Log text the clients got, and the bridge's memory; the
// readers' longest gap between sample events over all of it.
export async function runHostileLocal(bridge, { watchers: n = 5, godirect, ky, devicePath, flooder,
                                                 modeBytes, pipeMessages }) {
  const { execFile } = await import('node:child_process');
  const { promisify } = await import('node:util');
  const watchers = await startWatchers(bridge, n);
  const control = await bridge.open({
    keep: (t) => t === 'TavoVersion' || t === 'Log' || t.startsWith('Error'),
  });
  await watchers.mark();
  const answered = async () => {
    const mark = control.kept.length;
    const sent = Date.now();
    control.send({ type: 'TavoVersion' });
    await until(() => control.kept.slice(mark).find((e) => e.Ok?.type === 'TavoVersion'),
                'an answer', 10000);
    return Date.now() - sent;
  };
  const during = async (name, work) => {
    const before = bridge.probe();
    const logMark = control.kept.length;
    let done = false;
    let longest = 0;
    let peak = before;
    const asking = (async () => {
      while (!done) {
        longest = Math.max(longest, await answered());
        const p = bridge.probe();
        if (p.rss_kib > peak.rss_kib) peak = p;
        await sleep(100);
      }
    })();
    let outcome;
    try {
      outcome = await work();
    } finally {
      done = true;
      await asking;
    }
    await sleep(500);
    const logs = control.kept.slice(logMark).filter((e) => e.Ok?.type === 'Log').map((e) => e.Ok.message);
    return {
      attack: name, longest_answer_ms: longest, log_events: logs.length,
      longest_log_text: Math.max(0, ...logs.map((m) => m.length)), before, peak,
      after: bridge.probe(), ...outcome,
    };
  };
  const attacks = [];
  attacks.push(await during('mode', async () => {
    const mark = control.kept.length;
    const t0 = Date.now();
    const sender = new Worker(new URL('./load_sender.mjs', import.meta.url), {
      workerData: {
        port: bridge.port, ca: bridge.ca.toString(), modeBytes,
        command: JSON.stringify({ type: 'ConfigureDevice', serial_number: godirect,
                                  sample_period_us: 20000, device_mode: 'MODE' }),
      },
    });
    const sent = await new Promise((resolve) => {
      sender.once('message', resolve);
      sender.once('exit', () => resolve('ended'));
    });
    const sentMs = Date.now() - t0;
    const warn = await until(() => control.kept.slice(mark)
      .find((e) => e.Ok?.type === 'Log' && e.Ok.message.includes('does not support mode: MMM')), 'the Warn', 60000);
    await sender.terminate();
    return { mode_bytes: modeBytes, sender: sent, sent_ms: sentMs, warn_ms: Date.now() - t0,
             warn_length: warn.Ok.message.length };
  }));
  attacks.push(await during('period', async () => {
    const mark = control.kept.length;
    control.send({ type: 'StartSampling', sensors: [{ serial_number: ky, sample_period_us: 1 }] });
    await until(() => control.kept.slice(mark).find((e) => e.Error), 'the refusal', 10000);
    const samples0 = bridge.control.samples;
    await sleep(2000);
    const errors = control.kept.slice(mark).filter((e) => e.Error).map((e) => e.Error.Error ?? e.Error);
    return { refused: errors, sample_events_per_s: (bridge.control.samples - samples0) / 2 };
  }));
  attacks.push(await during('pipe', async () => {
    const { stdout } = await promisify(execFile)(flooder, [devicePath, String(pipeMessages)]);
    return { flooder: JSON.parse(stdout) };
  }));
  const report = await watchers.report();
  await watchers.close();
  control.ws.terminate();
  return {
    attacks, longest_gap_ms: report.longest_gap_ms, samples: spread(report.samples),
    readers_closed: report.closed,
  };
}
