#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/: small hand-made inputs for each
fuzz target. The files are committed; run this again after changing it."""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(opcode, payload=b"", fin=True, mask=None, form=None, stated=None):
    n = len(payload) if stated is None else stated
    out = bytes([(0x80 if fin else 0) | opcode])
    m = 0x80 if mask else 0
    if form is None:
        form = 7 if n <= 125 else 16 if n <= 0xFFFF else 64
    if form == 7:
        out += bytes([m | n])
    elif form == 16:
        out += bytes([m | 126]) + struct.pack(">H", n)
    else:
        out += bytes([m | 127]) + struct.pack(">Q", n)
    if mask:
        out += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return out + payload


def close_payload(code, reason=b""):
    return struct.pack(">H", code) + reason


# Stream target: mode (bit 0 built frames, bit 1 log sink), split selector,
# two bytes of capacity indexes (nibbles into 1 2 3 9 10 16 64 126 127 200
# 4096 16385 65536 65545 70000 131072).
WHOLE, BYTES = 0x00, 0x01
RANDOM7, RANDOM300 = 0x04 | (3 << 3), 0x05 | (9 << 3)
CAP64 = b"\x66\x66"
CAP_MIX = b"\x36\x0a"  # 9, 64, 4096, 1


def raw(stream, split=WHOLE, caps=CAP64, log=False):
    return bytes([2 if log else 0, split]) + caps + stream


def built(descs, split=WHOLE, caps=CAP64):
    return bytes([1, split]) + caps + b"".join(descs)


def desc(opcode, length, fin=True, masked=False, form=0, fill=0):
    b0 = opcode | (0x10 if fin else 0) | (0x20 if masked else 0) | (form << 6)
    return bytes([b0, length & 0xFF, length >> 8, fill])


def compressed(params, messages, split=WHOLE, caps=CAP64, tail=b""):
    """A negotiated connection (mode bit 2, bit 3 clear): params bit 0 no server context
    takeover, bits 1-3 window bits - 8, bit 4 raw bytes follow."""
    return bytes([4, split]) + caps + bytes([params]) + b"".join(messages) + tail


TWISTS = {"stall": 0, "rsv1_ping": 1, "rsv1_continuation": 2, "truncated": 3}


def zmsg(length, fragments=1, ping=False, masked=False, final=False, plain=False, zeros=False, fill=0, twist=None,
         cut=1):
    """twist: one of TWISTS (b0 bit 7, b3's low bits; cut is 1 to 4 bytes for "truncated")."""
    b0 = (fragments - 1) | (4 if ping else 0) | (8 if masked else 0) | (0x10 if final else 0)
    b0 |= (0x20 if plain else 0) | (0x40 if zeros else 0)
    if twist is not None:
        b0 |= 0x80
        fill = (fill & ~15) | ((cut - 1) << 2) | TWISTS[twist]
    return bytes([b0, length & 0xFF, length >> 8, fill])


KEY = b"\x37\xfa\x21\x3d"
stream = {
    "deflate_takeover": compressed(7 << 1, [zmsg(300), zmsg(300, fill=5), zmsg(0), zmsg(60, plain=True)], RANDOM7),
    "deflate_no_takeover_window8": compressed(1, [zmsg(500, 3, ping=True, masked=True), zmsg(200)], BYTES),
    "deflate_capacity_edge": compressed(7 << 1, [zmsg(63), zmsg(64), zmsg(62)], caps=b"\x66\x66"),
    "deflate_final_block": compressed(7 << 1, [zmsg(100, final=True), zmsg(100)]),
    "deflate_bomb": compressed(7 << 1, [zmsg(65535, 4, zeros=True), zmsg(40)], 0x06, b"\xaa\xaa"),
    "deflate_stall": compressed(7 << 1, [zmsg(300, 3, ping=True, twist="stall"), zmsg(300, fill=4)], RANDOM7),
    "deflate_stall_oversized": compressed(7 << 1, [zmsg(900, 2, twist="stall"), zmsg(300)], caps=b"\x66\x66"),
    "deflate_rsv1_ping": compressed(7 << 1, [zmsg(200), zmsg(200, 2, twist="rsv1_ping")]),
    "deflate_rsv1_continuation": compressed(1, [zmsg(200, 3, twist="rsv1_continuation")], BYTES),
    "deflate_truncated": compressed(7 << 1, [zmsg(300), zmsg(330, twist="truncated", cut=3)]),
    "deflate_truncated_final": compressed(7 << 1, [zmsg(300, 2, final=True, twist="truncated", cut=1)]),
    "deflate_failed_sends": compressed(0x20 | (7 << 1), [zmsg(100), zmsg(100), zmsg(100), zmsg(100), zmsg(100)]),
    "deflate_failed_sends_every_fifth": compressed(0xE0 | (7 << 1), [zmsg(80)] * 8, RANDOM7),
    "deflate_raw_tail": compressed(0x10 | (7 << 1), [zmsg(50)], RANDOM7,
                                   tail=b"\x80" + bytes([0xC1, 0x03, 0xff, 0xff, 0xff]) + frame(1, b"x")),
    "text": raw(frame(1, b"hello"), log=True),
    "text_bytes": raw(frame(1, b"hello") + frame(1, b"ok"), BYTES),
    "capacity_exact": raw(frame(1, b"hello"), caps=b"\x00\x00"),
    "len16": raw(frame(1, b"x" * 300), RANDOM300, b"\xaa\xaa"),
    "len64_form": raw(frame(1, b"hi", form=64), BYTES),
    "len16_form": raw(frame(1, b"abc", form=16)),
    "masked": raw(frame(1, b"secret", mask=KEY), BYTES),
    "empty_text": raw(frame(1) + frame(1, b"a")),
    "close_1000": raw(frame(8, close_payload(1000)) + frame(1, b"after")),
    "close_empty": raw(frame(8)),
    "ping_text": raw(frame(9, b"abc") + frame(1, b"after")),
    "pong_marked": raw(frame(10, b"p" * 40) + frame(10)),
    "binary": raw(frame(2, b"bin") + frame(1, b"t")),
    "stray_continuation": raw(frame(0, b"c") + frame(1, b"t")),
    "reserved_opcodes": raw(frame(3, b"r") + frame(11) + frame(1, b"t", mask=KEY)),
    "rsv_bits": raw(bytes([0xF1, 1]) + b"r"),
    "fragments_ping": raw(frame(1, b"ab", fin=False) + frame(0, b"cd", fin=False) + frame(9, b"p") +
                          frame(0, b"ef"), RANDOM7),
    "fragments_too_long": raw(frame(1, b"abcd", fin=False) + frame(0, b"efgh", fin=False) + frame(0, b"ijkl") +
                              frame(1, b"ok"), caps=b"\x44\x44"),
    "text_inside_fragments": raw(frame(1, b"ab", fin=False) + frame(1, b"cd") + frame(1, b"ok")),
    "close_inside_fragments": raw(frame(1, b"ab", fin=False) + frame(8, close_payload(1001))),
    "oversized_drained": raw(frame(1, b"y" * 100) + frame(1, b"next"), caps=b"\x55\x55"),
    "len64_ten_drained": raw(bytes([0x81, 127, 0, 0, 0, 1, 0, 0, 0, 10]) + b"short"),
    "len64_max": raw(frame(1, b"abc", stated=(1 << 63) - 1)),
    "cut_header": raw(b"\x81"),
    "cut_ext16": raw(b"\x81\x7e\x01"),
    "cut_mask": raw(b"\x81\x85\x01\x02"),
    "cut_payload": raw(frame(1, b"abc" + frame(1, b"INNER"))[:6], BYTES),
    "mixed_caps": raw(frame(1, b"x" * 20) + frame(10, b"y") + frame(1, b"z" * 70), RANDOM7, CAP_MIX),
    "built_large": built([desc(1, 65535, fill=3), desc(1, 5)], 0x06 | (1 << 3), b"\xee\xdd"),
    "built_direct_read": built([desc(1, 40000, fin=False), desc(9, 30), desc(0, 30000)], 0x06, b"\xee\xee"),
    "built_lies": built([desc(1, 3, form=3, fill=1), desc(1, 4)]),
    "built_fragments": built([desc(1, 10, fin=False, masked=True), desc(10, 3), desc(0, 10, form=2)], RANDOM7),
}

handshake_ok = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
# Handshake target: split selector, host choice (0 name, 1 ::1, 2 IPv4, 3 too long).
handshake = {
    "accepted": b"\x00\x00" + handshake_ok,
    "accepted_bytes": b"\x01\x01" + handshake_ok,
    "accepted_frames_behind": b"\x00\x02" + handshake_ok + frame(1, b'["AUTH","challenge"]'),
    "accepted_lowercase": b"\x05\x00" + handshake_ok.replace(b"Sec-WebSocket-Accept", b"sec-websocket-accept")
    .replace(b"Upgrade: websocket", b"upgrade: WebSocket"),
    "accepted_two_accepts": b"\x00\x00" + handshake_ok[:-2] + b"Sec-WebSocket-Accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\t\r\n\r\n",
    "refused_wrong_accept": b"\x00\x00" + handshake_ok.replace(b"s3pP", b"AAAA"),
    "refused_second_accept_wrong": b"\x00\x00" + handshake_ok[:-2] + b"Sec-WebSocket-Accept: x\r\n\r\n",
    "refused_no_accept": b"\x00\x00" + b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
    "refused_status_200": b"\x00\x00" + handshake_ok.replace(b"101 Switching Protocols", b"200 OK"),
    "refused_no_upgrade": b"\x00\x00" + handshake_ok.replace(b"Upgrade: websocket\r\n", b""),
    "refused_unterminated": b"\x00\x00" + handshake_ok[:-2],
    "refused_nul": b"\x00\x00" + handshake_ok[:20] + b"\x00" + handshake_ok[20:],
    "refused_long_host": b"\x00\x03" + handshake_ok,
    "refused_unoffered_extension": b"\x00\x00" + handshake_ok[:-2] + b"Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
    "refused_unoffered_extension_spaced_name": b"\x04\x00" + handshake_ok[:-2]
    + b" sec-websocket-extensions\t: x-other\r\n\r\n",
    "refused_second_accept_spaced_name": b"\x00\x00" + handshake_ok[:-2] + b"Sec-WebSocket-Accept : x\r\n\r\n",
    "accepted_empty_extension_list": b"\x00\x00" + handshake_ok[:-2] + b"Sec-WebSocket-Extensions: , \r\n\r\n",
}

url = {
    "ipv4_port_path": b"ws://127.0.0.1:7447/",
    "wss_path_query": b"wss://relay.example/path?x=1#frag",
    "ipv6": b"ws://[::1]:7447",
    "ipv6_unclosed": b"ws://[::1",
    "ipv6_junk_after": b"ws://[::1]x/",
    "query_first": b"ws://host?x",
    "fragment_first": b"wss://host#f",
    "other_scheme": b"http://host/",
    "space": b"ws://a b/",
    "control": b"ws://host/\r\nX: y",
    "negative_port": b"ws://host:-1/",
    "huge_port": b"ws://host:99999999999999999999/",
    "empty_port": b"wss://host:",
    "empty_host": b"ws://",
}

relay_message = {
    "event": b'["EVENT","sub1",{"id":"ab","pubkey":"cd","created_at":1700000000,"kind":1,"tags":[["p","x"]],'
             b'"content":"hi \\u00e9\\n","sig":"ef"}]',
    "eose": b'["EOSE","sub1"]',
    "ok": b'["OK","ab",true,""]',
    "notice": b'["NOTICE","slow down"]',
    "auth": b'["AUTH","challenge-123"]',
    "closed": b'["CLOSED","sub1","error: shutting down"]',
    "count": b'["COUNT","sub1",{"count":42}]',
    "not_string_first": b"[1,2]",
    "empty_array": b"[]",
    "object": b'{"a":1}',
    "nul_in_type": b'["\\u0000x"]',
    "trailing": b'["A"] ["B"]',
    "numbers": b'["N",1e400,-0,0.1,123456789012345678901234567890]',
    "deep": b'["D",' + b"[" * 50 + b"]" * 50 + b"]",
    "filters": b'["REQ","s",{"kinds":[1],"limit":10},{"authors":["a"]}]',
}


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


write("stream", stream)
write("handshake", handshake)
write("url", url)
write("relay_message", relay_message)
