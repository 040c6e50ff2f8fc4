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
name and addresses), so that several phones are served at once, and a
"wifi" object (or a list of them): the phone on the network, with its
address, remote-pairing port, lockdown and mDNS announcement, or something
that claims to be it (see WifiPresence).

Configuration is one JSON file (see load_config); the first line printed is
"READY <port>". Every request seen is appended as one JSON line to the log
file named in the configuration, so tests can check what went on the wire.
"""
import base64
import json
import os
import plistlib
import socket
import ssl
import struct
import subprocess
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
            if r == "StartSession" and switched_on(device.get("untrusted_when")):
                # The phone no longer trusts this computer (its trust was
                # reset): its pairing record opens no session.
                scripted = {"Request": r, "Error": "InvalidHostID"}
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
        if device.get("log_lockdown_ends"):
            # The phone is done with the connection: whatever it saw on it
            # is logged by now.
            log_event("lockdown_ended", udid=device.get("udid"))


# ---------------------------------------------------------------- pairing

def pairing_phone(script_dir):
    """The python pairing phone (fake_pairing_phone.py), from its folder."""
    if script_dir not in sys.path:
        sys.path.insert(0, script_dir)
    import fake_pairing_phone
    return fake_pairing_phone


def paired_keys(store):
    """The hosts the phone remembers, as (identifier, public key) pairs."""
    with LOG_LOCK:
        if not os.path.exists(store):
            return []
        with open(store) as f:
            return [(i.encode(), bytes.fromhex(k)) for i, k in json.load(f)]


def remember_pairing(store, identifier, public_key):
    """One entry per host identifier, the newest kept."""
    with LOG_LOCK:
        kept = []
        if os.path.exists(store):
            with open(store) as f:
                kept = [[i, k] for i, k in json.load(f) if i != identifier.decode()]
        with open(store, "w") as f:
            json.dump(kept + [[identifier.decode(), public_key.hex()]], f)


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
            store = svc["paired_keys"]
            report = {}
            try:
                pairing_phone(svc["script_dir"]).serve(sock, "phone-" + svc.get("consent", "consent"), paired_keys(store), report,
                                         lambda i, k: remember_pairing(store, i, k))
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


# ---------------------------------------------------------------- Wi-Fi

WIFI_LOCK = threading.Lock()
# One mDNS responder per interface address, shared by every presence on it.
RESPONDERS = {}


def responder_on(interface):
    import zeroconf
    with WIFI_LOCK:
        zc = RESPONDERS.get(interface)
        if zc is None:
            zc = zeroconf.Zeroconf(interfaces=[interface], ip_version=zeroconf.IPVersion.V4Only)
            RESPONDERS[interface] = zc
        return zc


def shut_quietly(sock):
    for how in (lambda: sock.shutdown(socket.SHUT_RDWR), sock.close):
        try:
            how()
        except OSError:
            pass


def free_port(address):
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind((address, 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def listening(port):
    """Whether a socket listens on the TCP port (IPv4), without connecting
    to it: the listener takes one connection only."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                return True
    return False


