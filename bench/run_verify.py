#!/usr/bin/env python3
"""The event check benchmark: nostr_event_verify (id + signature) against
libsecp256k1 alone on the same events and against nostr-tools' verifyEvent
on node; the id alone (nostr_event_check_id) against plain SHA-256 of the
serialized text; a repeat answered by the cache of checked events. Writes
results/verify.md.

  run_verify.py [--build DIR] [--rounds N]

Targets checked: checks per second at least 0.95x libsecp256k1 alone and at
least 10x nostr-tools, at 360 B and 2 KB; a cached repeat of a 360 B event
at most 1 us.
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
SIZES = [360, 2048]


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
    if any(r["failures"] for r in rows):
        sys.exit("a check failed on the pool: " + json.dumps([r for r in rows if r["failures"]][:3]))

    def median(size, mode, key):
        return statistics.median(r[key] for r in rows if r["size"] == size and r["mode"] == mode)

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
        ceiling = ours / median(size, "secp256k1", "per_second")
        node = ours / median(size, "nostr-tools", "per_second")
        targets.append(f"- {'met' if ceiling >= 0.95 else 'missed'}: {size} B: {ceiling:.3f}x libsecp256k1 alone "
                       "(target 0.95x)")
        targets.append(f"- {'met' if node >= 10 else 'missed'}: {size} B: {node:.1f}x nostr-tools (target 10x)")
    out += ["", "## The id alone", "",
            "`nostr_event_check_id` (read the event, stream its NIP-01 serialization into SHA-256, compare) against "
            "OpenSSL's `SHA256` over the serialized text built beforehand; GB/s of serialized bytes.", "",
            "| event | check | ns per event | GB/s | against SHA-256 |", "|---|---|---|---|---|"]
    for size in SIZES:
        plain = median(size, "sha256", "gb_per_s")
        for mode, name in [("id", "nostr_event_check_id"), ("sha256", "SHA256 of the serialization")]:
            gbs = median(size, mode, "gb_per_s")
            ratio = f"{gbs / plain:.2f}x" if mode == "id" else ""
            out.append(f"| {size} B | {name} | {median(size, mode, 'ns_per_event'):.0f} | {gbs:.2f} | {ratio} |")
    out += ["", "## A repeat answered by the cache", "",
            "`nostr_event_verify` with the cache on, every event of the pool already checked once: the signature "
            "verification is skipped, the id is still recomputed from the content (so a forged copy cannot pass).",
            "", "| event | ns per repeat | checks/s | against a first check |", "|---|---|---|---|"]
    for size in SIZES:
        cached = median(size, "cached", "ns_per_event")
        out.append(f"| {size} B | {cached:.0f} | {median(size, 'cached', 'per_second'):,.0f} | "
                   f"{median(size, 'verify', 'ns_per_event') / cached:.0f}x faster |")
    repeat = median(360, "cached", "ns_per_event")
    targets.append(f"- {'met' if repeat <= 1000 else 'missed'}: 360 B: a cached repeat costs {repeat:.0f} ns "
                   "(target 1 µs)")
    out += ["", "## Targets", ""] + targets + [""]
    path = os.path.join(HERE, "results", "verify.md")
    with open(path, "w") as f:
        f.write("\n".join(out))
    print("\n".join(out))


if __name__ == "__main__":
    main()
