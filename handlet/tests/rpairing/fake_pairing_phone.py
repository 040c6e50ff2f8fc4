"""The phone's side of the pairing control channel on an RPPairing socket,
run with Debian's python3 and python3-cryptography, independent of the
client's code.

    fake_pairing_phone.py PORT MODE TRUSTED_HOSTS|none

Connects to 127.0.0.1:PORT (the test holds the listening end), plays one
pair-verify in MODE, then reads whatever else arrives until the other side
closes, and prints one JSON report of what it saw on standard output.
TRUSTED_HOSTS are the hosts this phone paired with, comma-separated
IDENTIFIER=ED25519_PUBLIC_HEX entries (see parse_trusted_hosts); the report's
"trusted_hosts" lists them as the phone keeps them when the conversation
ends.

Modes: accept, refuse2 (ErrorResponse in message 2), refuse4 (ErrorResponse
in message 4), nohandshake (answer without response._1), rejected
(pairingRejectedWithError for message 1), bigm2 (message 2 with a 300-byte
EncryptedData split into two items ahead of the public key), smallorder
(message 2 carries a small-order public key), shortkey (a 31-byte key, then a
good one), nokey (no key at all), notbase64 (data that is not base64).
Modes "setup-VARIANT" refuse pair-verify in message 2 and then serve
pair-setup, with python3-srp as the SRP server (see serve_pair_setup).
Modes "phone-VARIANT" are a phone as it is: message 2 answered, message 3
checked against the key it keeps for the host's identifier, a refusal in
message 4, then pair-setup in VARIANT, which replaces the key kept for the
identifier it pairs. The phone keeps the channel's rules strictly (see
serve); the first departure ends the channel and is printed on standard
error and reported as "violation".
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


class Departure(Exception):
    """The host left the channel's rules; the phone ends the channel."""


HANDSHAKE = {"request": {"_0": {"handshake": {"_0": {"hostOptions": {"attemptPairVerify": True},
                                                     "wireProtocolVersion": 19}}}}}
PAIR_VERIFY_FAILED = {"event": {"_0": {"pairVerifyFailed": {}}}}


