#!/usr/bin/env python3
"""What check_utf8 costs on the receive: nostr_ws over ws:// with the option
off and on (NOSTR_WS_BENCH_UTF8), the two alternating over the rounds, then
instructions per message of each under callgrind. Writes results/utf8.md.

  run_utf8.py [--build DIR] [--before DIR] [--rounds N] [--no-callgrind]

--before names a build of the code before a change (its bench_client_ours
and bench_utf8_check): it runs in the same rounds, in turn with this one,
and the tables show both.

The /recv stream is printable ASCII, the common case of relay JSON, and so
are the /recvev relay events of relay_events.h. Text beyond ASCII is timed
in memory only: bench_utf8_check swaps words of those events' contents for
accented letters, CJK and emoji.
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

# (key, label, mode, count, size, callgrind small and large counts). Frames
# of 60 KB are read straight into the caller's buffer and checked there in a
# pass of their own; the others are checked by the copy out of the read-ahead.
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
    """ns per text in memory, as bench_utf8_check prints them."""
    proc = subprocess.run([os.path.join(build, "bench", "bench_utf8_check"), str(size)], capture_output=True,
                          text=True, check=True, timeout=300)
    return json.loads(proc.stdout.splitlines()[-1])


def added_ns(alone, mode, size, fused, texts=None):
    """What the check adds to one receive of these texts: the fused copy's
    extra where the frame is copied out of the read-ahead (a difference of two
    timings, so it may come out below zero where it is within their noise),
    the pass of its own where it is read straight into place or where the
    code checks no other way (`fused` false: the code before the change)."""
    texts = texts or ("events" if mode == "recvev" else "ascii")
    return alone[f"{texts}_copy_ns"] if fused and size < LARGE_FRAME_MIN else alone[f"{texts}_ns"]


LARGE_FRAME_MIN = 16384 + 2048  # kLargeFrameMin in frame_reader.h


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(run.ROOT, "build", "bench"))
    p.add_argument("--before", default=None)
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--no-callgrind", action="store_true")
    args = p.parse_args()
    builds = [("after", args.build)] + ([("before", args.before)] if args.before else [])
    runs = [(b, name, setting) for b, _ in builds for name, setting in SETTINGS]
    cmds = {b: run.command_for("ours", d) for b, d in builds}
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = run.make_certificate(tmp)
        server, ports = run.start_server(args.build, cert, key)
        try:
            rows = []
            for wkey, label, mode, count, size, small, large in WORKLOADS:
                results = {(b, name): [] for b, name, _ in runs}
                for rnd in range(args.rounds):
                    for b, name, setting in in_turn(runs, rnd):
                        res, _ = run.run_client(cmds[b], mode, "ws", ports["ws"], count, size, env_for(setting))
                        results[(b, name)].append(res)
                print(f"{label}: {args.rounds} rounds", file=sys.stderr)
                instr = {}
                if not args.no_callgrind and shutil.which("valgrind"):
                    for b, name, setting in runs:
                        instr[(b, name)] = instructions(cmds[b], ports["ws"], mode, size, small, large, setting,
                                                        tmp)
                alone = {b: check_alone(d, size) for b, d in builds}
                rows.append((wkey, label, mode, size, results, instr, alone))
        finally:
            server.kill()
    write_markdown(os.path.join(run.ROOT, "bench", "results", "utf8.md"), rows, builds, args)


def write_markdown(path, rows, builds, args):
    names = [b for b, _ in builds]
    both = len(names) > 1
    out = [
        "# The UTF-8 check on the receive",
        "",
        f"Made by `bench/run_utf8.py` on {utc_now()}: {os.cpu_count()} cores, loopback, {args.rounds} rounds, "
        "the option off and on alternating" + (", the code before and after the change in turn" if both else "")
        + "; medians with the min-max range in brackets. The client is `bench_client_ours` (`NOSTR_WS_BENCH_UTF8` "
        "sets `check_utf8`), the server the benchmark server. The rate moves with the machine's load by more "
        "than the check costs; the client's CPU time per message and the instructions per message (callgrind, "
        "two runs differenced, so without start and connect) are the steadier figures.",
        "",
        "| workload | code | check_utf8 | msgs/s median [min-max] | x off | client CPU µs/msg | instructions/msg "
        "| x off |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for wkey, label, mode, size, results, instr, alone in rows:
        for b in names:
            off_rate = statistics.median(message_rates(results[(b, "off")]))
            for name, _ in SETTINGS:
                rate = statistics.median(message_rates(results[(b, name)]))
                cpu = cpu_us_per_message(results[(b, name)])
                cpu_text = f"{cpu:.3f}" if cpu is not None else "-"
                ins, ins_off = instr.get((b, name)), instr.get((b, "off"))
                ins_text = f"{ins:,.0f}" if ins is not None else "-"
                ins_ratio = f"{ins / ins_off:.3f}" if ins is not None and ins_off else "-"
                out.append(f"| {label} | {b} | {name} | "
                           f"{range_cell(message_rates(results[(b, name)]), fmt_rate, ' msgs/s')} | "
                           f"{rate / off_rate:.3f} | {cpu_text} | {ins_text} | {ins_ratio} |")
    out += [
        "",
        "What the check adds to a receive, timed in memory by `bench_utf8_check` (median of 15 batches) on the "
        "same texts: where the frame is copied out of the read-ahead (300 B, 2 KB), what checking by that copy "
        "adds to a plain copy (a difference of two timings: below zero it is within their noise); where it is "
        "read straight into place (60 KB)" + (", and everywhere before the change," if both else ",")
        + " the check as a pass of its own. Its share of the receive's CPU time per message with the option off "
        "is the cost of the option; the instructions beside it are callgrind's, on minus off.",
        "",
        "| workload | " + " | ".join(f"{b}: ns/msg | {b}: share | {b}: instructions" for b in names)
        + " | receive CPU µs/msg (off) |",
        "|---|" + "---|---|---|" * len(names) + "---|",
    ]
    verdict = None
    off_cpu_of = {}
    for wkey, label, mode, size, results, instr, alone in rows:
        off_cpu = cpu_us_per_message(results[(names[0], "off")])
        off_cpu_of[wkey] = off_cpu
        cells = []
        shares = {}
        for b in names:
            ns = added_ns(alone[b], mode, size, b == "after")
            shares[b] = ns / (off_cpu * 1e3) if off_cpu else None
            on, off = instr.get((b, "on")), instr.get((b, "off"))
            cells.append(f"{ns:.1f} | " + (f"{shares[b] * 100:.1f} %" if shares[b] is not None else "-") + " | "
                         + (f"{on - off:+,.0f}" if on is not None and off is not None else "-"))
        out.append(f"| {label} | " + " | ".join(cells) + f" | {off_cpu:.3f} |")
        if wkey == TARGET_KEY:
            verdict = shares
        if wkey == "recvev2k":
            # The same events with text beyond ASCII, in memory only.
            cells = []
            for b in names:
                ns = added_ns(alone[b], mode, size, b == "after", "mixed")
                cells.append(f"{ns:.1f} | " + (f"{ns / (off_cpu * 1e3) * 100:.1f} %" if off_cpu else "-") + " | -")
            share = alone[names[0]].get("mixed_non_ascii_share", 0)
            out.append(f"| the same events, {share * 100:.1f} % of bytes beyond ASCII (in memory) | "
                       + " | ".join(cells) + f" | {off_cpu:.3f} |")
    if verdict is not None:
        share = verdict[names[0]]
        out += ["", f"Target: the check costs at most {TARGET * 100:.0f} % of the time of 2 KB receives over ws://. "
                f"Measured: {share * 100:.1f} % of the receive's CPU time"
                + (f" (before: {verdict['before'] * 100:.1f} %)" if both else "")
                + f": {'met' if share <= TARGET else 'NOT met'}."]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


if __name__ == "__main__":
    main()
