#!/usr/bin/python3
"""A fake phone behind a fake usbmux service, for the tests.

It speaks the PC side's usbmux protocol (ListDevices, Connect, ReadPairRecord)
and, behind Connect, the phone's lockdown (GetValue, SetValue, StartSession
with TLS, StartService), the CoreDeviceProxy handshake and the app-container
service with AFC over an in-memory tree (fake_afc.py); with a "tunnel"
object in the configuration, fake_tunnel.py bridges the CoreDeviceProxy
stream to a TUN device with the phone's services behind it. Written with
Python's own plistlib and ssl so that it shares no code with the client.

A device entry may hold a "tunnel" object of its own (its own TUN device
name and addresses), so that several phones are served at once.

Configuration is one JSON file (see load_config); the first line printed is
"READY <port>". Every request seen is appended as one JSON line to the log
file named in the configuration, so tests can check what went on the wire.
"""
import json
import os
import plistlib
import socket
import ssl
import struct
import sys
import threading
import time

import fake_afc
from fake_wire import no_delay, recv_exact
import fake_tunnel

CONFIG = {}
LOG_LOCK = threading.Lock()


def log_event(kind, **fields):
    path = CONFIG.get("log")
    if not path:
        return
    # Wall-clock seconds, so a test can tell when the phone saw something.
    fields["at"] = time.time()
    fields["event"] = kind
    with LOG_LOCK:
        with open(path, "a") as f:
            f.write(json.dumps(fields, default=repr) + "\n")


def key_order(d):
    return list(d.keys())


# ---------------------------------------------------------------- usbmux

def usbmux_send(sock, tag, obj, binary=False):
    fmt = plistlib.FMT_BINARY if binary else plistlib.FMT_XML
    body = plistlib.dumps(obj, fmt=fmt, sort_keys=False)
    hdr = CONFIG.get("reply_header", {})
    sock.sendall(struct.pack("<IIII", len(body) + 16, hdr.get("version", 1), hdr.get("type", 8),
                             hdr.get("tag", tag)) + body)


def usbmux_recv(sock):
    length, version, mtype, tag = struct.unpack("<IIII", recv_exact(sock, 16))
    body = recv_exact(sock, length - 16)
    return (length, version, mtype, tag), plistlib.loads(body, dict_type=dict), body


def switched_on(path):
    """A switch the test flips while we run: on once the file exists."""
    return bool(path) and os.path.exists(path)


def device_list():
    out = []
    for d in CONFIG.get("devices", []):
        if "listed_when" in d and not switched_on(d["listed_when"]):
            continue  # not plugged in yet
        if unplugged(d):
            continue
        props = {"ConnectionType": d.get("connection", "USB"), "SerialNumber": d["udid"]}
        if "network_address" in d:
            props["NetworkAddress"] = bytes.fromhex(d["network_address"])
        # Some services put the number only inside "Properties".
        where = d.get("device_id_in", "entry")
        entry = {"Properties": props}
        if where in ("entry", "both"):
            entry["DeviceID"] = d["device_id"]
        if where in ("properties", "both"):
            props["DeviceID"] = d["device_id"]
        out.append(entry)
    return out


def unplugged(device):
    return switched_on(device.get("unplugged_when"))


def find_device(device_id):
    for d in CONFIG.get("devices", []):
        if d["device_id"] == device_id:
            return d
    return None


USBMUX_SEEN = [0]


def usbmux_silent_now():
    """usbmux_silent: true for every request, or a count of first requests."""
    silent = CONFIG.get("usbmux_silent")
    if silent is True:
        return True
    with LOG_LOCK:
        USBMUX_SEEN[0] += 1
        return isinstance(silent, int) and USBMUX_SEEN[0] <= silent