def same_json(a, b):
    """Equal as JSON values: true is not 1, 19 is not 19.0."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_json(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def canonical_base64(text, what):
    """Standard alphabet, "=" padding, nothing else: the only form the phone
    takes."""
    if not isinstance(text, str):
        raise Departure("%s is not base64 text" % what)
    try:
        raw = base64.b64decode(text, validate=True)
    except ValueError:
        raise Departure("%s is not base64" % what)
    if base64.b64encode(raw).decode() != text:
        raise Departure("%s is not canonical base64" % what)
    return raw


class Channel:
    """The RPPairing socket as the phone keeps it: every envelope from the
    host must be compact JSON with its keys in ascending order, say it
    originated by "host", and carry the next sequence number of this
    connection (0, 1, 2, ...); a departure ends the channel."""

    def __init__(self, sock, report=None):
        self.sock = sock
        self.seq = 0
        self.host_seq = 0
        self.report = report if report is not None else {}
        self.report.setdefault("received", [])
        self.report.setdefault("compact", True)

    def read_exact(self, n):
        buf = b""
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except ConnectionResetError:
                # A host may end the channel with a reset (it throws away
                # what it had not sent): closed all the same to the phone.
                chunk = b""
            if not chunk:
                if buf:
                    raise Departure("the host closed the channel inside a frame")
                return None
            buf += chunk
        return buf

    def recv_envelope(self):
        header = self.read_exact(11)
        if header is None:
            return None
        if header[:9] != b"RPPairing":
            raise Departure("a frame without the RPPairing magic")
        (length,) = struct.unpack(">H", header[9:])
        body = self.read_exact(length) if length else b""
        if body is None:
            raise Departure("the host closed the channel inside a frame")
        try:
            text = body.decode()
            envelope = json.loads(text)
        except ValueError:
            raise Departure("a body that is not JSON")
        compact = json.dumps(envelope, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
        if text != compact:
            self.report["compact"] = False
            raise Departure("a body that is not compact JSON with its keys in ascending order")
        if not isinstance(envelope, dict) or set(envelope) != {"message", "originatedBy", "sequenceNumber"}:
            raise Departure("an envelope without exactly message, originatedBy and sequenceNumber")
        if envelope["originatedBy"] != "host":
            raise Departure("originatedBy %r where \"host\" was due" % (envelope["originatedBy"],))
        seq = envelope["sequenceNumber"]
        if type(seq) is not int or seq != self.host_seq:
            raise Departure("sequence number %r where %d was due" % (seq, self.host_seq))
        self.host_seq += 1
        message = envelope["message"]
        if not isinstance(message, dict) or len(message) != 1 or next(iter(message)) not in ("plain", "streamEncrypted"):
            raise Departure("a message that is neither plain nor streamEncrypted")
        kind, inner = next(iter(message.items()))
        if not isinstance(inner, dict) or set(inner) != {"_0"}:
            raise Departure("a %s message without exactly _0" % kind)
        return envelope, len(body)

    def recv(self):
        """The next envelope's entry for the report ({"seq", "origin",
        "size", and "event" or "encrypted"}), or None when the host closed."""
        got = self.recv_envelope()
        if got is None:
            return None
        envelope, size = got
        entry = {"seq": envelope["sequenceNumber"], "origin": envelope["originatedBy"], "size": size}
        message = envelope["message"]
        if "plain" in message:
            entry["event"] = message["plain"]["_0"]
            if not isinstance(entry["event"], dict):
                raise Departure("a plain message whose event is not a dictionary")
        else:
            entry["encrypted"] = message["streamEncrypted"]["_0"]
        self.report["received"].append(entry)
        self.report.setdefault("order", []).append(self.name_of(entry))
        return entry

    def name_of(self, entry):
        """What a message is, as the report's "order" lists them."""
        if "encrypted" in entry:
            return "encrypted request"
        event = entry["event"]
        if same_json(event, HANDSHAKE):
            return "handshake"
        if same_json(event, PAIR_VERIFY_FAILED):
            return "pairVerifyFailed"
        kind = request_kind(entry)
        if kind == "verifyManualPairing":
            start = event["event"]["_0"]["pairingData"]["_0"].get("startNewSession")
            return "verify message 1" if start is True else "verify message 3"
        if kind == "setupManualPairing":
            self.setup_sent = getattr(self, "setup_sent", 0) + 1
            return "setup message %d" % (2 * self.setup_sent - 1)
        return "other"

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


def request_kind(entry):
    """The kind of a pairingData request, or None for anything else."""
    try:
        return entry["event"]["event"]["_0"]["pairingData"]["_0"]["kind"]
    except (KeyError, TypeError):
        return None


def is_pair_verify_failed(entry):
    return entry is not None and "event" in entry and same_json(entry["event"], PAIR_VERIFY_FAILED)


def pairing_request(entry, kind, start_new_session, what):
    """The request inside a pairingData event of `kind`, checked whole: its
    entries (data, kind, startNewSession; and sendingHost in pair-setup), the
    flag, and canonical base64 data. Gives (request, data bytes, items)."""
    if entry is None or "event" not in entry:
        raise Departure("%s expected, an encrypted message came" % what)
    event = entry["event"]
    try:
        if set(event) != {"event"} or set(event["event"]) != {"_0"} or set(event["event"]["_0"]) != {"pairingData"}:
            raise KeyError
        outer = event["event"]["_0"]["pairingData"]
        if set(outer) != {"_0"}:
            raise KeyError
        req = outer["_0"]
    except (KeyError, TypeError, AttributeError):
        raise Departure("%s expected, another event came" % what)
    if not isinstance(req, dict) or req.get("kind") != kind:
        raise Departure("%s expected, one of kind %r came" % (what, req.get("kind") if isinstance(req, dict) else None))
    keys = {"data", "kind", "startNewSession"} | ({"sendingHost"} if kind == "setupManualPairing" else set())
    if set(req) != keys:
        raise Departure("%s without exactly the entries %s" % (what, ", ".join(sorted(keys))))
    if req["startNewSession"] is not start_new_session:
        raise Departure("%s with startNewSession %r" % (what, req["startNewSession"]))
    if kind == "setupManualPairing" and not isinstance(req["sendingHost"], str):
        raise Departure("%s whose sendingHost is not text" % what)
    data = canonical_base64(req["data"], "the data of " + what)
    try:
        items, _ = tlv_decode(data)
    except ValueError:
        raise Departure("%s whose data is not TLV8" % what)
    return req, data, items


