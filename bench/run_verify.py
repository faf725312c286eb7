#!/usr/bin/env python3
"""The event check benchmark: nostr_event_verify (id + signature) against
libsecp256k1 alone on the same events and against nostr-tools' verifyEvent
on node; the id alone (nostr_event_check_id) against plain SHA-256 of the
serialized text; a repeat answered by the cache of checked events (the
very bytes, and a copy with its members in another order); receive + view
+ check over ws:// from the loopback server's stream of signed relay
events, beside receive + view alone. Writes results/verify.md.

  run_verify.py [--build DIR] [--rounds N]

Targets checked, at 360 B and 2 KB: checks per second at least 0.97x
libsecp256k1 alone (the median of the round-by-round ratios) and at least
10x nostr-tools; the id alone at least 0.9x plain SHA-256 of the
serialization; a cached repeat of the very bytes at most 1 us.
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402  (the loopback server)

SIZES = [360, 2048]
# Messages per receive run: a full check costs tens of microseconds, the
# others well under one.
RECV_MODES = [("view", 200000), ("verify", 20000), ("cached", 200000)]


def in_turn(items, rnd):
    return items[rnd % len(items):] + items[:rnd % len(items)]


def recv_rows(build, rounds, port):
    rows = []
    for rnd in range(rounds):
        for size in SIZES:
            for mode, count in in_turn(RECV_MODES, rnd):
                out = subprocess.run([os.path.join(build, "bench", "bench_verify"), "recv", mode, "127.0.0.1",
                                      str(port), str(count), str(size)],
                                     check=True, capture_output=True, text=True, timeout=180).stdout
                rows.append(json.loads(out.strip().splitlines()[-1]))
        print(f"receive: round {rnd + 1}/{rounds}", file=sys.stderr)
    return rows


def rows_of(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "pool")
        rows = rows_of(subprocess.run([os.path.join(args.build, "bench", "bench_verify"), str(args.rounds), prefix],
                                      check=True, capture_output=True, text=True).stdout)
        for size in SIZES:
            rows += rows_of(subprocess.run(["node", os.path.join(HERE, "verify_node.mjs"), f"{prefix}-{size}.jsonl",
                                            str(size), str(args.rounds)],
                                           check=True, capture_output=True, text=True).stdout)
        cert, key = run.make_certificate(work)
        server, ports = run.start_server(args.build, cert, key)
        try:
            rows += recv_rows(args.build, args.rounds, ports["ws"])
        finally:
            server.kill()
            server.wait()
    if any(r["failures"] for r in rows):
        sys.exit("a check failed on the pool: " + json.dumps([r for r in rows if r["failures"]][:3]))

    def median(size, mode, key):
        return statistics.median(r[key] for r in rows if r["size"] == size and r["mode"] == mode)

    def per_round_ratio(size, mode, over):
        """The median of mode's rate over `over`'s, round by round: the two
        run within a second of each other, so load from elsewhere moves them
        alike."""
        a = {r["round"]: r["per_second"] for r in rows if r["size"] == size and r["mode"] == mode}
        b = {r["round"]: r["per_second"] for r in rows if r["size"] == size and r["mode"] == over}
        return statistics.median(a[k] / b[k] for k in a)

    def spread(size, mode):
        values = [r["ns_per_event"] for r in rows if r["size"] == size and r["mode"] == mode]
        return f"{min(values) / 1000:.2f}-{max(values) / 1000:.2f}"

    out = ["# Event checks: id and signature", "",
           f"{datetime.date.today()}, {platform.node()}, {os.cpu_count()} cores, Release build, "
           f"`bench/run_verify.py --rounds {args.rounds}`.", "",
           "128 different signed text notes per size (8 p tags at 2 KB), each check over all of them again and "
           "again for 0.4 s per round; medians over the rounds (min-max µs per event in brackets). "
           "`nostr_event_verify` reads the event text, recomputes the id and verifies the signature, cache off; "
           "libsecp256k1 alone parses the x-only key and verifies the signature from bytes decoded beforehand "
           "(the ceiling of any verifier); nostr-tools is `verifyEvent` (2.26.1, node "
           f"{subprocess.run(['node', '--version'], capture_output=True, text=True).stdout.strip()}) on objects "
           "parsed before the clock starts.", "",
           "| event | check | µs per event | checks/s | against nostr_event_verify |", "|---|---|---|---|---|"]
    targets = []
    for size in SIZES:
        ours = median(size, "verify", "per_second")
        for mode, name in [("verify", "nostr_event_verify"), ("secp256k1", "libsecp256k1 alone"),
                           ("nostr-tools", "nostr-tools verifyEvent")]:
            rate = median(size, mode, "per_second")
            ratio = "" if mode == "verify" else f"{ours / rate:.2f}x"
            out.append(f"| {size} B | {name} | {median(size, mode, 'ns_per_event') / 1000:.2f} ({spread(size, mode)}) "
                       f"| {rate:,.0f} | {ratio} |")
        ceiling = per_round_ratio(size, "verify", "secp256k1")
        node = ours / median(size, "nostr-tools", "per_second")
        targets.append(f"- {'met' if ceiling >= 0.97 else 'missed'}: {size} B: {ceiling:.3f}x libsecp256k1 alone "
                       "(median of the round-by-round ratios; target 0.97x)")
        targets.append(f"- {'met' if node >= 10 else 'missed'}: {size} B: {node:.1f}x nostr-tools (target 10x)")
    out += ["", "## The id alone", "",
            "`nostr_event_check_id` (read the event, stream its NIP-01 serialization into SHA-256, compare) against "
            "OpenSSL's `SHA256` over the serialized text built beforehand; GB/s of serialized bytes (about 100 B "
            "of the 360 B event, 1.8 KB of the 2 KB one: id, sig and the member names are not hashed); the ratio "
            "is the median of the round-by-round ratios.", "",
            "| event | check | ns per event | GB/s | against SHA-256 |", "|---|---|---|---|---|"]
    for size in SIZES:
        id_ratio = per_round_ratio(size, "id", "sha256")
        targets.append(f"- {'met' if id_ratio >= 0.9 else 'missed'}: {size} B: the id alone at {id_ratio:.2f}x "
                       "plain SHA-256 (target 0.9x)")
        for mode, name in [("id", "nostr_event_check_id"), ("sha256", "SHA256 of the serialization")]:
            gbs = median(size, mode, "gb_per_s")
            ratio = f"{id_ratio:.2f}x" if mode == "id" else ""
            out.append(f"| {size} B | {name} | {median(size, mode, 'ns_per_event'):.0f} | {gbs:.2f} | {ratio} |")
    out += ["", "## A repeat answered by the cache", "",
            "`nostr_event_verify` with the cache on, every event of the pool already checked once. The very bytes "
            "checked before are answered from the text the entry keeps (read, then compared whole: neither the id "
            "nor the signature is computed again); a copy with its members in reverse order (re-serialized, as "
            "another relay may send it) is read and its id recomputed, only the signature verification is "
            "skipped.", "",
            "| event | copy | ns per repeat | checks/s | against a first check |", "|---|---|---|---|---|"]
    for size in SIZES:
        for mode, name in [("cached", "the very bytes"), ("cached-reordered", "members reordered")]:
            cached = median(size, mode, "ns_per_event")
            out.append(f"| {size} B | {name} | {cached:.0f} | {median(size, mode, 'per_second'):,.0f} | "
                       f"{median(size, 'verify', 'ns_per_event') / cached:.0f}x faster |")
        repeat = median(size, "cached", "ns_per_event")
        targets.append(f"- {'met' if repeat <= 1000 else 'missed'}: {size} B: a cached repeat of the very bytes "
                       f"costs {repeat:.0f} ns (target 1 µs)")
    out += ["", "## Receive, view and check over ws://", "",
            "One connection to the loopback benchmark server's stream of signed relay events (`/recvsig`: the "
            "1024 events of the relay view benchmark's pool, signed, `[\"EVENT\",\"sub1\",{...}]`, the pool "
            "repeated); each message received with `nostr_ws_receive`, viewed with `nostr_parse_relay_view` and "
            "its event checked with `nostr_event_verify`: cache off (every event's id and signature), or cache "
            "on (after the first 1024, every event a byte-identical repeat, as when the same events come from "
            "several relays). The modes alternate, each going first in turn; medians over the rounds.", "",
            "| event | per message | messages/s | against receive + view |", "|---|---|---|---|"]
    for size in SIZES:
        alone = median(size, "recv-view", "per_second")
        for mode, name in [("recv-view", "receive + view"), ("recv-verify", "receive + view + check, cache off"),
                           ("recv-cached", "receive + view + check, repeats cached")]:
            rate = median(size, mode, "per_second")
            ratio = "" if mode == "recv-view" else f"{rate / alone:.3f}x"
            out.append(f"| {size} B | {name} | {rate:,.0f} | {ratio} |")
    out += ["", "## Targets", ""] + targets + [""]
    path = os.path.join(HERE, "results", "verify.md")
    with open(path, "w") as f:
        f.write("\n".join(out))
    print("\n".join(out))


if __name__ == "__main__":
    main()
