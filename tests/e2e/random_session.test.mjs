// A random whole-bridge session over simulated sensors: tavo_core_sim with a
// scenario drawn from a seed (Ky and GoDirect devices plugged in, pulled out
// and answering garbage at random times), several clients coming and going
// and sending random valid and invalid commands in random order (now and then
// a burst or a flood of thousands), every client leaving now and then, and a
// few hostile connections (stalled handshakes,
// bytes that are no TLS, WebSocket frames no client may send, a client that
// stops reading). Throughout, the bridge keeps its promises:
// - every well-behaved client is answered within a second: each version,
//   status and driver-status request is answered to every client connected
//   at the time, and a device-list request is followed by a list;
// - no well-behaved client is closed by the bridge;
// - a stopped sensor stays stopped: once a client has asked for a stop (or
//   every client has left), no samples come until a client asks for a start.
//   A Ky sensor's thread first finishes what its message channel already held,
//   each exchange with the sensor bounded by its time-out: samples may come as
//   long as the transcript shows the thread at work on that sensor (one
//   exchange at most a time-out after the last) and it has not yet sent the
//   sampler its stop;
// - no sensor samples for nobody: while no client is connected, the simulated
//   sensors stream no samples past the same bound (their bytes, in the
//   transcript; a Ky sensor's bytes count while its sampler runs, that is
//   after a start and before the next stop or restart the bridge sent it:
//   what it had sampled before a stop may still be read after it);
// - the bridge's resident memory stays bounded;
// - SIGTERM ends it cleanly: exit code 0 and no error logged after the exit.
// The seed is fixed; TAVO_RANDOM_SEED explores others, TAVO_RANDOM_MS sets the
// session's length. A failure names the seed and keeps the bridge's home
// (scenario, transcript, log files) for a rerun.
// Needs TAVO_CORE_SIM and PROJECT_SOURCE_DIR; with PROJECT_SANITIZE set (a
// sanitizer build, several times slower and holding freed memory back) the
// time limits stretch and memory is not compared.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import WebSocket from 'ws';
import { bridgePorts, makeBridgeHome, startProgram } from './bridge_client.mjs';
import { eventType, frame, probe, rawUpgrade, sleep } from './load_runs.mjs';

const program = process.env.TAVO_CORE_SIM;
const source = process.env.PROJECT_SOURCE_DIR;
const seed = Number(process.env.TAVO_RANDOM_SEED ?? 20261217) >>> 0;
const sessionMs = Number(process.env.TAVO_RANDOM_MS ?? 8000);
const scale = process.env.PROJECT_SANITIZE ? 4 : 1;
// The promises' bounds.
const answerMs = 1000 * scale;
const stopGraceMs = 1500 * scale;  // samples read before a stop went out may still arrive
const startRaceMs = 300;  // a start this close before a stop may be handled after it
// A Ky sensor thread's exchange waits this long for its answer; a thread at
// work writes to its sensor again within it (and a cycle's reading).
const kyExchangeMs = (1200 + 300) * scale;
const gapMs = 2500 + 1000 * (scale - 1);  // every client away
const rssGrowthMiB = 64;
const exitMs = 5000 * scale;

// Deterministic pseudo-random numbers (mulberry32).
function generator(s) {
  let a = s;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const rng = {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    chance: (p) => next() < p,
    pick: (list) => list[Math.floor(next() * list.length)],
    // `table`: [weight, value] pairs.
    weighted: (table) => {
      let x = next() * table.reduce((s, [w]) => s + w, 0);
      for (const [w, v] of table) if ((x -= w) < 0) return v;
      return table.at(-1)[1];
    },
    fork: () => generator(Math.floor(next() * 4294967296)),
  };
  return rng;
}

// ------------------------------------------------------------------ scenario

const kyProducts = ['KY-WOK', 'KY-MEV', 'JQ-BEW', 'JQ-ZUL', 'JQ-TIC', 'JQ-MAF'];
const gdModels = ['GDX-RB', 'GDX-ST', 'GDX-TMP', 'GDX-VOLT', 'GDX-EKG', 'GDX-FOR', 'GDX-HD'];

// Stays on the bus and spans of garbage within `endMs`.
function stays(rng, endMs) {
  const plugged = [];
  let at = rng.chance(0.7) ? 0 : rng.int(200, 3000);
  while (at < endMs) {
    const stay = { in_ms: at };
    if (rng.chance(0.5)) {
      stay.out_ms = at + rng.int(800, 6000);
      at = stay.out_ms + rng.int(0, 2500);
    } else {
      at = Infinity;
    }
    plugged.push(stay);
  }
  const last = plugged.at(-1);
  // A stay that would end late ends with the session, or long after it.
  if (last.out_ms !== undefined && last.out_ms >= endMs) {
    if (rng.chance(0.5)) delete last.out_ms;
    else last.out_ms = endMs + 600000;
  }
  const garbage = [];
  for (let n = rng.int(0, 3), from = rng.int(0, endMs); n > 0; n--, from += rng.int(300, 4000)) {
    const length = rng.weighted([[3, rng.int(10, 60)], [2, rng.int(100, 800)], [1, rng.int(1000, 3000)]]);
    if (from + length < endMs) garbage.push({ from_ms: from, to_ms: from + length });
  }
  return { plugged, garbage };
}

