#!/usr/bin/env node
// nostr-tools' verdict on events signed elsewhere: reads one event JSON per
// line from the file and prints "true" or "false" (verifyEvent) for each.
//   node verify_events.mjs <file>
import fs from 'node:fs';
import { verifyEvent } from 'nostr-tools/pure';

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
process.stdout.write(lines.map((l) => String(verifyEvent(JSON.parse(l)))).join('\n') + '\n');
