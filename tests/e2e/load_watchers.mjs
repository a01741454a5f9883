// A worker thread of the load runs: clients that only read, on an event loop
// of their own, so that what the run's main thread does to the bridge (large
// writes, many sockets) does not delay them. It answers the main thread's
// requests with what its clients received.
//
// workerData: { port, ca, count }. Messages in: { op: 'mark' } starts a new
// watch; { op: 'report' } answers { samples, events, closed, longest_gap_ms }
// since the last mark (the longest time any open client went without a
// sample event, and when it was seen); { op: 'close' } closes the clients and ends the thread.
import { parentPort, workerData } from 'node:worker_threads';
import { openClient } from './load_runs.mjs';

const { port, ca, count } = workerData;
const clients = await Promise.all(Array.from({ length: count }, () => openClient(port, ca)));
let markAt = Date.now();
let marks = clients.map((c) => [c.samples, c.events]);
let longestGap = 0;
let longestGapAt = 0;  // when the longest gap was seen (ms since the epoch)

const step = setInterval(() => {
  const now = Date.now();
  for (const c of clients) {
    if (c.closed) continue;
    const gap = now - Math.max(c.lastSampleAt, markAt);
    if (gap > longestGap) {
      longestGap = gap;
      longestGapAt = now;
    }
  }
}, 20);

parentPort.on('message', (request) => {
  if (request.op === 'mark') {
    markAt = Date.now();
    marks = clients.map((c) => [c.samples, c.events]);
    longestGap = 0;
    longestGapAt = 0;
    parentPort.postMessage({ op: 'mark' });
  } else if (request.op === 'report') {
    const now = Date.now();
    let gap = longestGap;
    for (const c of clients)
      if (!c.closed) gap = Math.max(gap, now - Math.max(c.lastSampleAt, markAt));
    parentPort.postMessage({
      op: 'report',
      samples: clients.map((c, i) => c.samples - marks[i][0]),
      events: clients.map((c, i) => c.events - marks[i][1]),
      closed: clients.filter((c) => c.closed).length,
      longest_gap_ms: gap,
      longest_gap_at: longestGapAt,
    });
  } else if (request.op === 'close') {
    clearInterval(step);
    for (const c of clients) c.ws.close();
    setTimeout(() => {
      for (const c of clients) c.ws.terminate();
      parentPort.close();
    }, 200);
  }
});
parentPort.postMessage({ op: 'ready' });
