#!/usr/bin/env node
// Prints one signed Nostr event as compact JSON on standard output, for
// tests that publish through the C library:
//   node sign_event.mjs <kind> <content> [p_tags]
// With p_tags, the event carries that many ["p", <pubkey>, <relay>, <name>]
// tags of fresh keys, as a follow list does.
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';

const [kind = '1', content = 'hello from nostr_ws', pTags = '0'] = process.argv.slice(2);
const tags = [];
for (let i = 0; i < Number(pTags); ++i) {
  tags.push(['p', getPublicKey(generateSecretKey()), `wss://relay-${i % 97}.example.com/`, `follow ${i}`]);
}
const event = finalizeEvent(
  { kind: Number(kind), created_at: Math.floor(Date.now() / 1000) - 5, tags, content },
  generateSecretKey(),
);
process.stdout.write(JSON.stringify(event) + '\n');
