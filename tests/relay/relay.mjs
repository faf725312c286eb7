#!/usr/bin/env node
// Local Nostr relay for the nostr_ws end-to-end tests.
//
//   node relay.mjs [--port N] [--host 127.0.0.1] [--tls-cert FILE --tls-key FILE]
//                  [--seed] [--manifest FILE] [--ignore-stdin] [--deflate]
//
// Built from @nostr-relay/core + @nostr-relay/event-repository-sqlite (an
// in-memory SQLite database) + @nostr-relay/validator, served by `ws` over a
// node http server (ws://) or https server (wss://, TLS terminated in node).
// The store runs on SQLite compiled to WebAssembly (node-sqlite3-wasm), so
// installing the relay compiles nothing.
//
// With --seed it publishes signed events over the wire to itself before it
// reports ready, then measures what it really returns for a few REQs and
// writes those numbers to a manifest (--manifest FILE, or one stdout line
// `RELAY MANIFEST <json>`).
//
// A plain GET with "Accept: application/nostr+json" gets the relay
// information document (NIP-11) with a Content-Length.
//
// When ready it prints exactly one line `RELAY READY <url>` to stdout.
// It exits on SIGTERM/SIGINT and when its stdin reaches end of file (so a
// crashed parent never leaves it running); --ignore-stdin turns the latter off
// for manual runs with stdin at /dev/null.

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import process from 'node:process';

import { NostrRelay } from '@nostr-relay/core';
import { createOutgoingNoticeMessage } from '@nostr-relay/common';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';
import { Validator } from '@nostr-relay/validator';
import sqliteWasm from 'node-sqlite3-wasm';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import WebSocket, { WebSocketServer } from 'ws';

// The kinds the probe asks for, and the subscription id it uses.
const PROBE_KINDS = [0, 1, 3, 6, 10000, 10002, 30023];
const PROBE_SUB_ID = 'test_raw';
const MEASURED_LIMITS = [0, 1, 10, 500];
const BIG_LIMIT = 5000;
// What the relay takes, announced in its information document and kept by
// the WebSocket server (a longer message closes the connection with 1009)
// and the validator (a longer content, more tags or a longer subscription
// id get a NOTICE "invalid: ...").
const LIMITS = {
  maxMessageLength: 1048576, // bytes of one incoming message, inflated
  maxContentLength: 102400, // characters of an event's content
  maxEventTags: 2000,
  maxSubidLength: 128,
};
// Served to a GET with "Accept: application/nostr+json" (NIP-11).
const RELAY_INFO = {
  name: 'nostr_ws test relay',
  description: 'Local relay for the nostr_ws tests: caf\u00e9 \u65e5\u672c',
  supported_nips: [1, 11],
  software: 'nostr_ws/tests/relay',
  version: '1',
  limitation: {
    max_message_length: LIMITS.maxMessageLength,
    max_content_length: LIMITS.maxContentLength,
    max_event_tags: LIMITS.maxEventTags,
    max_subid_length: LIMITS.maxSubidLength,
    auth_required: false,
    payment_required: false,
  },
};

// ---------------------------------------------------------------- arguments

function usage(msg) {
  if (msg) process.stderr.write(`relay.mjs: ${msg}\n`);
  process.stderr.write(
    'usage: node relay.mjs [--port N] [--host ADDR] [--tls-cert FILE --tls-key FILE]' +
      ' [--seed] [--manifest FILE] [--ignore-stdin] [--deflate]\n',
  );
  process.exit(2);
}

