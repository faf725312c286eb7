#!/usr/bin/python3
"""A WebSocket echo server that compresses, for the permessage-deflate tests.

  deflate_echo.py [--no-server-takeover] [--no-client-takeover]
                  [--server-max-window-bits N] [--client-max-window-bits N]

Listens on 127.0.0.1 on a free port and prints "READY <port>" once it does.
Every text message is sent back as it came; the text "stats" is answered
with "compressed=N", N being the count of client messages that arrived
compressed (RSV1 set). Exits when its standard input ends.
"""
import argparse
import asyncio
import sys
import threading

import websockets
from websockets.extensions.permessage_deflate import PerMessageDeflate, ServerPerMessageDeflateFactory

compressed_messages = 0


class CountingDeflate(PerMessageDeflate):
    def decode(self, frame, *, max_size=None):
        global compressed_messages
        if frame.rsv1:
            compressed_messages += 1
        return super().decode(frame, max_size=max_size)


class CountingFactory(ServerPerMessageDeflateFactory):
    def process_request_params(self, params, accepted_extensions):
        response, extension = super().process_request_params(params, accepted_extensions)
        extension.__class__ = CountingDeflate
        return response, extension


async def echo(websocket, *unused):
    async for message in websocket:
        if message == "stats":
            await websocket.send(f"compressed={compressed_messages}")
        else:
            await websocket.send(message)


def exit_when_stdin_ends():
    sys.stdin.read()
    import os
    os._exit(0)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--no-server-takeover", action="store_true")
    p.add_argument("--no-client-takeover", action="store_true")
    p.add_argument("--server-max-window-bits", type=int)
    p.add_argument("--client-max-window-bits", type=int)
    a = p.parse_args()
    factory = CountingFactory(
        server_no_context_takeover=a.no_server_takeover,
        client_no_context_takeover=a.no_client_takeover,
        server_max_window_bits=a.server_max_window_bits,
        client_max_window_bits=a.client_max_window_bits,
    )
    async with websockets.serve(echo, "127.0.0.1", 0, extensions=[factory], compression=None,
                                max_size=1 << 24) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"READY {port}", flush=True)
        await asyncio.Future()


threading.Thread(target=exit_when_stdin_ends, daemon=True).start()
asyncio.run(main())
