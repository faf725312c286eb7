#!/usr/bin/env python3
"""Checks one test_ws_raw --json record with Python's own JSON parser.

    probe_record_check.py RECORD EXPECTED

RECORD is the probe's whole standard output: exactly one line holding one
JSON object. EXPECTED is a JSON object: every key other than "timing_set"
must be in the record with an equal value ("a.b" names the field b of the
object a); "timing_set", when given, lists
the timing fields that must be numbers (the others must be null). The shape of the
record (its keys and their types) and the order of its phase times are
checked on every run. Prints each mismatch; exits 1 when there was one.
"""
import json
import math
import sys

TOP_KEYS = {
    "schema": int, "url": str, "outcome": str, "request_sent": bool, "compressed": bool,
    "events": int, "eose": bool, "messages": int, "receive_errors": int, "notices": list,
    "closed": (dict, type(None)), "auth_challenge": (str, type(None)),
    "close_frame": (dict, type(None)), "timing": dict, "connection": (dict, type(None)),
    "connect_error": (dict, type(None)),
}
# Only with --nip11.
OPTIONAL_KEYS = {"nip11": (dict, type(None)), "nip11_error": (dict, type(None)), "invalid_events": int,
                 "invalid": list}
EVENT_RESULTS = {"bad_id", "bad_signature", "malformed"}
TIMING_KEYS = ["resolve_ms", "tcp_ms", "proxy_ms", "tls_ms", "upgrade_ms", "connect_ms", "first_message_ms",
               "eose_ms", "total_ms"]
CONNECTION_KEYS = {"http_status", "extension", "tls"}
TLS_KEYS = {"version", "cipher", "peer_subject", "peer_issuer", "peer_not_after", "peer_not_after_epoch",
            "verify_result"}
FAILURE_KEYS = {"stage", "system_error", "resolver_error", "http_status", "verify_result", "text"}
OUTCOMES = {"eose", "closed", "empty_message", "connection_lost", "deadline", "connect_failed"}
PREFIXES = {"duplicate", "pow", "blocked", "rate-limited", "invalid", "restricted", "mute", "error",
            "auth-required"}

problems = []


def problem(text):
    problems.append(text)


def no_duplicate_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        problem(f"duplicate keys in {keys}")
    return dict(pairs)


def check_reason(where, value, extra=()):
    if set(value) != {"message", "prefix", *extra}:
        problem(f"{where}: keys {sorted(value)}")
        return
    if not isinstance(value["message"], str):
        problem(f"{where}.message is not a string")
    prefix = value["prefix"]
    if prefix is not None and prefix not in PREFIXES:
        problem(f"{where}.prefix {prefix!r} is not a NIP-01 prefix")
    if prefix is not None and not value["message"].startswith(prefix + ":"):
        problem(f"{where}.prefix {prefix!r} does not start the message")


