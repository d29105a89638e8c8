#!/usr/bin/python3
"""Independent computation of the end-to-end cryptography for the core tests (python3-cryptography).

Plays the VPN server's side from the protocol description alone:
  derive SHARED_HEX                          -> SHA-256(shared || label), hex
  open-sealed SERVER_SECRET_HEX BOX_HEX      -> plaintext of a sealed box, hex
  server SERVER_SECRET_HEX CLIENT_PUB_HEX CLIENT_PACKET_HEX COUNTER PLAINTEXT_HEX
      -> line 1: plaintext of the client's session packet, hex
         line 2: a server session packet with COUNTER carrying PLAINTEXT, hex
  vectors                                    -> the fixed derive_key vectors committed in derive_key_vectors.txt
Run with Debian's /usr/bin/python3 (python3-cryptography).
"""
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

LABEL = b"tavik-e2e-v2"


def derive_key(shared: bytes) -> bytes:
    return hashlib.sha256(shared + LABEL).digest()


def shared_secret(secret: bytes, public: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))


def main(argv):
    cmd = argv[1]
    if cmd == "derive":
        print(derive_key(bytes.fromhex(argv[2])).hex())
    elif cmd == "open-sealed":
        secret, box = bytes.fromhex(argv[2]), bytes.fromhex(argv[3])
        key = derive_key(shared_secret(secret, box[:32]))
        print(ChaCha20Poly1305(key).decrypt(box[32:44], box[44:], None).hex())
    elif cmd == "server":
        secret, client_pub = bytes.fromhex(argv[2]), bytes.fromhex(argv[3])
        packet, counter, plaintext = bytes.fromhex(argv[4]), int(argv[5]), bytes.fromhex(argv[6])
        aead = ChaCha20Poly1305(derive_key(shared_secret(secret, client_pub)))
        print(aead.decrypt(packet[:12], packet[12:], None).hex())
        nonce = os.urandom(4) + struct.pack("<Q", counter)
        print((nonce + aead.encrypt(nonce, plaintext, None)).hex())
    elif cmd == "vectors":
        for shared in (bytes(32), bytes(range(32)), bytes([0xFF] * 32),
                       bytes.fromhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")):
            print(shared.hex(), derive_key(shared).hex())
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
