// Line noise on sensors while they sample, end to end: tavo_core_sim with
// sensors whose data turns to garbage for 30 ms at a time (the simulator's
// garbage spans), watched by a Node `ws` client. Binary and text Ky sensors go
// on sampling through the noise: the bridge drops the garbage up to the next
// frame, records one error per noisy run, and delivers the frames around it
// whole. A GoDirect device goes on sampling too: its garbled input reports are
// skipped, without a new start.
//
// The same on every run: the simulator's garbage is a fixed stream seeded by
// each device's serial number, and reads end at frame boundaries, so each
// sensor's first burst begins with the same bytes at a frame boundary. The
// serial numbers are chosen for what those bytes look like (below); every
// test runs on a loopback of its own or takes the bridge's ports in turn, so
// no other bridge serves the same device names meanwhile.
// Needs TAVO_CORE_SIM and PROJECT_SOURCE_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { listUntil, sleep, startSampling, startSimBridge, until } from './load_runs.mjs';

const program = process.env.TAVO_CORE_SIM;
const source = process.env.PROJECT_SOURCE_DIR;
// The simulated sensor's binary frames: 8 samples per channel, sample i of
// frame k on channel c being 8k + i + c. Its text sample lines: "+0,<k mod 1000>"
// and "+1,<2k mod 1000>" for sample k.
const samplesPerFrame = 8;
const periodMs = 10;
// The simulator times the noise from its own start; the first burst leaves a
// slow start (a sanitizer build on a busy machine) seconds to begin sampling.
const noiseAtMs = [5000, 5800, 6600, 7400, 8200];
const noiseMs = 30;
const noise = noiseAtMs.map((from) => ({ from_ms: from, to_ms: from + noiseMs }));
// After each burst a sensor's stream resumes within a second: no run of lost
// samples is longer than the burst and a second after it.
const longestLoss = (noiseMs + 1000) / periodMs;

// Serial numbers whose first garbage bytes read as a binary frame header:
// among text sample lines one of format 0x94 announcing 11968 bytes
// ("~ 94 81 95 5d 17", about 8 s of that sensor's text), among binary frames
// one of format 1 announcing 13746 bytes ("~ 01 27 93 d6 1a", about 3 s of its
// frames).
const textHeaderNoise = 'KY-WOK-N152516';
const binaryHeaderNoise = 'KY-WOK-N318210';

function logLines(home) {
  const folder = path.join(home, '.local/share/Quorvane/Ky Sampling/data/logs');
  if (!existsSync(folder)) return [];
  return readdirSync(folder).flatMap((f) => readFileSync(path.join(folder, f), 'utf8').split('\n'));
}

// On a failure, the bridge's log goes to the test's output: its temporary home is removed.
function showLogOnFailure(passed, home) {
  if (!passed) console.log(logLines(home).slice(-300).join('\n'));
}

// The longest run of samples missing between consecutive sample numbers of
// `ks` (ascending), numbers counted modulo `modulo` when given.
function longestRunLost(ks, modulo) {
  let longest = 0;
  for (let i = 1; i < ks.length; i += 1) {
    const step = modulo ? (ks[i] - ks[i - 1] + modulo) % modulo : ks[i] - ks[i - 1];
    longest = Math.max(longest, step - 1);
  }
  return longest;
}

// The frame number of one binary samples element, or a text naming what is wrong with it.
function frameNumber({ channel, bytes }) {
  if (bytes.length !== 2 * samplesPerFrame) return `${bytes.length} bytes`;
  const values = [];
  for (let i = 0; i < bytes.length; i += 2) values.push(bytes[i] | (bytes[i + 1] << 8));
  if (values.some((v, i) => v !== ((values[0] + i) & 0xffff))) return `values ${values}`;
  if ((values[0] - channel) % samplesPerFrame !== 0) return `first value ${values[0]} on channel ${channel}`;
  return (values[0] - channel) / samplesPerFrame;
}

