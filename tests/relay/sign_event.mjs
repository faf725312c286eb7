#!/usr/bin/env node
// Prints one signed Nostr event as compact JSON on standard output, for
// tests that publish through the C library:
//   node sign_event.mjs <kind> <content>
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';

const [kind = '1', content = 'hello from nostr_ws'] = process.argv.slice(2);
const event = finalizeEvent(
  { kind: Number(kind), created_at: Math.floor(Date.now() / 1000) - 5, tags: [], content },
  generateSecretKey(),
);
process.stdout.write(JSON.stringify(event) + '\n');
