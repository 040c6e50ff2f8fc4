"""The fake pairing phone must refuse what a phone refuses: each case here is
a host that departs from the pairing channel's rules at one point, and the
phone must end the channel there, naming the rule. Then pair-setup of a new
host: the phone keeps it before its message 6, and refuses (keeping
nothing) a message 5 whose signature does not verify. Run with Debian's python3:

    fake_phone_rules.py

Each case drives fake_pairing_phone.serve over a socket pair from a scripted
host written here (not the client under test), and prints one line per
case, then "N passed, N failed"; the exit status is 1 when any failed.
"""
import base64
import json
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_pairing_phone as phone  # noqa: E402

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

HOST_KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(0x10, 0x30)))
HOST_PUBLIC = HOST_KEY.public_key().public_bytes(*phone.RAW)
HOST_ID = b"0b7c3c8e-1f7a-4a55-9d61-7d1f4f2b9a10"


class Host:
    """A scripted host: envelopes built by hand, so each case can break one
    rule and keep the others."""

    def __init__(self, sock):
        self.sock = sock
        self.seq = 0

    def frame(self, body):
        self.sock.sendall(b"RPPairing" + struct.pack(">H", len(body)) + body)

    def envelope(self, message, seq=None, origin="host", text=None):
        env = {"message": message, "originatedBy": origin, "sequenceNumber": self.seq if seq is None else seq}
        self.seq += 1
        self.frame((text(env) if text else json.dumps(env, separators=(",", ":"), sort_keys=True)).encode())

    def plain(self, event, **kw):
        self.envelope({"plain": {"_0": event}}, **kw)

    def recv(self):
        header = b""
        while len(header) < 11:
            chunk = self.sock.recv(11 - len(header))
            if not chunk:
                return None
            header += chunk
        (n,) = struct.unpack(">H", header[9:])
        body = b""
        while len(body) < n:
            chunk = self.sock.recv(n - len(body))
            if not chunk:
                return None
            body += chunk
        return json.loads(body)

    def data_of(self, envelope):
        return base64.b64decode(envelope["message"]["plain"]["_0"]["event"]["_0"]["pairingData"]["_0"]["data"])


def b64(raw):
    return base64.b64encode(raw).decode()


def verify_request(data, start, **extra):
    return {"event": {"_0": {"pairingData": {"_0": dict(
        {"data": data, "kind": "verifyManualPairing", "startNewSession": start}, **extra)}}}}


def setup_request(data, start):
    return {"event": {"_0": {"pairingData": {"_0": {"data": data, "kind": "setupManualPairing",
                                                     "sendingHost": "veltrani-gps", "startNewSession": start}}}}}


def handshake(h, answer=True):
    h.plain(phone.HANDSHAKE)
    return h.recv() if answer else None


def verify_m1(h, data=None):
    eph = X25519PrivateKey.generate()
    pub = eph.public_key().public_bytes(*phone.RAW)
    h.plain(verify_request(data if data is not None else b64(phone.tlv_encode([(6, b"\x01"), (3, pub)])), True))
    return eph, pub, h.recv()