def check_shape(record):
    for key, kind in TOP_KEYS.items():
        if key not in record:
            problem(f"missing {key}")
        elif not isinstance(record[key], kind) or (kind is int and isinstance(record[key], bool)):
            problem(f"{key} has type {type(record[key]).__name__}")
    for key in set(record) - set(TOP_KEYS):
        if key not in OPTIONAL_KEYS:
            problem(f"unknown key {key}")
        elif not isinstance(record[key], OPTIONAL_KEYS[key]):
            problem(f"{key} has type {type(record[key]).__name__}")
    if ("invalid_events" in record) != ("invalid" in record):
        problem("invalid_events and invalid come together")
    invalid = record.get("invalid", [])
    if isinstance(invalid, list):
        if len(invalid) > 5 or len(invalid) > record.get("invalid_events", 0):
            problem(f"{len(invalid)} invalid events listed of {record.get('invalid_events')}")
        for i, entry in enumerate(invalid):
            if not isinstance(entry, dict) or set(entry) != {"id", "result"}:
                problem(f"invalid[{i}] = {entry!r}")
            elif entry["result"] not in EVENT_RESULTS or not isinstance(entry["id"], (str, type(None))):
                problem(f"invalid[{i}] = {entry!r}")
    if record.get("schema") != 1:
        problem("schema is not 1")
    if record.get("outcome") not in OUTCOMES:
        problem(f"outcome {record.get('outcome')!r}")
    if record.get("eose") != (record.get("outcome") == "eose"):
        problem("eose does not match the outcome")
    for i, notice in enumerate(record.get("notices", [])):
        check_reason(f"notices[{i}]", notice)
    if isinstance(record.get("closed"), dict):
        check_reason("closed", record["closed"], ["subscription"])
    connection, failure = record.get("connection"), record.get("connect_error")
    if (connection is None) == (failure is None):
        problem("wanted exactly one of connection and connect_error")
    if (failure is not None) != (record.get("outcome") == "connect_failed"):
        problem("connect_error does not match the outcome")
    if isinstance(connection, dict):
        if set(connection) != CONNECTION_KEYS:
            problem(f"connection keys {sorted(connection)}")
        tls = connection.get("tls")
        if tls is not None and set(tls) != TLS_KEYS:
            problem(f"connection.tls keys {sorted(tls)}")
        if tls is not None and tls.get("peer_not_after_epoch") is not None:
            import datetime
            shown = datetime.datetime.fromtimestamp(tls["peer_not_after_epoch"], datetime.timezone.utc)
            if shown.strftime("%Y-%m-%dT%H:%M:%SZ") != tls.get("peer_not_after"):
                problem(f"peer_not_after {tls.get('peer_not_after')} is not its epoch value")
    for name in ("connect_error", "nip11_error"):
        if isinstance(record.get(name), dict) and set(record[name]) != FAILURE_KEYS:
            problem(f"{name} keys {sorted(record[name])}")
    frame = record.get("close_frame")
    if isinstance(frame, dict) and (set(frame) != {"code", "reason"} or not isinstance(frame["reason"], str)):
        problem(f"close_frame {frame}")


def check_timing(timing, timing_set):
    """timing_set None: only the order of the figures is checked."""
    if set(timing) != set(TIMING_KEYS):
        problem(f"timing keys {sorted(timing)}")
    for key in TIMING_KEYS:
        value = timing.get(key, "missing")
        if timing_set is None:
            if value is not None and (not isinstance(value, (int, float)) or value < 0):
                problem(f"timing.{key} = {value!r}")
        elif key in timing_set:
            if not isinstance(value, (int, float)) or isinstance(value, bool) or value < 0:
                problem(f"timing.{key} = {value!r}, wanted a duration")
            elif not math.isclose(round(value * 10), value * 10, abs_tol=1e-6):
                problem(f"timing.{key} = {value!r} is finer than 0.1 ms")
        elif value is not None:
            problem(f"timing.{key} = {value!r}, wanted null")
    t = {k: v for k, v in timing.items() if isinstance(v, (int, float))}
    # Each figure is rounded on its own, so a sum may exceed by 0.05 ms a term.
    slack = 0.2
    if "first_message_ms" in t and "eose_ms" in t and t["first_message_ms"] > t["eose_ms"]:
        problem("first message after EOSE")
    if "connect_ms" in t and "total_ms" in t:
        later = max(t.get("eose_ms", 0), t.get("first_message_ms", 0))
        if t["connect_ms"] + later > t["total_ms"] + slack:
            problem(f"connect + REQ-to-message exceeds the total: {t}")
    phases = [t[k] for k in ("resolve_ms", "tcp_ms", "proxy_ms", "tls_ms", "upgrade_ms") if k in t]
    if "connect_ms" in t and sum(phases) > t["connect_ms"] + slack:
        problem(f"connect phases exceed the connect: {t}")


def main():
    text, expected = sys.argv[1], json.loads(sys.argv[2])
    if text.count("\n") != 1 or not text.endswith("\n"):
        problem(f"not one line: {text!r}")
    record = json.loads(text, object_pairs_hook=no_duplicate_keys)
    if not isinstance(record, dict):
        problem("not an object")
        record = {}
    check_shape(record)
    check_timing(record.get("timing", {}), expected.pop("timing_set", None))
    for key, want in expected.items():
        got = record
        for part in key.split("."):
            got = got.get(part, "<missing>") if isinstance(got, dict) else "<missing>"
        if got != want:
            problem(f"{key}: got {json.dumps(got)}, wanted {json.dumps(want)}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