def serve_usbmux(sock, dup=None):
    try:
        header, req, raw = usbmux_recv(sock)
    except EOFError:
        sock.close()
        return
    mtype = req.get("MessageType")
    log_event("usbmux", header=list(header), request=req, keys=key_order(req))
    tag = header[3]
    if mtype == "ListDevices" and switched_on(CONFIG.get("listing_silent_when")):
        # The service stops answering listings (connections still work).
        log_event("usbmux_listing_silenced")
        threading.Event().wait(30)
        sock.close()
        return
    if usbmux_silent_now():
        # Accept and never answer: the client's time limit must end it.
        threading.Event().wait(30)
        sock.close()
        return
    if mtype == "ListDevices":
        usbmux_send(sock, tag, {"DeviceList": device_list()}, binary=CONFIG.get("binary_replies", False))
        sock.close()
    elif mtype == "ReadPairRecord":
        udid = req.get("PairRecordID")
        path = CONFIG.get("pair_records", {}).get(udid)
        if path:
            with open(path, "rb") as f:
                usbmux_send(sock, tag, {"PairRecordData": f.read()})
        else:
            usbmux_send(sock, tag, {"MessageType": "Result", "Number": 2})
        sock.close()
    elif mtype == "Connect":
        device = find_device(req.get("DeviceID"))
        port = struct.unpack("<H", struct.pack(">H", req.get("PortNumber", 0)))[0]
        code = CONFIG.get("connect_result", 0)
        if device is None or unplugged(device):
            code = 2
        elif dup is not None:
            with GONE_LOCK:
                DEVICE_CONNS.setdefault(device["udid"], set()).add(dup)
        services = device.get("services", {}) if device else {}
        if code == 0 and port != 62078 and str(port) not in services:
            code = 3
        usbmux_send(sock, tag, {"MessageType": "Result", "Number": code})
        if code != 0:
            sock.close()
            return
        if port == 62078:
            serve_lockdown(sock, device)
        else:
            serve_service(sock, device, services[str(port)])
    else:
        usbmux_send(sock, tag, {"MessageType": "Result", "Number": 1})
        sock.close()


# ---------------------------------------------------------------- usbmux gone

GONE_LOCK = threading.Lock()
LISTENER = [None]
# A duplicate of every connection made through the service, still open: a
# shutdown through it cuts the connection under any TLS wrapping.
OPEN_USBMUX = set()
# The same duplicates by the phone they were connected to.
DEVICE_CONNS = {}


def usbmux_listener():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((CONFIG.get("host", "127.0.0.1"), CONFIG.get("port", 0)))
    listener.listen(64)
    return listener


def watch_usbmux_gone(path):
    """While the file exists the service is gone, as one that restarts: its
    address refuses connections and every connection made through it (the
    phones' tunnels among them) is cut. It comes back once the file goes."""
    gone = False
    while True:
        now = switched_on(path)
        if now and not gone:
            gone = True
            with GONE_LOCK:
                listener, LISTENER[0] = LISTENER[0], None
                cut = list(OPEN_USBMUX)
            for s in [listener] + cut:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            listener.close()
            log_event("usbmux_gone", cut=len(cut))
        elif gone and not now:
            gone = False
            with GONE_LOCK:
                LISTENER[0] = usbmux_listener()
            log_event("usbmux_back")
        time.sleep(0.02)


def serve_usbmux_tracked(sock):
    with GONE_LOCK:
        dup = sock.dup()
        OPEN_USBMUX.add(dup)
    try:
        serve_usbmux(sock, dup)
    finally:
        with GONE_LOCK:
            OPEN_USBMUX.discard(dup)
            for conns in DEVICE_CONNS.values():
                conns.discard(dup)
        dup.close()


def watch_unplugs():
    """A phone unplugged (its "unplugged_when" file made) loses every
    connection it had, as the cable's end does."""
    seen = set()
    while True:
        for d in CONFIG.get("devices", []):
            udid = d["udid"]
            if unplugged(d) and udid not in seen:
                seen.add(udid)
                with GONE_LOCK:
                    cut = list(DEVICE_CONNS.get(udid, ()))
                for s in cut:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                log_event("unplugged", udid=udid, cut=len(cut))
            elif not unplugged(d) and udid in seen:
                seen.discard(udid)
                log_event("plugged_in", udid=udid)
        time.sleep(0.02)


# ---------------------------------------------------------------- lockdown

class Framed:
    """Length-framed property lists over a plain or TLS socket."""

    def __init__(self, sock):
        self.sock = sock

    def recv(self):
        (n,) = struct.unpack(">I", recv_exact(self.sock, 4))
        body = recv_exact(self.sock, n)
        return plistlib.loads(body, dict_type=dict)

    def send(self, obj, binary=False):
        body = plistlib.dumps(obj, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML, sort_keys=False)
        self.sock.sendall(struct.pack(">I", len(body)) + body)


TLS_CONTEXTS = {}


