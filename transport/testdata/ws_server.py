#!/usr/bin/python3
"""A WebSocket-over-TLS server for the transport tests (python3-websockets 10.x, legacy server API).

Prints "PORT <n>" on standard output once listening on 127.0.0.1 (port chosen by the system), then serves
until killed. Every event goes to the --log file, one line each, flushed at once:
  SNI <name>|-            server name indication of a TLS connection (- when absent)
  REQUEST <hex>           the raw bytes of the upgrade request, exactly as received
  CLOSE <code> <reason>   how a connection ended (1005: close frame without code; 1006: no close frame)
  LOST -                  the TCP connection is gone (logged for every connection, upgraded or not)
  FRAME <op> <payload>    a control frame received (recorder mode only): opcode, unmasked payload in hex|-
  RECEIVED <n>            a binary message of n bytes taken (sink mode only)

Modes (behaviour after the opening handshake):
  echo    binary messages are echoed back, text messages ignored
  pinging echo, while sending a ping every millisecond (the client answers each with a pong)
  script  sends a text message, a ping, b"payload", an empty binary message, then a close frame
  reject  answers the upgrade with 403
  silent  stops reading and never answers anything
  deaf    stops reading, and sends the binary message b"tick" every 10 ms
  deaf-pinging  the same, with a ping before each tick
  sink    reads every message and sends nothing back; with --deaf-after S it stops reading S seconds after
          the opening handshake (logging "DEAF -")
  mute    completes TLS, reads the upgrade request and never answers it
  recorder  takes every frame itself (the library sees none): logs each control frame, answers the first
          close frame with one of its own, and ends TCP after the client's TLS close
  close-hold   sends a close frame (1000), then stops reading and holds TCP open
  violate-hold sends a frame with a reserved opcode, then stops reading and holds TCP open
"""
import argparse
import asyncio
import http
import socket
import ssl
import sys

import websockets
from websockets.legacy.server import WebSocketServerProtocol

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--mode", default="echo", choices=["echo", "pinging", "script", "reject", "silent", "mute", "recorder", "close-hold",
                             "violate-hold", "deaf", "deaf-pinging", "sink"])
parser.add_argument("--deaf-after", type=float, default=None)
parser.add_argument("--tls", default="any", choices=["any", "1.2", "1.3"])
args = parser.parse_args()

log_file = open(args.log, "a", buffering=1)


def log(line):
    log_file.write(line + "\n")
    log_file.flush()


class RecordingProtocol(WebSocketServerProtocol):
    """Logs the upgrade request's bytes as they arrive, before the library parses them; in recorder mode
    takes the frames after it too."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self._head = b""
        self._head_done = False
        self._frames = bytearray()
        self._answered_close = False

    def data_received(self, data):
        if not self._head_done:
            self._head += data
            end = self._head.find(b"\r\n\r\n")
            if end >= 0:
                self._head_done = True
                log("REQUEST " + self._head[: end + 4].hex())
            super().data_received(data)
        elif args.mode == "recorder":
            self._frames += data
            self._take_frames()
        else:
            super().data_received(data)

    def eof_received(self):
        # The client's TLS close, which it sends once it is done: end TCP then, as a server does.
        if args.mode == "recorder" and self._head_done:
            self.transport.close()
            return None
        return super().eof_received()

    def _take_frames(self):
        buf = self._frames
        while len(buf) >= 2:
            length, pos = buf[1] & 0x7F, 2
            if length >= 126:
                wide = 2 if length == 126 else 8
                if len(buf) < 2 + wide:
                    return
                length, pos = int.from_bytes(buf[2 : 2 + wide], "big"), 2 + wide
            key = buf[pos : pos + 4] if buf[1] & 0x80 else b"\0\0\0\0"
            pos += 4 if buf[1] & 0x80 else 0
            if len(buf) < pos + length:
                return
            opcode = buf[0] & 0x0F
            if opcode >= 8:
                payload = bytes(b ^ key[i % 4] for i, b in enumerate(buf[pos : pos + length]))
                log(f"FRAME {opcode} {payload.hex() or '-'}")
                if opcode == 8 and not self._answered_close:
                    self._answered_close = True
                    self.transport.write(bytes([0x88, len(payload)]) + payload)
            del buf[: pos + length]

    def connection_lost(self, exc):
        log("LOST -")
        super().connection_lost(exc)


async def process_request(path, headers):
    if args.mode == "reject":
        return http.HTTPStatus.FORBIDDEN, [], b"not here\n"
    if args.mode == "mute":
        await asyncio.sleep(3600)
    return None


async def keep_pinging(ws):
    try:
        while True:
            await ws.ping()
            await asyncio.sleep(0.001)
    except websockets.ConnectionClosed:
        pass


async def handler(ws, path=None):
    try:
        if args.mode in ("echo", "pinging"):
            pinger = asyncio.create_task(keep_pinging(ws)) if args.mode == "pinging" else None
            async for message in ws:
                if isinstance(message, bytes):
                    await ws.send(message)
            if pinger:
                pinger.cancel()
        elif args.mode == "script":
            await ws.send("text first")
            await ws.ping(b"are you there")
            await ws.send(b"payload")
            await ws.send(b"")
            await ws.close()
        elif args.mode == "sink":
            async def take():
                async for message in ws:
                    if isinstance(message, bytes):
                        log(f"RECEIVED {len(message)}")
            if args.deaf_after is None:
                await take()
            else:
                try:
                    await asyncio.wait_for(take(), args.deaf_after)
                except asyncio.TimeoutError:
                    # Nothing more leaves the socket: the TLS layer stops reading it at the first byte it
                    # would otherwise buffer (256 KiB by default) for a reader that does not read.
                    ws.transport.set_read_buffer_limits(high=1, low=0)
                    ws.transport.pause_reading()
                    log("DEAF -")
                    await asyncio.sleep(3600)
        elif args.mode == "silent":
            ws.transport.pause_reading()
            await asyncio.sleep(3600)
        elif args.mode in ("deaf", "deaf-pinging"):
            ws.transport.pause_reading()
            while True:
                if args.mode == "deaf-pinging":
                    await ws.ping()
                await ws.send(b"tick")
                await asyncio.sleep(0.01)
        elif args.mode == "recorder":
            await asyncio.sleep(3600)
        elif args.mode in ("close-hold", "violate-hold"):
            ws.transport.pause_reading()
            ws.transport.write(b"\x88\x02\x03\xe8" if args.mode == "close-hold" else b"\x83\x00")
            await asyncio.sleep(3600)
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    log(f"CLOSE {ws.close_code} {ws.close_reason!r}")


def sni_callback(sslobj, name, ctx):
    log(f"SNI {name if name is not None else '-'}")


async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.tls == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif args.tls == "1.3":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    ctx.sni_callback = sni_callback
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.mode == "sink":
        # A fixed receive buffer of a modest size (the kernel would grow it while the peer reads), so that
        # once the sink stops reading the window closes within seconds even on a slow link.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.bind(("127.0.0.1", 0))
    async with websockets.serve(handler, sock=listener, ssl=ctx, create_protocol=RecordingProtocol,
                                process_request=process_request, compression=None, ping_interval=None,
                                close_timeout=2) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


try:
    asyncio.run(main())
except KeyboardInterrupt:
    sys.exit(0)
