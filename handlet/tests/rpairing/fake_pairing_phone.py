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
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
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


def main():
    port, mode, host_public = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
    report = {"mode": mode, "received": [], "compact": True}
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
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
        req = m1["event"]["event"]["_0"]["pairingData"]["_0"]
        m1_tlv = base64.b64decode(req["data"])
        report["m1_hex"] = m1_tlv.hex()
        items, _ = tlv_decode(m1_tlv)
        host_eph = dict(items)[3]
        phone_key = X25519PrivateKey.generate()
        phone_eph = phone_key.public_key().public_bytes(*RAW)
        secret = phone_key.exchange(X25519PublicKey.from_public_bytes(host_eph))
        report["secret"] = secret.hex()
        if mode == "rejected":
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
        else:
            ch.send(pairing_data(tlv_encode([(6, b"\x02"), (3, phone_eph), (5, os.urandom(100))])))

        if mode in ("accept", "refuse4", "bigm2"):
            m3 = receive()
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
                Ed25519PublicKey.from_public_bytes(host_public).verify(fields[10], host_eph + identifier + phone_eph)
                ok = True
            except (InvalidTag, InvalidSignature, KeyError) as e:
                report["verify_error"] = repr(e)
            report["signature_ok"] = ok
            if mode == "refuse4" or not ok:
                ch.send(pairing_data(tlv_encode([(6, b"\x04"), (7, b"\x02")])))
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
    print(json.dumps(report, sort_keys=True))


if __name__ == "__main__":
    main()
