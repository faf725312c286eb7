#!/usr/bin/env node
// A generated corpus of events for the differential test of the event
// checks: ids from nostr-tools (getEventHash, JSON.stringify's form), each
// event then written out as a relay might write it (escapes of every legal
// kind, surrogate pairs, white space, other member orders, extra members,
// numbers in other JSON forms). Each event is a line "S <bytes>" (signed by
// nostr-tools' finalizeEvent) or "U <bytes>" (id only; sig is 128 zeros)
// followed by that many bytes of event text (which may hold line breaks)
// and a line break:
//   node event_corpus.mjs <seed> <count> <signed>
import { finalizeEvent, getEventHash, getPublicKey } from 'nostr-tools/pure';

const [seed = '1', count = '5000', signedCount = '200'] = process.argv.slice(2);

// mulberry32: the same corpus for the same seed.
let state = Number(seed) >>> 0;
function random() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const below = (n) => Math.floor(random() * n);
const pick = (items) => items[below(items.length)];

const POOLS = [
  'abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789.,:;!?-_',
  '"\\/',
  '\n\r\t\b\f',
  String.fromCharCode(...Array.from({ length: 32 }, (_, i) => i)) + '\x7f',
  'é日本語ü€\u2028\u2029\u00a0\ufeff\uffff',
  '😀🎉𝄞\u{10ffff}',
];

function randomString(maxLength) {
  const length = below(maxLength + 1);
  let s = '';
  for (let i = 0; i < length; ++i) {
    const chars = [...pick(POOLS)];
    s += pick(chars);
  }
  return s;
}

const hex4 = (unit) => {
  const h = unit.toString(16).padStart(4, '0');
  return random() < 0.5 ? h : h.toUpperCase();
};

function encodeString(s) {
  let out = '"';
  for (const ch of s) {
    const cp = ch.codePointAt(0);
    const short = { '"': '\\"', '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t', '\b': '\\b', '\f': '\\f' }[ch];
    if (short !== undefined || cp < 0x20) {
      out += short !== undefined && random() < 0.6 ? short : '\\u' + hex4(cp);
    } else if (random() < 0.15) {
      if (ch === '/') out += '\\/';
      else if (cp > 0xffff) out += '\\u' + hex4(ch.charCodeAt(0)) + '\\u' + hex4(ch.charCodeAt(1));
      else out += '\\u' + hex4(cp);
    } else {
      out += ch;
    }
  }
  return out + '"';
}

const space = () => (random() < 0.2 ? pick([' ', '\n', '\t', '\r\n', '  ']) : '');

function encodeInteger(n) {
  const r = random();
  if (r < 0.1) return `${n}.0`;
  if (r < 0.2) return `${n}e0`;
  if (r < 0.25 && n > 0) return `${n}0e-1`;
  if (r < 0.3 && n % 1000 === 0 && n > 0) return `${n / 1000}E+3`;
  return `${n}`;
}

function encodeValue(v) {
  if (typeof v === 'string') return encodeString(v);
  if (typeof v === 'number') return encodeInteger(v);
  if (Array.isArray(v)) return '[' + space() + v.map((x) => encodeValue(x)).join(space() + ',' + space()) + space() + ']';
  if (v === null) return 'null';
  if (typeof v === 'object') {
    return '{' + Object.entries(v).map(([k, x]) => space() + encodeString(k) + space() + ':' + space() + encodeValue(x)).join(',') + '}';
  }
  return JSON.stringify(v);
}

function encodeEvent(event) {
  const entries = Object.entries(event);
  if (random() < 0.2) entries.push(['seen_on', [1, { a: null, b: [true, false] }, 'x']]);
  for (let i = entries.length - 1; i > 0; --i) {
    const j = below(i + 1);
    [entries[i], entries[j]] = [entries[j], entries[i]];
  }
  return space() + '{' + entries.map(([k, v]) => space() + encodeString(k) + space() + ':' + space() + encodeValue(v) + space()).join(',') + '}' + space();
}

const LARGE = [0, 1, 7, 1000, 30023, 65535, 2 ** 31, 2 ** 32 + 5, 2 ** 53 - 1, 1700000000000];
function randomEventTemplate() {
  const tags = [];
  const tagCount = random() < 0.02 ? 200 : below(6);
  for (let i = 0; i < tagCount; ++i) {
    const tag = [];
    const items = below(6);
    for (let j = 0; j < items; ++j) tag.push(randomString(random() < 0.03 ? 200 : 12));
    tags.push(tag);
  }
  return {
    kind: random() < 0.3 ? pick(LARGE) : below(40000),
    created_at: random() < 0.3 ? pick(LARGE) : 1600000000 + below(200000000),
    tags,
    content: randomString(random() < 0.05 ? 3000 : 60),
  };
}

const secretKey = new Uint8Array(32).map(() => 1 + below(200));
const pubkey = getPublicKey(secretKey);
const lines = [];
for (let i = 0; i < Number(count); ++i) {
  const template = randomEventTemplate();
  let event;
  if (i < Number(signedCount)) {
    event = finalizeEvent(template, secretKey);
  } else {
    event = { ...template, pubkey };
    event.id = getEventHash(event);
    event.sig = '0'.repeat(128);
  }
  const text = encodeEvent({ ...event });
  lines.push(`${i < Number(signedCount) ? 'S' : 'U'} ${Buffer.byteLength(text)}\n${text}\n`);
}
process.stdout.write(lines.join(''));
