#!/usr/bin/env python3
"""The relay message benchmark: nostr_parse_relay_view against
nostr_parse_relay_message and simdjson's DOM on the same messages in memory,
the three alternating in one process over many short rounds, with
callgrind's instructions per message for each; then receive alone, receive +
view and receive + nostr_parse_relay_message over ws:// loopback from
bench_server's stream of relay events, the three alternating over several
rounds. Writes results/relay_view.md.

  run_relay_view.py [--build DIR] [--rounds N] [--parse-rounds N] [--no-callgrind]

Targets checked: on EVENTs of 360 B and 2 KB the view at least 6x
nostr_parse_relay_message and at least 1.0x simdjson's DOM per message; on
OK and EOSE at least 5x nostr_parse_relay_message and ahead of simdjson;
receive + view at least 3x receive +
nostr_parse_relay_message in messages per second.
"""
import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the main runner's helpers)
from bench_stats import cpu_us_per_message, fmt_rate, in_turn, message_rates, range_cell  # noqa: E402

PARSERS = ["view", "nostr_parse_relay_message", "simdjson dom"]
# The names the program's count mode knows them by.
COUNT_NAMES = {"view": "view", "nostr_parse_relay_message": "tree", "simdjson dom": "simdjson"}
WORKLOADS = ["event360", "event2k", "ok", "eose"]
# Targets per workload: (at least this many times nostr_parse_relay_message, at least this fraction of simdjson).
TARGETS = {"event360": (6, 1.0), "event2k": (6, 1.0), "ok": (5, 1.0), "eose": (5, 1.0)}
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


def instructions(build, tmp):
    """Instructions per message for each (workload, parser): two callgrind
    runs of the count mode, 2 and 12 passes over the pool of 128, so that the
    process start and the making of the pool cancel out."""
    if shutil.which("valgrind") is None:
        return {}
    out = {}
    for workload in WORKLOADS:
        for parser in PARSERS:
            counts = []
            for passes in (2, 12):
                log = os.path.join(tmp, f"cg-{workload}-{COUNT_NAMES[parser]}-{passes}.out")
                res = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={log}", program(build),
                                      "count", COUNT_NAMES[parser], workload, str(passes)],
                                     check=True, capture_output=True, text=True, timeout=600)
                counts.append(int(re.search(r"Collected : (\d+)", res.stderr).group(1)))
            out[(workload, parser)] = (counts[1] - counts[0]) / (10 * 128)
        print(f"callgrind {workload} done", file=sys.stderr)
    return out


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


def load_caveat():
    try:
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
    except OSError:
        return ""
    return f" The load average at the start of the run was {load} on {os.cpu_count()} cores."


def write_markdown(path, parsed, received, instr, args, load):
    rounds = parsed[0].get("rounds", args.parse_rounds)
    lines = [
        "# Relay messages: the view against a cJSON tree and simdjson",
        "",
        f"{datetime.date.today().isoformat()}, {platform.node()}, {os.cpu_count()} cores, "
        f"Release build, `bench/run_relay_view.py --rounds {args.rounds} --parse-rounds {args.parse_rounds}`.",
        "",
        "## In memory",
        "",
        "128 different messages per kind (the 2 KB pool is 256 KB, so it stays in cache, as a message just "
        "received is), each parser over all of them again and again. The three parsers alternate in one "
        f"process: {rounds} rounds, each parser's turn a few milliseconds (about 20 ms for the slowest), the "
        "order rotated from round to round so that each goes first in turn. The time is the median over the "
        "rounds (min-max in brackets); the view's speed-up is the median of the round-by-round ratios, since "
        "the parsers of one round run within milliseconds of each other and load from elsewhere moves them "
        "alike. The machine is shared: absolute times move with what else runs on it (the same program has "
        "measured several times these times under other load), the ratios far less, and the instruction counts "
        "not at all." + load + " "
        "`nostr_parse_relay_view` validates the whole text and fills the view; `nostr_parse_relay_message` "
        "builds the cJSON tree and copies the type, both freed after each message; simdjson's DOM parser is "
        "reused, its input padded beforehand, and the type word is read from the parsed document. "
        f"Cycles are {COUNTERS[parsed[0]['counter']]}. Instructions per message are callgrind's, user "
        "space, from two runs of each parser alone of 2 and 12 passes over the pool (the difference, so the "
        "process start and the making of the pool cancel out); under valgrind simdjson picks its AVX2 "
        "kernel, where it may pick a wider one on the machine itself.",
        "",
        "| messages | parser | ns per message | messages/s | cycles/byte | instructions per message "
        "| view's speed-up |",
        "|---|---|---|---|---|---|---|",
    ]
    checks = []
    by_workload = {}
    for row in parsed:
        by_workload.setdefault(row["workload"], {})[row["parser"]] = row
    for key, rows in by_workload.items():
        view = rows["view"]
        for parser in PARSERS:
            r = rows[parser]
            ratio = "" if parser == "view" else f"{r['over_view']:.2f}x"
            count = instr.get((key, parser))
            count_cell = f"{count:,.0f}" if count is not None else "-"
            lines.append(f"| {r['label']} ({r['bytes']:.0f} B) | {parser} | {r['ns']:.1f} "
                         f"({r['ns_min']:.1f}-{r['ns_max']:.1f}) | {fmt_rate(r['messages_per_s'])} | "
                         f"{r['cycles_per_byte']:.2f} | {count_cell} | {ratio} |")
        tree_ratio = rows["nostr_parse_relay_message"]["over_view"]
        simd_ratio = rows["simdjson dom"]["over_view"]
        tree_target, simd_target = TARGETS.get(key, (1, 1.0))
        checks.append((f"{view['label']}: view {tree_ratio:.1f}x nostr_parse_relay_message (target {tree_target}x)",
                       tree_ratio >= tree_target))
        checks.append((f"{view['label']}: view {simd_ratio:.2f}x simdjson dom (target {simd_target:.1f}x)",
                       simd_ratio >= simd_target))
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
              "within one run and the instruction counts are the figures to compare.", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return checks


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(run.ROOT, "build", "bench"))
    p.add_argument("--rounds", type=int, default=7, help="rounds over loopback")
    p.add_argument("--parse-rounds", type=int, default=21, help="rounds in memory")
    p.add_argument("--no-callgrind", action="store_true")
    args = p.parse_args()
    load = load_caveat()
    parsed = parse_rows(args.build, args.parse_rounds)
    print("in memory: done", file=sys.stderr)
    with tempfile.TemporaryDirectory() as tmp:
        instr = {} if args.no_callgrind else instructions(args.build, tmp)
        cert, key = run.make_certificate(tmp)
        server, ports = run.start_server(args.build, cert, key)
        try:
            received = recv_rows(args.build, args.rounds, ports["ws"])
        finally:
            server.kill()
    checks = write_markdown(os.path.join(run.ROOT, "bench", "results", "relay_view.md"), parsed, received, instr, args,
                            load)
    for text, ok in checks:
        print(("ok: " if ok else "MISSED: ") + text, file=sys.stderr)


if __name__ == "__main__":
    main()
