#!/usr/bin/env python3
"""The relay message benchmark: nostr_parse_relay_view against
nostr_parse_relay_message and simdjson's DOM on the same messages in memory,
then receive alone, receive + view and receive + nostr_parse_relay_message
over ws:// loopback from bench_server's stream of relay events, the three
alternating over several rounds. Writes results/relay_view.md.

  run_relay_view.py [--build DIR] [--rounds N]

Targets checked: the view at least 5x nostr_parse_relay_message per message
and at least 0.7x simdjson's DOM; receive + view at least 3x receive +
nostr_parse_relay_message in messages per second.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the main runner's helpers)
from bench_stats import cpu_us_per_message, fmt_rate, in_turn, message_rates, range_cell  # noqa: E402

PARSERS = ["view", "nostr_parse_relay_message", "simdjson dom"]
# (label, count, size): counts are whole pools of the server's 1024 events.
RECV_WORKLOADS = [
    ("relay events of 360 B", 102_400, 360),
    ("relay events of 2 KB", 51_200, 2048),
]
RECV_MODES = ["none", "view", "parse"]
RECV_NAMES = {"none": "receive alone", "view": "receive + view", "parse": "receive + nostr_parse_relay_message"}


def program(build):
    return os.path.join(build, "bench", "bench_relay_view")


def parse_rows(build, rounds):
    out = subprocess.run([program(build), "parse", str(rounds)], check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def recv_rows(build, rounds, port):
    results = {(label, mode): [] for label, _, _ in RECV_WORKLOADS for mode in RECV_MODES}
    for rnd in range(rounds):
        for label, count, size in RECV_WORKLOADS:
            for mode in in_turn(RECV_MODES, rnd):
                out = subprocess.run([program(build), "recv", mode, "127.0.0.1", str(port), str(count), str(size)],
                                     check=True, capture_output=True, text=True, timeout=180).stdout
                results[(label, mode)].append(json.loads(out.strip().splitlines()[-1]))
        print(f"receive: round {rnd + 1}/{rounds}", file=sys.stderr)
    return results


COUNTERS = {"cpu cycles": "the client's user-space CPU cycles",
            "tsc ticks": "TSC ticks (this machine gives no access to a cycle counter)"}


def write_markdown(path, parsed, received, args):
    lines = [
        "# Relay messages: the view against a cJSON tree and simdjson",
        "",
        f"{datetime.date.today().isoformat()}, {platform.node()}, {os.cpu_count()} cores, "
        f"Release build, `bench/run_relay_view.py --rounds {args.rounds}`.",
        "",
        "## In memory",
        "",
        "128 different messages per kind (the 2 KB pool is 256 KB, so it stays in cache, as a message just "
        "received is), each parser over all of them again and again, the parsers alternating within each "
        "round; medians over the rounds (min-max of the time per message in brackets). "
        "`nostr_parse_relay_view` validates the whole text and fills the view; `nostr_parse_relay_message` "
        "builds the cJSON tree and copies the type, both freed after each message; simdjson's DOM parser is "
        "reused, its input padded beforehand, and the type word is read from the parsed document. "
        f"Cycles are {COUNTERS[parsed[0]['counter']]}.",
        "",
        "| messages | parser | ns per message | messages/s | cycles/byte | view's speed-up |",
        "|---|---|---|---|---|---|",
    ]
    checks = []
    by_workload = {}
    for row in parsed:
        by_workload.setdefault(row["workload"], {})[row["parser"]] = row
    for key, rows in by_workload.items():
        view = rows["view"]
        for parser in PARSERS:
            r = rows[parser]
            ratio = "" if parser == "view" else f"{r['ns'] / view['ns']:.2f}x"
            lines.append(f"| {r['label']} ({r['bytes']:.0f} B) | {parser} | {r['ns']:.0f} "
                         f"({r['ns_min']:.0f}-{r['ns_max']:.0f}) | {fmt_rate(r['messages_per_s'])} | "
                         f"{r['cycles_per_byte']:.2f} | {ratio} |")
        tree_ratio = rows["nostr_parse_relay_message"]["ns"] / view["ns"]
        simd_ratio = rows["simdjson dom"]["ns"] / view["ns"]
        checks.append((f"{view['label']}: view {tree_ratio:.1f}x nostr_parse_relay_message (target 5x)",
                       tree_ratio >= 5))
        checks.append((f"{view['label']}: view {simd_ratio:.2f}x simdjson dom (target 0.7x)", simd_ratio >= 0.7))
    lines += [
        "",
        "## Over ws:// loopback",
        "",
        "bench_server streams its pool of 1024 relay events (bench/relay_events.h) as plain text frames; "
        "the client receives each with `nostr_ws_receive` into a 256 KB buffer and then does nothing, views "
        "it, or parses it with `nostr_parse_relay_message` (tree freed); every message must be an EVENT. "
        "Messages per second of the timed phase, median (min-max) over the rounds; CPU is the client's user "
        f"+ system time per message; cycles/byte are {COUNTERS[received[next(iter(received))][0]['counter']]} "
        "of the timed phase per byte of text.",
        "",
        "| stream | client | messages/s | CPU per message | cycles/byte | against receive + parse |",
        "|---|---|---|---|---|---|",
    ]
    for label, count, size in RECV_WORKLOADS:
        runs = {mode: received[(label, mode)] for mode in RECV_MODES}
        rates = {mode: message_rates(runs[mode]) for mode in RECV_MODES}
        rate = {mode: statistics.median(rates[mode]) for mode in RECV_MODES}
        for mode in RECV_MODES:
            cpu = cpu_us_per_message(runs[mode])
            cpb = statistics.median([r["cycles"] / r["bytes"] for r in runs[mode]])
            ratio = "" if mode == "parse" else f"{rate[mode] / rate['parse']:.2f}x"
            lines.append(f"| {count:,} {label} | {RECV_NAMES[mode]} | {range_cell(rates[mode], brackets='()')} "
                         f"| {cpu:.2f} µs | "
                         f"{cpb:.2f} | {ratio} |")
        r = rate["view"] / rate["parse"]
        checks.append((f"{label}: receive + view {r:.2f}x receive + nostr_parse_relay_message (target 3x)", r >= 3))
    lines += ["", "## Targets", ""]
    lines += [f"- {'met' if ok else 'MISSED'}: {text}" for text, ok in checks]
    lines += ["", "Loopback and in-memory numbers move with whatever else the machine is doing; the ratios "
              "within one run are the figures to compare.", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return checks


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(run.ROOT, "build", "bench"))
    p.add_argument("--rounds", type=int, default=7)
    args = p.parse_args()
    parsed = parse_rows(args.build, args.rounds)
    print("in memory: done", file=sys.stderr)
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = run.make_certificate(tmp)
        server, ports = run.start_server(args.build, cert, key)
        try:
            received = recv_rows(args.build, args.rounds, ports["ws"])
        finally:
            server.kill()
    checks = write_markdown(os.path.join(run.ROOT, "bench", "results", "relay_view.md"), parsed, received, args)
    for text, ok in checks:
        print(("ok: " if ok else "MISSED: ") + text, file=sys.stderr)


if __name__ == "__main__":
    main()
