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
    elif cmd == "srp":
        # srp A_PRIVATE SALT B_PRIVATE PIN (hex, hex, hex, text): python3-srp as
        # both sides; prints A, B, K, M1 and M2 in hex, one a line.
        from fake_pairing_phone import N_3072_HEX, srp_module
        srp = srp_module()
        group = dict(hash_alg=srp.SHA512, ng_type=srp.NG_CUSTOM, n_hex=N_3072_HEX, g_hex="05")
        salt = bytes.fromhex(sys.argv[3])
        pin = sys.argv[5].encode()
        user = srp.User(b"Pair-Setup", pin, bytes_a=bytes.fromhex(sys.argv[2]), **group)
        _, big_a = user.start_authentication()
        x = srp.gen_x(srp._hash_map[srp.SHA512], salt, b"Pair-Setup", pin)
        N = int(N_3072_HEX, 16)
        verifier = srp.Verifier(b"Pair-Setup", salt, srp.long_to_bytes(pow(5, x, N)), big_a,
                                bytes_b=bytes.fromhex(sys.argv[4]), **group)
        _, big_b = verifier.get_challenge()
        m1 = user.process_challenge(salt, big_b)
        m2 = verifier.verify_session(m1)
        user.verify_session(m2)
        assert m2 is not None and user.get_session_key() == verifier.get_session_key()
        for v in (big_a, big_b, verifier.get_session_key(), m1, m2):
            print(v.hex())
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
