#!/usr/bin/env python3
"""Runs the benchmark: every client on every workload, alternating over
several rounds against the loopback server, then instruction counts under
callgrind, and writes results.md and chart.png.

Run through scripts/bench, which installs the peers and builds the programs
first. Each client prints one JSON line: seconds, messages, bytes, rss_kb,
allocs (heap allocations inside the message loop, -1 when not counted).
"""
import argparse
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
from bench_stats import in_turn, instruction_table, message_rates, range_cell, range_text, spread, utc_now  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (key, label, mode, scheme, count, size)
WORKLOADS = [
    ("recv300", "receive 200,000 x 300 B, ws://", "recv", "ws", 200_000, 300),
    ("recv2k", "receive 100,000 x 2 KB, ws://", "recv", "ws", 100_000, 2048),
    ("recv60k", "receive 2,000 x 60 KB, ws://", "recv", "ws", 2_000, 61440),
    ("send300", "send 200,000 x 300 B, ws://", "send", "ws", 200_000, 300),
    ("send16k", "send 20,000 x 16 KB, ws://", "send", "ws", 20_000, 16384),
    ("connect", "200 sequential connects with close, ws://", "connect", "ws", 200, 0),
    ("tls300", "receive 200,000 x 300 B, wss://", "recv", "wss", 200_000, 300),
    ("tls2k", "receive 100,000 x 2 KB, wss://", "recv", "wss", 100_000, 2048),
    ("tls60k", "receive 2,000 x 60 KB, wss://", "recv", "wss", 2_000, 61440),
]

CLIENTS = ["ceiling", "ours", "beast", "websocketpp", "node ws"]
PEERS = ["beast", "websocketpp", "node ws"]
NAMES = {
    "ceiling": "ceiling (raw reader)",
    "ours": "nostr_ws (ours)",
    "beast": "Boost.Beast",
    "websocketpp": "websocketpp",
    "node ws": "node ws",
}

# Instruction counts: (key, label, mode, scheme, size, small count, large count).
# The difference of two runs divided by the difference of their counts is
# the cost of one message, without the process start and the connect.
INSTRUCTION_RUNS = [
    ("recv300", "receive 300 B, ws://", "recv", "ws", 300, 20_000, 60_000),
    ("recv2k", "receive 2 KB, ws://", "recv", "ws", 2048, 10_000, 30_000),
    ("send300", "send 300 B, ws://", "send", "ws", 300, 20_000, 60_000),
    ("send16k", "send 16 KB, ws://", "send", "ws", 16384, 2_000, 6_000),
    ("tls300", "receive 300 B, wss://", "recv", "wss", 300, 20_000, 60_000),
]


# The growth table: one message size after another, from relay chatter to a
# megabyte, over both schemes; each run receives about GROWTH_BYTES, and at
# least GROWTH_MIN_MESSAGES: a run of a hundred megabyte messages is over in
# a tenth of a second, too short to measure more than the machine's mood.
GROWTH_SIZES = [100, 300, 1024, 2048, 4096, 16384, 31744, 61440, 102400, 262144, 1048576]
GROWTH_BYTES = 100_000_000
GROWTH_MIN_MESSAGES = 1_000
GROWTH_MAX_MESSAGES = 200_000
# The ceiling (a raw reader that only walks the frame headers) shows what
# the server and the kernel allow: a client at the ceiling has nothing left
# to gain on this machine, whatever its ratio to Beast.
GROWTH_CLIENTS = ["ours", "beast", "ceiling"]