function makeScenario(rng, endMs) {
  const devices = [];
  const used = new Set();
  const unique = (make) => {
    for (;;) {
      const s = make();
      if (!used.has(s)) {
        used.add(s);
        return s;
      }
    }
  };
  const kyCount = rng.int(1, 3);
  for (let i = 0; i < kyCount; i++) {
    const product = rng.pick(kyProducts);
    const device = {
      type: 'ky', product, serial: unique(() => `${product}-${rng.int(10000, 99999)}`),
      hub: rng.int(0, 1), samples: rng.pick(['text', 'binary']), channels: rng.int(1, 3),
      ...stays(rng, endMs),
    };
    if (product === 'KY-WOK' && rng.chance(0.2)) device.firmware = '1.3.0';
    devices.push(device);
  }
  const gdCount = rng.int(0, 2);
  for (let i = 0; i < gdCount; i++) {
    devices.push({
      type: 'godirect', model: rng.pick(gdModels), serial: unique(() => `RS${rng.int(100000, 999999)}`),
      ...stays(rng, endMs),
    });
  }
  return { settings: { use_usbhid: gdCount > 0 }, devices };
}

// The serial numbers clients address: the bridge's names for the scenario's
// devices, and some it has never seen.
function addressable(scenario) {
  const serials = scenario.devices.map((d) => (d.type === 'ky' ? d.serial : `${d.model}-${d.serial}`));
  const known = serials.length;
  serials.push('', 'KY-WOK-00000', 'no such sensor', 'x'.repeat(300));
  serials.known = known;
  return serials;
}

// ------------------------------------------------------------------ commands

const periods = [[6, 10000], [4, 20000], [3, 50000], [2, 1000000], [1, 1000], [1, 99], [1, 4294967295]];

function randomSamples(rng) {
  const n = rng.weighted([[6, rng.int(0, 64)], [2, rng.int(100, 600)], [1, 0]]);
  return Array.from({ length: n }, () => rng.int(-32768, 32767));
}

// Mostly a device of the scenario (listed first), else any name.
const pickSerial = (rng, serials) => (rng.chance(0.9) ? rng.pick(serials.slice(0, serials.known)) : rng.pick(serials));

function sensorStart(rng, serials) {
  const start = { serial_number: pickSerial(rng, serials), sample_period_us: rng.weighted(periods) };
  if (rng.chance(0.3)) {
    start.device_mode = Array.from({ length: rng.int(0, 3) }, () => ({
      channel: rng.int(0, 4), gain_id: rng.pick(['0', '1', '2', 'x']),
      ...(rng.chance(0.5) ? { ac_coupling: rng.pick(['0', '1', 'on']) } : {}),
    }));
  }
  if (rng.chance(0.2)) {
    start.analog_out_channel = {
      channel: rng.int(0, 3), sampler_interval: rng.pick([0, 1000, 10000]), samples: randomSamples(rng),
      gain_id: rng.int(0, 3), samples_generation: rng.int(0, 5),
    };
  }
  return start;
}

// A valid command (never TAVoExit): [command, what it asks for].
function validCommand(rng, serials) {
  const serial = () => pickSerial(rng, serials);
  const out = () => ({
    serial_number: serial(), channel: rng.int(0, 3), samples: randomSamples(rng),
    samples_generation: rng.int(0, 5),
  });
  return rng.weighted([
    [7, () => ({ type: 'StartSampling',
                 sensors: Array.from({ length: rng.weighted([[1, 0], [6, 1], [3, 2], [1, 3]]) },
                                     () => sensorStart(rng, serials)) })],
    [4, () => ({ type: 'StopSampling' })],
    [2, () => ({ type: 'CloseDevices' })],
    [3, () => ({ type: 'CloseDevice', serial_number: serial() })],
    [3, () => ({ type: 'Connect', serial_number: serial() })],
    [4, () => ({ type: 'DevicesInfo' })],
    [3, () => ({ type: 'CheckStatus' })],
    [4, () => ({
      type: 'ConfigureDevice', serial_number: serial(), sample_period_us: rng.weighted(periods),
      ...(rng.chance(0.5) ? { device_mode: rng.pick(['Default', 'EKG', 'Heart Rate', 'x', null]) } : {}),
    })],
    [2, () => ({ type: 'RestartDevice', serial_number: serial() })],
    [1, () => ({ type: 'UpdateFirmware' })],
    [3, () => ({ type: 'Drivers',
                 command: { type: rng.pick(['DriverStatus', 'DetectInstalled', 'OpenWindowsUpdate']) } })],
    [3, () => ({ type: 'ZeroInputs', serial_number: serial() })],
    [3, () => ({ type: 'TavoVersion' })],
    [3, () => ({ type: 'AnalogOutSamples', ...out() })],
    [3, () => ({ type: 'Stimulate', ...out() })],
    [2, () => ({ type: 'GoDirectModesInfo', serial_number: serial() })],
    [1, () => ({ type: 'SpecCalibrate', ...(rng.chance(0.5) ? { serial_number: serial() } : {}) })],
    [1, () => ({ type: 'SpecWarmupStatus' })],
    [1, () => ({ type: 'TakeDarkSample', serial_number: null })],
  ])();
}