def verify_m3(h, eph, pub, m2, key=HOST_KEY, identifier=HOST_ID):
    items, _ = phone.tlv_decode(h.data_of(m2))
    phone_eph = dict(items)[3]
    secret = eph.exchange(X25519PublicKey.from_public_bytes(phone_eph))
    signature = key.sign(pub + identifier + phone_eph)
    verify_key = phone.hkdf(secret, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info")
    sealed = ChaCha20Poly1305(verify_key).encrypt(b"\0\0\0\0PV-Msg03",
                                                  phone.tlv_encode([(1, identifier), (10, signature)]), None)
    h.plain(verify_request(b64(phone.tlv_encode([(6, b"\x03"), (5, sealed)])), False))
    return secret, h.recv()


def setup_m1(h):
    h.plain(setup_request(b64(phone.tlv_encode([(0, b"\x00"), (6, b"\x01")])), True))


def encrypted(h, secret, counter=0):
    key = phone.hkdf(secret, None, b"ClientEncrypt-main")
    nonce = counter.to_bytes(8, "little") + b"\0\0\0\0"
    sealed = ChaCha20Poly1305(key).encrypt(nonce, b'{"request":{"_0":{"createListener":{}}}}', None)
    h.envelope({"streamEncrypted": {"_0": b64(sealed)}})


# Each case: (name, phone mode, host script, the words the violation must hold).
def c_handshake_seq(h):
    h.plain(phone.HANDSHAKE, seq=1)


def c_origin(h):
    h.plain(phone.HANDSHAKE, origin="device")


def c_spaces(h):
    h.plain(phone.HANDSHAKE, text=lambda env: json.dumps(env, sort_keys=True))


def c_unsorted(h):
    h.plain(phone.HANDSHAKE, text=lambda env: json.dumps(
        {"sequenceNumber": env["sequenceNumber"], "originatedBy": "host", "message": env["message"]},
        separators=(",", ":")))


def c_handshake_version(h):
    bad = json.loads(json.dumps(phone.HANDSHAKE))
    bad["request"]["_0"]["handshake"]["_0"]["wireProtocolVersion"] = 18
    h.plain(bad)


def c_handshake_flag(h):
    bad = json.loads(json.dumps(phone.HANDSHAKE))
    bad["request"]["_0"]["handshake"]["_0"]["hostOptions"]["attemptPairVerify"] = 1
    h.plain(bad)


def c_m1_first(h):
    handshake(h)
    setup_m1(h)


def c_pvf_first(h):
    handshake(h)
    h.plain(phone.PAIR_VERIFY_FAILED)


def c_skipped_seq(h):
    handshake(h)
    h.seq += 1
    verify_m1(h)


def c_padding(h):
    handshake(h)
    eph = X25519PrivateKey.generate()
    pub = eph.public_key().public_bytes(*phone.RAW)
    h.plain(verify_request(b64(phone.tlv_encode([(6, b"\x01"), (3, pub)])).rstrip("="), True))


def c_urlsafe(h):
    handshake(h)
    # State 1 and a key chosen so that the standard text holds '+' or '/'.
    while True:
        pub = X25519PrivateKey.generate().public_key().public_bytes(*phone.RAW)
        text = b64(phone.tlv_encode([(6, b"\x01"), (3, pub)]))
        if "+" in text or "/" in text:
            break
    h.plain(verify_request(text.replace("+", "-").replace("/", "_"), True))


def c_extra_entry(h):
    handshake(h)
    pub = X25519PrivateKey.generate().public_key().public_bytes(*phone.RAW)
    h.plain(verify_request(b64(phone.tlv_encode([(6, b"\x01"), (3, pub)])), True, sendingHost="veltrani-gps"))


def c_pvf_without_refusal(h):
    handshake(h)
    verify_m1(h)
    h.plain(phone.PAIR_VERIFY_FAILED)


def c_pvf_then_verify(h):
    handshake(h)
    verify_m1(h)  # the phone refuses message 2 (mode setup-direct)
    h.plain(phone.PAIR_VERIFY_FAILED)
    verify_m1(h)


def c_pvf_twice(h):
    handshake(h)
    eph, pub, m2 = verify_m1(h)
    verify_m3(h, eph, pub, m2, key=Ed25519PrivateKey.generate())  # refused in message 4
    h.plain(phone.PAIR_VERIFY_FAILED)
    h.plain(phone.PAIR_VERIFY_FAILED)


def c_encrypted_first(h):
    handshake(h)
    encrypted(h, b"\0" * 32)


def c_encrypted_after_refusal(h):
    handshake(h)
    eph, pub, m2 = verify_m1(h)
    secret, _ = verify_m3(h, eph, pub, m2, key=Ed25519PrivateKey.generate())
    encrypted(h, secret)


def c_encrypted_wrong_key(h):
    handshake(h)
    eph, pub, m2 = verify_m1(h)
    secret, _ = verify_m3(h, eph, pub, m2)  # accepted
    encrypted(h, bytes(32))


def c_plain_after_verify(h):
    handshake(h)
    eph, pub, m2 = verify_m1(h)
    verify_m3(h, eph, pub, m2)
    h.plain(phone.PAIR_VERIFY_FAILED)


def c_setup_m3_first(h):
    handshake(h)
    verify_m1(h)
    h.plain(phone.PAIR_VERIFY_FAILED)
    h.plain(setup_request(b64(phone.tlv_encode([(6, b"\x03"), (3, b"\1" * 254), (3, b"\1" * 130), (4, b"\2" * 64)])),
                          False))


def c_setup_wrong_proof_then_m5(h):
    handshake(h)
    verify_m1(h)
    h.plain(phone.PAIR_VERIFY_FAILED)
    setup_m1(h)
    h.recv()  # message 2
    # A proof that cannot verify; then message 5 regardless.
    h.plain(setup_request(b64(phone.tlv_encode([(6, b"\x03"), (3, b"\1" * 254), (3, b"\1" * 130), (4, b"\2" * 64)])),
                          False))
    h.recv()  # the refusal
    h.plain(setup_request(b64(phone.tlv_encode([(5, b"\3" * 254), (5, b"\3" * 20), (6, b"\x05")])), False))


def c_setup_m3_unsplit(h):
    handshake(h)
    verify_m1(h)
    h.plain(phone.PAIR_VERIFY_FAILED)
    setup_m1(h)
    h.recv()
    h.plain(setup_request(b64(phone.tlv_encode([(6, b"\x03"), (3, b"\1" * 384), (4, b"\2" * 64)])), False))


def c_after_decline(h):
    handshake(h)
    verify_m1(h)
    h.plain(phone.PAIR_VERIFY_FAILED)
    setup_m1(h)
    h.recv()  # awaitingUserConsent
    h.recv()  # declined
    setup_m1(h)


CASES = [
    ("a handshake numbered 1", "accept", c_handshake_seq, "sequence number 1 where 0 was due"),
    ("an envelope from \"device\"", "accept", c_origin, "originatedBy"),
    ("JSON with spaces", "accept", c_spaces, "not compact JSON"),
    ("keys out of order", "accept", c_unsorted, "ascending order"),
    ("another wire protocol version", "accept", c_handshake_version, "not the handshake request"),
    ("attemptPairVerify as 1", "accept", c_handshake_flag, "not the handshake request"),
    ("pair-setup before verify message 1", "accept", c_m1_first,
     "verify message 1 expected, one of kind 'setupManualPairing' came"),
    ("pairVerifyFailed before verify message 1", "accept", c_pvf_first, "pairVerifyFailed before verify message 1"),
    ("a skipped sequence number", "accept", c_skipped_seq, "sequence number 2 where 1 was due"),
    ("base64 without its padding", "accept", c_padding, "not base64"),
    ("base64 of another alphabet", "accept", c_urlsafe, "not base64"),
    ("a request with an entry too many", "accept", c_extra_entry, "without exactly the entries"),
    ("pairVerifyFailed after a message 2 that refused nothing", "accept", c_pvf_without_refusal,
     "pairVerifyFailed without a refusal"),
    ("pair-verify again after pairVerifyFailed", "setup-direct", c_pvf_then_verify,
     "pair-setup message 1 expected, one of kind 'verifyManualPairing' came"),
    ("pairVerifyFailed twice", "phone-direct", c_pvf_twice, "pairVerifyFailed after pairVerifyFailed"),
    ("an encrypted request before pair-verify", "accept", c_encrypted_first, "encrypted message came"),
    ("an encrypted request after a refused message 4", "accept", c_encrypted_after_refusal, "encrypted message came"),
    ("an encrypted request under another key", "accept", c_encrypted_wrong_key, "does not open"),
    ("a plain message after pair-verify completed", "accept", c_plain_after_verify,
     "a plain message after the pairing completed"),
    ("pair-setup message 3 in place of message 1", "setup-direct", c_setup_m3_first, "startNewSession False"),
    ("message 5 after a proof the phone refused", "setup-direct", c_setup_wrong_proof_then_m5,
     "a message after the phone ended the exchange"),
    ("A in one item, not split at 254 bytes", "setup-direct", c_setup_m3_unsplit, "pair-setup message 3 with items"),
    ("pair-setup again after the user declined", "setup-declined", c_after_decline,
     "a message after the phone ended the exchange"),
]


# A host new to the phone, for the pair-setup it completes.
NEW_HOST_KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(0x30, 0x50)))
NEW_HOST_PUBLIC = NEW_HOST_KEY.public_key().public_bytes(*phone.RAW)
NEW_HOST_ID = b"5d2e1c0b-8a7f-4e6d-9c5b-4a3f2e1d0c9b"