test('binary and text Ky sensors sample on through line noise', async () => {
  const binary = [binaryHeaderNoise, 'KY-WOK-N000001', 'KY-WOK-N000002'];
  const text = textHeaderNoise;
  const scenario = {
    devices: [
      ...binary.map((serial) => ({ type: 'ky', product: 'KY-WOK', serial, hub: 0, samples: 'binary',
                                   channels: 2, garbage: noise })),
      { type: 'ky', product: 'KY-WOK', serial: text, hub: 1, channels: 2, garbage: noise },
    ],
  };
  const bridge = await startSimBridge({ program, source, scenario, prefix: 'tavo-line-noise-e2e-' });
  let passed = false;
  try {
    const control = bridge.control;
    const all = [...binary, text];
    const serials = await listUntil(control, (s) => s.length === all.length, 'the sensors');
    const frames = new Map();  // serial -> channel -> frame numbers, as received
    const watcher = await bridge.open({ keep: (type) => type.endsWith('TimeSeriesData') });
    startSampling(control, serials, 10000);
    await until(() => serials.every((s) => control.serials.get(s)?.count > 0), 'samples from every sensor');
    const startedMs = Date.now() - bridge.startedAt;
    assert.ok(startedMs < noiseAtMs[0] - 300, `sampling only ${startedMs} ms after the start`);

    // Past the last noise: every sensor still samples. A burst that begins like a frame header
    // holds its sensor's stream until the bytes it announces have come (about 3 s of frames, more
    // where a loaded machine slows the simulator down), so the samples are awaited, not timed.
    await sleep(noiseAtMs.at(-1) + 1000 - (Date.now() - bridge.startedAt));
    const before = new Map(serials.map((s) => [s, control.serials.get(s).count]));
    const sampling = (s) => control.serials.get(s).count - before.get(s) > 50;
    await until(() => serials.every(sampling), 'samples after the noise').catch(() => {});
    for (const s of serials) assert.ok(sampling(s), `${s} stopped sampling`);

    // Their records say so.
    const mark = control.kept.length;
    control.send({ type: 'DevicesInfo' });
    await until(() => control.kept.slice(mark).filter((e) => e.Ok?.type === 'DeviceInfo').length >= serials.length,
                'the device records');
    for (const record of control.kept.slice(mark).filter((e) => e.Ok?.type === 'DeviceInfo'))
      assert.equal(record.Ok.sampling, true, JSON.stringify(record.Ok));

    // Every binary frame came whole, each once, and only the noise cost frames.
    const textKs = [];  // sample numbers (mod 1000) of the text sensor's channel 0, as received
    for (const event of watcher.kept) {
      const { type, serial_number: serial, samples } = event.Ok;
      if (type === 'TimeSeriesData') {
        // Lines that noise garbled into sample lines carry no number: skipped.
        const line = String.fromCharCode(...samples[0].values);
        if (serial.includes(text) && samples[0].channel === 0 && /^\d+\r?\n$/.test(line))
          textKs.push(Number.parseInt(line, 10));
        continue;
      }
      for (const element of samples) {
        const k = frameNumber(element);
        assert.equal(typeof k, 'number', `${serial}: a frame that the sensor never sent: ${k}`);
        if (!frames.has(serial)) frames.set(serial, new Map());
        const channel = frames.get(serial);
        if (!channel.has(element.channel)) channel.set(element.channel, []);
        channel.get(element.channel).push(k);
      }
    }
    for (const serial of serials.filter((s) => binary.some((b) => s.includes(b)))) {
      assert.equal(frames.get(serial)?.size, 2, `${serial}: frames of both channels`);
      for (const [channel, ks] of frames.get(serial)) {
        for (let i = 1; i < ks.length; i += 1)
          assert.ok(ks[i] > ks[i - 1], `${serial} channel ${channel}: frame ${ks[i]} after ${ks[i - 1]}`);
        // 30 ms of noise costs the frames of the reads it garbles: a few 10 ms
        // reads, longer ones on a loaded machine.
        const lost = ks.at(-1) - ks[0] + 1 - ks.length;
        assert.ok(lost <= 20 * noise.length, `${serial} channel ${channel}: ${lost} frames lost`);
        const run = longestRunLost(ks);
        assert.ok(run <= longestLoss, `${serial} channel ${channel}: ${run} frames lost in a row`);
      }
    }
    assert.ok(textKs.length > 300, `${textKs.length} text samples on channel 0`);
    const textRun = longestRunLost(textKs, 1000);
    assert.ok(textRun <= longestLoss, `${text}: ${textRun} samples lost in a row`);
    watcher.ws.close();
    assert.equal(await bridge.exit(), 0);

    const lines = logLines(bridge.home);
    const about = (serial) => lines.filter((l) => l.includes(`(${serial})`));
    for (const serial of binary) {
      const mine = about(serial);
      // A burst that begins with "\n" right behind a frame is an empty line on the wire, which the
      // bridge takes and logs as it logs any empty line ("Unknown data line " and nothing after
      // it); any other line the noise made would be one the reader should have dropped.
      assert.deepEqual(mine.filter((l) => /sampler stopped|RESTART|Unknown data line ./i.test(l)), [], serial);
      const lost = mine.filter((l) => l.includes('lost the frame boundary:'));
      assert.ok(lost.length >= 1 && lost.length <= noise.length, `${serial}: ${lost.length} Warn lines`);
    }
    assert.deepEqual(about(text).filter((l) => /sampler stopped|RESTART/i.test(l)), []);
    // Its first burst began with a header of format 0x94: never taken as a frame.
    assert.deepEqual(about(text).filter((l) => l.includes('unrecognised bin sample data')), []);
    assert.ok(about(text).some((l) => l.includes('lost the frame boundary: a binary sample frame of 11968 '
                                                 + 'bytes (format version 148) among text sample lines')),
              'the header-looking start of the first burst');
    passed = true;
  } finally {
    bridge.kill();
    showLogOnFailure(passed, bridge.home);
    rmSync(bridge.home, { recursive: true, force: true });
  }
});

