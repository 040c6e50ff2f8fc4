"""The phone's side of the pairing control channel on an RPPairing socket,
run with Debian's python3 and python3-cryptography, independent of the
client's code.

    fake_pairing_phone.py PORT MODE HOST_ED25519_PUBLIC_HEX

Connects to 127.0.0.1:PORT (the test holds the listening end), plays one
pair-verify in MODE, then reads whatever else arrives until the other side
closes, and prints one JSON report of what it saw on standard output.

Modes: accept, refuse2 (ErrorResponse in message 2), refuse4 (ErrorResponse
in message 4), nohandshake (answer without response._1), rejected
(pairingRejectedWithError for message 1), bigm2 (message 2 with a 300-byte
EncryptedData split into two items ahead of the public key), smallorder
(message 2 carries a small-order public key), shortkey (a 31-byte key, then a
good one), nokey (no key at all), notbase64 (data that is not base64).
Modes "setup-VARIANT" refuse pair-verify in message 2 and then serve
pair-setup, with python3-srp as the SRP server (see serve_pair_setup).
Every frame goes out in three writes so that the reader meets partial reads.
"""
import base64
import json
import os
import socket
import struct
import sys
import time

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def tlv_decode(data):
    """HAP-style: consecutive items of one type are one value."""
    items, sizes, i = [], [], 0
    while i + 2 <= len(data):
        t, n = data[i], data[i + 1]
        v = data[i + 2:i + 2 + n]
        if len(v) != n:
            raise ValueError("truncated item")
        sizes.append(n)
        if items and items[-1][0] == t and items[-1][2] == 255:
            items[-1] = (t, items[-1][1] + v, n)
        else:
            items.append((t, v, n))
        i += 2 + n
    return [(t, v) for t, v, _ in items], sizes


def tlv_encode(items):
    out = b""
    for t, v in items:
        while True:
            out += bytes([t, min(len(v), 255)]) + v[:255]
            if len(v) <= 255:
                break
            v = v[255:]
    return out


def hkdf(secret, salt, info):
    return HKDF(hashes.SHA512(), 32, salt, info).derive(secret)


# RFC 5054's 3072-bit group is RFC 3526's, as `openssl genpkey -algorithm DH
# -pkeyopt group:modp_3072` prints it; python3-srp has no name for it.
N_3072_HEX = (
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF")
PIN = b"482915"
PHONE_ALT_IRK = bytes(range(0xA0, 0xB0))
# The phone's long-term identity: the same for every run, so that a pairing
# made over the cable is verified later over Wi-Fi by another process.
PHONE_IDENTIFIER = b"00008110-TESTPHONE"
PHONE_KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(0x40, 0x60)))
PHONE_PUBLIC = PHONE_KEY.public_key().public_bytes(*RAW)
IMPOSTOR_KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(0x60, 0x80)))