def tls_context(device):
    """One server context per phone, as a phone keeps one: sessions it issued
    on one connection resume on the next (lockdown and its services alike)."""
    tls = device["tls"]
    key = (device.get("udid"), tls["cert"], tls["key"], tls.get("client_ca"))
    with LOG_LOCK:
        ctx = TLS_CONTEXTS.get(key)
        if ctx is None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            # A phone takes the SHA-1 and RSA-1024 certificates of older pairing records.
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.load_cert_chain(tls["cert"], tls["key"])
            if tls.get("client_ca"):
                ctx.load_verify_locations(tls["client_ca"])
                ctx.verify_mode = ssl.CERT_REQUIRED
            TLS_CONTEXTS[key] = ctx
    return ctx


def tls_wrap(sock, device):
    wrapped = tls_context(device).wrap_socket(sock, server_side=True)
    if CONFIG.get("log_handshakes"):
        log_event("tls", udid=device.get("udid"), resumed=wrapped.session_reused)
    return wrapped


def serve_lockdown(sock, device):
    conn = Framed(sock)
    values = device.get("values", {})
    session = False
    try:
        while True:
            req = conn.recv()
            log_event("lockdown", request=req, keys=key_order(req), tls=session)
            r = req.get("Request")
            if r in device.get("drop_requests", []):
                # Ends the connection instead of answering, as a phone whose
                # lockdown goes away mid-exchange.
                log_event("lockdown_dropped", request=r)
                break
            scripted = device.get("errors", {}).get(r)
            if scripted is not None:
                conn.send(scripted)
                continue
            if r == "GetValue":
                domain = req.get("Domain")
                key = req.get("Key")
                table = values.get(domain or "", {})
                if key is None:
                    conn.send({"Request": r, "Value": table})
                elif key in table:
                    conn.send({"Request": r, "Key": key, "Value": table[key]})
                else:
                    conn.send({"Request": r, "Error": "MissingValue"})
            elif r == "SetValue":
                values.setdefault(req.get("Domain") or "", {})[req["Key"]] = req["Value"]
                conn.send({"Request": r})
            elif r == "StartSession":
                reply = {"Request": r, "SessionID": "S1"}
                reply.update(device.get("start_session_reply", {"EnableSessionSSL": True}))
                conn.send(reply)
                if reply.get("EnableSessionSSL") is True:
                    conn.sock = tls_wrap(conn.sock, device)
                    session = True
            elif r == "StartService":
                name = req.get("Service")
                for port, svc in device.get("services", {}).items():
                    if svc.get("name") == name:
                        reply = {"Request": r, "Service": name, "Port": int(port)}
                        if svc.get("ssl"):
                            reply["EnableServiceSSL"] = True
                        conn.send(reply)
                        break
                else:
                    conn.send({"Request": r, "Error": "InvalidService"})
            else:
                conn.send({"Request": r, "Error": "UnknownRequest"})
    except ssl.SSLError as e:
        # What the phone's side of a failed session saw (a client writing in
        # clear after StartSession shows as WRONG_VERSION_NUMBER).
        log_event("lockdown_tls_failed", reason=str(e.reason), error=str(e))
    except (EOFError, ConnectionError, OSError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------- services

def serve_service(sock, device, svc):
    try:
        if svc.get("ssl"):
            sock = tls_wrap(sock, device)
        kind = svc.get("kind")
        if kind == "cdtunnel":
            magic = recv_exact(sock, 8)
            (n,) = struct.unpack(">H", recv_exact(sock, 2))
            body = recv_exact(sock, n)
            log_event("cdtunnel", magic=magic.decode("latin-1"), body=body.decode("utf-8"))
            reply = svc.get("reply_raw")
            if reply is None:
                reply = json.dumps(svc.get("reply", {})).encode()
                reply = b"CDTunnel" + struct.pack(">H", len(reply)) + reply
            else:
                reply = bytes.fromhex(reply)
            sock.sendall(reply)
            tunnel = fake_tunnel.tunnel_for(device["udid"])
            if svc.get("bridge") and tunnel is not None:
                # Raw IP packets from here on, to and from the TUN device.
                tunnel.bridge(sock)
            else:
                # Keep the tunnel open until the client goes away.
                while sock.recv(65536):
                    pass
        elif kind == "plist_reply":
            # A framed property-list service: each request is logged and
            # answered with the next of "replies" (the last one repeats).
            conn = Framed(sock)
            replies = svc.get("replies", [{}])
            served = 0
            while True:
                req = conn.recv()
                log_event("service", name=svc.get("name"), request=req)
                conn.send(replies[min(served, len(replies) - 1)])
                served += 1
        elif kind == "rppairing":
            # The phone's remote-pairing service: pair-verify with the hosts it
            # remembers ("paired_keys": a JSON list of [identifier, public key
            # in hex]; one entry per identifier, as a phone keeps them),
            # pair-setup in "consent" (consent, declined, ...) for others.
            # The phone side lives beside the pairing tests.
            sys.path.insert(0, svc["script_dir"])
            import fake_pairing_phone
            store = svc["paired_keys"]
            known = []
            if os.path.exists(store):
                with open(store) as f:
                    known = [(i.encode(), bytes.fromhex(k)) for i, k in json.load(f)]

            def paired(identifier, public_key):
                with LOG_LOCK:
                    kept = [[i.decode(), k.hex()] for i, k in known if i != identifier]
                    with open(store, "w") as f:
                        json.dump(kept + [[identifier.decode(), public_key.hex()]], f)

            report = {}
            try:
                fake_pairing_phone.serve(sock, "phone-" + svc.get("consent", "consent"), known, report, paired)
            finally:
                log_event("rppairing", report=report)
        elif kind == "house_arrest":
            # The app-container service: VendDocuments, then AFC over the
            # phone's Documents tree (fake_afc.py).
            try:
                fake_afc.serve(sock, device["udid"], log_event, "lockdown")
            except ValueError:
                pass
        elif kind == "silent":
            # Accepts and never answers: the client's time limits must end it.
            while sock.recv(65536):
                pass
        else:
            # An echo service.
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                sock.sendall(data)
    except (EOFError, ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    global CONFIG
    with open(sys.argv[1]) as f:
        CONFIG = json.load(f)
    for d in CONFIG.get("devices", []):
        # The companion app's container, one in-memory tree per phone.
        if "app" in d:
            fake_afc.tree_for(d["udid"], d["app"])
    if "tunnel" in CONFIG:
        # The phone side of the CoreDevice tunnel: a TUN device and the
        # services on its address (the test runs us in its own namespace).
        fake_tunnel.start(CONFIG["tunnel"], log_event)
    for d in CONFIG.get("devices", []):
        # Several phones at once: each with a tunnel of its own.
        if "tunnel" in d:
            fake_tunnel.start_for_device(d["udid"], d["tunnel"], log_event)
    listener = usbmux_listener()
    LISTENER[0] = listener
    network = CONFIG.get("network_lockdown")
    if network:
        # The device's own lockdown port on a network address, as a phone on
        # the Wi-Fi answers it (no usbmux in between).
        direct = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        direct.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        direct.bind((network.get("host", "127.0.0.1"), 62078))
        direct.listen(16)
        device = find_device(network["device_id"])

        def serve_direct():
            while True:
                try:
                    s, _ = direct.accept()
                    no_delay(s)
                except OSError:
                    break
                threading.Thread(target=serve_lockdown, args=(s, device), daemon=True).start()

        threading.Thread(target=serve_direct, daemon=True).start()
    print("READY", listener.getsockname()[1], flush=True)
    # Ends when the test closes our standard input.
    if CONFIG.get("watch_stdin", True):
        threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    if CONFIG.get("lifetime"):
        # Started from a shell script: end by ourselves in any case.
        threading.Timer(CONFIG["lifetime"], lambda: os._exit(0)).start()
    if any("unplugged_when" in d for d in CONFIG.get("devices", [])):
        threading.Thread(target=watch_unplugs, daemon=True).start()
    if CONFIG.get("usbmux_gone_when"):
        threading.Thread(target=watch_usbmux_gone, args=(CONFIG["usbmux_gone_when"],), daemon=True).start()
    while True:
        with GONE_LOCK:
            listener = LISTENER[0]
        if listener is None:
            time.sleep(0.01)  # gone for now
            continue
        try:
            s, _ = listener.accept()
        except OSError:
            with GONE_LOCK:
                if LISTENER[0] is listener:
                    break
            continue
        no_delay(s)
        threading.Thread(target=serve_usbmux_tracked, args=(s,), daemon=True).start()


if __name__ == "__main__":
    main()
