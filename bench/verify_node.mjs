#!/usr/bin/env node
// nostr-tools' verifyEvent (the test relay's copy) on the pools that
// bench_verify wrote: one JSON line per round.
//   node verify_node.mjs <pool file> <size> <rounds>
import fs from 'node:fs';

const { verifyEvent } = await import(new URL('../tests/relay/node_modules/nostr-tools/lib/esm/pure.js', import.meta.url));
const [file, size, rounds] = process.argv.slice(2);
const lines = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.length > 0);
for (let round = 0; round < Number(rounds); ++round) {
  // verifyEvent remembers its verdict on the object: each check gets a
  // fresh one, parsed before the clock starts.
  const events = [];
  for (let pass = 0; pass < 4; ++pass) for (const l of lines) events.push(JSON.parse(l));
  let failures = 0;
  const start = process.hrtime.bigint();
  for (const e of events) failures += verifyEvent(e) ? 0 : 1;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(JSON.stringify({ size: Number(size), mode: 'nostr-tools', round, ns_per_event: (seconds * 1e9) / events.length, per_second: events.length / seconds, failures }) + '\n');
}