// The text of a frame that the command reader refuses.
function invalidCommand(rng, serials) {
  return rng.weighted([
    [2, () => 'not json'],
    [2, () => ''],
    [2, () => '{"type":"NoSuchCommand"}'],
    [2, () => '{"type":"connect","serial_number":"a"}'],
    [2, () => '{"type":"Connect"}'],
    [2, () => '{"type":"Connect","serial_number":null}'],
    [1, () => '["StopSampling",1]'],
    [1, () => '[]'],
    [1, () => '{"type":"StopSampling","type":"StopSampling"}'],
    [1, () => '{"type":3}'],
    [2, () => JSON.stringify({ type: 'AnalogOutSamples', serial_number: rng.pick(serials), channel: 256,
                               samples: [], samples_generation: 1 })],
    [2, () => JSON.stringify({ type: 'Stimulate', serial_number: rng.pick(serials), channel: 1,
                               samples: [1, -32769], samples_generation: 1 })],
    [1, () => JSON.stringify({ type: 'ConfigureDevice', serial_number: rng.pick(serials),
                               sample_period_us: 4294967296 })],
    [1, () => JSON.stringify({ type: 'StartSampling',
                               sensors: [{ serial_number: rng.pick(serials), sample_period_us: 1.5 }] })],
    [1, () => JSON.stringify({ type: 'Drivers', command: 'DriverStatus' })],
    [1, () => JSON.stringify({ type: 'Drivers', command: { type: 3 } })],
    [1, () => '{"type":"TavoVersion"} {"type":"TavoVersion"}'],
    [1, () => '['.repeat(rng.int(120, 140))],
    [1, () => `{"type":"Connect","serial_number":"${rng.pick(serials)}"`],
    [1, () => '\u0000\u0001{"type":"TavoVersion"}'],
  ])();
}

// Requests that the command handler answers with one event each, to every client.
const answeredBy = { TavoVersion: 'TavoVersion', CheckStatus: 'TAVoStatus' };
function answerType(command) {
  if (answeredBy[command.type]) return answeredBy[command.type];
  if (command.type === 'Drivers' && command.command.type !== 'OpenWindowsUpdate') return 'DriverStatus';
  return null;
}
const countedTypes = ['TavoVersion', 'TAVoStatus', 'DriverStatus'];
const sampleTypes = new Set(['TimeSeriesData', 'BinTimeSeriesData']);

// ------------------------------------------------------------------ the run

class Session {
  constructor(rng, scenario, bridge, port, ca) {
    Object.assign(this, { rng, scenario, bridge, port, ca });
    this.t0 = bridge.startedAt;
    this.serials = addressable(scenario);
    this.clients = [];  // every well-behaved client ever opened
    this.requests = [];  // { at, type, client } of the counted requests
    this.starts = [];  // when a StartSampling went out
    this.stops = [];  // when a StopSampling went out, or the last client left
    this.gaps = [];  // { from, to } while no client was connected
    this.history = [];  // what the session did, for a failure report
    this.rss = [];
    this.hostiles = new Set();
    this.ending = false;
    this.nextId = 1;
  }

  now() { return Date.now() - this.t0; }

  note(what) { this.history.push(`${String(this.now()).padStart(6)} ${what}`); }

  // A well-behaved client; resolves once it is open (null when it could not connect).
  async openClient() {
    const id = this.nextId++;
    const c = {
      id, openedAt: null, firstEventAt: null, leftAt: null, leaving: false, abrupt: false,
      received: Object.fromEntries(countedTypes.map((t) => [t, []])),
      listsAt: [], listAsks: [], samples: [], closedByBridge: null,
    };
    const ws = new WebSocket(`wss://localhost:${this.port}/`, { ca: this.ca });
    c.ws = ws;
    ws.on('message', (data) => {
      const at = this.now();
      if (c.firstEventAt === null) c.firstEventAt = at;
      const type = eventType(data);
      if (sampleTypes.has(type)) {
        const head = data.toString('latin1', 0, Math.min(data.length, 200));
        c.samples.push({ at, serial: /"serial_number":"([^"]*)"/.exec(head)?.[1] });
      } else if (c.received[type]) {
        c.received[type].push(at);
      } else if (type === 'DevicesInfo') {
        c.listsAt.push(at);
      }
    });
    ws.on('close', (code) => {
      if (!c.leaving) {
        c.closedByBridge = { at: this.now(), code };
        c.leftAt = this.now();
        this.note(`client ${id} closed by the bridge (${code})`);
      }
    });
    ws.on('error', () => {});
    const opened = await new Promise((resolve) => {
      ws.once('open', () => resolve(true));
      ws.once('error', () => resolve(false));
      setTimeout(() => resolve(false), 5000 * scale).unref();
    });
    if (!opened) {
      this.note(`client ${id} could not connect`);
      c.failedToConnect = this.now();
      c.leaving = true;
      ws.terminate();
      this.clients.push(c);
      return null;
    }
    c.openedAt = this.now();
    this.clients.push(c);
    this.note(`client ${id} open`);
    return c;
  }

