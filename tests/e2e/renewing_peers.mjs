// A worker thread that holds `count` plain TCP connections to the bridge, each
// sending `bytes` and then nothing, and opens a new one as soon as one is
// closed (by the bridge, or failing to connect). Posts {open, answered,
// renewed} on 'report' (answered: connections the bridge has sent bytes to)
// and ends its connections on 'stop', answering the same.
// workerData: { port, count, bytes (a Buffer's base64) }.
import net from 'node:net';
import { parentPort, workerData } from 'node:worker_threads';

const { port, count } = workerData;
const bytes = Buffer.from(workerData.bytes, 'base64');
const sockets = new Set();
let stopping = false;
let renewed = 0;
let open = 0;
let answered = 0;

function hold() {
  if (stopping) return;
  const s = net.connect({ host: 'localhost', port }, () => {
    open += 1;
    s.connected = true;
    s.write(bytes);
  });
  sockets.add(s);
  s.resume();  // what the bridge answers is dropped, so that its close is seen
  s.once('data', () => {
    answered += 1;
    s.answered = true;
  });
  s.on('error', () => {});
  s.on('close', () => {
    sockets.delete(s);
    if (s.connected) open -= 1;
    if (s.answered) answered -= 1;
    if (stopping) return;
    renewed += 1;
    setImmediate(hold);
  });
}

for (let i = 0; i < count; i++) hold();

parentPort.on('message', (m) => {
  if (m === 'report') parentPort.postMessage({ open, answered, renewed });
  if (m === 'stop') {
    stopping = true;
    for (const s of sockets) s.destroy();
    parentPort.postMessage({ open, answered, renewed });
    parentPort.close();
  }
});