function parseArgs(argv) {
  const opts = {
    port: 0,
    host: '127.0.0.1',
    tlsCert: null,
    tlsKey: null,
    seed: false,
    manifest: null,
    ignoreStdin: false,
    deflate: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--port': {
        const v = value();
        if (!/^\d+$/.test(v) || Number(v) > 65535) usage(`bad port ${v}`);
        opts.port = Number(v);
        break;
      }
      case '--host':
        opts.host = value();
        break;
      case '--tls-cert':
        opts.tlsCert = value();
        break;
      case '--tls-key':
        opts.tlsKey = value();
        break;
      case '--seed':
        opts.seed = true;
        break;
      case '--manifest':
        opts.manifest = value();
        break;
      case '--ignore-stdin':
        opts.ignoreStdin = true;
        break;
      case '--deflate':
        opts.deflate = true;
        break;
      case '-h':
      case '--help':
        usage();
        break;
      default:
        usage(`unknown argument ${a}`);
    }
  }
  if (!!opts.tlsCert !== !!opts.tlsKey) usage('--tls-cert and --tls-key go together');
  return opts;
}

// ---------------------------------------------------------------- logging

// Everything except the READY/MANIFEST lines goes to stderr.
function log(...args) {
  process.stderr.write(`[relay] ${args.join(' ')}\n`);
}

const stderrLogger = {
  level: 2,
  setLogLevel(level) {
    this.level = level;
  },
  debug(...a) {
    if (this.level <= 0) log('debug', ...a.map(String));
  },
  info(...a) {
    if (this.level <= 1) log('info', ...a.map(String));
  },
  warn(...a) {
    if (this.level <= 2) log('warn', ...a.map(String));
  },
  error(...a) {
    if (this.level <= 3) log('error', ...a.map(String));
  },
};

// ---------------------------------------------------------------- storage

// The store is written for better-sqlite3's synchronous API; this gives it
// the part it uses (through its query builder and its migrations) on top of
// the WebAssembly SQLite. Statements there must be finalized by hand, so each
// one lives for a single call.
class WasmSqliteDatabase {
  constructor() {
    this.db = new sqliteWasm.Database(':memory:');
  }

  prepare(sql) {
    const db = this.db;
    const once = run => values => {
      const stmt = db.prepare(sql);
      try {
        return run(stmt, values);
      } finally {
        stmt.finalize();
      }
    };
    const probe = db.prepare(sql);
    // better-sqlite3's `reader`: the statement returns rows.
    const reader = probe._getColumnNames().length > 0;
    probe.finalize();
    return {
      reader,
      all: once((stmt, values) => stmt.all(values)),
      get: once((stmt, values) => stmt.get(values) ?? undefined),
      run: once((stmt, values) => stmt.run(values)),
      *iterate(values) {
        yield* this.all(values);
      },
    };
  }

  exec(sql) {
    this.db.exec(sql);
  }

  transaction(fn) {
    return (...args) => {
      this.db.exec('BEGIN');
      try {
        const result = fn(...args);
        this.db.exec('COMMIT');
        return result;
      } catch (e) {
        this.db.exec('ROLLBACK');
        throw e;
      }
    };
  }

  close() {
    this.db.close();
  }
}

// ---------------------------------------------------------------- relay