  send(c, command) {
    if (c.leaving || c.ws.readyState !== WebSocket.OPEN) return;
    const at = this.now();
    const answer = answerType(command);
    if (answer) this.requests.push({ at, type: answer, client: c.id });
    if (command.type === 'DevicesInfo') c.listAsks.push(at);
    if (command.type === 'StartSampling') this.starts.push(at);
    if (command.type === 'StopSampling') this.stops.push(at);
    c.ws.send(JSON.stringify(command));
  }

  leave(c, abrupt) {
    if (c.leaving) return;
    c.leaving = true;
    c.abrupt = abrupt;
    c.leftAt = this.now();
    this.note(`client ${c.id} leaves${abrupt ? ' abruptly' : ''}`);
    if (abrupt) c.ws.terminate();
    else c.ws.close();
  }

  // One client's life: random commands at random pauses until `until` (test
  // time) or the session's end.
  async clientLife(rng, until, stay) {
    const c = await this.openClient();
    if (!c) return;
    this.send(c, { type: 'TavoVersion' });
    while (!c.leaving && this.now() < until && !this.ending) {
      const action = rng.weighted([[30, 'ask'], [45, 'valid'], [20, 'invalid'], [3, 'burst'], [2, 'big'],
                                   [0.5, 'flood']]);
      if (action === 'ask') {
        this.send(c, rng.weighted([
          [3, { type: 'TavoVersion' }], [2, { type: 'CheckStatus' }], [2, { type: 'DevicesInfo' }],
          [1, { type: 'Drivers', command: { type: 'DriverStatus' } }],
        ]));
      } else if (action === 'valid') {
        const command = validCommand(rng, this.serials);
        if (command.type === 'StartSampling' || command.type === 'StopSampling')
          this.note(`client ${c.id} ${JSON.stringify(command)}`);
        this.send(c, command);
      } else if (action === 'invalid') {
        if (c.ws.readyState === WebSocket.OPEN) c.ws.send(invalidCommand(rng, this.serials));
      } else if (action === 'burst') {
        const n = rng.int(20, 200);
        const command = validCommand(rng, this.serials);
        this.note(`client ${c.id} sends ${n} x ${command.type}`);
        for (let i = 0; i < n; i++) this.send(c, command);
      } else if (action === 'flood') {
        // Thousands of one command that is never refused.
        const n = rng.int(1000, 5000);
        const command = rng.pick([{ type: 'StopSampling' }, { type: 'DevicesInfo' },
                                  { type: 'CloseDevice', serial_number: pickSerial(rng, this.serials) }]);
        this.note(`client ${c.id} floods ${n} x ${command.type}`);
        for (let i = 0; i < n; i++) this.send(c, command);
      } else {
        // A command with a large sample list.
        const samples = Array.from({ length: rng.int(2000, 20000) }, (_, i) => (i * 37) % 20000 - 10000);
        this.send(c, { type: rng.pick(['AnalogOutSamples', 'Stimulate']), serial_number: rng.pick(this.serials),
                       channel: 1, samples, samples_generation: rng.int(0, 3) });
      }
      await sleep(rng.weighted([[5, rng.int(5, 60)], [4, rng.int(60, 250)], [1, rng.int(250, 700)]]));
    }
    if (!stay && !this.ending) {
      // A well-behaved client waits for its last answer before it goes.
      await sleep(answerMs);
      this.leave(c, rng.chance(0.3));
    }
  }

  // Clients coming and going until `to`, between one and four at a time; with
  // `stay`, those there at the end stay connected.
  async clientsDuring(rng, to, stay) {
    const lives = [];
    const target = rng.int(1, 4);
    for (let i = 0; i < target; i++) {
      const life = rng.weighted([[2, rng.int(300, 1500)], [3, rng.int(1500, 4000)], [1, 10000]]);
      lives.push((async () => {
        let end = this.now() + life;
        await this.clientLife(rng.fork(), Math.min(end, to), stay && end >= to);
        // Replaced while the span lasts.
        while (this.now() < to - 500 && !this.ending) {
          await sleep(rng.int(0, 400));
          end = this.now() + rng.int(300, 4000);
          await this.clientLife(rng.fork(), Math.min(end, to), stay && end >= to);
        }
      })());
    }
    await Promise.all(lives);
  }

  // ---------------------------------------------------------------- hostiles

  track(socket, what) {
    this.hostiles.add(socket);
    socket.on('error', () => {});
    socket.once('close', () => this.hostiles.delete(socket));
    this.note(`hostile: ${what}`);
  }