def expect_items(items, shape, what):
    """The TLV8 items' types in order, and fixed values where given."""
    if [t for t, _ in items] != [t for t, _ in shape]:
        raise Departure("%s with items %s" % (what, [t for t, _ in items]))
    for (t, v), (_, want) in zip(items, shape):
        if want is not None and v != want:
            raise Departure("%s with item %d = %s" % (what, t, v.hex()))


class Phone:
    """One conversation's state: what the phone takes next."""

    def __init__(self, ch, report, trusted):
        self.ch = ch
        self.report = report
        # Host identifier -> the host's long-term public key.
        self.trusted = trusted
        # The host pair-setup's message 5 named: (identifier, public key).
        self.setup_host = None
        # Set once pair-verify or pair-setup completed: the secret whose
        # channel keys open the host's encrypted requests.
        self.channel_secret = None

    def receive(self):
        return self.ch.recv()

    def expect_setup_m1(self, entry, after):
        """Pair-setup's first message, the only one a phone takes after
        `after` (a refusal, or pairVerifyFailed)."""
        if is_pair_verify_failed(entry):
            raise Departure("pairVerifyFailed after %s" % after)
        req, data, items = pairing_request(entry, "setupManualPairing", True, "pair-setup message 1")
        expect_items(items, [(0, b"\x00"), (6, b"\x01")], "pair-setup message 1")
        return req, data