async function startRelay(opts) {
  const repository = new EventRepositorySqlite(new WasmSqliteDatabase());
  await repository.init();
  // No filter-result cache: a REQ right after an EVENT sees that event.
  const relay = new NostrRelay(repository, {
    logger: stderrLogger,
    logLevel: 2,
    filterResultCacheTtl: 0,
  });
  const validator = new Validator({
    maxContentLength: LIMITS.maxContentLength,
    maxNumberOfTags: LIMITS.maxEventTags,
    maxSubscriptionIdLength: LIMITS.maxSubidLength,
  });

  // --deflate: accept permessage-deflate and compress every message.
  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: LIMITS.maxMessageLength,
    perMessageDeflate: opts.deflate ? { threshold: 0 } : false,
  });
  wss.on('connection', (ws, req) => {
    // With --deflate, what each connection agreed to (scripts/demo shows it).
    if (opts.deflate) log('connection with', ws.extensions || 'no extension');
    relay.handleConnection(ws, req.socket.remoteAddress);
    ws.on('message', async data => {
      try {
        const message = await validator.validateIncomingMessage(data);
        await relay.handleMessage(ws, message);
      } catch (error) {
        if (error instanceof Error && ws.readyState === WebSocket.OPEN) {
          ws.send(JSON.stringify(createOutgoingNoticeMessage(error.message)));
        }
      }
    });
    ws.on('close', () => relay.handleDisconnect(ws));
    ws.on('error', error => log('client socket error:', error.message));
  });

  const onRequest = (req, res) => {
    // NIP-11: the relay information document, for a GET that asks for it.
    if (req.method === 'GET' && /application\/nostr\+json/i.test(req.headers.accept || '')) {
      const body = JSON.stringify(RELAY_INFO);
      res.writeHead(200, {
        'Content-Type': 'application/nostr+json',
        'Content-Length': Buffer.byteLength(body),
        'Access-Control-Allow-Origin': '*',
      });
      res.end(body);
      return;
    }
    res.writeHead(426, { 'Content-Type': 'text/plain' });
    res.end('nostr relay: connect with a WebSocket\n');
  };
  const tls = !!opts.tlsCert;
  const server = tls
    ? https.createServer(
        { cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) },
        onRequest,
      )
    : http.createServer(onRequest);
  server.on('upgrade', (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, ws => wss.emit('connection', ws, req));
  });
  server.on('tlsClientError', err => log('tls client error:', err.message));

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port, opts.host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const port = server.address().port;
  const urlHost = tls ? 'localhost' : opts.host.includes(':') ? `[${opts.host}]` : opts.host;
  const url = `${tls ? 'wss' : 'ws'}://${urlHost}:${port}`;
  // Address the seeding client uses to reach this very server.
  const dialHost = opts.host === '0.0.0.0' ? '127.0.0.1' : opts.host === '::' ? '::1' : opts.host;
  const dialUrl = `${tls ? 'wss' : 'ws'}://${dialHost.includes(':') ? `[${dialHost}]` : dialHost}:${port}`;

  const sockets = new Set();
  server.on('connection', s => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });

  async function close() {
    for (const ws of wss.clients) ws.terminate();
    wss.close();
    await new Promise(resolve => server.close(() => resolve()));
    for (const s of sockets) s.destroy();
    await relay.destroy();
    await repository.destroy();
  }

  return { url, dialUrl, tls, close };
}

// ---------------------------------------------------------------- client

// Minimal client on `ws` that keeps raw frames, so that byte lengths are the
// ones the relay really sent.
class SeedClient {
  constructor(url, tls) {
    this.url = url;
    this.tls = tls;
    this.queue = [];
    this.waiters = [];
  }

  async open(earlyWindowMs = 300) {
    const wsOpts = this.tls ? { rejectUnauthorized: false, servername: 'localhost' } : {};
    this.ws = new WebSocket(this.url, wsOpts);
    this.ws.on('message', (data, isBinary) => {
      const buf = Buffer.isBuffer(data) ? data : Buffer.concat(data);
      const msg = { raw: buf, bytes: buf.length, binary: isBinary, json: JSON.parse(buf.toString('utf8')) };
      const w = this.waiters.shift();
      if (w) w.resolve(msg);
      else this.queue.push(msg);
    });
    this.ws.on('close', () => {
      for (const w of this.waiters.splice(0)) w.reject(new Error('relay connection closed'));
    });
    await new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    this.ws.on('error', err => log('seed client error:', err.message));
    // Anything the relay sends on its own right after the handshake (AUTH, NOTICE...).
    await new Promise(r => setTimeout(r, earlyWindowMs));
    return this.queue.splice(0).map(m => m.json);
  }