  // A socket that sends part of a ClientHello and stalls; renewed when the
  // bridge closes it, until `to`.
  async staller(rng, to) {
    while (this.now() < to && !this.ending) {
      const bytes = rng.weighted([
        [2, Buffer.from([0x16])],
        [1, Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03])],
      ]);
      const s = net.connect({ host: 'localhost', port: this.port }, () => s.write(bytes));
      this.track(s, `staller (${bytes.length} bytes)`);
      await new Promise((resolve) => {
        s.once('close', resolve);
        setTimeout(resolve, Math.max(0, to - this.now())).unref();
      });
      s.destroy();
      await sleep(rng.int(0, 200));
    }
  }

  // A TLS client that sends its whole ClientHello and then reads nothing more.
  async wholeHelloStaller(rng, to) {
    const s = net.connect({ host: 'localhost', port: this.port });
    this.track(s, 'whole ClientHello, then a stall');
    const t = tls.connect({ socket: s, ca: this.ca, servername: 'localhost' });
    t.on('error', () => {});
    s.once('connect', () => setTimeout(() => s.pause(), 5));
    await new Promise((resolve) => {
      s.once('close', resolve);
      setTimeout(resolve, Math.max(0, Math.min(to, this.now() + rng.int(1000, 4000)) - this.now())).unref();
    });
    t.destroy();
    s.destroy();
  }

  // Bytes that are no TLS at all.
  async garbageConnection(rng) {
    const s = net.connect({ host: 'localhost', port: this.port }, () => {
      s.write(Buffer.from(Array.from({ length: rng.int(1, 3000) }, () => rng.int(0, 255))));
    });
    this.track(s, 'bytes that are no TLS');
    await new Promise((resolve) => {
      s.once('close', resolve);
      setTimeout(resolve, 3000).unref();
    });
    s.destroy();
  }

  // A WebSocket connection that sends a frame no client may send.
  async malformedFrame(rng) {
    const cases = [
      () => frame({ opcode: 1, payload: Buffer.from('{"type":"CheckStatus"}'), mask: false }),
      () => frame({ opcode: 1, payload: Buffer.from('{}'), rsv: 7 }),
      () => frame({ opcode: 3, payload: Buffer.from('x') }),
      () => frame({ opcode: 0, payload: Buffer.from('{}') }),
      () => frame({ opcode: 9, payload: Buffer.alloc(200, 1) }),
      () => frame({ opcode: 8, payload: Buffer.from([0x03, 0xe7]) }),
      () => frame({ opcode: 1, payload: Buffer.from([0xc3, 0x28, 0xff]) }),
      () => frame({ opcode: 2, claimedLength: 1n << 62n, payload: Buffer.alloc(64) }),
      () => Buffer.from([0x82]),
    ];
    let raw;
    try {
      raw = await rawUpgrade(this.port, this.ca);
    } catch {
      return;
    }
    this.track(raw.socket, 'malformed frame');
    raw.socket.write(rng.pick(cases)());
    await new Promise((resolve) => {
      raw.socket.once('close', resolve);
      setTimeout(resolve, rng.int(300, 1500)).unref();
    });
    raw.socket.destroy();
  }

  // A client that stops reading while the others are served.
  async stalledReader(rng, to) {
    const ws = new WebSocket(`wss://localhost:${this.port}/`, { ca: this.ca });
    ws.on('error', () => {});
    const opened = await new Promise((resolve) => {
      ws.once('open', () => resolve(true));
      ws.once('error', () => resolve(false));
      setTimeout(() => resolve(false), 5000 * scale).unref();
    });
    if (!opened) return;
    this.track(ws._socket, 'a client that stops reading');
    ws.send(JSON.stringify({ type: 'StartSampling', sensors: [sensorStart(rng, this.serials)] }));
    this.starts.push(this.now());
    ws._socket.pause();
    await sleep(Math.max(0, Math.min(to, this.now() + rng.int(1000, 3000)) - this.now()));
    ws.terminate();
  }

  async hostilesDuring(rng, to) {
    const runs = [];
    for (let i = rng.int(0, 6); i > 0; i--) runs.push(sleep(rng.int(0, 1500)).then(() => this.staller(rng.fork(), to)));
    for (let i = rng.int(0, 2); i > 0; i--)
      runs.push(sleep(rng.int(0, Math.max(0, to - this.now() - 1000))).then(() => this.wholeHelloStaller(rng.fork(), to)));
    for (let i = rng.int(0, 2); i > 0; i--)
      runs.push(sleep(rng.int(0, Math.max(0, to - this.now() - 500))).then(() => this.garbageConnection(rng.fork())));
    for (let i = rng.int(0, 3); i > 0; i--)
      runs.push(sleep(rng.int(0, Math.max(0, to - this.now() - 1500))).then(() => this.malformedFrame(rng.fork())));
    if (rng.chance(0.4))
      runs.push(sleep(rng.int(0, Math.max(0, to - this.now() - 1500))).then(() => this.stalledReader(rng.fork(), to)));
    await Promise.all(runs);
  }

  // ---------------------------------------------------------------- the plan

  async run() {
    const rng = this.rng;
    const sampler = setInterval(() => {
      try {
        this.rss.push({ at: this.now(), kib: probe(this.bridge.child.pid).rss_kib });
      } catch { /* the bridge has gone: the checks say so */ }
    }, 200);
    try {
      // Spans with clients, and one or two between them in which every client
      // is away; the last span ends with clients connected.
      const end = this.now() + sessionMs;
      const gapCount = sessionMs >= 14000 ? 2 : 1;
      const active = Math.max(1500 * (gapCount + 1), sessionMs - gapCount * (gapMs + answerMs));
      const cuts = Array.from({ length: gapCount }, () => rng.next()).sort();
      const lengths = [];
      let left = active - 1500 * (gapCount + 1);
      let previous = 0;
      for (const cut of [...cuts, 1]) {
        lengths.push(1500 + Math.round(left * (cut - previous)));
        previous = cut;
      }
      for (let i = 0; i < lengths.length; i++) {
        const last = i === lengths.length - 1;
        const to = last ? end : this.now() + lengths[i];
        this.note(`clients until ${to}`);
        await Promise.all([this.clientsDuring(rng.fork(), to, last), this.hostilesDuring(rng.fork(), to)]);
        if (last) break;
        // Everyone leaves: the last one's leaving stops the sensors.
        for (const c of this.clients) this.leave(c, rng.chance(0.3));
        for (const h of this.hostiles) h.destroy();
        const gap = { from: this.now(), to: this.now() + gapMs };
        this.gaps.push(gap);
        this.stops.push(gap.from);
        this.note('every client away');
        await sleep(gapMs);
        gap.to = this.now();
      }
    } finally {
      clearInterval(sampler);
      this.ending = true;
    }
  }
}