class WifiPresence:
    """The phone on the Wi-Fi, or something on the network that claims to be
    it (one object of a device entry's "wifi", which may be a list): the
    remote-pairing port on its address, lockdown on port 62078, and its mDNS
    announcement.

    The remote-pairing port takes the raw RPPairing framing only: a
    connection that opens with the HTTP/2 preface (RemoteXPC) is closed, so
    the host falls back. There the python pairing phone plays the channel
    strictly: pair-verify against the hosts this phone remembers, the same
    "paired_keys" store as its cable pairing service, so the pairing made
    over the cable is the one verified here (pair-setup, should the host ask
    for it, is answered as over the cable). The encrypted createListener
    request opens an `openssl s_server` holding the pair-verify secret as
    its pre-shared key; after the CDTunnel exchange its plaintext carries
    the tunnel's packets to and from the phone's TUN device (fake_tunnel.py),
    so the phone's services answer over Wi-Fi as behind the cable.

    "mode" is "phone" (the default), "other-key" or "impostor-VARIANT".
    "other-key" is the phone itself, pair-verify and all, whose TLS-PSK
    listener holds another key than the pair-verify secret, as a phone that
    no longer takes this computer's key: the handshake ends in its
    bad_record_mac alert. "impostor-VARIANT" answers message 2 as
    fake_pairing_phone.verify_message2's VARIANT, and takes whatever follows;
    its listener reaches the phone's services too, as a relay would, so a
    host fooled by it would be seen delivering a location. "present_when"
    and "gone_when" name switch files: the presence joins the network once
    the first exists and leaves (goodbye, listeners closed, its connections
    and tunnels cut) once the second does, as a phone that leaves the Wi-Fi.
    """

    def __init__(self, device, cfg):
        self.device = device
        self.cfg = cfg
        self.udid = device["udid"]
        self.address = cfg["address"]
        self.port = cfg.get("pairing_port", 49152)
        self.mode = cfg.get("mode", "phone")
        self.genuine = self.mode in ("phone", "other-key")
        self.label = "wifi:" + self.address
        pairing = [svc for svc in device.get("services", {}).values() if svc.get("kind") == "rppairing"]
        self.pairing = pairing[0] if pairing else {}
        self.store = cfg.get("paired_keys", self.pairing.get("paired_keys"))
        self.script_dir = cfg.get("script_dir", self.pairing.get("script_dir"))
        tunnels = [svc for svc in device.get("services", {}).values() if svc.get("kind") == "cdtunnel"]
        self.tunnel_reply = cfg.get("tunnel_reply", tunnels[0].get("reply", {}) if tunnels else {})
        self.listeners = []
        self.open = set()
        self.servers = set()
        self.announced = None

    def log(self, kind, **fields):
        log_event(kind, udid=self.udid, address=self.address, **fields)

    def present_now(self):
        if "present_when" in self.cfg and not switched_on(self.cfg["present_when"]):
            return False
        return not switched_on(self.cfg.get("gone_when"))

    def watch(self, here):
        while True:
            now = self.present_now()
            if now and not here:
                here = True
                self.arrive()
            elif here and not now:
                here = False
                self.leave()
            time.sleep(0.02)

    # ------------------------------------------------------------ coming and going

    def arrive(self):
        self.listen(self.port, self.serve_pairing)
        if self.cfg.get("lockdown", self.genuine):
            self.listen(62078, lambda s: serve_lockdown(s, self.device))
        mdns = self.cfg.get("mdns")
        if mdns:
            import mdns_responder
            info = mdns_responder.service_info(mdns["name"], self.port, [self.address])
            responder_on(mdns["interface"]).register_service(info, ttl=120, cooperating_responders=True)
            self.announced = (mdns["interface"], info)
        self.log("wifi_present", mode=self.mode)

    def leave(self):
        if self.announced:
            interface, info = self.announced
            self.announced = None
            zc = responder_on(interface)
            zc.unregister_service(info)
            # One more goodbye, as mdns_responder.py sends it: an answer that
            # crossed the withdrawal must not rescue the records.
            time.sleep(0.8)
            zc.send(zc.generate_service_broadcast(info, 0))
        with WIFI_LOCK:
            listeners, self.listeners = self.listeners, []
            cut = list(self.open)
            servers = list(self.servers)
        for s in listeners + cut:
            shut_quietly(s)
        for server in servers:
            server.kill()
        self.log("wifi_gone", cut=len(cut), tunnels=len(servers))

    def listen(self, port, handler):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.address, port))
        listener.listen(16)
        with WIFI_LOCK:
            self.listeners.append(listener)
        threading.Thread(target=self.accept_loop, args=(listener, handler), daemon=True).start()

    def accept_loop(self, listener, handler):
        while True:
            try:
                s, _ = listener.accept()
            except OSError:
                return
            no_delay(s)
            with WIFI_LOCK:
                self.open.add(s)
            threading.Thread(target=self.guarded, args=(handler, s), daemon=True).start()

    def guarded(self, handler, sock):
        try:
            handler(sock)
        except (EOFError, ConnectionError, OSError, ssl.SSLError):
            pass
        finally:
            with WIFI_LOCK:
                self.open.discard(sock)
            shut_quietly(sock)

    # ------------------------------------------------------------ pairing

    def serve_pairing(self, sock):
        sock.settimeout(20)
        first = b""
        for _ in range(500):
            first = sock.recv(4, socket.MSG_PEEK)
            if len(first) >= 4 or not first or not b"PRI ".startswith(first):
                break
            time.sleep(0.01)
        if first.startswith(b"PRI "):
            self.log("wifi_remotexpc_closed")
            return
        sock.settimeout(None)
        phone = pairing_phone(self.script_dir)
        report = {}
        # The hosts this phone remembers; an impostor checks message 3 against
        # them too, so that a host it fooled would go on to the listener.
        known = paired_keys(self.store) if self.store else []
        if self.genuine:
            mode = "phone-" + self.pairing.get("consent", "consent")
            on_paired = (lambda i, k: remember_pairing(self.store, i, k)) if self.store else None
        else:
            mode, on_paired = self.mode, None
        try:
            phone.serve(sock, mode, known, report, on_paired, self.create_listener)
        finally:
            self.log("wifi_pairing", mode=self.mode, report=report)

    def create_listener(self, request, secret):
        """The encrypted createListener request: a TLS-PSK listener under
        the pair-verify secret (another key in "other-key"). Any other
        request ends the channel."""
        try:
            create = request["request"]["_0"]["createListener"]
            key = create["key"]
        except (KeyError, TypeError):
            self.log("wifi_request", request=request)
            return None
        key_matches = isinstance(key, str) and base64.b64decode(key) == secret
        held = bytes([secret[0] ^ 1]) + secret[1:] if self.mode == "other-key" else secret
        port = free_port(self.address)
        server = subprocess.Popen(
            ["openssl", "s_server", "-accept", "%s:%d" % (self.address, port), "-nocert", "-psk", held.hex(),
             "-tls1_2", "-cipher", "PSK-AES256-CBC-SHA384", "-naccept", "1", "-quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        with WIFI_LOCK:
            self.servers.add(server)
        deadline = time.time() + 10
        while not listening(port) and server.poll() is None and time.time() < deadline:
            time.sleep(0.01)
        threading.Thread(target=self.carry, args=(server,), daemon=True).start()
        self.log("wifi_listener", port=port, key_matches=key_matches,
                 transport=create.get("transportProtocolType"))
        return {"response": {"_1": {"createListener": {"port": port}}}}

    # ------------------------------------------------------------ tunnel

    def carry(self, server):
        """The listener's plaintext: the CDTunnel exchange, then raw IP
        packets to and from the phone's TUN device."""
        out = server.stdout
        ours = theirs = None
        try:
            buf = b""
            while len(buf) < 10 or len(buf) < 10 + struct.unpack(">H", buf[8:10])[0]:
                chunk = out.read1(65536)
                if not chunk:
                    return
                buf += chunk
                if not b"CDTunnel".startswith(buf[:8]):
                    self.log("wifi_cdtunnel_bad", head=buf[:16].hex())
                    return
            n = struct.unpack(">H", buf[8:10])[0]
            body, rest = buf[10:10 + n], buf[10 + n:]
            self.log("wifi_cdtunnel", body=body.decode("utf-8", "replace"))
            reply = json.dumps(self.tunnel_reply).encode()
            server.stdin.write(b"CDTunnel" + struct.pack(">H", len(reply)) + reply)
            server.stdin.flush()
            tunnel = fake_tunnel.tunnel_for(self.udid)
            if tunnel is None:
                while out.read1(65536):
                    pass
                return
            ours, theirs = socket.socketpair()
            threading.Thread(target=tunnel.bridge, args=(theirs, self.label), daemon=True).start()
            if rest:
                ours.sendall(rest)

            def to_host():
                try:
                    while True:
                        data = ours.recv(65536)
                        if not data:
                            break
                        server.stdin.write(data)
                        server.stdin.flush()
                except (OSError, ValueError):
                    pass

            threading.Thread(target=to_host, daemon=True).start()
            while True:
                chunk = out.read1(65536)
                if not chunk:
                    break
                ours.sendall(chunk)
        except (OSError, ValueError):
            pass
        finally:
            for s in (ours, theirs):
                if s is not None:
                    shut_quietly(s)
            server.kill()
            server.wait()
            with WIFI_LOCK:
                self.servers.discard(server)
            self.log("wifi_tunnel_closed")


def end():
    """Exits, taking the Wi-Fi listeners' openssl servers along."""
    with WIFI_LOCK:
        servers = [server for presence in PRESENCES for server in presence.servers]
    for server in servers:
        try:
            server.kill()
        except OSError:
            pass
    os._exit(0)


PRESENCES = []


def start_wifi():
    for d in CONFIG.get("devices", []):
        wifi = d.get("wifi")
        if wifi is None:
            continue
        for cfg in wifi if isinstance(wifi, list) else [wifi]:
            presence = WifiPresence(d, cfg)
            PRESENCES.append(presence)
            # Present from the start: there before READY.
            here = presence.present_now()
            if here:
                presence.arrive()
            threading.Thread(target=presence.watch, args=(here,), daemon=True).start()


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
    # The phones on the Wi-Fi (after the tunnels their packets reach).
    start_wifi()
    print("READY", listener.getsockname()[1], flush=True)
    # Ends when the test closes our standard input.
    if CONFIG.get("watch_stdin", True):
        threading.Thread(target=lambda: (sys.stdin.read(), end()), daemon=True).start()
    if CONFIG.get("lifetime"):
        # Started from a shell script: end by ourselves in any case.
        threading.Timer(CONFIG["lifetime"], end).start()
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