  next(timeoutMs = 15000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve, reject) => {
      const w = { resolve, reject };
      const t = setTimeout(() => {
        const i = this.waiters.indexOf(w);
        if (i >= 0) this.waiters.splice(i, 1);
        reject(new Error('timed out waiting for a relay message'));
      }, timeoutMs);
      w.resolve = m => {
        clearTimeout(t);
        resolve(m);
      };
      w.reject = e => {
        clearTimeout(t);
        reject(e);
      };
      this.waiters.push(w);
    });
  }

  send(arr) {
    this.ws.send(JSON.stringify(arr));
  }

  async publish(event) {
    this.send(['EVENT', event]);
    for (;;) {
      const m = await this.next();
      if (m.json[0] === 'OK' && m.json[1] === event.id) {
        if (m.json[2] !== true) {
          throw new Error(`relay refused event kind ${event.kind}: ${m.json[3]}`);
        }
        return m.json[3] || '';
      }
      if (m.json[0] === 'NOTICE') throw new Error(`relay NOTICE while publishing: ${m.json[1]}`);
    }
  }

  // REQ, then collect EVENT messages up to EOSE (or CLOSED); then CLOSE.
  async query(subId, filter) {
    this.send(['REQ', subId, filter]);
    const events = [];
    let end = null;
    for (;;) {
      const m = await this.next();
      const [type, sid] = m.json;
      if (sid !== subId && type !== 'NOTICE') continue;
      if (type === 'EVENT') events.push({ event: m.json[2], bytes: m.bytes });
      else if (type === 'EOSE' || type === 'CLOSED') {
        end = type;
        break;
      } else if (type === 'NOTICE') throw new Error(`relay NOTICE on REQ: ${m.json[1]}`);
    }
    if (end === 'EOSE') this.send(['CLOSE', subId]);
    return { events, end };
  }

  close() {
    this.ws.close();
  }
}

// ---------------------------------------------------------------- seeding

function hex64(n) {
  // Deterministic 64-hex string derived from n (pubkey-shaped, not a real key).
  let s = '';
  let x = (n * 2654435761) >>> 0;
  while (s.length < 64) {
    x = (Math.imul(x ^ (x >>> 15), 2246822507) + 0x9e3779b9) >>> 0;
    s += x.toString(16).padStart(8, '0');
  }
  return s.slice(0, 64);
}

function articleBody(targetChars) {
  const para =
    'Nostr relays keep signed events and hand them back to clients that ask with filters. ' +
    'This paragraph is filler for a long-form article, with some "quotes", a back\\slash, ' +
    'a tab\there and non-ASCII text: caf\u00e9, na\u00efve, \u65e5\u672c\u8a9e, \u{1F680}.\n\n';
  let body = '# A long-form test article\n\n';
  let i = 0;
  while (body.length < targetChars) body += `## Section ${++i}\n\n${para}`;
  return body;
}