// ------------------------------------------------------------------ checks

// Answers: every counted request sent while a client was served (from its
// first event to a second before it left) is answered to it within the bound.
function answerFaults(session) {
  const faults = [];
  for (const c of session.clients) {
    if (c.firstEventAt === null) continue;
    const last = (c.leftAt ?? session.endedAt) - answerMs;
    for (const type of countedTypes) {
      const asked = session.requests.filter((r) => r.type === type && r.at >= c.firstEventAt).map((r) => r.at);
      const got = c.received[type];
      asked.forEach((at, i) => {
        if (at > last || faults.length >= 5) return;
        const answered = got.filter((g) => g <= at + answerMs).length;
        if (answered < i + 1)
          faults.push(`client ${c.id}: ${i + 1} ${type} requests from ${c.firstEventAt} to ${at} ms, ` +
                      `${answered} answers by ${at + answerMs} ms`);
      });
    }
    for (const at of c.listAsks) {
      if (at < c.firstEventAt || at > last || faults.length >= 5) continue;
      if (!c.listsAt.some((l) => l > at && l <= at + answerMs))
        faults.push(`client ${c.id}: no device list within ${answerMs} ms of its request at ${at} ms`);
    }
  }
  return faults;
}

// Stopped sensors: a sample received later than the grace after a stop with no
// start sent since (nor just before it), and after the sensor's thread could
// have reached the stop.
function stoppedFaults(session, ky) {
  const faults = [];
  const reached = new Map();  // serial -> when its thread reached each stop
  const reachedBy = (serial) => {
    if (!reached.has(serial)) reached.set(serial, session.stops.map((t) => stopReached(ky.get(serial), t)));
    return reached.get(serial);
  };
  for (const c of session.clients) {
    for (const s of c.samples) {
      const lastStart = Math.max(-Infinity, ...session.starts.filter((t) => t <= s.at));
      const by = reachedBy(s.serial);
      const i = session.stops.findIndex((t, k) => t > lastStart + startRaceMs && by[k] + stopGraceMs < s.at);
      if (i >= 0) {
        faults.push(`client ${c.id}: samples of ${s.serial} at ${s.at} ms, stopped at ${session.stops[i]} ms ` +
                    `(last start sent at ${lastStart} ms; its thread reached the stop by ${by[i]} ms)`);
        break;
      }
    }
  }
  return faults;
}

// What the bridge wrote to each Ky sensor, from the transcript (session ms):
// serial -> [{ at, sampler, identifies }], `sampler` 'start' for a sampler
// start, 'stop' for a sampler stop or a restart, null for other lines;
// `identifies` for the first question of a new thread.
function kyWrites(session, lines) {
  const ky = new Map();
  for (const d of session.scenario.devices) if (d.type === 'ky') ky.set(d.serial, []);
  for (const l of lines) {
    if (l.dir !== 'out' || !ky.has(l.device)) continue;
    const text = Buffer.from(l.hex, 'hex').toString('latin1');
    const sampler = text.startsWith('>in/sampler/start') ? 'start'
      : text.startsWith('>in/sampler/stop') || text.startsWith('>dev/restart') ||
        text.startsWith('>dev/jumptobootloader') ? 'stop' : null;
    ky.get(l.device).push({ at: l.ms + session.bridgeEpoch, sampler, identifies: text === '?dev/type\n' });
  }
  return ky;
}

// By when the thread of a Ky sensor with the `writes` could have reached a stop
// sent at `at`: its sampler stop, or the time-out of the last exchange of an
// unbroken run of them (each written within an exchange's time-out of the one
// before) before another thread of the sensor began. A sensor that is not a Ky
// sensor reaches it at once.
function stopReached(writes, at) {
  if (!writes) return at;
  let last = at;
  for (const w of writes) {
    if (w.at <= at) continue;
    if (w.at - last > kyExchangeMs || w.identifies) break;
    if (w.sampler === 'stop') return w.at;
    last = w.at;
  }
  return last === at ? at : last + kyExchangeMs;
}

