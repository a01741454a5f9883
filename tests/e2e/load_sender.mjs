// A client on a worker thread that sends one command and ends: building and
// masking a large frame takes seconds of a thread, which must not be the one
// that times the other clients' answers (load_runs.mjs).
// workerData: { port, ca, command (JSON text; its "MODE" is replaced by a
// mode text of `modeBytes` bytes), modeBytes }; posts 'sent' once the frame
// is written.
import { parentPort, workerData } from 'node:worker_threads';
import WebSocket from 'ws';

const { port, ca, command, modeBytes } = workerData;
const ws = new WebSocket(`wss://localhost:${port}/`, { ca });
ws.once('open', () => {
  const text = command.replace('"MODE"', JSON.stringify('M'.repeat(modeBytes)));
  ws.send(text, (e) => {
    parentPort.postMessage(e ? `error: ${e.message}` : 'sent');
    setTimeout(() => ws.close(), 500);
  });
});
ws.once('error', (e) => parentPort.postMessage(`error: ${e.message}`));
ws.once('close', (code) => parentPort.postMessage(`closed: ${code}`));
