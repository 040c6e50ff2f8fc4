"""A phone on the network for the Wi-Fi tunnel, run with Debian's python3 and
python3-cryptography, independent of the client's code:

    wifi_phone.py SOURCE_DIR MODE [IDENTIFIER=HOST_ED25519_PUBLIC_HEX|none]

Listens on 127.0.0.1 for the remote-pairing port and prints it on the first
line. It does not speak RemoteXPC: a connection that starts with the HTTP/2
preface is closed, so the client must fall back to the raw RPPairing
framing on a new connection. There it plays pair-verify as
fake_pairing_phone.py's strict phone does (accepting only the host given,
under its identifier) and, in MODE "accept", answers the encrypted createListener request with the port of an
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
    # The hosts this phone paired with ("none": it knows no host).
    known = helpers.parse_trusted_hosts(sys.argv[3] if len(sys.argv) >= 4 else "none")
    report = {"mode": mode, "connections": [], "listener": None, "key_matches": None}
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    # Generous: on a loaded machine the host comes late; a host that came
    # ends the wait at once.
    listener.settimeout(60)
    print(listener.getsockname()[1], flush=True)

    psk = {}

    def create_listener(request, secret):
        report["listener_request_seen"] = True
        key = request["request"]["_0"]["createListener"]["key"]
        report["key_matches"] = base64.b64decode(key) == secret
        if mode == "wrongpsk":
            report["secret"] = secret.hex()
            psk["server"], port, psk["output"] = start_psk_server(bytes([secret[0] ^ 1]) + secret[1:])
        else:
            psk["server"], port, psk["output"] = start_psk_server(secret)
        report["listener"] = port
        return {"response": {"_1": {"createListener": {"port": port}}}}

    while True:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            break
        sock.settimeout(60)
        first = sock.recv(4, socket.MSG_PEEK)
        if first.startswith(b"PRI "):
            report["connections"].append("remotexpc")
            sock.close()
            continue
        report["connections"].append("raw")
        # Pair-verify as the phone plays it (strictly), then the encrypted
        # createListener request. "refuse" refuses message 3; an impostor
        # answers message 2 with another identity and accepts whatever
        # follows.
        conversation = {}
        phone_mode = "refuse4" if mode == "refuse" else mode if mode.startswith("impostor-") else "accept"
        helpers.serve(sock, phone_mode, known, conversation, on_request=create_listener)
        report.setdefault("m3_received", []).append(bool(conversation.get("m3_received")))
        if "violation" in conversation:
            report["violation"] = conversation["violation"]
        if "secret" in conversation and "secret" not in report:
            report["secret"] = conversation["secret"]
        sock.close()
        break

    psk_server = psk.get("server")
    if psk_server is not None and mode == "wrongpsk":
        psk_server.stdin.close()
        psk_server.wait(timeout=10)
    elif psk_server is not None:
        request = b'CDTunnel\x00\x2d{"mtu":16000,"type":"clientHandshakeRequest"}'
        deadline = time.time() + 60
        while request not in psk["output"] and time.time() < deadline:
            time.sleep(0.05)
        report["cdtunnel_request_seen"] = request in psk["output"]
        psk_server.stdin.close()
        try:
            psk_server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            psk_server.kill()
            psk_server.wait()
    print(json.dumps(report, sort_keys=True), flush=True)


if __name__ == "__main__":
    main()
