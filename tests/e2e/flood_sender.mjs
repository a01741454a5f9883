// A client on a worker thread that floods the bridge with one command: the
// sending (and the TLS work of it) must not hold up the thread that times the
// other clients' answers (command_flood.test.mjs).
// workerData: { port, ca, command (JSON text), count }. Sends the command
// `count` times and then a TavoVersion; posts 'sent' once all is written and
// 'taken' when the TavoVersion answer comes back (the bridge has taken the
// whole flood by then); closes when the parent posts 'close'.
import { parentPort, workerData } from 'node:worker_threads';
import WebSocket from 'ws';

const { port, ca, command, count } = workerData;
const ws = new WebSocket(`wss://localhost:${port}/`, { ca });
ws.once('open', () => {
  for (let i = 0; i < count; ++i) ws.send(command);
  ws.send(JSON.stringify({ type: 'TavoVersion' }), (e) => parentPort.postMessage(e ? `error: ${e.message}` : 'sent'));
});
ws.on('message', (data) => {
  if (JSON.parse(data.toString('utf8')).Ok?.type === 'TavoVersion') parentPort.postMessage('taken');
});
ws.once('error', (e) => parentPort.postMessage(`error: ${e.message}`));
parentPort.on('message', (m) => {
  if (m === 'close') {
    ws.terminate();
    parentPort.close();
  }
});
