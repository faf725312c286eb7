#!/usr/bin/env python3
"""Connects and receives through proxies: nostr_ws directly against nostr_ws
through microsocks, dante (SOCKS5, socks5h://) and tinyproxy (HTTP CONNECT),
each started on loopback in front of the benchmark server, the routes
alternating over several rounds. Writes results/proxy.md.

  run_proxy.py [--build DIR] [--rounds N]

The connect rows time 200 sequential connects with close (ws://); the
receive rows time a stream of text messages after the connect, where the
tunnel should add nothing per frame.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the main runner's helpers)
from bench_stats import cpu_us_per_message, fmt_rate, in_turn, message_rates, range_cell, utc_now  # noqa: E402

# (label, mode, scheme, count, size)
WORKLOADS = [
    ("200 sequential connects with close, ws://", "connect", "ws", 200, 0),
    ("receive 200,000 x 300 B, ws://", "recv", "ws", 200_000, 300),
    ("receive 100,000 x 2 KB, ws://", "recv", "ws", 100_000, 2048),
    ("receive 100,000 x 2 KB, wss://", "recv", "wss", 100_000, 2048),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, name):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{name} did not listen on {port}")


def launch(name, argv, port):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    wait_listening(port, proc, name)
    return proc


def start_proxies(tmp):
    """[(route name, proxy URL, process)]; a proxy not installed is left out."""
    started = []
    if shutil.which("microsocks"):
        port = free_port()
        proc = launch("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", str(port)], port)
        started.append(("microsocks (socks5h)", f"socks5h://127.0.0.1:{port}", proc))
    if shutil.which("danted"):
        port = free_port()
        conf = os.path.join(tmp, "danted.conf")
        with open(conf, "w") as f:
            f.write(f"logoutput: /dev/null\ninternal: 127.0.0.1 port = {port}\nexternal: 127.0.0.1\n"
                    "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n")
        proc = launch("danted", ["danted", "-f", conf, "-N", "2", "-p", os.path.join(tmp, "danted.pid")], port)
        started.append(("dante (socks5h)", f"socks5h://127.0.0.1:{port}", proc))
    if shutil.which("tinyproxy"):
        port = free_port()
        conf = os.path.join(tmp, "tinyproxy.conf")
        user = "User nobody\nGroup nogroup\n" if os.getuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 50\n"
                    f"LogLevel Critical\n{user}")
        os.chmod(tmp, 0o755)
        proc = launch("tinyproxy", ["tinyproxy", "-d", "-c", conf], port)
        started.append(("tinyproxy (http)", f"http://127.0.0.1:{port}", proc))
    return started


def stop(proc):
    try:
        os.killpg(proc.pid, 15)
    except ProcessLookupError:
        pass
    proc.wait(timeout=10)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(run.ROOT, "build", "bench"))
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    cmd = run.command_for("ours", args.build)
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = run.make_certificate(tmp)
        server, ports = run.start_server(args.build, cert, key)
        proxies = start_proxies(tmp)
        routes = [("direct", None)] + [(name, url) for name, url, _ in proxies]
        try:
            rows = []
            for label, mode, scheme, count, size in WORKLOADS:
                results = {name: [] for name, _ in routes}
                for rnd in range(args.rounds):
                    for name, url in in_turn(routes, rnd):
                        env = dict(os.environ)
                        env["NOSTR_WS_BENCH_PROXY"] = url or ""
                        # Certificates of the benchmark server: trust it for wss://.
                        env["SSL_CERT_FILE"] = cert
                        res, _ = run.run_client(cmd, mode, scheme, ports[scheme], count, size, env)
                        results[name].append(res)
                    print(f"{label}: round {rnd + 1}/{args.rounds}", file=sys.stderr)
                rows.append((label, mode, results))
        finally:
            server.kill()
            for _, _, proc in proxies:
                stop(proc)
    write_markdown(os.path.join(run.ROOT, "bench", "results", "proxy.md"), rows, routes, args)


def write_markdown(path, rows, routes, args):
    now = utc_now()
    out = [
        "# Through proxies",
        "",
        f"Made by `bench/run_proxy.py` on {now}: {os.cpu_count()} cores, loopback, {args.rounds} rounds, routes "
        "alternating; medians with the min-max range in brackets. nostr_ws connects directly or through each "
        "proxy (Debian's microsocks, dante-server and tinyproxy, default settings, on 127.0.0.1) to the benchmark "
        "server. A connect through a proxy is two TCP connects and the proxy's exchange more (every connect, "
        "direct or not, holds the handshake's fixed 100 ms pause before reading the answer). Once the tunnel is "
        "open every byte passes through the proxy process, whose relaying bounds the rate; what the library "
        "itself spends per message is the client's CPU time (user and system, timed phase) per message.",
        "",
        "| workload | route | median [min-max] | x direct | client CPU µs/msg |",
        "|---|---|---|---|---|",
    ]
    for label, mode, results in rows:
        if mode == "connect":
            value = {n: [r["seconds"] / r["messages"] * 1e3 for r in rs] for n, rs in results.items()}
            fmt, unit = (lambda x: f"{x:.3f}"), " ms/connect"
        else:
            value = {n: message_rates(rs) for n, rs in results.items()}
            fmt, unit = fmt_rate, " msgs/s"
        direct = statistics.median(value["direct"])
        for name, _ in routes:
            med = statistics.median(value[name])
            cpu = cpu_us_per_message(results[name])
            cpu_text = f"{cpu:.2f}" if cpu is not None else "-"
            out.append(f"| {label} | {name} | {range_cell(value[name], fmt, unit)} | {med / direct:.2f} | {cpu_text} |")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


if __name__ == "__main__":
    main()