// Whether a Ky sensor's sampler ran at `at`, by what the bridge wrote to it
// (`writes` in time order).
function kySampling(writes, at) {
  let lo = 0;
  let hi = writes.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (writes[mid].at <= at) lo = mid + 1;
    else hi = mid;
  }
  for (let i = lo - 1; i >= 0; i--) if (writes[i].sampler) return writes[i].sampler === 'start';
  return false;
}

// The transcript's complete lines.
function transcript(file) {
  if (!existsSync(file)) return [];
  const lines = readFileSync(file, 'utf8').split('\n');
  lines.pop();
  return lines.filter((l) => l).map((l) => JSON.parse(l));
}

const asciiHex = (text) => Buffer.from(text, 'latin1').toString('hex');
// Ky sample data in a transfer from the sensor: a text sample line ("+c,v")
// or a binary sample frame ("~" 1).
const kySample = (hex) =>
  hex.startsWith('2b') || hex.includes('0a2b') || hex.startsWith('7e01') || hex.includes('0a7e01');

// Marks the input reports of GoDirect devices that begin a measurement packet
// (kind 0x20): a report is its chunk's length and then the chunk; a packet is
// its kind, its length and the rest.
function markMeasurements(lines, scenario) {
  const gd = new Set(scenario.devices.filter((d) => d.type === 'godirect').map((d) => d.serial));
  const left = new Map();
  for (const l of lines) {
    if (l.dir !== 'in' || !gd.has(l.device)) continue;
    const chunk = parseInt(l.hex.slice(0, 2), 16);
    const owed = left.get(l.device) ?? 0;
    if (owed > 0) {
      left.set(l.device, Math.max(0, owed - chunk));
      continue;
    }
    l.measurement = l.hex.slice(2, 4) === '20';
    left.set(l.device, Math.max(0, parseInt(l.hex.slice(4, 6), 16) - chunk));
  }
  return lines;
}

// Sampling for nobody: while every client was away, no sensor streamed
// samples past the grace (devices answering garbage then are left out: their
// bytes are noise).
function nobodyFaults(session, lines, ky) {
  const faults = [];
  const offset = session.bridgeEpoch;  // transcript ms -> session ms
  for (const gap of session.gaps) {
    for (const device of session.scenario.devices) {
      const writes = ky.get(device.serial);
      const from = stopReached(writes, gap.from) + stopGraceMs;
      if (gap.to - from < 300) continue;
      const garbled = (device.garbage ?? [])
        .some((g) => g.from_ms + offset < gap.to && (g.to_ms ?? Infinity) + offset > from);
      if (garbled) continue;
      const mine = lines.filter((l) => l.device === device.serial && l.dir === 'in' &&
                                      l.ms + offset >= from && l.ms + offset <= gap.to);
      const samples = mine.filter((l) => (writes ? kySample(l.hex) && kySampling(writes, l.ms + offset)
                                                 : l.measurement));
      if (samples.length > 0)
        faults.push(`${device.serial}: ${samples.length} sample transfers from ${from} to ${gap.to} ms ` +
                    `with no client connected (first at ${samples[0].ms + offset} ms)`);
    }
  }
  return faults;
}

function logLines(home) {
  const folder = path.join(home, '.local/share/Quorvane/Ky Sampling/data/logs');
  if (!existsSync(folder)) return [];
  return readdirSync(folder).sort().flatMap((f) => readFileSync(path.join(folder, f), 'latin1').split('\n'));
}

