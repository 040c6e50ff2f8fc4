"""A phone on the network for the Wi-Fi tunnel, run with Debian's python3 and
python3-cryptography, independent of the client's code:

    wifi_phone.py SOURCE_DIR MODE

Listens on 127.0.0.1 for the remote-pairing port and prints it on the first
line. It does not speak RemoteXPC: a connection that starts with the HTTP/2
preface is closed, so the client must fall back to the raw RPPairing
framing on a new connection. There it plays pair-verify and, in MODE
"accept", answers the encrypted createListener request with the port of an
`openssl s_server` that holds the pair-verify secret as its pre-shared key
and answers the CDTunnel request. In MODE "refuse" it refuses pair-verify;
in MODE "wrongpsk" its TLS-PSK server holds another key than the session's.
Message 2 carries the phone's identity as fake_pairing_phone.py makes it;
in MODE "impostor-VARIANT" it is verify_message2's VARIANT, and the phone
then accepts whatever follows, as an impostor would.
At the end it prints one JSON report of what it saw.
"""
import base64
import importlib.util
import json
import os
import socket
import subprocess
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def load_helpers(source_dir):
    path = os.path.join(source_dir, "handlet", "tests", "rpairing", "fake_pairing_phone.py")
    spec = importlib.util.spec_from_file_location("fake_pairing_phone", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def cdtunnel_answer():
    body = json.dumps({"clientParameters": {"address": "fd00:5::2", "mtu": 1500, "netmask": "ffff:ffff:ffff:ffff::"},
                       "serverAddress": "fd00:5::1", "serverRSDPort": 58783,
                       "type": "serverHandshakeResponse"}).encode()
    return b"CDTunnel" + len(body).to_bytes(2, "big") + body


def start_psk_server(secret):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-nocert", "-psk", secret.hex(),
                               "-tls1_2", "-cipher", "PSK-AES256-CBC-SHA384", "-naccept", "1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = b""
    while b"ACCEPT" not in line:
        line = server.stdout.readline()
        if not line:
            break
    server.stdin.write(cdtunnel_answer())
    server.stdin.flush()
    seen = bytearray()

    def collect():
        for chunk in iter(lambda: server.stdout.read1(4096), b""):
            seen.extend(chunk)

    reader = threading.Thread(target=collect, daemon=True)
    reader.start()
    return server, port, seen


def main():
    helpers = load_helpers(sys.argv[1])
    mode = sys.argv[2]
    report = {"mode": mode, "connections": [], "listener": None, "key_matches": None}
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(20)
    print(listener.getsockname()[1], flush=True)

    psk_server = None
    while True:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            break
        sock.settimeout(20)
        first = sock.recv(4, socket.MSG_PEEK)
        if first.startswith(b"PRI "):
            report["connections"].append("remotexpc")
            sock.close()
            continue
        report["connections"].append("raw")
        ch = helpers.Channel(sock)

        def receive():
            got = ch.recv()
            return None if got is None else got[0]

        receive()  # the handshake request
        ch.send({"response": {"_1": {"handshake": {"_0": {"wireProtocolVersion": 19}}}}})
        m1 = receive()["message"]["plain"]["_0"]
        items, _ = helpers.tlv_decode(base64.b64decode(m1["event"]["_0"]["pairingData"]["_0"]["data"]))
        host_eph = dict(items)[3]
        phone_key = X25519PrivateKey.generate()
        phone_eph = phone_key.public_key().public_bytes(*RAW)
        secret = phone_key.exchange(X25519PublicKey.from_public_bytes(host_eph))
        variant = mode[len("impostor-"):] if mode.startswith("impostor-") else "good"
        ch.send(helpers.pairing_data(helpers.verify_message2(secret, phone_eph, host_eph, variant)))
        m3 = receive()
        report.setdefault("m3_received", []).append(m3 is not None)
        if m3 is None:
            sock.close()
            break
        if mode == "refuse":
            ch.send(helpers.pairing_data(helpers.tlv_encode([(6, b"\x04"), (7, b"\x02")])))
            while receive() is not None:
                pass
            sock.close()
            break
        ch.send(helpers.pairing_data(helpers.tlv_encode([(6, b"\x04")])))

        request = receive()
        report["listener_request_seen"] = request is not None
        if request is None:
            sock.close()
            break
        client_key = helpers.hkdf(secret, None, b"ClientEncrypt-main")
        server_key = helpers.hkdf(secret, None, b"ServerEncrypt-main")
        nonce = b"\0" * 12
        sealed = base64.b64decode(request["message"]["streamEncrypted"]["_0"])
        create = json.loads(ChaCha20Poly1305(client_key).decrypt(nonce, sealed, None))
        key = create["request"]["_0"]["createListener"]["key"]
        report["key_matches"] = base64.b64decode(key) == secret
        if mode == "wrongpsk":
            report["secret"] = secret.hex()
            psk_server, port, psk_output = start_psk_server(bytes([secret[0] ^ 1]) + secret[1:])
        else:
            psk_server, port, psk_output = start_psk_server(secret)
        report["listener"] = port
        answer = json.dumps({"response": {"_1": {"createListener": {"port": port}}}}).encode()
        ch.send_raw({"message": {"streamEncrypted": {"_0": base64.b64encode(
            ChaCha20Poly1305(server_key).encrypt(nonce, answer, None)).decode()}},
            "originatedBy": "device", "sequenceNumber": ch.seq})
        while receive() is not None:
            pass
        sock.close()
        break

    if psk_server is not None and mode == "wrongpsk":
        psk_server.stdin.close()
        psk_server.wait(timeout=10)
    elif psk_server is not None:
        request = b'CDTunnel\x00\x2d{"mtu":16000,"type":"clientHandshakeRequest"}'
        deadline = time.time() + 20
        while request not in psk_output and time.time() < deadline:
            time.sleep(0.05)
        report["cdtunnel_request_seen"] = request in psk_output
        psk_server.stdin.close()
        try:
            psk_server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            psk_server.kill()
            psk_server.wait()
    print(json.dumps(report, sort_keys=True), flush=True)


if __name__ == "__main__":
    main()
