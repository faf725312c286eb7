#!/usr/bin/env python3
"""The compressed benchmark: nostr_ws against Boost.Beast, both with
permessage-deflate over ws:// (context takeover), receiving relay events
from the loopback server and sending them to it, clients alternating over
several rounds; then what the compressor's settings buy on the same events,
and (unless --no-callgrind) instructions per compressed send. Writes
results/deflate.md.

  run_deflate.py [--build DIR] [--rounds N] [--no-callgrind]

Each row gives messages per second (median, min-max), CPU time per message
(user + system of the client during the timed phase), heap allocations per
message in the timed phase and the bytes on the wire against the same
messages uncompressed. On the send rows the server inflates every message
and checks it against the event it must be; a run whose messages were not
all right fails.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the main runner's helpers)
from bench_stats import (cpu_us_per_message, in_turn, instruction_table, message_rates, range_cell, spread,  # noqa: E402
                         utc_now)

# (label, mode, count, size)
WORKLOADS = [
    ("receive 200,000 relay events of 360 B, compressed", "recvz", 200_000, 360),
    ("receive 100,000 relay events of 2 KB, compressed", "recvz", 100_000, 2048),
    ("send 200,000 relay events of 360 B, compressed", "sendz", 200_000, 360),
    ("send 50,000 relay events of 2 KB, compressed", "sendz", 50_000, 2048),
]
CLIENTS = ["ours", "beast"]
# Instructions per compressed send, as run.py counts them: (key, label,
# mode, scheme, size, small count, large count).
INSTRUCTION_RUNS = [
    ("sendz360", "send 360 B, compressed", "sendz", "ws", 360, 2_000, 6_000),
    ("sendz2k", "send 2 KB, compressed", "sendz", "ws", 2048, 1_000, 3_000),
]
# The compressor's settings measured on the sent events: (level, window
# bits, memory level). nostr_ws uses 2/13/6 below 1 KB and 4/13/6 above,
# 6/13/7 is what it used before;
# 8/13/4 is Beast's default level and memory level at the same window.
SETTINGS = [(6, 13, 7), (6, 13, 6), (6, 13, 8), (6, 14, 7), (6, 15, 8), (4, 13, 7), (4, 13, 6), (2, 13, 6), (1, 13, 7),
            (8, 13, 4)]


def receive_sizes(build, count, size):
    return json.loads(subprocess.run(
        [os.path.join(build, "bench", "bench_server"), "--deflate-sizes", str(count), str(size)],
        check=True, capture_output=True, text=True).stdout)


def measure(args, server, ports, env):
    rows = []
    for label, mode, count, size in WORKLOADS:
        results = {c: [] for c in CLIENTS}
        sizes = {c: [] for c in CLIENTS}
        shared = receive_sizes(args.build, count, size) if mode == "recvz" else None
        for rnd in range(args.rounds):
            for client in in_turn(CLIENTS, rnd):
                res, _ = run.run_client(run.command_for(client, args.build), mode, "ws", ports["ws"], count, size, env)
                results[client].append(res)
                if mode == "sendz":
                    # The server's account of what came, written before it answered.
                    sent = json.loads(server.stdout.readline())["sendz"]
                    if not sent["ok"] or sent["messages"] != count:
                        raise RuntimeError(f"{label}, {client}: the server did not get the messages right: {sent}")
                    sizes[client].append(sent)
                else:
                    sizes[client].append(shared)
            print(f"{label}: round {rnd + 1}/{args.rounds}", file=sys.stderr)
        rows.append((label, mode, count, size, results, sizes))
    return rows


def settings_rows(build, size, count, rounds=5):
    """One row per setting, its time the least of `rounds` runs (the
    settings alternating within each)."""
    argv = [os.path.join(build, "bench", "bench_deflate_settings"), str(size), str(count)]
    for level, window, mem_level in SETTINGS:
        argv += [str(level), str(window), str(mem_level), "0"]
    best = {}
    for _ in range(rounds):
        out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
        for row in (json.loads(line) for line in out.splitlines() if line.startswith("{")):
            key = (row["level"], row["window"], row["mem_level"])
            if key not in best or row["us_per_msg"] < best[key]["us_per_msg"]:
                best[key] = row
    return list(best.values())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(run.ROOT, "build", "bench"))
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--no-callgrind", action="store_true")
    args = p.parse_args()
    env = dict(os.environ)
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = run.make_certificate(tmp)
        server, ports = run.start_server(args.build, cert, key)
        try:
            rows = measure(args, server, ports, env)
            instr = {} if args.no_callgrind else run.callgrind_instructions(args.build, ports, env, tmp,
                                                                            INSTRUCTION_RUNS)
        finally:
            server.kill()
            server.wait()
    settings = {size: settings_rows(args.build, size, count) for size, count in ((360, 20_000), (2048, 8_000))}
    write_markdown(os.path.join(run.ROOT, "bench", "results", "deflate.md"), rows, instr, settings, args)


def write_markdown(path, rows, instr, settings, args):
    out = [
        "# Compressed receive and send (permessage-deflate)",
        "",
        f"Made by `bench/run_deflate.py` on {utc_now()}: {os.cpu_count()} cores, loopback, ws://, {args.rounds} "
        "rounds, clients alternating; medians with the min-max range in brackets. The messages are relay events "
        "of one author (random ids, signatures and e/p tags, text from a small vocabulary, bench/relay_events.h, "
        "a pool of 1024 repeated), each exactly the size given, with context takeover both ways. Receive: the "
        "server deflated them once (32 KiB window), both clients inflate with a 32 KiB window. Send: each client "
        "deflates with a 2^13 window (nostr_ws at level 2 below 1 KB and 4 above, memory level 6; Beast, offering "
        "client_max_window_bits=13, at its default level 8 and memory level 4), and the server inflates every "
        "message and compares it with the event sent. CPU is the client's user and system time in the timed "
        "phase, per message; allocations are the client's heap allocations in the timed phase per message; "
        "wire bytes are the frames' bytes (headers and masks included).",
        "",
        "| workload | client | msgs/s median [min-max] | CPU µs/msg | allocs/msg | x Beast | wire bytes "
        "| x uncompressed |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for label, mode, count, size, results, sizes in rows:
        beast = spread(message_rates(results["beast"]))[0]
        for client in CLIENTS:
            rates = message_rates(results[client])
            cpu = cpu_us_per_message(results[client])
            allocs = max(r["allocs"] for r in results[client]) / count
            wire = sizes[client][-1]
            out.append(f"| {label} | {run.NAMES[client]} | {range_cell(rates)} | {cpu:.2f} | {allocs:.4f} | "
                       f"{spread(rates)[0] / beast:.2f} | {wire['wire_bytes']:,} | "
                       f"{wire['wire_bytes'] / wire['plain_bytes']:.3f} |")
    out.append("")
    out.append("Uncompressed, the same messages take " + ", ".join(
        f"{sizes['ours'][-1]['plain_bytes']:,} bytes ({mode[:-1]} {count:,} x {size} B)"
        for label, mode, count, size, results, sizes in rows) + " on the wire.")
    out.append("")
    if instr:
        out += instruction_table(instr, INSTRUCTION_RUNS)
    out += ["### The compressor's settings on the sent events", "",
            "`bench_deflate_settings`: the same events deflated in memory as a client does (system zlib, sync "
            "flush per message, context takeover; 20,000 messages of 360 B, 8,000 of 2 KB): compressed bytes "
            "against the text's, the heap zlib holds, and CPU time per message, the least of five runs with the "
            "settings alternating.", "",
            "| events | level | window | memory level | x uncompressed | bytes held | µs/msg |",
            "|---|---|---|---|---|---|---|"]
    for size, results in settings.items():
        for r in results:
            out.append(f"| {size} B | {r['level']} | 2^{r['window']} | {r['mem_level']} | {r['ratio']:.3f} | "
                       f"{r['held_bytes']:,} | {r['us_per_msg']:.1f} |")
    out.append("")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


if __name__ == "__main__":
    main()
