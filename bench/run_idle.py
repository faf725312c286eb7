#!/usr/bin/env python3
"""What an idle connection costs: nostr_ws beside Boost.Beast's synchronous
client, each holding the same connections to the loopback benchmark server,
and what a wss:// connect costs in CPU. Writes idle_memory.md.

Each row opens its connections from 16 worker threads (one for the row
that measures an uncontended connect); every connection
sends a 300-byte request, reads one 2 KB message (compressed for the
permessage-deflate rows) and then idles. The resident set after the
connections, less the one before them, divided by their number, is the cost
of one idle handle: the library's memory, the TLS session's and the
allocator's overhead (kernel socket buffers are not in it). The trust store
is the system bundle with the benchmark's certificate appended, so that a
connect loads what a real program's does.

Run after scripts/bench has built the programs (or pass --build).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the benchmark's own server and certificate helpers)
from bench_stats import in_turn, utc_now  # noqa: E402

ROWS = [
    # (kind, count, worker threads, label)
    ("ws", 1000, 16, "1,000 ws://"),
    ("wss", 200, 16, "200 wss://"),
    ("wss", 50, 1, "50 wss://, one at a time"),
    ("wsz", 200, 16, "200 compressed ws://"),
]
CLIENTS = [("ours", "bench_idle_ours", "nostr_ws (ours)"), ("beast", "bench_idle_beast", "Boost.Beast")]
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def measure(build, port, kind, count, threads, program, env):
    cmd = [os.path.join(build, "bench", program), kind, "127.0.0.1", str(port), str(count), str(threads)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise RuntimeError(f"{' '.join(cmd)} failed ({proc.returncode}): {proc.stderr.strip()[-400:]}")
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(run.ROOT, "build", "bench"))
    parser.add_argument("--out", default=os.path.join(run.ROOT, "bench", "results", "idle_memory.md"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--title", default="")
    args = parser.parse_args()

    results = {(label, c): [] for _, _, _, label in ROWS for c, _, _ in CLIENTS}
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = run.make_certificate(tmp)
        bundle = os.path.join(tmp, "bundle.pem")
        with open(bundle, "w") as out:
            if os.path.exists(SYSTEM_BUNDLE):
                out.write(open(SYSTEM_BUNDLE).read())
            out.write(open(cert).read())
        env = dict(os.environ, SSL_CERT_FILE=bundle)
        env.pop("NOSTR_WS_CONNECT_DEBUG", None)
        server, ports = run.start_server(args.build, cert, key)
        try:
            for rnd in range(args.rounds):
                for kind, count, threads, label in ROWS:
                    for client, program, _ in in_turn(CLIENTS, rnd):
                        port = ports["wss" if kind == "wss" else "ws"]
                        results[(label, client)].append(
                            measure(args.build, port, kind, count, threads, program, env))
                print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr)
        finally:
            server.kill()
            server.wait()

    date = utc_now()
    lines = [
        "# Idle handles" + (f": {args.title}" if args.title else ""),
        "",
        f"Made by `bench/run_idle.py` on {date}: {os.cpu_count()} cores, loopback, {args.rounds} rounds, "
        "clients alternating; medians. Connections are opened by 16 worker threads (by one in the one-at-a-time row). "
        "The compressed rows are permessage-deflate with context takeover. Each connection sent a 300-byte text, read one 2 KB message and idles; "
        "bytes per handle are the growth of the resident set divided by the connections held. Connect CPU is "
        "the process's user and system time per connection, request and message included; the trust store is "
        f"the system bundle ({SYSTEM_BUNDLE}) with the benchmark certificate appended.",
        "",
        "| connections | client | bytes per idle handle | x Beast | connect CPU ms per handle |",
        "|---|---|---|---|---|",
    ]
    for _, _, _, label in ROWS:
        beast = statistics.median(r["bytes_per_handle"] for r in results[(label, "beast")])
        for client, _, name in CLIENTS:
            runs = results[(label, client)]
            per = statistics.median(r["bytes_per_handle"] for r in runs)
            cpu = statistics.median(r["connect_cpu_ms"] for r in runs)
            lines.append(f"| {label} | {name} | {per:,.0f} | {per / beast:.2f} | {cpu:.2f} |")
    lines.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