def serve_pair_setup(variant, phone, first, report, keep=lambda identifier, public_key: None):
    """The phone's half of pair-setup, from the host's message 1 (`first`,
    already checked). Variants: consent (awaitingUserConsent, then message
    2; message 6 in three items), direct (message 2 at once; one item),
    declined (consent, then pairingRejectedWithError), badproof (a wrong
    proof in message 4), m6error (ErrorResponse ahead of the sealed record),
    m6tamper (a broken tag on message 6), m6badsig (the phone's identity
    signed by another key), m6noid (no identity in message 6, as older
    phones may send), m6only-LETTERS (only some of the identity's items:
    i the Identifier, k the PublicKey, s the Signature, each as the phone
    makes it), m6id-nottext (an Identifier that is not UTF-8) and m6id-long
    (a 257-byte Identifier), both signed by the phone. Every other variant
    sends the phone's identifier, long-term public key and signature beside
    its record. A message 5 whose signature does not verify is refused with
    an error item. keep(identifier, public_key) is called once the host's
    message 5 checked out, before message 6 goes out. Gives the SRP session
    key once the record was sent, else None."""
    srp = srp_module()
    ch = phone.ch

    def data_event(tlv):
        return {"event": {"_0": {"pairingData": {"_0": {"data": base64.b64encode(tlv).decode(),
                                                         "kind": "setupManualPairing"}}}}}

    def note(req):
        report.setdefault("setup_requests", []).append(
            {k: (v if k != "data" else None) for k, v in req.items()} | {"keys": list(req.keys())})

    def next_request(number):
        """The host's message `number` (3 or 5), checked as a request, with
        its item sizes and types reported; None when the host closed."""
        entry = phone.receive()
        if entry is None:
            return None
        req, data, items = pairing_request(entry, "setupManualPairing", False, "pair-setup message %d" % number)
        note(req)
        _, sizes = tlv_decode(data)
        report["m%d_item_sizes" % number] = sizes
        report["m%d_types" % number] = [t for t, _ in items]
        return items

    req, m1 = first
    note(req)
    report["setup_m1_hex"] = m1.hex()
    if variant in ("consent", "declined", "badproof", "m6error", "m6tamper", "m6badsig", "m6noid") or \
            variant.startswith("m6only-") or variant.startswith("m6id-"):
        ch.send({"event": {"_0": {"awaitingUserConsent": {}}}})
    if variant == "declined":
        ch.send({"event": {"_0": {"pairingRejectedWithError": {
            "wrappedError": {"userInfo": {"NSLocalizedDescription": "user declined"}}}}}})
        return None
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
    ch.send(data_event(tlv_encode([(6, b"\x02"), (2, salt), (3, big_b)])))

    items = next_request(3)
    if items is None:
        return None
    # A in two items, the first always 254 bytes (not 255), then the proof.
    if [t for t, _ in items] != [6, 3, 3, 4] or items[0][1] != b"\x03" or len(items[1][1]) != 254:
        raise Departure("pair-setup message 3 with items %s" % [t for t, _ in items])
    host_a = joined(items, 3)
    report["host_a_len"] = len(host_a)
    proof = verifier.verify_session(joined(items, 4), host_a)
    report["srp_ok"] = proof is not None
    if proof is None:
        ch.send(data_event(tlv_encode([(6, b"\x04"), (7, b"\x02")])))
        return None
    session_key = verifier.get_session_key()
    report["srp_session_key"] = session_key.hex()
    if variant == "badproof":
        # A host that checks the proof ends here: nothing more may come.
        ch.send(data_event(tlv_encode([(6, b"\x04"), (4, bytes([proof[0] ^ 1]) + proof[1:])])))
        return None
    ch.send(data_event(tlv_encode([(6, b"\x04"), (4, proof)])))

    items = next_request(5)
    if items is None:
        return None
    # The sealed identity in two items, the first always 254 bytes.
    if [t for t, _ in items] != [5, 5, 6] or items[2][1] != b"\x05" or len(items[0][1]) != 254:
        raise Departure("pair-setup message 5 with items %s" % [t for t, _ in items])
    key = hkdf(session_key, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info")
    try:
        inner = ChaCha20Poly1305(key).decrypt(b"\0\0\0\0PS-Msg05", joined(items, 5), None)
    except InvalidTag:
        raise Departure("pair-setup message 5 does not open")
    inner_items, _ = tlv_decode(inner)
    report["m5_inner_types"] = [t for t, _ in inner_items]
    inner_fields = dict(inner_items)
    identifier, host_public, signature = inner_fields[1], inner_fields[3], inner_fields[10]
    report["setup_identifier"] = identifier.decode()
    report["setup_host_public"] = host_public.hex()
    phone.setup_host = (identifier, host_public)
    sign_material = hkdf(session_key, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info")
    try:
        Ed25519PublicKey.from_public_bytes(host_public).verify(signature, sign_material + identifier + host_public)
        report["setup_signature_ok"] = True
    except (InvalidSignature, ValueError):
        # The phone refuses a host whose identity it cannot check, and
        # keeps nothing of it.
        report["setup_signature_ok"] = False
        ch.send(data_event(tlv_encode([(6, b"\x06"), (7, b"\x02")])))
        return None
    info = opack_decode(inner_fields[17])
    report["host_info"] = [[k, v.hex() if isinstance(v, bytes) else v] for k, v in info]

    record = opack_encode({"altIRK": PHONE_ALT_IRK, "accountID": "phone-account", "model": "iPhone14,2",
                           "name": "Test Phone", "remotepairing_udid": "00008110-TESTPHONE"})
    phone_items = []
    if variant != "m6noid":
        phone_sign = hkdf(session_key, b"Pair-Setup-Accessory-Sign-Salt", b"Pair-Setup-Accessory-Sign-Info")
        signer = IMPOSTOR_KEY if variant == "m6badsig" else PHONE_KEY
        phone_id = {"m6id-nottext": b"\xff\xfe" + PHONE_IDENTIFIER, "m6id-long": b"0" * 257}.get(variant,
                                                                                             PHONE_IDENTIFIER)
        phone_items = [(1, phone_id), (3, PHONE_PUBLIC), (10, signer.sign(phone_sign + phone_id + PHONE_PUBLIC))]
        if variant.startswith("m6only-"):
            present = variant[len("m6only-"):]
            phone_items = [item for item, letter in zip(phone_items, "iks") if letter in present]
    sealed = ChaCha20Poly1305(key).encrypt(b"\0\0\0\0PS-Msg06", tlv_encode(phone_items + [(17, record)]), None)
    if variant == "m6tamper":
        sealed = sealed[:-1] + bytes([sealed[-1] ^ 1])
    if variant == "m6error":
        ch.send(data_event(tlv_encode([(7, b"\x02"), (5, sealed)])))
        return None
    if variant != "m6tamper":
        # The phone keeps the host's key before it answers: a host that
        # reads message 6 and connects again at once is already known.
        keep(identifier, host_public)
    if variant in ("consent", "m6tamper", "m6badsig", "m6noid") or variant.startswith("m6only-"):
        third = len(sealed) // 3
        ch.send(data_event(bytes([5, third]) + sealed[:third] + bytes([5, third]) + sealed[third:2 * third]
                           + tlv_encode([(5, sealed[2 * third:]), (6, b"\x06")])))
    else:
        ch.send(data_event(tlv_encode([(6, b"\x06"), (5, sealed)])))
    report["setup_done"] = True
    if variant == "m6tamper":
        return None
    return session_key


def default_request(request, secret):
    """The phone's answer to an encrypted request when the caller gave none."""
    return {"response": {"_1": {"port": 49152}}}


def serve_encrypted(phone, report, on_request):
    """Encrypted requests under the channel keys of the completed pairing,
    each answered under the same counter; plain messages are departures."""
    secret = phone.channel_secret
    client_key = hkdf(secret, None, b"ClientEncrypt-main")
    server_key = hkdf(secret, None, b"ServerEncrypt-main")
    counter = 0
    while True:
        entry = phone.receive()
        if entry is None:
            return
        if "encrypted" not in entry:
            raise Departure("a plain message after the pairing completed")
        sealed = canonical_base64(entry["encrypted"], "an encrypted request")
        nonce = counter.to_bytes(8, "little") + b"\0\0\0\0"
        try:
            plain = ChaCha20Poly1305(client_key).decrypt(nonce, sealed, None)
        except InvalidTag:
            raise Departure("an encrypted request that does not open under the channel key")
        request = json.loads(plain)
        report.setdefault("encrypted_request", request)
        report.setdefault("encrypted_requests", []).append(request)
        reply = (on_request or default_request)(request, secret)
        if reply is None:
            return
        sealed_reply = ChaCha20Poly1305(server_key).encrypt(nonce, json.dumps(reply).encode(), None)
        phone.ch.send_raw({"message": {"streamEncrypted": {"_0": base64.b64encode(sealed_reply).decode()}},
                           "originatedBy": "device", "sequenceNumber": phone.ch.seq})
        phone.ch.seq += 1
        counter += 1


def check_message3(phone, entry, secret, host_eph, phone_eph, report):
    """Verify message 3: its request, its items and whether its sealed
    signature verifies under the key this phone keeps for the identifier."""
    req, m3_tlv, items = pairing_request(entry, "verifyManualPairing", False, "verify message 3")
    report["m3_received"] = True
    _, sizes = tlv_decode(m3_tlv)
    report["m3_item_sizes"] = sizes
    if [t for t, _ in items] != [6, 5] or items[0][1] != b"\x03":
        raise Departure("verify message 3 with items %s" % [t for t, _ in items])
    sealed = dict(items)[5]
    report["sealed_size"] = len(sealed)
    key = hkdf(secret, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info")
    try:
        inner = ChaCha20Poly1305(key).decrypt(b"\0\0\0\0PV-Msg03", sealed, None)
        inner_items, inner_sizes = tlv_decode(inner)
    except (InvalidTag, ValueError) as e:
        report["verify_error"] = repr(e)
        return False
    report["inner_item_sizes"] = inner_sizes
    fields = dict(inner_items)
    if 1 not in fields or 10 not in fields:
        report["verify_error"] = "no identifier or signature"
        return False
    identifier = fields[1]
    report["identifier"] = identifier.decode(errors="replace")
    key = phone.trusted.get(identifier)
    if key is None:
        report["verify_error"] = "no trusted host of this identifier"
        return False
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(fields[10], host_eph + identifier + phone_eph)
        return True
    except InvalidSignature as e:
        report["verify_error"] = repr(e)
    return False


def trusted_hosts(hosts):
    """The hosts a phone trusts, as it keeps them: one public key per host
    identifier. `hosts` is a dictionary or (identifier, key) pairs; a later
    pair of one identifier replaces an earlier one."""
    items = hosts.items() if isinstance(hosts, dict) else hosts
    out = {}
    for identifier, key in items:
        out[bytes(identifier)] = bytes(key)
    return out


def parse_trusted_hosts(text):
    """The command line's form: "none", or IDENTIFIER=KEY_HEX entries
    separated by commas (the identifiers are texts without "=" or ",")."""
    if text == "none":
        return {}
    pairs = []
    for entry in text.split(","):
        identifier, _, key = entry.partition("=")
        pairs.append((identifier.encode(), bytes.fromhex(key)))
    return trusted_hosts(pairs)


def serve(sock, mode, hosts, report, on_paired=None, on_request=None):
    """One conversation on `sock`, played strictly: the host's first message
    must be the handshake request, then verify message 1; pairVerifyFailed
    is taken only after this phone refused message 2 or 4 with an
    ErrorResponse, and after it only pair-setup's message 1; pair-setup's
    messages come in order, message 5 only after the phone's proof; an
    encrypted request only after pair-verify or pair-setup completed. The
    first departure ends the channel and is reported as "violation".

    The phone trusts `hosts` (see trusted_hosts): pair-verify accepts a
    host whose message 3 names a trusted identifier and verifies under the
    key kept for it, and refuses every other in message 4. Mode
    "phone-VARIANT" is a phone that remembers: a refused pair-verify may be
    followed by pair-setup in VARIANT, which makes its host trusted under
    its identifier (replacing the key of a host already trusted under it)
    and hands it to on_paired(identifier, public_key). The report's
    "trusted_hosts" lists [identifier, key hex] as the conversation leaves
    them. Modes "impostor-VARIANT" answer message 2 as
    verify_message2's VARIANT and otherwise accept; every other mode that
    sends a public key signs its message 2 as the phone. Encrypted requests
    are answered by on_request(request, secret) (None ends the channel)."""
    ch = Channel(sock, report)
    phone = Phone(ch, report, trusted_hosts(hosts))
    try:
        converse(sock, phone, mode, report, on_paired, on_request)
    finally:
        report["trusted_hosts"] = sorted([i.decode(errors="replace"), k.hex()] for i, k in phone.trusted.items())


def converse(sock, phone, mode, report, on_paired, on_request):
    try:
        play(phone, mode, report, on_paired, on_request)
    except Departure as departure:
        end_at_departure(sock, report, departure)
        return
    except (ConnectionError, OSError):
        return
    # The conversation is over on the phone's side: the host reads the end
    # of the channel, and anything it still sends is a departure.
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    try:
        while True:
            entry = phone.receive()
            if entry is None:
                return
            raise Departure("a message after the phone ended the exchange")
    except Departure as departure:
        end_at_departure(sock, report, departure)
    except (ConnectionError, OSError):
        pass


def end_at_departure(sock, report, departure):
    """Reports the host's departure and ends the channel there."""
    report["violation"] = str(departure)
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def play(phone, mode, report, on_paired, on_request):
    ch = phone.ch
    hs = phone.receive()
    if hs is None:
        return
    if "event" not in hs or not same_json(hs["event"], HANDSHAKE):
        raise Departure("the first message is not the handshake request")
    if mode == "nohandshake":
        ch.send({"response": {"_0": {"handshake": {"_0": {}}}}})
        return
    ch.send({"response": {"_1": {"handshake": {"_0": {"wireProtocolVersion": 19}}}}})

    entry = phone.receive()
    if entry is None:  # the host went away after the handshake
        return
    if is_pair_verify_failed(entry):
        raise Departure("pairVerifyFailed before verify message 1")
    _, m1_tlv, items = pairing_request(entry, "verifyManualPairing", True, "verify message 1")
    report["m1_hex"] = m1_tlv.hex()
    expect_items(items, [(6, b"\x01"), (3, None)], "verify message 1")
    host_eph = items[1][1]
    if len(host_eph) != 32:
        raise Departure("verify message 1 with a %d-byte key" % len(host_eph))
    phone_key = X25519PrivateKey.generate()
    phone_eph = phone_key.public_key().public_bytes(*RAW)
    secret = phone_key.exchange(X25519PublicKey.from_public_bytes(host_eph))
    report["secret"] = secret.hex()

    setup_variant = None
    if mode.startswith("setup-"):
        setup_variant = mode[len("setup-"):]
    elif mode.startswith("phone-"):
        setup_variant = mode[len("phone-"):]

    # Message 2, and what the phone then takes.
    refused = False
    if mode.startswith("setup-") or mode == "refuse2":
        ch.send(pairing_data(tlv_encode([(6, b"\x02"), (7, b"\x02")])))
        refused = True
    elif mode == "rejected":
        ch.send({"event": {"_0": {"pairingRejectedWithError": {
            "wrappedError": {"userInfo": {"NSLocalizedDescription": "not trusted"}}}}}})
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

    entry = phone.receive()
    if mode in ("rejected", "shortkey", "nokey", "notbase64", "smallorder"):
        # The host cannot go on with pair-verify: pair-setup's first message
        # may follow, never pairVerifyFailed (this phone refused nothing
        # with an ErrorResponse), nor a message 3.
        report["m3_received"] = False
        if entry is None:
            return
        if is_pair_verify_failed(entry):
            raise Departure("pairVerifyFailed without a refusal of the phone")
        if request_kind(entry) == "verifyManualPairing":
            raise Departure("verify message 3 after a message 2 without a usable key")
        phone.expect_setup_m1(entry, "message 2")
        return
    if refused:
        after_refusal(phone, entry, "a refused message 2", setup_variant, on_paired, on_request)
        return

    # Message 2 was not a refusal: message 3 or pair-setup's message 1 may
    # follow, never pairVerifyFailed.
    if entry is None:
        report["m3_received"] = False
        return
    if is_pair_verify_failed(entry):
        report["m3_received"] = False
        raise Departure("pairVerifyFailed without a refusal of the phone")
    if request_kind(entry) == "setupManualPairing":
        report["m3_received"] = False
        pair_setup_from(phone, phone.expect_setup_m1(entry, "message 2"), setup_variant, on_paired, on_request)
        return
    ok = check_message3(phone, entry, secret, host_eph, phone_eph, report)
    report["signature_ok"] = ok
    if mode == "refuse4" or not ok:
        ch.send(pairing_data(tlv_encode([(6, b"\x04"), (7, b"\x02")])))
        after_refusal(phone, phone.receive(), "a refused message 4", setup_variant, on_paired, on_request)
        return
    ch.send(pairing_data(tlv_encode([(6, b"\x04")])))
    report["session_key"] = secret.hex()
    phone.channel_secret = secret
    serve_encrypted(phone, report, on_request)


def after_refusal(phone, entry, refusal, setup_variant, on_paired, on_request):
    """What the phone takes after it refused pair-verify with an
    ErrorResponse: pairVerifyFailed and then pair-setup's message 1, or that
    message at once."""
    if entry is None:
        return
    if is_pair_verify_failed(entry):
        phone.report["verify_abandoned"] = True
        entry = phone.receive()
        if entry is None:
            return
        first = phone.expect_setup_m1(entry, "pairVerifyFailed")
    else:
        first = phone.expect_setup_m1(entry, refusal)
    pair_setup_from(phone, first, setup_variant, on_paired, on_request)


def pair_setup_from(phone, first, setup_variant, on_paired, on_request):
    """Pair-setup from its checked message 1, when this phone serves it."""
    if setup_variant is None:
        return
    def keep(identifier, public_key):
        # One entry per host identifier: pairing a known one again replaces
        # its key.
        phone.trusted[identifier] = public_key
        if on_paired:
            on_paired(identifier, public_key)

    session = serve_pair_setup(setup_variant, phone, first, phone.report, keep)
    finish_setup(phone, session, phone.report, on_request)


def finish_setup(phone, session_key, report, on_request):
    if session_key is None:
        return
    phone.channel_secret = session_key
    serve_encrypted(phone, report, on_request)


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    # "none": a phone that knows no host (new, or erased since it paired).
    trusted = parse_trusted_hosts(sys.argv[3])
    report = {"mode": mode}
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    serve(sock, mode, trusted, report)
    if "violation" in report:
        print("fake_pairing_phone: the host left the channel's rules: " + report["violation"], file=sys.stderr)
    print(json.dumps(report, sort_keys=True))


if __name__ == "__main__":
    main()
