#!/usr/bin/env python3
"""Writes fuzz/corpus/relay_view/: messages captured from the test relay
(tests/relay, started with --seed) as it answers real requests, plus the
message types it does not send (AUTH, COUNT, NEG-MSG, NEG-ERR) and the
malformed forms, written by hand. Needs node and tests/relay/node_modules.
The files are committed; run this again after changing it."""
import asyncio
import json
import os
import shutil
import subprocess

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "corpus", "relay_view")
MAX_SEED = 4096  # the fuzz run's -max_len


def signed_event(kind, content):
    out = subprocess.run(["node", os.path.join(ROOT, "tests", "relay", "sign_event.mjs"), str(kind), content],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


async def receive_until(ws, done, limit=400):
    got = []
    for _ in range(limit):
        text = await asyncio.wait_for(ws.recv(), 10)
        got.append(text)
        if done(json.loads(text)):
            break
    return got


async def capture(url):
    seeds = {}
    async with websockets.connect(url, max_size=None) as ws:
        # Stored events of every kind the relay was seeded with, and EOSE.
        await ws.send(json.dumps(["REQ", "feed", {"limit": 300}]))
        messages = await receive_until(ws, lambda m: m[0] in ("EOSE", "CLOSED"))
        kinds = {}
        for text in messages:
            m = json.loads(text)
            if m[0] == "EVENT" and len(text) <= MAX_SEED:
                kinds.setdefault(m[2]["kind"], []).append(text)
            elif m[0] != "EVENT":
                seeds[f"relay_{m[0].lower()}"] = text
        for kind, texts in sorted(kinds.items()):
            texts.sort(key=len)
            seeds[f"relay_event_kind{kind}_short"] = texts[0]
            seeds[f"relay_event_kind{kind}_long"] = texts[-1]
        # OK for a new event, for the same one again, for a forged
        # signature.
        event = signed_event(1, "seed for the relay view \u00e9\U0001F919 \"quoted\"\n")
        forged = dict(signed_event(1, "forged"), sig="00" * 64)
        for name, sent in (("relay_ok_accepted", event), ("relay_ok_again", event), ("relay_ok_forged", forged)):
            await ws.send(json.dumps(["EVENT", sent]))
            seeds[name] = (await receive_until(ws, lambda m: m[0] == "OK"))[-1]
        # NOTICEs for what the relay cannot read, CLOSED for a bad REQ.
        for name, bad in (("relay_notice_not_json", "not json"), ("relay_notice_unknown", '["HELLO"]'),
                          ("relay_answer_bad_req", '["REQ","x",{"limit":"many"}]')):
            await ws.send(bad)
            try:
                seeds[name] = await asyncio.wait_for(ws.recv(), 3)
            except asyncio.TimeoutError:
                pass
    return seeds


HEX = "5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36"
HANDMADE = {
    "auth": '["AUTH","challenge-6f1b"]',
    "count": '["COUNT","c",{"count":238}]',
    "count_approximate": '["COUNT","c",{"count":18446744073709551615,"approximate":true}]',
    "neg_msg": '["NEG-MSG","n","6100000200"]',
    "neg_err": '["NEG-ERR","n","blocked: too big"]',
    "closed_auth": '["CLOSED","feed","auth-required: we only serve members"]',
    "ok_rate_limited": f'["OK","{HEX}",false,"rate-limited: slow down"]',
    "ok_escaped": f'["OK","\\u0035{HEX[1:]}",true,"\\u0065rror:\\u0020x"]',
    "notice_other": '["NOTICE","payment-required: 21 sats"]',
    "unknown": '["NEG-OPEN","n",{},"00"]',
    "spaces": ' \r\n\t[ "EOSE" , "s" ] \n',
    "wrong_form": f'["OK","{HEX}","true",""]',
    "deep": '["EVENT","s",' + "[" * 63 + "]" * 63 + "]",
    "too_deep": '["EVENT","s",' + "[" * 64 + "]" * 64 + "]",
    "trailing": '["EOSE","s"] x',
    "truncated": '["EVENT","s",{"a":[1,2',
    "bad_escape": '["NOTICE","a\\x"]',
    "lone_surrogate": '["NOTICE","\\ud83d"]',
    "bad_utf8": b'["NOTICE","\xed\xa0\x80"]',
    "number_head": '[1,"EOSE"]',
    "empty_array": "[]",
    "leading_zero": '["COUNT","c",{"count":01}]',
    # The scan reads 64-byte blocks from the start of the text: an escape and
    # a UTF-8 sequence across the first block's end, strings over several
    # blocks, a run of sequences in a script other than Latin.
    "escape_across_block": '["NOTICE","' + "a" * 52 + '\\u00e9"]',
    "utf8_across_block": '["NOTICE","' + "a" * 52 + '\u65e5"]',
    "strings_across_blocks": '["EVENT","s",{"content":"' + "gm nostr " * 24 + '","sig":"' + HEX * 2 + '"}]',
    "script_run": '["EVENT","s",{"kind":1,"content":"' + "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3001" * 12 + '"}]',
}


def main():
    relay = subprocess.Popen(["node", os.path.join(ROOT, "tests", "relay", "relay.mjs"), "--seed", "--ignore-stdin"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        url = None
        for line in relay.stdout:
            if line.startswith("RELAY READY "):
                url = line.split()[2]
                break
        seeds = asyncio.run(capture(url))
    finally:
        relay.terminate()
        relay.wait()
    seeds.update(HANDMADE)
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    for name, text in sorted(seeds.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
    print(f"{len(seeds)} seeds in {OUT}")


if __name__ == "__main__":
    main()