def pair_setup_to_m6(h, kept, signed_well):
    """Pair-setup as a host plays it, up to the phone's answer to message 5,
    signed by the new host's key (or not, when `signed_well` is False).
    Gives (the answer's items, the hosts the phone had kept when it came)."""
    handshake(h)
    verify_m1(h)  # the phone refuses message 2 (mode setup-direct)
    h.plain(phone.PAIR_VERIFY_FAILED)
    setup_m1(h)
    items, _ = phone.tlv_decode(h.data_of(h.recv()))
    srp = phone.srp_module()
    user = srp.User(b"Pair-Setup", phone.PIN, hash_alg=srp.SHA512, ng_type=srp.NG_CUSTOM, n_hex=phone.N_3072_HEX,
                    g_hex="05")
    _, big_a = user.start_authentication()
    proof = user.process_challenge(phone.joined(items, 2), phone.joined(items, 3))
    h.plain(setup_request(b64(phone.tlv_encode([(6, b"\x03"), (3, big_a[:254]), (3, big_a[254:]), (4, proof)])),
                          False))
    items, _ = phone.tlv_decode(h.data_of(h.recv()))
    user.verify_session(phone.joined(items, 4))
    if not user.authenticated():
        raise ValueError("the phone's proof did not verify")
    session_key = user.get_session_key()
    sign = phone.hkdf(session_key, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info")
    signature = NEW_HOST_KEY.sign(sign + NEW_HOST_ID + NEW_HOST_PUBLIC)
    if not signed_well:
        signature = bytes([signature[0] ^ 1]) + signature[1:]
    info = phone.opack_encode({"altIRK": bytes(range(16)), "accountID": "host-account-" + "0" * 40,
                               "model": "computer", "name": "Rules Host", "remotepairing_serial_number": "S" * 30})
    inner = phone.tlv_encode([(1, NEW_HOST_ID), (3, NEW_HOST_PUBLIC), (10, signature), (17, info)])
    key = phone.hkdf(session_key, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info")
    sealed = ChaCha20Poly1305(key).encrypt(b"\0\0\0\0PS-Msg05", inner, None)
    h.plain(setup_request(b64(bytes([5, 254]) + sealed[:254] + phone.tlv_encode([(5, sealed[254:]), (6, b"\x05")])),
                          False))
    answer = h.recv()
    # Read at once: what the phone kept before it answered.
    kept_then = list(kept)
    items, _ = phone.tlv_decode(h.data_of(answer))
    return items, kept_then


def run_keeping(signed_well):
    """One pair-setup of a new host, the phone trusting HOST_ID; what the
    host got, what the phone had kept when its answer came, and its report."""
    host_end, phone_end = socket.socketpair()
    host_end.settimeout(10)
    phone_end.settimeout(10)
    report, kept = {}, []
    t = threading.Thread(target=phone.serve, args=(phone_end, "setup-direct", {HOST_ID: HOST_PUBLIC}, report,
                                                   lambda i, k: kept.append((i, k))))
    t.start()
    try:
        items, kept_then = pair_setup_to_m6(Host(host_end), kept, signed_well)
    finally:
        host_end.close()
        t.join(15)
        phone_end.close()
    return items, kept_then, report


def keeping_checks():
    """The phone keeps a host whose message 5 verifies before it sends
    message 6, so that the host may connect again at once; a message 5
    whose signature does not verify is refused and nothing of it is kept.
    Each check: (name, failure or None)."""
    before = sorted([i.decode(), k.hex()] for i, k in [(HOST_ID, HOST_PUBLIC)])
    both = sorted([i.decode(), k.hex()] for i, k in [(HOST_ID, HOST_PUBLIC), (NEW_HOST_ID, NEW_HOST_PUBLIC)])
    out = []
    items, kept_then, report = run_keeping(True)
    fields = dict(items)
    problems = []
    if fields.get(6) != b"\x06" or 7 in fields or 5 not in fields:
        problems.append("message 6 was %s" % [t for t, _ in items])
    if kept_then != [(NEW_HOST_ID, NEW_HOST_PUBLIC)]:
        problems.append("kept %s when message 6 came" % kept_then)
    if report.get("trusted_hosts") != both or report.get("setup_signature_ok") is not True or "violation" in report:
        problems.append("report %s" % {k: report.get(k) for k in ("trusted_hosts", "setup_signature_ok", "violation")})
    out.append(("a verified message 5 is kept before message 6", "; ".join(problems) or None))

    items, kept_then, report = run_keeping(False)
    problems = []
    if items != [(6, b"\x06"), (7, b"\x02")]:
        problems.append("the answer was %s" % items)
    if kept_then or report.get("trusted_hosts") != before:
        problems.append("kept %s, trusted %s" % (kept_then, report.get("trusted_hosts")))
    if report.get("setup_signature_ok") is not False or report.get("setup_done") or "violation" in report:
        problems.append("report %s" % {k: report.get(k) for k in ("setup_signature_ok", "setup_done", "violation")})
    out.append(("a message 5 under a bad signature is refused and not kept", "; ".join(problems) or None))
    return out


def run_case(mode, script):
    host_end, phone_end = socket.socketpair()
    host_end.settimeout(10)
    phone_end.settimeout(10)
    report = {}
    t = threading.Thread(target=phone.serve, args=(phone_end, mode, {HOST_ID: HOST_PUBLIC}, report))
    t.start()
    ended = False
    try:
        script(Host(host_end))
        # The phone ends the channel at a departure: the host reads its end.
        while True:
            data = host_end.recv(65536)
            if not data:
                ended = True
                break
    except (OSError, ValueError, KeyError, TypeError):
        ended = True
    finally:
        host_end.close()
        t.join(15)
        phone_end.close()
    return report.get("violation"), ended


def main():
    passed = failed = 0
    for name, mode, script, words in CASES:
        violation, ended = run_case(mode, script)
        ok = ended and violation is not None and words in violation
        print("%s %s: %s" % ("ok  " if ok else "FAIL", name, violation))
        if ok:
            passed += 1
        else:
            failed += 1
    for name, failure in keeping_checks():
        print("%s %s%s" % ("ok  " if failure is None else "FAIL", name, "" if failure is None else ": " + failure))
        if failure is None:
            passed += 1
        else:
            failed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
