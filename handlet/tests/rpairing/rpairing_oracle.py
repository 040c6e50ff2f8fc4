"""Independent peers for the remote-pairing tests, run with Debian's python3:
the standard library's uuid and plistlib, python3-cryptography's
ChaCha20Poly1305, and RFC 8032's own point decoding in plain integers."""
import os
import plistlib
import random
import sys
import uuid

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

P = 2**255 - 19
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def decodes(key):
    """RFC 8032 section 5.1.3: does the encoding name a curve point?"""
    y = int.from_bytes(key, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    if y >= P:
        return False
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x = u * pow(v, 3, P) * pow(u * pow(v, 7, P), (P - 5) // 8, P) % P
    if (v * x * x - u) % P != 0:
        if (v * x * x + u) % P != 0:
            return False
        x = x * SQRT_M1 % P
    if x == 0 and sign == 1:
        return False
    return True


def main():
    cmd = sys.argv[1]
    if cmd == "uuid3":
        print(uuid.uuid3(uuid.NAMESPACE_DNS, sys.argv[2]))
    elif cmd == "points":
        rng = random.Random(int(sys.argv[3]))
        for _ in range(int(sys.argv[2])):
            key = bytes(rng.getrandbits(8) for _ in range(32))
            print(key.hex(), int(decodes(key)))
    elif cmd == "point":
        print(int(decodes(bytes.fromhex(sys.argv[2]))))
    elif cmd == "write-plist":
        # write-plist xml|binary PATH key=kind:value ... (kind: data hex, string, int)
        root = {}
        for arg in sys.argv[4:]:
            key, spec = arg.split("=", 1)
            kind, value = spec.split(":", 1)
            root[key] = bytes.fromhex(value) if kind == "data" else int(value) if kind == "int" else value
        fmt = plistlib.FMT_XML if sys.argv[2] == "xml" else plistlib.FMT_BINARY
        with open(sys.argv[3], "wb") as f:
            plistlib.dump(root, f, fmt=fmt, sort_keys=False)
    elif cmd == "read-plist":
        with open(sys.argv[2], "rb") as f:
            root = plistlib.load(f)
        for key, value in root.items():
            shown = value.hex() if isinstance(value, bytes) else value
            print(f"{key}={type(value).__name__}:{shown}")
    elif cmd == "seal":
        # seal KEY NONCE PLAINTEXT (hex): the ciphertext and tag
        aead = ChaCha20Poly1305(bytes.fromhex(sys.argv[2]))
        print(aead.encrypt(bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]), None).hex())
    elif cmd == "open":
        aead = ChaCha20Poly1305(bytes.fromhex(sys.argv[2]))
        try:
            print(aead.decrypt(bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]), None).hex())
        except Exception:
            print("fail")
            sys.exit(1)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