async function seed(relayInfo) {
  const client = new SeedClient(relayInfo.dialUrl, relayInfo.tls);
  const onConnect = await client.open();

  const skA = generateSecretKey();
  const skB = generateSecretKey();
  const pkA = getPublicKey(skA);
  const pkB = getPublicKey(skB);
  let unknown = getPublicKey(generateSecretKey());
  while (unknown === pkA || unknown === pkB) unknown = getPublicKey(generateSecretKey());

  const now = Math.floor(Date.now() / 1000);
  let t = now - 86400; // every event gets its own created_at, all in the past
  const sign = (sk, kind, tags, content) =>
    finalizeEvent({ kind, created_at: t++, tags, content }, sk);

  const published = [];
  const pub = async ev => {
    await client.publish(ev);
    published.push(ev);
    return ev;
  };

  // --- author A, the probe kinds
  await pub(sign(skA, 0, [], JSON.stringify({ name: 'alice-old', about: 'replaced later' })));
  await pub(sign(skA, 3, [['p', pkB]], ''));
  await pub(sign(skA, 10000, [['p', hex64(1)]], ''));
  await pub(sign(skA, 10002, [['r', 'ws://127.0.0.1:7001']], ''));
  await pub(sign(skA, 30023, [['d', 'big-article'], ['title', 'old draft']], 'old draft, replaced'));

  const notes = [];
  const noteTexts = i => {
    switch (i % 5) {
      case 0:
        return `note ${i}: plain ascii text`;
      case 1:
        return `note ${i}: unicode caf\u00e9 \u65e5\u672c \u{1F600} \u00fc\u00df`;
      case 2:
        return `note ${i}: escapes "quoted" back\\slash\nnew line\ttab \u0001 ctrl`;
      case 3:
        return `note ${i}: ` + 'longer text '.repeat(40);
      default:
        return `note ${i}: with tags`;
    }
  };
  for (let i = 0; i < 135; i++) {
    const tags = i % 5 === 4 ? [['t', 'test'], ['p', pkB]] : [];
    notes.push(await pub(sign(skA, 1, tags, noteTexts(i))));
  }
  for (let i = 0; i < 8; i++) {
    const target = notes[i * 7];
    await pub(sign(skA, 6, [['e', target.id, ''], ['p', target.pubkey]], JSON.stringify(target)));
  }

  const kind0 = await pub(
    sign(skA, 0, [], JSON.stringify({ name: 'alice', about: 'seeded test author A', picture: '' })),
  );
  const contacts = [];
  for (let i = 0; i < 1400; i++) contacts.push(['p', hex64(1000 + i)]);
  contacts.push(['p', pkB]);
  const kind3 = await pub(sign(skA, 3, contacts, ''));
  await pub(sign(skA, 10000, [['p', hex64(2)], ['t', 'spam'], ['word', 'scam']], ''));
  await pub(
    sign(skA, 10002, [['r', 'ws://127.0.0.1:7001'], ['r', 'ws://127.0.0.1:7002', 'read']], ''),
  );
  const article = await pub(
    sign(
      skA,
      30023,
      [
        ['d', 'big-article'],
        ['title', 'A long-form test article'],
        ['published_at', String(t - 10)],
        ['t', 'test'],
      ],
      articleBody(20000),
    ),
  );
  await pub(sign(skA, 30023, [['d', 'second-article'], ['title', 'Short']], 'A short article.'));

  // --- author A, kinds outside the probe filter
  for (let i = 0; i < 5; i++) {
    await pub(sign(skA, 7, [['e', notes[i].id], ['p', pkA]], '+'));
  }
  for (let i = 0; i < 3; i++) {
    await pub(sign(skA, 4, [['p', pkB]], `bm90IHJlYWxseSBlbmNyeXB0ZWQ=?iv=AAAAAAAAAAAAAAAAAAAAAA==`));
  }
  for (let i = 0; i < 2; i++) {
    await pub(sign(skA, 1984, [['p', pkB, 'spam']], 'report'));
  }

  // --- author B, same kinds as the probe filter
  await pub(sign(skB, 0, [], JSON.stringify({ name: 'bob' })));
  for (let i = 0; i < 10; i++) await pub(sign(skB, 1, [], `bob note ${i}`));
  await pub(sign(skB, 3, [['p', pkA]], ''));
  await pub(sign(skB, 6, [['e', notes[0].id, ''], ['p', pkA]], JSON.stringify(notes[0])));
  await pub(sign(skB, 10000, [['p', hex64(3)]], ''));
  await pub(sign(skB, 10002, [['r', 'ws://127.0.0.1:7003']], ''));
  await pub(sign(skB, 30023, [['d', 'bob-article'], ['title', 'Bob']], 'Bob writes.'));

  // --- measure what the relay really returns
  const until = Math.floor(Date.now() / 1000);
  const all = await client.query(PROBE_SUB_ID, {
    authors: [pkA],
    kinds: PROBE_KINDS,
    limit: BIG_LIMIT,
  });
  if (all.events.some(e => e.event.pubkey !== pkA || !PROBE_KINDS.includes(e.event.kind))) {
    throw new Error('relay returned events outside the filter');
  }
  const byId = new Map(all.events.map(e => [e.event.id, e]));
  if (!byId.has(kind3.id) || !byId.has(article.id) || !byId.has(kind0.id)) {
    throw new Error('relay does not return the latest replaceable events');
  }
  const countByKind = {};
  for (const e of all.events) countByKind[e.event.kind] = (countByKind[e.event.kind] || 0) + 1;

  const countForLimit = {};
  const endForLimit = {};
  for (const limit of MEASURED_LIMITS) {
    const r = await client.query(PROBE_SUB_ID, { authors: [pkA], kinds: PROBE_KINDS, limit, until });
    countForLimit[String(limit)] = r.events.length;
    endForLimit[String(limit)] = r.end;
  }
  const noLimit = await client.query(PROBE_SUB_ID, { authors: [pkA], kinds: PROBE_KINDS, until });
  const unknownRes = await client.query(PROBE_SUB_ID, {
    authors: [unknown],
    kinds: PROBE_KINDS,
    limit: 500,
  });

  // Order check: newest first (created_at descending).
  const times = all.events.map(e => e.event.created_at);
  const newestFirst = times.every((v, i) => i === 0 || times[i - 1] >= v);

  client.close();

  return {
    author_a: pkA,
    author_b: pkB,
    unknown_author: unknown,
    probe_kinds: PROBE_KINDS,
    subscription_id: PROBE_SUB_ID,
    published_total: published.length,
    stored_in_probe_kinds: all.events.length,
    stored_by_kind: countByKind,
    count_for_limit: countForLimit,
    end_for_limit: endForLimit,
    count_without_limit: noLimit.events.length,
    count_for_unknown_author: unknownRes.events.length,
    until,
    newest_first: newestFirst,
    kind3_event_id: kind3.id,
    kind3_tag_count: kind3.tags.length,
    kind3_message_len: byId.get(kind3.id).bytes,
    article_event_id: article.id,
    article_message_len: byId.get(article.id).bytes,
    messages_on_connect: onConnect.length,
    first_message_on_connect: onConnect.length ? onConnect[0] : null,
  };
}

