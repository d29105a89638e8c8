#!/usr/bin/python3
"""Fixed vectors for the far end's server-only pieces, computed from the protocol description alone.

Run with Debian's /usr/bin/python3 (python3-cryptography); writes vectors.json next to this script:
    /usr/bin/python3 testbed/farend/testdata/vectors.py
Everything is deterministic (fixed secrets, nonces, padding), so the file is committed and the tests only
read it. Nothing here is shared with the C++ code: the transforms, the envelope, the sealed box, the session
packet, the handshake JSON and the frame layout are written out again from their description.
"""
import hashlib
import json
import os
import random
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

LABEL = b"tavik-e2e-v2"
D, A, S = 7, 3, 53  # rotation divisor, rotation addend, layer-key step


def raw_public(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def derive_key(secret, public):
    shared = X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))
    return hashlib.sha256(shared + LABEL).digest()


# ---- transforms: (forward, inverse) on (data, key, table, r) ----

def rotl(x, n):
    n %= 8
    return ((x << n) | (x >> (8 - n))) & 0xFF


def rotr(x, n):
    return rotl(x, 8 - (n % 8))


def s_of(k):
    return (k + k // D + A) % 256


def t_of(k, i):
    return (k + ((k + i) % 256) // D + i + A) % 256


def kb(key, i):
    return key[i % len(key)]


def inv_table(t):
    u = [0] * 256
    for j, v in enumerate(t):
        u[v] = j % 256
    return u


def swap_pairs(d, *_):
    d = list(d)
    for j in range(0, len(d) - 1, 2):
        d[j], d[j + 1] = d[j + 1], d[j]
    return d


def div_swap(d, *_):
    h = len(d) // 2
    return list(d[h:]) + list(d[:h])


def div_swap_inv(d, *_):
    h = len(d) // 2
    return list(d[len(d) - h:]) + list(d[:len(d) - h])


def rev_bits(x):
    return int(f"{x:08b}"[::-1], 2)


TRANSFORMS = [
    (lambda d, k, t, r: [rotl(x, s_of(kb(k, i))) ^ kb(k, i) for i, x in enumerate(d)],
     lambda d, k, t, r: [rotr(x ^ kb(k, i), s_of(kb(k, i))) for i, x in enumerate(d)]),
    (swap_pairs, swap_pairs),
    (lambda d, *_: list(reversed(d)), lambda d, *_: list(reversed(d))),
    (div_swap, div_swap_inv),
    (lambda d, k, t, r: [rotl(x, s_of(kb(k, i))) for i, x in enumerate(d)],
     lambda d, k, t, r: [rotr(x, s_of(kb(k, i))) for i, x in enumerate(d)]),
    (lambda d, k, t, r: [x ^ kb(k, i) for i, x in enumerate(d)],
     lambda d, k, t, r: [x ^ kb(k, i) for i, x in enumerate(d)]),
    (lambda d, *_: [x ^ 0xFF for x in d], lambda d, *_: [x ^ 0xFF for x in d]),
    (lambda d, *_: [rev_bits(x) for x in d], lambda d, *_: [rev_bits(x) for x in d]),
    (lambda d, k, t, r: [rotl(x, t_of(kb(k, i), i)) for i, x in enumerate(d)],
     lambda d, k, t, r: [rotr(x, t_of(kb(k, i), i)) for i, x in enumerate(d)]),
    (lambda d, k, t, r: [t[x] for x in d], lambda d, k, t, r: [inv_table(t)[x] for x in d]),
    (lambda d, k, t, r: [(x + r) % 256 for x in d], lambda d, k, t, r: [(x - r) % 256 for x in d]),
]


def layer_keys(key, layers):
    return [[(key[j] + (l * S) % 256 + j) % 256 for j in range(len(key))] for l in range(layers)]


def forward_chain(data, params):
    keys = layer_keys(params["key"], params["layers"])
    t, r = params["fn_initor"]["substitution_table"], params["fn_initor"]["random_value"]
    body = list(data)
    for i, n in enumerate(params["function_combo"]):
        if n < len(TRANSFORMS):
            body = TRANSFORMS[n][0](body, keys[i % params["layers"]], t, r)
    return bytes(body)


def envelope(data, params, padding):
    return bytes([len(padding)]) + forward_chain(data, params) + padding


# ---- records, sealed box, session packets, frames ----

def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def seal(server_public, eph_secret, nonce, plaintext):
    key = derive_key(eph_secret, server_public)
    return raw_public(eph_secret) + nonce + ChaCha20Poly1305(key).encrypt(nonce, plaintext, None)


def session_packet(key, prefix, counter, plaintext):
    nonce = prefix + struct.pack("<Q", counter)
    return nonce + ChaCha20Poly1305(key).encrypt(nonce, plaintext, None)


def frame(session_id, seq, path_id, payload):
    return session_id + struct.pack(">I", seq) + bytes([path_id]) + payload


def main():
    rng = random.Random(13)
    rbytes = lambda n: bytes(rng.randrange(256) for _ in range(n))

    server_secret = bytes(range(1, 33))
    server_public = raw_public(server_secret)
    client_secret = bytes(range(101, 133))
    client_public = raw_public(client_secret)
    key = derive_key(client_secret, server_public)
    assert key == derive_key(server_secret, client_public)
    session_id = bytes(range(0xA0, 0xB0))

    payload_json = compact({"user_token": "tok\"en\\1", "desired_region": "Zürich"})
    sealed_box = seal(server_public, rbytes(32), rbytes(12), payload_json)

    out = {
        "server_secret": server_secret.hex(),
        "server_public": server_public.hex(),
        "sealed": [
            {"box": sealed_box.hex(), "plaintext": payload_json.hex()},
            {"box": seal(server_public, rbytes(32), rbytes(12), b"").hex(), "plaintext": ""},
        ],
        "client_public": client_public.hex(),
        "session_id": session_id.hex(),
        "downlink": [],
        "paths": [],
    }

    # Paths with combinations that together use every transform, a combination longer than its layer count,
    # and an entry of 11 or more (skipped, but keeping its position's layer).
    combos = [([0, 1, 2], 3), ([3, 4, 5, 6], 2), ([7, 8, 9, 10], 3), ([5, 12, 9], 3)]
    counter = 0
    for path_id, (combo, layers) in enumerate(combos):
        table = list(range(256))
        rng.shuffle(table)
        params = {"key": list(rbytes(32)), "layers": layers, "max_padding": 16, "function_combo": combo,
                  "fn_initor": {"substitution_table": table, "random_value": rng.randrange(256)}}
        handshake = compact({
            "session_id": list(session_id),
            "path_id": path_id,
            "eph_public_key": list(client_public),
            "obfuscation_params": params,
            "e2e_encrypted_payload": list(sealed_box),
            "target_server_pubkey_hash": list(hashlib.sha256(server_public).digest()),
        })
        frames = []
        for size in (0, 1, 7, 100):
            stream = 0 if size else 0xFFFFFFFF
            plaintext = struct.pack(">I", stream) + rbytes(size)
            packet = session_packet(key, rbytes(4), counter, plaintext)
            seq = counter
            counter += 1
            env = envelope(packet, params, rbytes(1 + rng.randrange(16)))
            frames.append({"frame": frame(session_id, seq, path_id, env).hex(), "seq": seq,
                           "plaintext": plaintext.hex()})
        down_packet = bytes(range(40))
        out["paths"].append({"handshake": handshake.decode("utf-8"), "path_id": path_id, "frames": frames,
                             "packet": down_packet.hex(), "body": forward_chain(down_packet, params).hex()})

    for down_counter, size in enumerate((0, 5, 1400)):
        prefix = rbytes(4)
        plaintext = struct.pack(">I", 0) + rbytes(size)
        out["downlink"].append({"counter": down_counter, "prefix": prefix.hex(), "plaintext": plaintext.hex(),
                                "packet": session_packet(key, prefix, down_counter, plaintext).hex()})

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "vectors.json"), "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
