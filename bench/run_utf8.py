#!/usr/bin/env python3
"""What check_utf8 costs on the receive: nostr_ws over ws:// with the option
off and on (NOSTR_WS_BENCH_UTF8), the two alternating over the rounds, then
instructions per message of each under callgrind. Writes results/utf8.md.

  run_utf8.py [--build DIR] [--rounds N] [--no-callgrind]

The /recv stream is printable ASCII, the common case of relay JSON; the
/recvev rows are the relay events of relay_events.h, whose contents hold
accented letters, CJK and emoji, so the checker's multi-byte path runs too.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the main runner's helpers)
from bench_stats import cpu_us_per_message, fmt_rate, in_turn, message_rates, range_cell, utc_now  # noqa: E402

# (key, label, mode, count, size, callgrind small and large counts)
WORKLOADS = [
    ("recv300", "receive 200,000 x 300 B, ws://", "recv", 200_000, 300, 20_000, 60_000),
    ("recv2k", "receive 100,000 x 2 KB, ws://", "recv", 100_000, 2048, 10_000, 30_000),
    ("recv60k", "receive 2,000 x 60 KB, ws://", "recv", 2_000, 61440, 500, 1_500),
    ("recvev2k", "receive 100,000 relay events x 2 KB, ws://", "recvev", 100_000, 2048, 10_000, 30_000),
]
SETTINGS = [("off", "0"), ("on", "1")]
TARGET_KEY, TARGET = "recv2k", 0.05  # at most 5 % at 2 KB


def env_for(setting):
    env = dict(os.environ)
    env["NOSTR_WS_BENCH_UTF8"] = setting
    return env


def instructions(cmd, port, mode, size, small, large, setting, tmp):
    counts = []
    for count in (small, large):
        log = os.path.join(tmp, f"cg-{mode}-{size}-{setting}-{count}.out")
        wrapper = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={log}"]
        _, stderr = run.run_client(cmd, mode, "ws", port, count, size, env_for(setting), timeout=600,
                                   wrapper=wrapper)
        m = re.search(r"Collected : (\d+)", stderr)
        if not m:
            return None
        counts.append(int(m.group(1)))
    return (counts[1] - counts[0]) / (large - small)


def check_alone(build, size):
    """ns per text of the check alone, in memory: {"ascii_ns", "events_ns"}."""
    proc = subprocess.run([os.path.join(build, "bench", "bench_utf8_check"), str(size)], capture_output=True,
                          text=True, check=True, timeout=300)
    return json.loads(proc.stdout.splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(run.ROOT, "build", "bench"))
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--no-callgrind", action="store_true")
    args = p.parse_args()
    cmd = run.command_for("ours", args.build)
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = run.make_certificate(tmp)
        server, ports = run.start_server(args.build, cert, key)
        try:
            rows = []
            for wkey, label, mode, count, size, small, large in WORKLOADS:
                results = {name: [] for name, _ in SETTINGS}
                for rnd in range(args.rounds):
                    for name, setting in in_turn(SETTINGS, rnd):
                        res, _ = run.run_client(cmd, mode, "ws", ports["ws"], count, size, env_for(setting))
                        results[name].append(res)
                print(f"{label}: {args.rounds} rounds", file=sys.stderr)
                instr = {}
                if not args.no_callgrind and shutil.which("valgrind"):
                    for name, setting in SETTINGS:
                        instr[name] = instructions(cmd, ports["ws"], mode, size, small, large, setting, tmp)
                alone = check_alone(args.build, size)
                alone_ns = alone["events_ns" if mode == "recvev" else "ascii_ns"]
                rows.append((wkey, label, results, instr, alone_ns))
        finally:
            server.kill()
    write_markdown(os.path.join(run.ROOT, "bench", "results", "utf8.md"), rows, args)


def write_markdown(path, rows, args):
    out = [
        "# The UTF-8 check on the receive",
        "",
        f"Made by `bench/run_utf8.py` on {utc_now()}: {os.cpu_count()} cores, loopback, {args.rounds} rounds, "
        "the option off and on alternating; medians with the min-max range in brackets. The client is "
        "`bench_client_ours` (`NOSTR_WS_BENCH_UTF8` sets `check_utf8`), the server the benchmark server. The "
        "rate moves with the machine's load by more than the check costs; the client's CPU time per message "
        "and the instructions per message (callgrind, two runs differenced, so without start and connect) "
        "are the steadier figures. `bench_utf8_check` times the check alone, in memory, on the same texts "
        "(median of 15 batches); its share of the receive's CPU per message with the option off is what the "
        "option adds to a receive.",
        "",
        "| workload | check_utf8 | msgs/s median [min-max] | x off | client CPU µs/msg | instructions/msg | x off |",
        "|---|---|---|---|---|---|---|",
    ]
    shares = [
        "",
        "| workload | the check alone, ns/msg | receive CPU µs/msg (off) | share |",
        "|---|---|---|---|",
    ]
    verdict = None
    for wkey, label, results, instr, alone_ns in rows:
        off_rate = statistics.median(message_rates(results["off"]))
        off_cpu_us = cpu_us_per_message(results["off"])
        share = alone_ns / (off_cpu_us * 1e3) if off_cpu_us else None
        shares.append(f"| {label} | {alone_ns:.1f} | {off_cpu_us:.3f} | "
                      f"{share * 100:.1f} % |" if share is not None else f"| {label} | {alone_ns:.1f} | - | - |")
        for name, _ in SETTINGS:
            rate = statistics.median(message_rates(results[name]))
            cpu = cpu_us_per_message(results[name])
            cpu_text = f"{cpu:.3f}" if cpu is not None else "-"
            ins = instr.get(name)
            ins_off = instr.get("off")
            ins_text = f"{ins:,.0f}" if ins is not None else "-"
            ins_ratio = f"{ins / ins_off:.3f}" if ins is not None and ins_off else "-"
            out.append(f"| {label} | {name} | {range_cell(message_rates(results[name]), fmt_rate, ' msgs/s')} | "
                       f"{rate / off_rate:.3f} | {cpu_text} | {ins_text} | {ins_ratio} |")
        if wkey == TARGET_KEY:
            off_cpu = cpu_us_per_message(results["off"])
            on_cpu = cpu_us_per_message(results["on"])
            on_rate = statistics.median(message_rates(results["on"]))
            ins_off, ins_on = instr.get("off"), instr.get("on")
            verdict = (off_rate / on_rate - 1, (on_cpu / off_cpu - 1) if off_cpu and on_cpu else None,
                       (ins_on / ins_off - 1) if ins_on and ins_off else None, share)
    out += shares
    if verdict is not None:
        rate_cost, cpu_cost, ins_cost, share = verdict
        parts = [f"rate {rate_cost * 100:+.1f} %"]
        if cpu_cost is not None:
            parts.append(f"CPU per message {cpu_cost * 100:+.1f} %")
        if ins_cost is not None:
            parts.append(f"instructions per message {ins_cost * 100:+.1f} %")
        # Time is what the target is about. The rate's and the CPU time's
        # noise on a shared machine are larger than the check, so the
        # verdict takes the check's own time against the receive's.
        # Instructions are shown for the scale of the work, not judged: a
        # vector load of 32 bytes is one instruction, beside a copy and
        # syscalls that cost many cycles each.
        steady = share if share is not None else cpu_cost if cpu_cost is not None else rate_cost
        if share is not None:
            parts.append(f"the check alone {share * 100:.1f} % of the receive's CPU time")
        out += ["", f"Target: the check costs at most {TARGET * 100:.0f} % of the time of 2 KB receives over ws://. "
                f"Measured: {', '.join(parts)}: {'met' if steady <= TARGET else 'NOT met'}."]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


if __name__ == "__main__":
    main()
