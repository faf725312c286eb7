// Peer: the node ws client, with its defaults. Sending waits for the socket
// to drain whenever more than 1 MiB is queued, so that the messages are not
// all held in memory at once.
//
// node client.mjs <recv|send|connect> <ws|wss> <host> <port> <count> <size>
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { WebSocket } from 'ws';

const [mode, scheme, host, port, countText, sizeText] = process.argv.slice(2);
const count = Number(countText);
const size = Number(sizeText);
const target = mode === 'connect' ? '/connect' : `/${mode}?n=${count}&size=${size}`;
const url = `${scheme}://${host}:${port}${target}`;
const kMaxQueued = 1 << 20;

// VmHWM starts afresh at exec, unlike getrusage's maxRSS, which keeps the
// launcher's peak.
function peakRssKb() {
  const line = readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('VmHWM:'));
  return line ? parseInt(line.slice(6), 10) : -1;
}

function result(seconds, messages, bytes) {
  const rssKb = peakRssKb();
  console.log(JSON.stringify({ seconds, messages, bytes, rss_kb: rssKb, allocs: -1 }));
}

// The same idle between connect and timed phase as every other client
// (bench_common.h, settle).
function settle() {
  return new Promise((resolve) => setTimeout(resolve, 100));
}

function now() {
  return Number(process.hrtime.bigint()) / 1e9;
}

// Handlers go on before the open event, so that no frame can arrive before
// its handler.
function start(onMessage) {
  const ws = new WebSocket(url);
  ws.on('error', (err) => {
    console.error(`node client: ${err.message}`);
    process.exit(1);
  });
  if (onMessage) {
    ws.on('message', onMessage);
  }
  return ws;
}

async function open(onMessage) {
  const ws = start(onMessage);
  await once(ws, 'open');
  return ws;
}

async function closeAndWait(ws) {
  const closed = once(ws, 'close');
  ws.close(1000);
  await closed;
}

async function receive() {
  let received = 0;
  let bytes = 0;
  let startedAt = 0;
  let finish;
  const done = new Promise((resolve) => {
    finish = resolve;
  });
  const ws = start((data) => {
    if (data.length !== size) {
      console.error('node client: wrong message size');
      process.exit(1);
    }
    bytes += data.length;
    if (++received === count) {
      finish(now());
    }
  });
  ws.on('open', async () => {
    await settle();
    startedAt = now();
    ws.send('go');
  });
  const endedAt = await done;
  await closeAndWait(ws);
  result(endedAt - startedAt, count, bytes);
}

async function send() {
  let answer;
  const answered = new Promise((resolve) => {
    answer = resolve;
  });
  const ws = await open(() => answer());
  const text = 'x'.repeat(size);
  await settle();
  const start = now();
  for (let i = 0; i < count; ++i) {
    ws.send(text);
    if (ws.bufferedAmount > kMaxQueued) {
      await once(ws._socket, 'drain');
    }
  }
  await answered;
  const seconds = now() - start;
  await closeAndWait(ws);
  result(seconds, count, count * size);
}

async function connectMany() {
  const start = now();
  for (let i = 0; i < count; ++i) {
    await closeAndWait(await open());
  }
  result(now() - start, count, 0);
}

await (mode === 'recv' ? receive() : mode === 'send' ? send() : connectMany());
