#!/usr/bin/env python3
"""The compressed receive benchmark: nostr_ws against Boost.Beast, both with
permessage-deflate, receiving relay events from the loopback server over
ws:// (context takeover), clients alternating over several rounds. Writes
results/deflate.md.

  run_deflate.py [--build DIR] [--rounds N]

Each row gives messages per second (median, min-max), CPU time per message
(user + system of the client during the timed phase) and the bytes on the
wire against the same stream uncompressed.
"""
import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the main runner's helpers)

# (label, count, size)
WORKLOADS = [
    ("receive 200,000 relay events of 360 B, compressed", 200_000, 360),
    ("receive 100,000 relay events of 2 KB, compressed", 100_000, 2048),
]
CLIENTS = ["ours", "beast"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(run.ROOT, "build", "bench"))
    p.add_argument("--rounds", type=int, default=7)
    args = p.parse_args()
    env = dict(os.environ)
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = run.make_certificate(tmp)
        server, ports = run.start_server(args.build, cert, key)
        try:
            rows = []
            for label, count, size in WORKLOADS:
                sizes = json.loads(subprocess.run(
                    [os.path.join(args.build, "bench", "bench_server"), "--deflate-sizes", str(count), str(size)],
                    check=True, capture_output=True, text=True).stdout)
                results = {c: [] for c in CLIENTS}
                for rnd in range(args.rounds):
                    order = CLIENTS if rnd % 2 == 0 else CLIENTS[::-1]
                    for client in order:
                        res, _ = run.run_client(run.command_for(client, args.build), "recvz", "ws", ports["ws"],
                                                count, size, env)
                        results[client].append(res)
                    print(f"{label}: round {rnd + 1}/{args.rounds}", file=sys.stderr)
                rows.append((label, count, size, sizes, results))
        finally:
            server.kill()
    write_markdown(os.path.join(run.ROOT, "bench", "results", "deflate.md"), rows, args)


def write_markdown(path, rows, args):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = [
        "# Compressed receive (permessage-deflate)",
        "",
        f"Made by `bench/run_deflate.py` on {now}: {os.cpu_count()} cores, loopback, ws://, {args.rounds} rounds, "
        "clients alternating; medians with the min-max range in brackets. The server sends relay events of one "
        "author (random ids, signatures and e/p tags, text from a small vocabulary), each message exactly the size "
        "given, deflated once with context takeover; both clients inflate with a 32 KiB window. CPU is the "
        "client's user and system time in the timed phase, per message.",
        "",
        "| workload | client | msgs/s median [min-max] | CPU µs/msg | x Beast | wire bytes | x uncompressed |",
        "|---|---|---|---|---|---|---|",
    ]
    for label, count, size, sizes, results in rows:
        med = {}
        for client in CLIENTS:
            rates = [r["messages"] / r["seconds"] for r in results[client]]
            cpu = [r["cpu_s"] / r["messages"] * 1e6 for r in results[client] if r.get("cpu_s", -1) >= 0]
            med[client] = (statistics.median(rates), min(rates), max(rates), statistics.median(cpu) if cpu else -1)
        for client in CLIENTS:
            rate, lo, hi, cpu = med[client]
            ratio = rate / med["beast"][0]
            out.append(f"| {label} | {run.NAMES[client]} | {run.fmt_rate(rate)} [{run.fmt_rate(lo)}-{run.fmt_rate(hi)}]"
                       f" | {cpu:.2f} | {ratio:.2f} | {sizes['wire_bytes']:,} | "
                       f"{sizes['wire_bytes'] / sizes['plain_bytes']:.3f} |")
    out.append("")
    out.append("Uncompressed, the same streams take " + ", ".join(
        f"{sizes['plain_bytes']:,} bytes ({count:,} x {size} B)" for label, count, size, sizes, results in rows) +
        " on the wire.")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


if __name__ == "__main__":
    main()