def growth_count(size):
    return max(GROWTH_MIN_MESSAGES, min(GROWTH_MAX_MESSAGES, GROWTH_BYTES // size))


def command_for(client, build):
    bench = os.path.join(build, "bench")
    return {
        "ceiling": [os.path.join(bench, "bench_ceiling")],
        "ours": [os.path.join(bench, "bench_client_ours")],
        "beast": [os.path.join(bench, "bench_client_beast")],
        "websocketpp": [os.path.join(bench, "bench_client_wspp")],
        "node ws": ["node", os.path.join(ROOT, "bench", "node", "client.mjs")],
    }[client]


def run_client(cmd, mode, scheme, port, count, size, env, timeout=180, wrapper=()):
    args = list(wrapper) + cmd + [mode, scheme, "127.0.0.1", str(port), str(count), str(size)]
    proc = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise RuntimeError(f"{' '.join(args)} failed ({proc.returncode}): {proc.stderr.strip()[-400:]}")
    return json.loads(lines[-1]), proc.stderr


def make_certificate(tmp):
    cert = os.path.join(tmp, "cert.pem")
    key = os.path.join(tmp, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    return cert, key


def start_server(build, cert, key):
    server = subprocess.Popen([os.path.join(build, "bench", "bench_server"), cert, key],
                              stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline().split()
    if len(line) != 3 or line[0] != "ports":
        server.kill()
        raise RuntimeError("the benchmark server did not start")
    return server, {"ws": int(line[1]), "wss": int(line[2])}


def measure(args, build, ports, env, clients):
    results = {w[0]: {c: [] for c in clients} for w in WORKLOADS}
    errors = []
    for rnd in range(args.rounds):
        for key, label, mode, scheme, count, size in WORKLOADS:
            if mode == "connect" and rnd >= args.connect_rounds:
                continue
            order = in_turn([c for c in clients if not (c == "ceiling" and mode != "recv")], rnd)
            for client in order:
                try:
                    res, _ = run_client(command_for(client, build), mode, scheme, ports[scheme], count, size, env)
                    results[key][client].append(res)
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    errors.append(f"round {rnd + 1}, {label}, {NAMES[client]}: {e}")
                    print("  error:", errors[-1], file=sys.stderr)
        print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr)
    return results, errors


def summarize(results):
    summary = {}
    for key, _, mode, _, count, _ in WORKLOADS:
        summary[key] = {}
        for client, runs in results[key].items():
            if not runs:
                continue
            median, lo, hi = spread(message_rates(runs))
            mbps = [r["bytes"] / r["seconds"] / 1e6 for r in runs]
            allocs = [r["allocs"] for r in runs if r["allocs"] >= 0]
            summary[key][client] = {
                "median": median,
                "min": lo,
                "max": hi,
                "mbps": statistics.median(mbps),
                "rss_mb": max(r["rss_kb"] for r in runs) / 1024,
                "allocs_per_msg": (max(allocs) / count) if allocs else None,
                "runs": len(runs),
            }
    return summary


def best_peer(row):
    peers = [(row[p]["median"], p) for p in PEERS if p in row]
    return max(peers) if peers else (None, None)


def callgrind_instructions(build, ports, env, tmp, runs=None):
    """Instructions per message for ours and Beast, from two callgrind runs."""
    if shutil.which("valgrind") is None:
        return {}
    out = {}
    for key, label, mode, scheme, size, small, large in runs or INSTRUCTION_RUNS:
        out[key] = {"label": label}
        for client in ("ours", "beast"):
            counts = []
            for count in (small, large):
                log = os.path.join(tmp, f"cg-{key}-{client}-{count}.out")
                wrapper = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={log}"]
                try:
                    _, stderr = run_client(command_for(client, build), mode, scheme, ports[scheme], count, size, env,
                                           timeout=600, wrapper=wrapper)
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    print("  callgrind error:", e, file=sys.stderr)
                    break
                m = re.search(r"Collected : (\d+)", stderr)
                if m:
                    counts.append(int(m.group(1)))
            if len(counts) == 2:
                out[key][client] = (counts[1] - counts[0]) / (large - small)
        print(f"callgrind {label} done", file=sys.stderr)
    return out


def rss_over_a_million(build, ports, env):
    """Peak RSS of ours after 200,000 and after 1,000,000 received messages."""
    out = {}
    for count in (200_000, 1_000_000):
        try:
            res, _ = run_client(command_for("ours", build), "recv", "ws", ports["ws"], count, 300, env)
            out[count] = res["rss_kb"] / 1024
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            print("  error:", e, file=sys.stderr)
    return out


def check_targets(summary, instr):
    """The targets: (description, measured text, met)."""
    rows = []

    def med(key, client):
        return summary.get(key, {}).get(client, {}).get("median")

    def ratio_row(text, key, other, need):
        ours = med(key, "ours")
        ref = med(key, other) if other != "best peer" else best_peer(summary.get(key, {}))[0]
        if ours is None or ref is None:
            rows.append((text, "not measured", False))
            return
        r = ours / ref
        rows.append((text, f"{r:.2f}x", r >= need))

    ratio_row("receive 300 B ws:// >= 1.5x Beast", "recv300", "beast", 1.5)
    ratio_row("receive 300 B ws:// >= 0.5x ceiling", "recv300", "ceiling", 0.5)
    ratio_row("receive 2 KB ws:// >= 1.5x best peer", "recv2k", "best peer", 1.5)
    ratio_row("receive 60 KB ws:// >= 0.9x ceiling", "recv60k", "ceiling", 0.9)
    ratio_row("send 300 B >= 1.2x Beast", "send300", "beast", 1.2)
    ratio_row("send 16 KB >= 1.2x Beast", "send16k", "beast", 1.2)
    ratio_row("receive 300 B wss:// >= 1.3x Beast", "tls300", "beast", 1.3)
    ratio_row("receive 300 B wss:// >= 0.85x TLS ceiling", "tls300", "ceiling", 0.85)
    ratio_row("receive 2 KB wss:// >= 1.3x Beast", "tls2k", "beast", 1.3)
    ratio_row("receive 2 KB wss:// >= 0.85x TLS ceiling", "tls2k", "ceiling", 0.85)
    return rows


def write_markdown(path, summary, errors, instr, rss, targets, args, clients):
    cores = os.cpu_count()
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    date = utc_now()
    lines = [
        "# Benchmark results",
        "",
        f"Made by `./scripts/bench` on {date}: {cores} cores ({cpu}), {platform.system()} "
        f"{platform.release()}, loopback. {args.rounds} rounds "
        f"({min(args.rounds, args.connect_rounds)} for the connects), clients alternating; medians with "
        "the min-max range in brackets. Message rates count payload messages, MB/s counts payload bytes "
        "(10^6). Each run is timed from the client's request for the stream (or its first send) to the "
        "last message; the connect is not timed, and every client idles 100 ms between its connect and "
        "the timed phase, as nostr_ws's handshake does, so that all start from the same state. The ceiling only walks frame headers of the same stream "
        "with large reads. "
        "Peak RSS is the largest of the rounds; allocations are heap allocations per message inside the "
        "message loop (not counted for node).",
        "",
    ]
    for key, label, mode, _, count, size in WORKLOADS:
        row = summary.get(key, {})
        if not row:
            continue
        ceiling = row.get("ceiling", {}).get("median")
        best, best_name = best_peer(row)
        lines.append(f"### {label}")
        lines.append("")
        rate_name = "connects/s" if mode == "connect" else "msgs/s"
        head = f"| client | {rate_name} median [min-max] |"
        sep = "|---|---|"
        if mode != "connect":
            head += " MB/s |"
            sep += "---|"
        if ceiling:
            head += " x ceiling |"
            sep += "---|"
        head += " x best peer | peak RSS MB | allocs/msg |"
        sep += "---|---|---|"
        lines += [head, sep]
        for client in clients:
            s = row.get(client)
            if s is None:
                continue
            cells = [NAMES[client], range_text(s["median"], s["min"], s["max"])]
            if mode != "connect":
                cells.append(f"{s['mbps']:.0f}")
            if ceiling:
                cells.append(f"{s['median'] / ceiling:.2f}")
            cells.append(f"{s['median'] / best:.2f}" if best and client != "ceiling" else "")
            cells.append(f"{s['rss_mb']:.1f}")
            a = s["allocs_per_msg"]
            cells.append("" if a is None else f"{a:.3f}")
            lines.append("| " + " | ".join(cells) + " |")
        if best_name:
            lines.append("")
            lines.append(f"Best peer: {NAMES[best_name]}.")
        lines.append("")

    lines += ["### Targets", "", "| target | measured | met |", "|---|---|---|"]
    for text, measured, met in targets:
        lines.append(f"| {text} | {measured} | {'yes' if met else 'no'} |")
    lines.append("")

    if instr:
        lines += instruction_table(instr, INSTRUCTION_RUNS)
    if rss:
        lines += ["### Peak RSS of nostr_ws over long receives (300 B, ws://)", "",
                  "| messages received | peak RSS MB |", "|---|---|"]
        for count, mb in sorted(rss.items()):
            lines.append(f"| {count:,} | {mb:.1f} |")
        lines.append("")
    if errors:
        lines += ["### Failed runs", ""] + [f"- {e}" for e in errors] + [""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def short_label(workload):
    _, _, mode, scheme, count, size = workload
    if mode == "connect":
        return f"{count} connects\n{scheme}://"
    amount = f"{size // 1024} KB" if size >= 1024 else f"{size} B"
    return f"{'receive' if mode == 'recv' else 'send'} {amount}\n{count:,} msgs, {scheme}://"


def write_chart(path, summary, clients):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is missing: no chart", file=sys.stderr)
        return
    keys = [w for w in WORKLOADS if summary.get(w[0])]
    fig, ax = plt.subplots(figsize=(14, 6))
    width = 0.8 / len(clients)
    colors = {"ceiling": "#9e9e9e", "ours": "#d62728", "beast": "#1f77b4", "websocketpp": "#2ca02c",
              "node ws": "#ff7f0e"}
    for i, client in enumerate(clients):
        xs, ys, lo, hi = [], [], [], []
        for j, w in enumerate(keys):
            s = summary[w[0]].get(client)
            if s is None:
                continue
            xs.append(j + (i - (len(clients) - 1) / 2) * width)
            ys.append(s["median"])
            lo.append(s["median"] - s["min"])
            hi.append(s["max"] - s["median"])
        ax.bar(xs, ys, width, label=NAMES[client], color=colors[client], yerr=[lo, hi], capsize=2)
    ax.set_yscale("log")
    ax.set_ylabel("messages (or connects) per second, median, log scale")
    ax.set_xticks(range(len(keys)))
    ax.set_xticklabels([short_label(w) for w in keys], fontsize=9)
    ax.set_title(f"nostr_ws and its peers on loopback ({os.cpu_count()} cores)")
    ax.legend(fontsize=8)
    ax.grid(axis="y", which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def measure_growth(args, build, ports, env):
    """Receive rates of ours, Beast and the ceiling per message size: {(scheme, size): {client: [rates]}}."""
    rates = {}
    for rnd in range(args.rounds):
        for scheme in ("ws", "wss"):
            for size in GROWTH_SIZES:
                count = growth_count(size)
                for client in in_turn(GROWTH_CLIENTS, rnd):
                    res, _ = run_client(command_for(client, build), "recv", scheme, ports[scheme], count, size, env)
                    rates.setdefault((scheme, size), {}).setdefault(client, []).append(res["messages"] / res["seconds"])
        print(f"growth round {rnd + 1}/{args.rounds} done", file=sys.stderr)
    return rates


def write_growth(path, rates, args):
    date = utc_now()
    lines = [
        "# Receive rate by message size",
        "",
        f"Made by `bench/run.py --growth` on {date}: {os.cpu_count()} cores, loopback, {args.rounds} rounds, "
        f"clients alternating; medians with the min-max range in brackets. Each run receives about "
        f"{GROWTH_BYTES // 1_000_000} MB (at least {GROWTH_MIN_MESSAGES:,} and at most {GROWTH_MAX_MESSAGES:,} messages).",
        "",
    ]
    for scheme in ("ws", "wss"):
        lines += [f"### {scheme}://", "",
                  "| size | messages | nostr_ws msgs/s | Boost.Beast msgs/s | x Beast | ceiling msgs/s | ceiling x Beast |",
                  "|---|---|---|---|---|---|---|"]
        for size in GROWTH_SIZES:
            row = rates.get((scheme, size), {})
            if "ours" not in row or "beast" not in row:
                continue
            ours, beast = statistics.median(row["ours"]), statistics.median(row["beast"])
            amount = f"{size // 1024} KB" if size >= 1024 else f"{size} B"
            line = f"| {amount} | {growth_count(size):,} | {range_cell(row['ours'])} | {range_cell(row['beast'])} | {ours / beast:.2f} |"
            if "ceiling" in row:
                line += f" {range_cell(row['ceiling'])} | {statistics.median(row['ceiling']) / beast:.2f} |"
            else:
                line += " | |"
            lines.append(line)
        lines.append("")
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"), help="the Release build directory")
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    # The message workloads take tens of milliseconds per run, so their
    # medians want more rounds than the connects, which take 20 s a round
    # for nostr_ws (its handshake pauses 100 ms).
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--connect-rounds", type=int, default=5)
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--json", help="also write the raw summary to this file")
    parser.add_argument("--growth", action="store_true",
                        help="only the receive rate by message size, ours, Beast and the ceiling, into growth.md")
    args = parser.parse_args()

    clients = [c for c in CLIENTS if c != "node ws" or os.path.isdir(os.path.join(ROOT, "bench", "node",
                                                                                  "node_modules", "ws"))]
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = make_certificate(tmp)
        env = dict(os.environ, SSL_CERT_FILE=cert, NODE_EXTRA_CA_CERTS=cert)
        env.pop("NOSTR_WS_CONNECT_DEBUG", None)
        server, ports = start_server(args.build, cert, key)
        if args.growth:
            try:
                rates = measure_growth(args, args.build, ports, env)
            finally:
                server.kill()
                server.wait()
            md = os.path.join(args.out, "growth.md")
            write_growth(md, rates, args)
            print(open(md).read())
            return
        try:
            results, errors = measure(args, args.build, ports, env, clients)
            rss = rss_over_a_million(args.build, ports, env)
            instr = {} if args.no_callgrind else callgrind_instructions(args.build, ports, env, tmp)
        finally:
            server.kill()
            server.wait()
    summary = summarize(results)
    targets = check_targets(summary, instr)
    md = os.path.join(args.out, "results.md")
    write_markdown(md, summary, errors, instr, rss, targets, args, clients)
    write_chart(os.path.join(args.out, "chart.png"), summary, clients)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"summary": summary, "instructions": instr, "rss": rss, "errors": errors}, f, indent=1)
    print(open(md).read())


if __name__ == "__main__":
    main()
