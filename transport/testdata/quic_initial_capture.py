#!/usr/bin/python3
"""Captures the TLS ClientHello that a QUIC client sends in its Initial packets (RFC 9001), decrypted here
independently of the client's own QUIC library (python3-cryptography).

Prints "PORT <n>" once bound to the loopback address (--ipv6 for [::1]) with a port chosen by the system;
then reads datagrams, removes the Initial packets' header protection, decrypts them with the keys derived
from the client's first destination connection id, joins the CRYPTO frames, and once a whole ClientHello
handshake message has arrived prints "CRYPTO <hex>" (the handshake message, without a record header) and
exits. It never answers, so the client sees a server that does not respond.
"""
import argparse
import socket
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

INITIAL_SALT_V1 = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def hkdf_extract(salt, ikm):
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(ikm)
    return h.finalize()


def hkdf_expand_label(secret, label, length):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    out, block, counter = b"", b"", 1
    while len(out) < length:
        h = hmac.HMAC(secret, hashes.SHA256())
        h.update(block + info + bytes([counter]))
        block = h.finalize()
        out += block
        counter += 1
    return out[:length]


def varint(data, pos):
    first = data[pos]
    length = 1 << (first >> 6)
    value = first & 0x3F
    for b in data[pos + 1:pos + length]:
        value = value << 8 | b
    return value, pos + length


def initial_payloads(datagram, keys):
    """Yields the decrypted payload of every Initial packet in the datagram."""
    pos = 0
    while pos < len(datagram):
        first = datagram[pos]
        if first & 0x80 == 0:
            return  # a short header packet ends the datagram
        start = pos
        version = int.from_bytes(datagram[pos + 1:pos + 5], "big")
        pos += 5
        dcid_len = datagram[pos]
        dcid = datagram[pos + 1:pos + 1 + dcid_len]
        pos += 1 + dcid_len
        scid_len = datagram[pos]
        pos += 1 + scid_len
        packet_type = (first >> 4) & 0x03
        if packet_type == 0:
            token_len, pos = varint(datagram, pos)
            pos += token_len
        length, pos = varint(datagram, pos)
        pn_offset, end = pos, pos + length
        if version != 1 or packet_type != 0:
            pos = end
            continue
        if keys.get("dcid") is None:
            keys["dcid"] = dcid
            client = hkdf_expand_label(hkdf_extract(INITIAL_SALT_V1, dcid), b"client in", 32)
            keys["key"] = hkdf_expand_label(client, b"quic key", 16)
            keys["iv"] = hkdf_expand_label(client, b"quic iv", 12)
            keys["hp"] = hkdf_expand_label(client, b"quic hp", 16)
        sample = datagram[pn_offset + 4:pn_offset + 20]
        mask = Cipher(algorithms.AES(keys["hp"]), modes.ECB()).encryptor().update(sample)
        header = bytearray(datagram[start:pn_offset + 4])
        header[0] ^= mask[0] & 0x0F
        pn_len = (header[0] & 0x03) + 1
        header = header[:pn_offset - start + pn_len]
        for i in range(pn_len):
            header[pn_offset - start + i] ^= mask[1 + i]
        pn = int.from_bytes(header[pn_offset - start:], "big")
        nonce = bytes(a ^ b for a, b in zip(keys["iv"], pn.to_bytes(12, "big")))
        ciphertext = datagram[pn_offset + pn_len:end]
        yield AESGCM(keys["key"]).decrypt(nonce, ciphertext, bytes(header))
        pos = end


def crypto_frames(payload):
    """Yields (offset, data) of the CRYPTO frames; stops at a frame it does not know."""
    pos = 0
    while pos < len(payload):
        frame_type = payload[pos]
        if frame_type in (0x00, 0x01):  # PADDING, PING
            pos += 1
        elif frame_type == 0x06:
            offset, pos = varint(payload, pos + 1)
            length, pos = varint(payload, pos)
            yield offset, payload[pos:pos + length]
            pos += length
        else:
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ipv6", action="store_true")
    args = parser.parse_args()
    family = socket.AF_INET6 if args.ipv6 else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind(("::1" if args.ipv6 else "127.0.0.1", 0))
    sock.settimeout(20)
    print(f"PORT {sock.getsockname()[1]}", flush=True)
    keys, stream = {}, {}
    while True:
        datagram = sock.recv(65536)
        for payload in initial_payloads(datagram, keys):
            for offset, data in crypto_frames(payload):
                stream[offset] = data
        joined = b""
        while len(joined) in stream:
            joined += stream[len(joined)]
        if len(joined) >= 4 and len(joined) >= 4 + int.from_bytes(joined[1:4], "big"):
            message = joined[:4 + int.from_bytes(joined[1:4], "big")]
            print(f"CRYPTO {message.hex()}", flush=True)
            return 0


if __name__ == "__main__":
    sys.exit(main())
