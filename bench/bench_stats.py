"""What the benchmark scripts share once the runs are in: the order of the
clients in each round, medians with their range, and the text of the
result tables."""
import datetime
import statistics


def in_turn(items, rnd):
    """The order for round `rnd`: the list rotated by one a round, so that
    every client runs first, last and in between equally often (for two
    clients, every other round reversed)."""
    shift = rnd % len(items)
    return items[shift:] + items[:shift]


def spread(values):
    """(median, min, max)."""
    return statistics.median(values), min(values), max(values)


def message_rates(runs):
    """Messages per second of each run's timed phase."""
    return [r["messages"] / r["seconds"] for r in runs]


def cpu_us_per_message(runs):
    """Median CPU time per message in µs (user + system of the timed phase),
    None when no run measured it."""
    cpu = [r["cpu_s"] / r["messages"] * 1e6 for r in runs if r.get("cpu_s", -1) >= 0]
    return statistics.median(cpu) if cpu else None


def fmt_rate(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f} M"
    if v >= 1e3:
        return f"{v / 1e3:.1f} k"
    return f"{v:.0f}"


def range_text(median, lo, hi, fmt=fmt_rate, unit="", brackets="[]"):
    """"median unit [min-max]"."""
    return f"{fmt(median)}{unit} {brackets[0]}{fmt(lo)}-{fmt(hi)}{brackets[1]}"


def range_cell(values, fmt=fmt_rate, unit="", brackets="[]"):
    return range_text(*spread(values), fmt=fmt, unit=unit, brackets=brackets)


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def instruction_table(instr, runs):
    """The markdown lines of callgrind's instructions per message, ours
    beside Beast's, for the runs' keys (as run.py's callgrind_instructions
    gives them)."""
    lines = ["### Instructions per message (callgrind)", "",
             "User-space instructions, from two runs of different length, so the process start and the "
             "connect cancel out. The kernel's work is not counted.", "",
             "| workload | nostr_ws (ours) | Boost.Beast | ours / Beast |", "|---|---|---|---|"]
    for key, *_ in runs:
        row = instr.get(key, {})
        ours, beast = row.get("ours"), row.get("beast")
        ratio = f"{ours / beast:.2f}" if ours and beast else ""
        lines.append(f"| {row.get('label', key)} | {ours:.0f} | {beast:.0f} | {ratio} |" if ours and beast
                     else f"| {row.get('label', key)} | {ours or ''} | {beast or ''} | |")
    return lines + [""]