def verify_message2(secret, phone_eph, host_eph, variant="good"):
    """Message 2 of pair-verify: the phone's ephemeral key and, sealed under
    the pair-verify key, its identifier and its signature over (its
    ephemeral key, identifier, the host's ephemeral key). Variants: good,
    badsig (signed by another key), unknownid (another identifier, signed by
    another key), empty (random bytes where the sealed part belongs)."""
    if variant == "empty":
        return tlv_encode([(6, b"\x02"), (3, phone_eph), (5, os.urandom(100))])
    identifier, key = PHONE_IDENTIFIER, PHONE_KEY
    if variant == "badsig":
        key = IMPOSTOR_KEY
    elif variant == "unknownid":
        identifier, key = b"00008110-IMPOSTOR", IMPOSTOR_KEY
    signature = key.sign(phone_eph + identifier + host_eph)
    verify_key = hkdf(secret, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info")
    sealed = ChaCha20Poly1305(verify_key).encrypt(b"\0\0\0\0PV-Msg02",
                                                  tlv_encode([(1, identifier), (10, signature)]), None)
    return tlv_encode([(6, b"\x02"), (3, phone_eph), (5, sealed)])


def opack_encode(value):
    """The subset a pair record needs: texts, data and one flat dictionary."""
    if isinstance(value, str):
        b = value.encode()
        return (bytes([0x40 + len(b)]) if len(b) <= 0x20 else bytes([0x61, len(b)])) + b
    if isinstance(value, bytes):
        return (bytes([0x70 + len(value)]) if len(value) <= 0x20 else bytes([0x91, len(value)])) + value
    if isinstance(value, dict):
        assert len(value) < 15
        out = bytes([0xE0 + len(value)])
        for k, v in value.items():
            out += opack_encode(k) + opack_encode(v)
        return out
    raise TypeError(value)


def opack_decode(data):
    """Inverse of opack_encode; gives (dictionary as ordered pairs, rest)."""
    def one(i):
        t = data[i]
        if 0x40 <= t <= 0x60:
            return data[i + 1:i + 1 + t - 0x40].decode(), i + 1 + t - 0x40
        if t == 0x61:
            n = data[i + 1]
            return data[i + 2:i + 2 + n].decode(), i + 2 + n
        if 0x70 <= t <= 0x90:
            return data[i + 1:i + 1 + t - 0x70], i + 1 + t - 0x70
        if t == 0x91:
            n = data[i + 1]
            return data[i + 2:i + 2 + n], i + 2 + n
        if 0xE0 <= t <= 0xEE:
            pairs, j = [], i + 1
            for _ in range(t - 0xE0):
                k, j = one(j)
                v, j = one(j)
                pairs.append((k, v))
            return pairs, j
        raise ValueError("unsupported OPACK tag %x" % t)
    value, end = one(0)
    assert end == len(data), "trailing OPACK bytes"
    return value


def joined(items, t):
    """Items of one type joined in order, split at any size."""
    return b"".join(v for k, v in items if k == t)


def srp_module():
    import srp._pysrp as srp
    srp.rfc5054_enable(True)

    # python3-srp's rfc5054 mode pads g inside H(g) of the proof; the proof
    # of RFC 2945 that the phone checks hashes g as it is.
    def hn_xor_hg(hash_class, N, g):
        hn = hash_class(srp.long_to_bytes(N)).digest()
        hg = hash_class(srp.long_to_bytes(g)).digest()
        return bytes(a ^ b for a, b in zip(hn, hg))
    srp.HNxorg = hn_xor_hg
    return srp


def serve_pair_setup(variant, receive, send, to_data, from_data, report):
    """The phone's half of pair-setup. receive() gives the next host event
    (or None), send(event) answers, to_data/from_data carry bytes in the
    channel's form. Variants: consent (awaitingUserConsent, then message 2;
    message 6 in three items), direct (message 2 at once; one item),
    declined (consent, then pairingRejectedWithError), badproof (a wrong
    proof in message 4), m6error (ErrorResponse ahead of the sealed record),
    m6tamper (a broken tag on message 6), m6badsig (the phone's identity
    signed by another key), m6noid (no identity in message 6, as older
    phones may send). Every other variant sends the phone's identifier,
    long-term public key and signature beside its record."""
    srp = srp_module()

    def data_event(tlv):
        return {"event": {"_0": {"pairingData": {"_0": {"data": to_data(tlv), "kind": "setupManualPairing"}}}}}

    def next_request():
        entry = receive()
        if entry is None or "event" not in entry:
            return None, None
        req = entry["event"]["event"]["_0"]["pairingData"]["_0"]
        report.setdefault("setup_requests", []).append(
            {k: (v if k != "data" else None) for k, v in req.items()} | {"keys": list(req.keys())})
        return req, from_data(req["data"])

    req, m1 = next_request()
    if req is None:
        return
    report["setup_m1_hex"] = m1.hex()
    if variant in ("consent", "declined", "badproof", "m6error", "m6tamper", "m6badsig", "m6noid"):
        send({"event": {"_0": {"awaitingUserConsent": {}}}})
    if variant == "declined":
        send({"event": {"_0": {"pairingRejectedWithError": {
            "wrappedError": {"userInfo": {"NSLocalizedDescription": "user declined"}}}}}})
        return
    while True:
        salt, vkey = srp.create_salted_verification_key(b"Pair-Setup", PIN, hash_alg=srp.SHA512,
                                                        ng_type=srp.NG_CUSTOM, n_hex=N_3072_HEX, g_hex="05",
                                                        salt_len=16)
        # python3-srp drops a salt's leading zero bytes in its hashes.
        if len(salt) == 16:
            break
    verifier = srp.Verifier(b"Pair-Setup", salt, vkey, hash_alg=srp.SHA512, ng_type=srp.NG_CUSTOM,
                            n_hex=N_3072_HEX, g_hex="05")
    _, big_b = verifier.get_challenge()
    # B in fragments: 255 bytes, then the rest, as the phone sends it.
    send(data_event(tlv_encode([(6, b"\x02"), (2, salt), (3, big_b)])))

    req, m3 = next_request()
    if req is None:
        return
    items, sizes = tlv_decode(m3)
    report["m3_item_sizes"] = sizes
    report["m3_types"] = [t for t, _ in items]
    host_a = joined(items, 3)
    report["host_a_len"] = len(host_a)
    proof = verifier.verify_session(joined(items, 4), host_a)
    report["srp_ok"] = proof is not None
    if proof is None:
        send(data_event(tlv_encode([(6, b"\x04"), (7, b"\x02")])))
        return
    session_key = verifier.get_session_key()
    report["srp_session_key"] = session_key.hex()
    if variant == "badproof":
        proof = bytes([proof[0] ^ 1]) + proof[1:]
    send(data_event(tlv_encode([(6, b"\x04"), (4, proof)])))
    if variant == "badproof":
        receive()
        return

    req, m5 = next_request()
    if req is None:
        return
    items, sizes = tlv_decode(m5)
    report["m5_item_sizes"] = sizes
    report["m5_types"] = [t for t, _ in items]
    key = hkdf(session_key, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info")
    inner = ChaCha20Poly1305(key).decrypt(b"\0\0\0\0PS-Msg05", joined(items, 5), None)
    inner_items, _ = tlv_decode(inner)
    report["m5_inner_types"] = [t for t, _ in inner_items]
    inner_fields = dict(inner_items)
    identifier, host_public, signature = inner_fields[1], inner_fields[3], inner_fields[10]
    report["setup_identifier"] = identifier.decode()
    report["setup_host_public"] = host_public.hex()
    sign_material = hkdf(session_key, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info")
    try:
        Ed25519PublicKey.from_public_bytes(host_public).verify(signature, sign_material + identifier + host_public)
        report["setup_signature_ok"] = True
    except InvalidSignature:
        report["setup_signature_ok"] = False
    info = opack_decode(inner_fields[17])
    report["host_info"] = [[k, v.hex() if isinstance(v, bytes) else v] for k, v in info]

    record = opack_encode({"altIRK": PHONE_ALT_IRK, "accountID": "phone-account", "model": "iPhone14,2",
                           "name": "Test Phone", "remotepairing_udid": "00008110-TESTPHONE"})
    phone_items = []
    if variant != "m6noid":
        phone_sign = hkdf(session_key, b"Pair-Setup-Accessory-Sign-Salt", b"Pair-Setup-Accessory-Sign-Info")
        signer = IMPOSTOR_KEY if variant == "m6badsig" else PHONE_KEY
        phone_items = [(1, PHONE_IDENTIFIER), (3, PHONE_PUBLIC),
                       (10, signer.sign(phone_sign + PHONE_IDENTIFIER + PHONE_PUBLIC))]
    sealed = ChaCha20Poly1305(key).encrypt(b"\0\0\0\0PS-Msg06", tlv_encode(phone_items + [(17, record)]), None)
    if variant == "m6tamper":
        sealed = sealed[:-1] + bytes([sealed[-1] ^ 1])
    if variant == "m6error":
        send(data_event(tlv_encode([(7, b"\x02"), (5, sealed)])))
    elif variant in ("consent", "m6tamper", "m6badsig", "m6noid"):
        third = len(sealed) // 3
        send(data_event(bytes([5, third]) + sealed[:third] + bytes([5, third]) + sealed[third:2 * third]
                        + tlv_encode([(5, sealed[2 * third:]), (6, b"\x06")])))
    else:
        send(data_event(tlv_encode([(6, b"\x06"), (5, sealed)])))
    report["setup_done"] = True


class Channel:
    def __init__(self, sock):
        self.sock = sock
        self.seq = 0

    def read_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def recv(self):
        header = self.read_exact(11)
        if header is None:
            return None
        assert header[:9] == b"RPPairing", header
        (length,) = struct.unpack(">H", header[9:])
        body = self.read_exact(length)
        text = body.decode()
        # Compact, keys sorted: the exact text json.dumps makes of it.
        envelope = json.loads(text)
        compact = json.dumps(envelope, separators=(",", ":"), sort_keys=True)
        return envelope, text == compact, len(body)

    def send_raw(self, envelope):
        body = json.dumps(envelope, separators=(",", ":")).encode()
        frame = b"RPPairing" + struct.pack(">H", len(body)) + body
        for part in (frame[:5], frame[5:13], frame[13:]):
            self.sock.sendall(part)
            time.sleep(0.01)

    def send(self, event):
        self.send_raw({"message": {"plain": {"_0": event}}, "originatedBy": "device", "sequenceNumber": self.seq})
        self.seq += 1


def pairing_data(data_bytes):
    return {"event": {"_0": {"pairingData": {"_0": {"data": base64.b64encode(data_bytes).decode(),
                                                     "kind": "verifyManualPairing"}}}}}


def serve(sock, mode, known_keys, report, on_paired=None):
    """One conversation on `sock`. Pair-verify accepts a host whose signature
    verifies under one of `known_keys`: public keys, or (identifier, key)
    pairs that hold only for the host of that identifier. Mode
    "phone-VARIANT" is a phone that remembers: a refused pair-verify is
    followed by pair-setup in VARIANT, and a host paired that way is handed
    to on_paired(identifier, public_key). Modes "impostor-VARIANT" answer
    message 2 as verify_message2's VARIANT and otherwise accept; every other
    mode that sends a public key signs its message 2 as the phone."""
    report.setdefault("received", [])
    report.setdefault("compact", True)
    ch = Channel(sock)

    def receive():
        got = ch.recv()
        if got is None:
            return None
        envelope, compact, size = got
        report["compact"] = report["compact"] and compact
        entry = {"seq": envelope["sequenceNumber"], "origin": envelope["originatedBy"], "size": size}
        message = envelope["message"]
        if "plain" in message:
            event = message["plain"]["_0"]
            entry["event"] = event
        else:
            entry["encrypted"] = message["streamEncrypted"]["_0"]
        report["received"].append(entry)
        return entry

    hs = receive()
    if mode == "nohandshake":
        ch.send({"response": {"_0": {"handshake": {"_0": {}}}}})
    else:
        ch.send({"response": {"_1": {"handshake": {"_0": {"wireProtocolVersion": 19}}}}})

    secret = None
    if mode != "nohandshake":
        m1 = receive()
        if m1 is None:  # the host went away after the handshake
            return
        req = m1["event"]["event"]["_0"]["pairingData"]["_0"]
        m1_tlv = base64.b64decode(req["data"])
        report["m1_hex"] = m1_tlv.hex()
        items, _ = tlv_decode(m1_tlv)
        host_eph = dict(items)[3]
        phone_key = X25519PrivateKey.generate()
        phone_eph = phone_key.public_key().public_bytes(*RAW)
        secret = phone_key.exchange(X25519PublicKey.from_public_bytes(host_eph))
        report["secret"] = secret.hex()
        if mode.startswith("setup-"):
            ch.send(pairing_data(tlv_encode([(6, b"\x02"), (7, b"\x02")])))
            receive()  # pairVerifyFailed
            serve_pair_setup(mode[len("setup-"):], receive, ch.send,
                             lambda b: base64.b64encode(b).decode(), base64.b64decode, report)
        elif mode == "rejected":
            ch.send({"event": {"_0": {"pairingRejectedWithError": {
                "wrappedError": {"userInfo": {"NSLocalizedDescription": "not trusted"}}}}}})
        elif mode == "refuse2":
            ch.send(pairing_data(tlv_encode([(6, b"\x02"), (7, b"\x02")])))
        elif mode == "bigm2":
            ch.send(pairing_data(tlv_encode([(6, b"\x02"), (5, os.urandom(300)), (3, phone_eph)])))
        elif mode == "shortkey":
            ch.send(pairing_data(tlv_encode([(6, b"\x02"), (3, phone_eph[:31]), (3, phone_eph)])))
        elif mode == "nokey":
            ch.send(pairing_data(tlv_encode([(6, b"\x02"), (5, os.urandom(40))])))
        elif mode == "notbase64":
            ch.send({"event": {"_0": {"pairingData": {"_0": {"data": "AAE"}}}}})
        elif mode == "smallorder":
            ch.send(pairing_data(tlv_encode([(6, b"\x02"), (3, b"\0" * 32)])))
        elif mode.startswith("impostor-"):
            ch.send(pairing_data(verify_message2(secret, phone_eph, host_eph, mode[len("impostor-"):])))
        else:
            ch.send(pairing_data(verify_message2(secret, phone_eph, host_eph)))

        m3 = None
        if mode in ("accept", "refuse4", "bigm2") or mode.startswith("phone-") or mode.startswith("impostor-"):
            m3 = receive()
            report["m3_received"] = m3 is not None and "event" in m3
            # A host that gives up after message 2 (to pair anew) says so.
            if report["m3_received"] and "pairVerifyFailed" in m3["event"].get("event", {}).get("_0", {}):
                report["m3_received"] = False
                report["verify_abandoned"] = True
                if mode.startswith("phone-"):
                    serve_pair_setup(mode[len("phone-"):], receive, ch.send,
                                     lambda b: base64.b64encode(b).decode(), base64.b64decode, report)
                    if report.get("setup_done") and on_paired:
                        on_paired(report["setup_identifier"].encode(), bytes.fromhex(report["setup_host_public"]))
        if report.get("m3_received"):
            req = m3["event"]["event"]["_0"]["pairingData"]["_0"]
            m3_tlv = base64.b64decode(req["data"])
            items, sizes = tlv_decode(m3_tlv)
            report["m3_item_sizes"] = sizes
            sealed = dict(items)[5]
            report["sealed_size"] = len(sealed)
            key = hkdf(secret, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info")
            ok = False
            try:
                inner = ChaCha20Poly1305(key).decrypt(b"\0\0\0\0PV-Msg03", sealed, None)
                inner_items, inner_sizes = tlv_decode(inner)
                report["inner_item_sizes"] = inner_sizes
                fields = dict(inner_items)
                identifier = fields[1]
                report["identifier"] = identifier.decode()
                for known in known_keys:
                    key = known
                    if isinstance(known, tuple):
                        if known[0] != identifier:
                            continue
                        key = known[1]
                    try:
                        Ed25519PublicKey.from_public_bytes(key).verify(fields[10], host_eph + identifier + phone_eph)
                        ok = True
                        break
                    except InvalidSignature as e:
                        report["verify_error"] = repr(e)
            except (InvalidTag, KeyError) as e:
                report["verify_error"] = repr(e)
            report["signature_ok"] = ok
            if mode == "refuse4" or not ok:
                ch.send(pairing_data(tlv_encode([(6, b"\x04"), (7, b"\x02")])))
                if mode.startswith("phone-"):
                    receive()  # pairVerifyFailed
                    serve_pair_setup(mode[len("phone-"):], receive, ch.send,
                                     lambda b: base64.b64encode(b).decode(), base64.b64decode, report)
                    if report.get("setup_done") and on_paired:
                        on_paired(report["setup_identifier"].encode(), bytes.fromhex(report["setup_host_public"]))
            else:
                ch.send(pairing_data(tlv_encode([(6, b"\x04")])))
                report["session_key"] = secret.hex()
                # One encrypted exchange under the derived channel keys.
                request = receive()
                if request is not None and "encrypted" in request:
                    client_key = hkdf(secret, None, b"ClientEncrypt-main")
                    server_key = hkdf(secret, None, b"ServerEncrypt-main")
                    nonce = b"\0" * 12
                    plain = ChaCha20Poly1305(client_key).decrypt(nonce, base64.b64decode(request["encrypted"]), None)
                    report["encrypted_request"] = json.loads(plain)
                    reply = json.dumps({"response": {"_1": {"port": 49152}}}).encode()
                    sealed_reply = ChaCha20Poly1305(server_key).encrypt(nonce, reply, None)
                    ch.send_raw({"message": {"streamEncrypted": {"_0": base64.b64encode(sealed_reply).decode()}},
                                 "originatedBy": "device", "sequenceNumber": ch.seq})

    while receive() is not None:
        pass


def main():
    port, mode, host_public = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
    report = {"mode": mode}
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    serve(sock, mode, [host_public], report)
    print(json.dumps(report, sort_keys=True))


if __name__ == "__main__":
    main()
