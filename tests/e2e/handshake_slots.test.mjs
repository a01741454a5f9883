// Peers that send one byte of a ClientHello and stall, against the whole
// bridge over simulated sensors: newcomers still connect within about a
// second (also when more of them are held open than may wait at once), the
// connected client keeps being answered, the bridge logs such failures
// sparingly and ends cleanly. Needs TAVO_CORE_SIM and PROJECT_SOURCE_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSimBridge, until } from './load_runs.mjs';
import { endBridgeCleanly, logCount, runHandshakeSlots } from './handshake_runs.mjs';

const program = process.env.TAVO_CORE_SIM;
const source = process.env.PROJECT_SOURCE_DIR;
let bridge;

before(async () => {
  // Under the usual soft limit of open files, so that 128 connections may wait.
  bridge = await startSimBridge({ program, source, scenario: {}, prefix: 'tavo-slots-e2e-',
                                  fileLimit: 1024 });
});

after(async () => {
  if (bridge) await endBridgeCleanly(bridge);
});

// More stallers than handshake slots (32); then more than may wait (128).
for (const stallers of [60, 160]) {
  test(`${stallers} stalled ClientHellos: newcomers connect within a second`, async () => {
    // Past the 128 that may wait, the stallers are held until the bridge makes room.
    const r = await runHandshakeSlots(bridge, { stallers, newcomers: 4, holdMs: 1500,
                                                untilMadeRoom: stallers > 128 });
    assert.ok(bridge.alive(), bridge.proc.stderr());
    assert.equal(r.failed, 0, JSON.stringify(r));
    assert.ok(r.connect_ms.max < 1500, JSON.stringify(r));
    assert.ok(r.control_answer_ms.count > 0 && r.control_answer_ms.max < 1000, JSON.stringify(r));
    assert.ok(r.after.fds <= r.before.fds, JSON.stringify(r));
  });
}

test('stallers made to leave are logged sparingly', async () => {
  // The 160 stallers passed the 128 that may wait: the oldest made room, some before their byte
  // came ("sent nothing"), as soon as they were the oldest (the log is written by its own thread,
  // so the line may come a moment after the close).
  const evicted = 'handshake error: sent no';
  await until(() => logCount(bridge, evicted) > 0, 'the staller made to leave in the log', 5000);
  // Ten lines a window, and one that counts the rest.
  assert.ok(logCount(bridge, evicted) <= 11, String(logCount(bridge, evicted)));
});
