#!/usr/bin/env node
// A WebSocket echo server on node ws with permessage-deflate, for the
// compression tests (it lives here to use this folder's pinned ws).
//
//   node deflate_echo.mjs [--no-server-takeover] [--no-client-takeover]
//                         [--server-max-window-bits N] [--client-max-window-bits N]
//
// Listens on 127.0.0.1 on a free port, prints "READY <port>", sends every
// text message back compressed (no size threshold), and exits when its
// standard input ends.
import process from 'node:process';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
const deflate = { threshold: 0 };
for (let i = 0; i < args.length; i++) {
  switch (args[i]) {
    case '--no-server-takeover':
      deflate.serverNoContextTakeover = true;
      break;
    case '--no-client-takeover':
      deflate.clientNoContextTakeover = true;
      break;
    case '--server-max-window-bits':
      deflate.serverMaxWindowBits = Number(args[++i]);
      break;
    case '--client-max-window-bits':
      deflate.clientMaxWindowBits = Number(args[++i]);
      break;
    default:
      process.stderr.write(`deflate_echo.mjs: unknown argument ${args[i]}\n`);
      process.exit(2);
  }
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: deflate, maxPayload: 1 << 24 });
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary, compress: true }));
});
wss.on('listening', () => process.stdout.write(`READY ${wss.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
