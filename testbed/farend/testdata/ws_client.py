#!/usr/bin/python3
"""A tavik client written from the protocol description alone (python3-websockets, python3-cryptography),
for the far end's smoke tests. Run with Debian's /usr/bin/python3:

    ws_client.py HOST PORT PIN_HEX SERVER_PUBLIC_HEX TOKEN MODE

It dials wss://HOST:PORT/tavik-relay/ (the certificate checked against PIN_HEX), sends a path handshake,
prints "CREDENTIALS <json>" for the credentials record, sends one stream-0 packet and prints "ECHO OK" when
the same payload comes back. MODE "close" then prints "WAITING" and, when the far end ends the connection,
"CLOSED <code>" (1006: no close frame was received). Errors end it with a message and status 1.
"""
import asyncio
import hashlib
import json
import os
import ssl
import struct
import sys

import websockets
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vectors import TRANSFORMS, compact, derive_key, envelope, layer_keys, seal  # noqa: E402


def inverse_chain(body, params):
    keys = layer_keys(params["key"], params["layers"])
    t, r = params["fn_initor"]["substitution_table"], params["fn_initor"]["random_value"]
    body = list(body)
    for i in reversed(range(len(params["function_combo"]))):
        n = params["function_combo"][i]
        if n < len(TRANSFORMS):
            body = TRANSFORMS[n][1](body, keys[i % params["layers"]], t, r)
    return bytes(body)


def fail(message):
    print("ERROR " + message, flush=True)
    sys.exit(1)


async def main(host, port, pin, server_public_hex, token, mode):
    server_public = bytes.fromhex(server_public_hex)
    eph = X25519PrivateKey.generate()
    eph_public = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    key = hashlib.sha256(eph.exchange(X25519PublicKey.from_public_bytes(server_public)) + b"tavik-e2e-v2").digest()
    aead = ChaCha20Poly1305(key)
    session_id = os.urandom(16)
    table = list(range(256))
    import random
    random.shuffle(table)
    params = {"key": list(os.urandom(32)), "layers": 3, "max_padding": 16, "function_combo": [9, 0, 3],
              "fn_initor": {"substitution_table": table, "random_value": random.randrange(256)}}
    payload_json = compact({"user_token": token, "desired_region": "py"})
    handshake = compact({
        "session_id": list(session_id), "path_id": 0, "eph_public_key": list(eph_public),
        "obfuscation_params": params,
        "e2e_encrypted_payload": list(seal(server_public, os.urandom(32), os.urandom(12), payload_json)),
        "target_server_pubkey_hash": list(hashlib.sha256(server_public).digest()),
    })

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    async with websockets.connect(f"wss://{host}:{port}/tavik-relay/", ssl=ctx, max_size=None,
                                  ping_interval=None, open_timeout=10) as ws:
        cert = ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
        if hashlib.sha256(cert).hexdigest() != pin:
            fail("certificate does not match the pin")
        await ws.send(handshake)

        async def next_packet():
            frame = await asyncio.wait_for(ws.recv(), 10)
            if len(frame) < 21 or frame[:16] != session_id or frame[20] != 0:
                fail("unexpected frame " + frame.hex())
            env = frame[21:]
            pad = env[0]
            packet = inverse_chain(env[1:len(env) - pad], params)
            plain = aead.decrypt(packet[:12], packet[12:], None)
            return struct.unpack(">I", plain[:4])[0], plain[4:]

        stream, body = await next_packet()
        if stream != 0xFFFFFFFF:
            fail("first packet on stream %d" % stream)
        print("CREDENTIALS " + body.decode("utf-8"), flush=True)

        data = os.urandom(200)
        nonce = os.urandom(4) + struct.pack("<Q", 0)
        packet = nonce + aead.encrypt(nonce, struct.pack(">I", 0) + data, None)
        await ws.send(session_id + struct.pack(">I", 0) + bytes([0]) + envelope(packet, params, os.urandom(5)))
        stream, body = await next_packet()
        if stream != 0 or body != data:
            fail("echo differs")
        print("ECHO OK", flush=True)

        if mode == "close":
            print("WAITING", flush=True)
            try:
                await asyncio.wait_for(ws.recv(), 20)
                fail("a message instead of the end")
            except websockets.ConnectionClosed as e:
                code = e.rcvd.code if e.rcvd is not None else 1006
                print("CLOSED %d" % code, flush=True)


if __name__ == "__main__":
    host, port, pin, server_public, token, mode = sys.argv[1:7]
    asyncio.run(main(host, int(port), pin, server_public, token, mode))