test('a GoDirect device samples on through line noise without a new start', async () => {
  // The garbage stream is seeded by the serial number: this one's first
  // garbled reports claim chunks longer than a report (the first one 253
  // bytes), and none of its first 400 begins a measurement packet, which
  // the driver would have to take as a fault of the device.
  const gd = '0N1001NZ';
  const scenario = {
    settings: { use_usbhid: true },
    devices: [{ type: 'godirect', model: 'GDX-TMP', serial: gd, garbage: noise }],
  };
  const bridge = await startSimBridge({ program, source, scenario, prefix: 'tavo-line-noise-gd-e2e-' });
  let passed = false;
  try {
    const control = bridge.control;
    const [serial] = await listUntil(control, (s) => s.some((d) => d.includes(gd)), 'the device');
    startSampling(control, [serial], 10000);
    await until(() => control.serials.get(serial)?.count > 0, 'samples from the device');
    const startedMs = Date.now() - bridge.startedAt;
    assert.ok(startedMs < noiseAtMs[0] - 300, `sampling only ${startedMs} ms after the start`);

    // Past the last noise, with no start since the first: it still samples.
    await sleep(noiseAtMs.at(-1) + 1000 - (Date.now() - bridge.startedAt));
    const before = control.serials.get(serial).count;
    await sleep(1000);
    assert.ok(control.serials.get(serial).count - before >= 10, `${serial} stopped sampling`);
    const mark = control.kept.length;
    control.send({ type: 'DevicesInfo' });
    const record = await until(() => control.kept.slice(mark).find((e) => e.Ok?.type === 'DeviceInfo'),
                               'the device record');
    assert.equal(record.Ok.sampling, true, JSON.stringify(record.Ok));
    assert.equal(await bridge.exit(), 0);

    // The noise reached the bridge, and its device thread ran throughout. One
    // Warn per run of skipped reports (garbage that happens to fit a report
    // ends a run, so a span may hold two), at most ten in ten seconds.
    const lines = logLines(bridge.home);
    const skipped = lines.filter((l) => l.includes('exceeds the 63 bytes received: skipping such reports'));
    assert.ok(skipped.length >= 1 && skipped.length <= 10, `${skipped.length} Warn lines`);
    assert.deepEqual(lines.filter((l) => l.includes('sensor failed with error')), []);
    assert.equal(lines.filter((l) => l.includes('Connecting GoDirect sensor')).length, 1);
    passed = true;
  } finally {
    bridge.kill();
    showLogOnFailure(passed, bridge.home);
    rmSync(bridge.home, { recursive: true, force: true });
  }
});