test(`a random session keeps every promise (seed ${seed})`, async (t) => {
  const rng = generator(seed);
  const { home, env, tls: identity } = makeBridgeHome('tavo-random-e2e-', source);
  // Devices change no more in the session's last second and a half: what they log then
  // would stand among the exit's lines.
  const scenario = makeScenario(rng.fork(), sessionMs - 1500);
  const scenarioFile = path.join(home, 'scenario.json');
  const transcriptFile = path.join(home, 'transcript.jsonl');
  writeFileSync(scenarioFile, JSON.stringify(scenario, null, 1));
  const startedAt = Date.now();
  const bridge = startProgram(program,
                              { ...env, TAVO_SIM_SCENARIO: scenarioFile, TAVO_SIM_TRANSCRIPT: transcriptFile });
  bridge.startedAt = startedAt;
  let session;
  const report = (faults) => {
    const lines = logLines(home);
    return [
      `seed ${seed} (rerun: TAVO_RANDOM_SEED=${seed}` +
      `${process.env.TAVO_RANDOM_MS ? ` TAVO_RANDOM_MS=${sessionMs}` : ''}); ` +
      `the bridge's home is kept: ${home}`,
      ...faults.map((f) => `  ${f}`),
      'session:', ...(session?.history ?? []).slice(-60).map((h) => `  ${h}`),
      'log (last lines):', ...lines.filter((l) => l).slice(-40).map((l) => `  ${l}`),
      `stderr: ${bridge.stderr().slice(-2000)}`,
    ].join('\n');
  };
  let passed = false;
  try {
    // The simulated devices' clock starts when the program does, just before it opens the
    // transcript: that moment on the session's clock maps transcript times.
    while (!existsSync(transcriptFile) && bridge.child.exitCode === null && Date.now() - startedAt < 20000 * scale)
      await sleep(2);
    const bridgeEpoch = Date.now() - startedAt;
    // The bridge takes its ports.
    let port = null;
    const deadline = Date.now() + 20000 * scale;
    while (port === null) {
      if (bridge.child.exitCode !== null) assert.fail(report([`the bridge ended at start: ${bridge.child.exitCode}`]));
      for (const p of bridgePorts) {
        const ok = await new Promise((resolve) => {
          const s = tls.connect({ host: 'localhost', port: p, ca: identity.ca, servername: 'localhost' },
                                () => { s.destroy(); resolve(true); });
          s.on('error', () => resolve(false));
        });
        if (ok) {
          port = p;
          break;
        }
      }
      if (port === null) {
        if (Date.now() > deadline) assert.fail(report(['the bridge never listened']));
        await sleep(100);
      }
    }
    session = new Session(rng.fork(), scenario, bridge, port, identity.ca);
    session.bridgeEpoch = bridgeEpoch;
    const baseline = probe(bridge.child.pid).rss_kib;
    session.note(`program started at ${bridgeEpoch}, listening on ${port}; ${scenario.devices.length} devices; ` +
                 `rss ${baseline} KiB`);

    await session.run();
    session.endedAt = session.now();
    const crashed = bridge.child.exitCode !== null || bridge.child.signalCode !== null;

    // SIGTERM with the last clients still connected.
    const exit = { code: null };
    if (!crashed) {
      session.note('SIGTERM');
      bridge.child.kill('SIGTERM');
      const timer = setTimeout(() => bridge.child.kill('SIGKILL'), exitMs);
      exit.code = await bridge.exited;
      exit.signal = bridge.child.signalCode;
      clearTimeout(timer);
      session.note(`exited with ${exit.code} ${exit.signal ?? ''}`);
    }
    for (const c of session.clients) if (!c.leaving) { c.leaving = true; c.ws.terminate(); }
    for (const h of session.hostiles) h.destroy();

    const faults = [];
    if (crashed)
      faults.push(`the bridge ended during the session: ${bridge.child.exitCode} ${bridge.child.signalCode}`);
    else if (exit.code !== 0) faults.push(`SIGTERM: the bridge ended with ${exit.code} ${exit.signal ?? ''}`);
    const lines = logLines(home);
    const exiting = lines.findIndex((l) => l.includes('TAVo exiting ...'));
    if (!crashed && exiting < 0) faults.push('SIGTERM: no "TAVo exiting ..." in the log');
    // A client's refused commands may be summed up when the exit closes it: that is about the
    // commands, not the exit.
    const errors = exiting < 0 ? [] : lines.slice(exiting)
      .filter((l) => / ERROR /.test(l) && !l.includes('Unable to parse command'));
    if (errors.length) faults.push(`errors logged after the exit: ${errors.slice(0, 3).join(' | ')}`);
    for (const c of session.clients) {
      if (c.closedByBridge && c.closedByBridge.at < session.endedAt)
        faults.push(`client ${c.id} closed by the bridge at ${c.closedByBridge.at} ms (${c.closedByBridge.code})`);
      if (c.failedToConnect) faults.push(`client ${c.id} could not connect (given up at ${c.failedToConnect} ms)`);
    }
    faults.push(...answerFaults(session));
    const bytes = markMeasurements(transcript(transcriptFile), scenario);
    const ky = kyWrites(session, bytes);
    faults.push(...stoppedFaults(session, ky));
    faults.push(...nobodyFaults(session, bytes, ky));
    const peak = session.rss.reduce((m, r) => (r.kib > m.kib ? r : m), { kib: baseline, at: 0 });
    if (!process.env.PROJECT_SANITIZE && peak.kib - baseline > rssGrowthMiB * 1024)
      faults.push(`resident memory grew from ${baseline} KiB to ${peak.kib} KiB (at ${peak.at} ms)`);
    const stats = {
      clients: session.clients.length, requests: session.requests.length, starts: session.starts.length,
      stops: session.stops.length, gaps: session.gaps.length, rss_kib: [baseline, peak.kib],
      samples: session.clients.reduce((n, c) => n + c.samples.length, 0), ms: session.endedAt,
      sample_transfers: bytes.filter((l) => l.dir === 'in' && (l.measurement || kySample(l.hex))).length,
    };
    t.diagnostic(JSON.stringify(stats));
    if (process.env.TAVO_RANDOM_VERBOSE) console.log(report(faults));
    assert.deepEqual(faults, [], report(faults));
    passed = true;
  } finally {
    if (bridge.child.exitCode === null && bridge.child.signalCode === null) bridge.child.kill('SIGKILL');
    if (session) {
      for (const c of session.clients) c.ws.terminate();
      for (const h of session.hostiles) h.destroy();
    }
    if (passed) rmSync(home, { recursive: true, force: true });
  }
});