// ---------------------------------------------------------------- main

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const started = Date.now();
  const relay = await startRelay(opts);

  let closing = false;
  const shutdown = async (why, code = 0) => {
    if (closing) return;
    closing = true;
    log(`stopping (${why})`);
    const force = setTimeout(() => process.exit(code), 3000);
    force.unref();
    try {
      await relay.close();
    } catch (e) {
      log('error while closing:', e.message);
    }
    process.exit(code);
  };
  process.on('SIGTERM', () => shutdown('SIGTERM'));
  process.on('SIGINT', () => shutdown('SIGINT'));
  process.on('SIGHUP', () => shutdown('SIGHUP'));
  if (!opts.ignoreStdin) {
    process.stdin.on('end', () => shutdown('stdin closed'));
    process.stdin.on('error', () => shutdown('stdin error'));
    process.stdin.resume();
  }
  process.stdout.on('error', () => shutdown('stdout closed'));

  if (opts.seed) {
    let manifest;
    try {
      manifest = await seed(relay);
    } catch (e) {
      log('seeding failed:', e.stack || e.message);
      await shutdown('seeding failed', 1);
      return;
    }
    manifest.url = relay.url;
    manifest.seed_ms = Date.now() - started;
    const text = JSON.stringify(manifest);
    if (opts.manifest) {
      const tmp = `${opts.manifest}.tmp${process.pid}`;
      fs.writeFileSync(tmp, text + '\n');
      fs.renameSync(tmp, opts.manifest);
    } else {
      process.stdout.write(`RELAY MANIFEST ${text}\n`);
    }
    log(`seeded ${manifest.published_total} events in ${manifest.seed_ms} ms`);
  }
  process.stdout.write(`RELAY READY ${relay.url}\n`);
}

main().catch(e => {
  log('fatal:', e.stack || e.message);
  process.exit(1);
});
