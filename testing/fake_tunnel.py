"""The phone's side of the CoreDevice tunnel, for the fake phone.

A TUN device (IFF_TUN | IFF_NO_PI) in the test's own network namespace
carries the phone's tunnel address; each CDTunnel stream is bridged to it,
so the host's user-space TCP stack talks to the kernel's TCP. Kernel sockets
on the phone address serve service discovery (HTTP/2 frames by hyperframe,
XPC encoded here), instruments (DVT messages with keyed archives built with
plistlib) and the image mounter (framed plists after the RSD check-in).

Everything is written from the wire formats alone and shares no code with
the client. Configuration is the "tunnel" object of the fake phone's JSON.
"""
import fcntl
import os
import plistlib
import socket
import struct
import subprocess
import threading
import time
import uuid

from hyperframe.frame import DataFrame, Frame, SettingsFrame, WindowUpdateFrame

import fake_afc
from fake_wire import no_delay, recv_exact

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000

INSTRUMENTS = "com.apple.instruments.dtservicehub"
MOUNTER = "com.apple.mobile.mobile_image_mounter.shim.remote"
TRUSTED_LOCKDOWN = "com.apple.mobile.lockdown.remote.trusted"
HOUSE_ARREST = "com.apple.mobile.house_arrest.shim.remote"

STATE_LOCK = threading.Lock()


def close_quietly(sock):
    try:
        sock.close()
    except OSError:
        pass


class Tunnel:
    def __init__(self, cfg, log_event):
        self.cfg = cfg
        self.log = log_event
        self.mounted = bool(cfg.get("mounted", True))
        self.rebooted = False  # "rebooted_when" seen
        self.current = None  # the newest bridged stream gets the packets
        self.current_via = None  # and how it reached the phone ("usb", "wifi:ADDRESS")
        self.streams_lock = threading.Lock()
        self.fd = None
        self.instruments_seen = 0
        self.mounter_seen = 0

    # ------------------------------------------------------------ link

    def start(self):
        name = self.cfg.get("ifname", "vtphone0")
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        ifr = struct.pack("16sH14x", name.encode(), IFF_TUN | IFF_NO_PI)
        fcntl.ioctl(self.fd, TUNSETIFF, ifr)
        ip = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip"
        server = self.cfg["server_address"]
        for args in (["link", "set", name, "mtu", str(self.cfg.get("mtu", 1500))],
                     ["-6", "addr", "add", server + "/64", "dev", name, "nodad"],
                     ["link", "set", name, "up"]):
            subprocess.run([ip] + args, check=True)
        threading.Thread(target=self.pump_out, daemon=True).start()
        for port, handler in ((self.cfg["rsd_port"], self.serve_rsd),
                              (self.cfg["instruments_port"], self.serve_instruments),
                              (self.cfg["mounter_port"], self.serve_mounter),
                              (self.trusted_lockdown_port(), self.serve_trusted_lockdown),
                              (self.house_arrest_port(), self.serve_house_arrest)):
            listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((server, port))
            listener.listen(16)
            threading.Thread(target=self.accept_loop, args=(listener, handler), daemon=True).start()

    def accept_loop(self, listener, handler):
        while True:
            s, _ = listener.accept()
            no_delay(s)
            threading.Thread(target=self.guarded, args=(handler, s), daemon=True).start()

    def guarded(self, handler, sock):
        try:
            handler(sock)
        except (EOFError, ConnectionError, OSError, ValueError, struct.error):
            pass
        finally:
            close_quietly(sock)

    def pump_out(self):
        while True:
            packet = os.read(self.fd, 65536)
            with self.streams_lock:
                target = self.current
            if target is None:
                continue
            try:
                target.sendall(packet)
            except OSError:
                pass

    def bridge(self, sock, via="usb"):
        """Carries one CDTunnel stream after the handshake until it closes;
        `via` says how it reached the phone, for the events of what it
        carries."""
        with self.streams_lock:
            self.current = sock
            self.current_via = via
        self.log("tunnel_open", via=via)
        buf = b""
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while len(buf) >= 20:
                    version = buf[0] >> 4
                    if version == 6:
                        if len(buf) < 40:
                            break
                        size = 40 + struct.unpack(">H", buf[4:6])[0]
                    elif version == 4:
                        size = struct.unpack(">H", buf[2:4])[0]
                    else:
                        raise ValueError("not an IP packet")
                    if size < 20 or len(buf) < size:
                        break
                    os.write(self.fd, buf[:size])
                    buf = buf[size:]
        finally:
            with self.streams_lock:
                if self.current is sock:
                    self.current = None
                    self.current_via = None
            self.log("tunnel_closed", via=via)

    # ------------------------------------------------------------ RSD

    def trusted_lockdown_port(self):
        return self.cfg.get("trusted_lockdown_port", 50003)

    def house_arrest_port(self):
        return self.cfg.get("house_arrest_port", 50004)

    def services(self):
        # As on a real phone, instruments is listed only once the developer
        # image is mounted; the image mounter always is. A restart unmounts
        # the image.
        rebooted_when = self.cfg.get("rebooted_when")
        with STATE_LOCK:
            if rebooted_when and os.path.exists(rebooted_when) and not self.rebooted:
                self.rebooted = True
                self.mounted = False
                self.log("rebooted")
            mounted = self.mounted
        offered = [(MOUNTER, self.cfg["mounter_port"]), (TRUSTED_LOCKDOWN, self.trusted_lockdown_port())]
        if self.cfg.get("house_arrest", True):
            offered.append((HOUSE_ARREST, self.house_arrest_port()))
        if mounted:
            offered.append((INSTRUMENTS, self.cfg["instruments_port"]))
        out = {}
        for name, port in offered:
            out[name] = {"Entitlement": "com.apple.private.test", "Port": str(port),
                         "Properties": {"UsesRemoteXPC": False}}
        return out

    def serve_rsd(self, sock):
        if recv_exact(sock, 24) != b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n":
            return
        sock.sendall(SettingsFrame(0, settings={SettingsFrame.MAX_CONCURRENT_STREAMS: 100}).serialize())
        streams = {}
        replied = False
        while True:
            header = recv_exact(sock, 9)
            frame, length = Frame.parse_frame_header(memoryview(header))
            if length > 1 << 20:
                return
            frame.parse_body(memoryview(recv_exact(sock, length)))
            if isinstance(frame, SettingsFrame):
                if "ACK" not in frame.flags:
                    sock.sendall(SettingsFrame(0, flags=["ACK"]).serialize())
                continue
            if not isinstance(frame, DataFrame):
                continue
            buf = streams.get(frame.stream_id, b"") + bytes(frame.data)
            if frame.data:
                sock.sendall(WindowUpdateFrame(0, window_increment=len(frame.data)).serialize())
            while len(buf) >= 24:
                magic, flags, body_len, _ = struct.unpack("<IIQQ", buf[:24])
                if magic != 0x29B00B92:
                    return
                if len(buf) < 24 + body_len:
                    break
                body = buf[24:24 + body_len]
                buf = buf[24 + body_len:]
                if not body_len:
                    continue
                request = xpc_decode_body(body)
                if isinstance(request, dict) and request.get("MessageType") == "Handshake" and not replied:
                    replied = True
                    self.log("rsd_handshake", mounted=self.mounted)
                    reply = {
                        "MessageType": "Handshake",
                        "MessagingProtocolVersion": XpcUInt(7),
                        "UUID": uuid.uuid4(),
                        "Services": self.services(),
                        "Properties": {"UniqueDeviceID": self.cfg.get("udid", "")},
                    }
                    sock.sendall(DataFrame(1, data=xpc_message(0x101, reply, 1)).serialize())
            streams[frame.stream_id] = buf

    # ------------------------------------------------------------ instruments

    def serve_instruments(self, sock):
        with STATE_LOCK:
            self.instruments_seen += 1
            silent = self.instruments_seen <= self.cfg.get("silent_instruments", 0)
        with self.streams_lock:
            via = self.current_via
        self.log("instruments_connect", silent=silent, via=via)
        if silent:
            # Accepts and never speaks: the client's time limits must end it.
            while sock.recv(65536):
                pass
            return
        # Announce the capabilities first, as the phone does.
        caps = {"com.apple.instruments.server.services.LocationSimulation": 1}
        sock.sendall(dvt_message(1, 0, 0, False, archive("_notifyOfPublishedCapabilities:"),
                                 [("array", archive(caps))]))
        channels = {}
        silenced = False
        # "location_answers_per_connection": the location service ends a
        # connection once it has given that many answers, as a phone does
        # whose service went away (or whose road did) since the last one.
        answers_left = self.cfg.get("location_answers_per_connection")
        while True:
            if answers_left is not None and answers_left <= 0:
                self.log("instruments_ended", via=via)
                return
            m = dvt_read(sock)
            if m is None:
                return
            silent_when = self.cfg.get("silent_when")
            if silent_when and os.path.exists(silent_when):
                # Out of reach from now on: what arrives is never answered.
                if not silenced:
                    self.log("instruments_silenced")
                    silenced = True
                continue
            selector = unarchive(m["data"]) if m["data"] else None
            args = m["aux"]
            if m["channel"] == 0 and selector == "_requestChannelWithCode:identifier:":
                code = args[0]
                ident = unarchive(args[1])
                channels[code] = ident
                self.log("dvt_channel", code=code, identifier=ident)
                sock.sendall(dvt_reply(m))
            elif channels.get(m["wire_channel"]) == "com.apple.instruments.server.services.LocationSimulation":
                if selector == "simulateLocationWithLatitude:longitude:":
                    lat, lon = unarchive(args[0]), unarchive(args[1])
                    with STATE_LOCK:
                        mounted = self.mounted
                    self.log("simulate", latitude=lat, longitude=lon, mounted=mounted, via=via)
                    # "simulate_reply_delay_ms": a phone that takes its time
                    # to answer a set it has already taken.
                    if self.cfg.get("simulate_reply_delay_ms"):
                        time.sleep(self.cfg["simulate_reply_delay_ms"] / 1000.0)
                    sock.sendall(dvt_reply(m))
                    if answers_left is not None:
                        answers_left -= 1
                elif selector == "stopLocationSimulation":
                    self.log("stop_simulation", via=via)
                    sock.sendall(dvt_reply(m))
                    if answers_left is not None:
                        answers_left -= 1
                else:
                    self.log("dvt_unknown", selector=repr(selector))
                    if m["expects_reply"]:
                        sock.sendall(dvt_reply(m))
            elif m["expects_reply"]:
                sock.sendall(dvt_reply(m))

    # ------------------------------------------------------------ mounter

    def serve_mounter(self, sock):
        with STATE_LOCK:
            self.mounter_seen += 1
            silent = self.mounter_seen <= self.cfg.get("silent_mounter", 0)
        self.log("mounter_connect", silent=silent)
        if silent:
            # Accepts and never answers the check-in.
            while sock.recv(65536):
                pass
            return
        conn = FramedPlist(sock)
        req = conn.recv()
        if req.get("Request") != "RSDCheckin":
            return
        conn.send({"Request": "RSDCheckin"})
        conn.send({"Request": "StartService"})
        signature = b"\x5a" * 64
        while True:
            req = conn.recv()
            command = req.get("Command")
            self.log("mounter", command=command, image_type=req.get("ImageType"))
            if command == "QueryPersonalizationManifest":
                conn.send({"ImageSignature": signature})
            elif command == "ReceiveBytes":
                size = int(req.get("ImageSize", 0))
                if size > 1 << 24:
                    return
                conn.send({"Status": "ReceiveBytesAck"})
                image = recv_exact(sock, size)
                self.log("mounter_bytes", size=len(image))
                conn.send({"Status": "Complete"})
            elif command == "MountImage":
                with STATE_LOCK:
                    self.mounted = True
                conn.send({"Status": "Complete"})
            else:
                conn.send({"Error": "UnknownCommand"})


    # ------------------------------------------------------------ lockdown

    def serve_trusted_lockdown(self, sock):
        # Lockdown inside the tunnel: the check-in, then values without TLS.
        conn = FramedPlist(sock)
        req = conn.recv()
        self.log("trusted_lockdown", request=req)
        if req.get("Request") != "RSDCheckin":
            return
        conn.send({"Request": "RSDCheckin"})
        conn.send({"Request": "StartService"})
        values = {"UniqueDeviceID": self.cfg.get("udid", ""), "DeviceName": "Tunnel Phone",
                  "ProductType": "iPhone15,3", "ProductVersion": "17.2.1"}
        values.update(self.cfg.get("lockdown_values", {}))
        while True:
            req = conn.recv()
            self.log("trusted_lockdown", request=req)
            key = req.get("Key")
            if req.get("Request") == "GetValue" and key in values:
                conn.send({"Request": "GetValue", "Key": key, "Value": values[key]})
            else:
                conn.send({"Request": req.get("Request"), "Error": "MissingValue"})


    def serve_house_arrest(self, sock):
        # The app-container service inside the tunnel: the check-in, then
        # VendDocuments and AFC on the phone's tree (shared with the USB road).
        conn = FramedPlist(sock)
        req = conn.recv()
        self.log("house_arrest_checkin", request=req)
        if req.get("Request") != "RSDCheckin":
            return
        conn.send({"Request": "RSDCheckin"})
        conn.send({"Request": "StartService"})
        fake_afc.serve(sock, self.cfg.get("udid", ""), self.log, "tunnel")


class FramedPlist:
    def __init__(self, sock):
        self.sock = sock

    def recv(self):
        (n,) = struct.unpack(">I", recv_exact(self.sock, 4))
        if n > 1 << 24:
            raise ValueError("frame too large")
        return plistlib.loads(recv_exact(self.sock, n), dict_type=dict)

    def send(self, obj):
        body = plistlib.dumps(obj, fmt=plistlib.FMT_XML, sort_keys=False)
        self.sock.sendall(struct.pack(">I", len(body)) + body)


# ---------------------------------------------------------------- XPC


class XpcUInt(int):
    pass


def pad4(n):
    return b"\0" * ((4 - n % 4) % 4)


def xpc_encode(obj):
    if obj is None:
        return struct.pack("<I", 0x1000)
    if isinstance(obj, bool):
        return struct.pack("<IB3x", 0x2000, 1 if obj else 0)
    if isinstance(obj, XpcUInt):
        return struct.pack("<IQ", 0x4000, obj)
    if isinstance(obj, int):
        return struct.pack("<Iq", 0x3000, obj)
    if isinstance(obj, float):
        return struct.pack("<Id", 0x5000, obj)
    if isinstance(obj, str):
        raw = obj.encode() + b"\0"
        return struct.pack("<II", 0x9000, len(raw)) + raw + pad4(len(raw))
    if isinstance(obj, bytes):
        return struct.pack("<II", 0x8000, len(obj)) + obj + pad4(len(obj))
    if isinstance(obj, uuid.UUID):
        return struct.pack("<I", 0xA000) + obj.bytes
    if isinstance(obj, list):
        content = struct.pack("<I", len(obj)) + b"".join(xpc_encode(v) for v in obj)
        return struct.pack("<II", 0xE000, len(content)) + content
    if isinstance(obj, dict):
        content = struct.pack("<I", len(obj))
        for k, v in obj.items():
            key = k.encode() + b"\0"
            content += key + pad4(len(key)) + xpc_encode(v)
        return struct.pack("<II", 0xF000, len(content)) + content
    raise TypeError(type(obj))


def xpc_message(flags, body, message_id):
    payload = b"" if body is None else struct.pack("<II", 0x42133742, 5) + xpc_encode(body)
    return struct.pack("<IIQQ", 0x29B00B92, flags, len(payload), message_id) + payload


def xpc_decode_body(body):
    magic, version = struct.unpack("<II", body[:8])
    if magic != 0x42133742 or version != 5:
        raise ValueError("bad XPC body")
    value, _ = xpc_decode(body, 8, 0)
    return value


def xpc_decode(b, at, depth):
    if depth > 32:
        raise ValueError("too deep")
    (kind,) = struct.unpack_from("<I", b, at)
    at += 4
    if kind == 0x1000:
        return None, at
    if kind == 0x2000:
        return b[at] != 0, at + 4
    if kind == 0x3000:
        return struct.unpack_from("<q", b, at)[0], at + 8
    if kind in (0x4000, 0x7000):
        return struct.unpack_from("<Q", b, at)[0], at + 8
    if kind == 0x5000:
        return struct.unpack_from("<d", b, at)[0], at + 8
    if kind in (0x8000, 0x9000):
        (n,) = struct.unpack_from("<I", b, at)
        raw = bytes(b[at + 4:at + 4 + n])
        if len(raw) != n:
            raise ValueError("short")
        at += 4 + n + (4 - n % 4) % 4
        return (raw if kind == 0x8000 else raw.rstrip(b"\0").decode()), at
    if kind == 0xA000:
        return uuid.UUID(bytes=bytes(b[at:at + 16])), at + 16
    if kind == 0xE000:
        (count,) = struct.unpack_from("<I", b, at + 4)
        at += 8
        out = []
        for _ in range(count):
            v, at = xpc_decode(b, at, depth + 1)
            out.append(v)
        return out, at
    if kind == 0xF000:
        (count,) = struct.unpack_from("<I", b, at + 4)
        at += 8
        out = {}
        for _ in range(count):
            end = b.index(b"\0", at)
            key = bytes(b[at:end]).decode()
            n = end - at + 1
            at += n + (4 - n % 4) % 4
            out[key], at = xpc_decode(b, at, depth + 1)
        return out, at
    if kind == 0x1A000:
        msg_id = struct.unpack_from("<Q", b, at)[0]
        v, at = xpc_decode(b, at + 8, depth + 1)
        return {"msg_id": msg_id, "data": v}, at
    raise ValueError("unknown XPC type %#x" % kind)


# ---------------------------------------------------------------- keyed archives and DVT


def archive(value):
    objects = ["$null"]

    def add(v):
        if isinstance(v, dict):
            index = len(objects)
            objects.append(None)
            keys = [add(k) for k in v]
            vals = [add(x) for x in v.values()]
            cls = len(objects)
            objects.append({"$classname": "NSDictionary", "$classes": ["NSDictionary", "NSObject"]})
            objects[index] = {"NS.keys": keys, "NS.objects": vals, "$class": plistlib.UID(cls)}
            return plistlib.UID(index)
        objects.append(v)
        return plistlib.UID(len(objects) - 1)

    root = add(value)
    return plistlib.dumps({"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": root},
                           "$objects": objects}, fmt=plistlib.FMT_BINARY, sort_keys=False)


def unarchive(raw):
    doc = plistlib.loads(raw)
    objects = doc["$objects"]

    def get(uid, depth=0):
        if depth > 16:
            raise ValueError("too deep")
        v = objects[uid.data if isinstance(uid, plistlib.UID) else uid]
        if isinstance(v, dict) and "NS.keys" in v:
            return {get(k, depth + 1): get(x, depth + 1) for k, x in zip(v["NS.keys"], v["NS.objects"])}
        if isinstance(v, dict) and "NS.objects" in v:
            return [get(x, depth + 1) for x in v["NS.objects"]]
        return None if v == "$null" else v

    return get(doc["$top"]["root"])


def encode_aux(args):
    entries = b""
    for kind, value in args:
        entries += struct.pack("<I", 10)
        if kind == "array":
            entries += struct.pack("<II", 2, len(value)) + value
        elif kind == "u32":
            entries += struct.pack("<II", 3, value)
        else:
            raise TypeError(kind)
    return struct.pack("<IIII", 0x1F0, 0, len(entries), 0) + entries


def dvt_message(identifier, conversation, wire_channel, expects_reply, data=b"", aux=None, msg_type=2):
    aux_bytes = encode_aux(aux) if aux else b""
    payload = struct.pack("<BBBBIII", msg_type, 0, 0, 0, len(aux_bytes), len(aux_bytes) + len(data), 0)
    payload += aux_bytes + data
    header = struct.pack("<IIHHIIIiI", 0x1F3D5B79, 32, 0, 1, len(payload), identifier, conversation,
                         wire_channel, 1 if expects_reply else 0)
    return header + payload


def dvt_reply(m):
    # The answer travels on the channel code the message came with.
    return dvt_message(m["identifier"], m["conversation"] + 1, m["wire_channel"], False, msg_type=0)


def decode_aux_values(block):
    out = []
    at = 16
    while at + 4 <= len(block):
        (word,) = struct.unpack_from("<I", block, at)
        at += 4
        if word == 10:
            continue
        kind = word & 0xFF
        if kind in (1, 2):
            (n,) = struct.unpack_from("<I", block, at)
            raw = bytes(block[at + 4:at + 4 + n])
            at += 4 + n
            out.append(raw.decode() if kind == 1 else raw)
        elif kind == 3:
            out.append(struct.unpack_from("<I", block, at)[0])
            at += 4
        elif kind == 6:
            out.append(struct.unpack_from("<q", block, at)[0])
            at += 8
        elif kind == 9:
            out.append(struct.unpack_from("<d", block, at)[0])
            at += 8
        else:
            raise ValueError("aux type %d" % word)
    return out


def dvt_read(sock):
    payload = b""
    while True:
        try:
            header = recv_exact(sock, 32)
        except EOFError:
            return None
        _, _, frag_id, frag_count, length, identifier, conversation, channel, expects = \
            struct.unpack("<IIHHIIIiI", header)
        if frag_count >= 2 and frag_id == 0:
            continue
        if length > 1 << 22:
            raise ValueError("message too large")
        payload += recv_exact(sock, length)
        if frag_count == frag_id + 1 or frag_count <= 1:
            break
    msg_type, _, _, _, aux_len, total_len, _ = struct.unpack("<BBBBIII", payload[:16])
    aux = decode_aux_values(payload[16:16 + aux_len]) if aux_len else []
    data = payload[16 + aux_len:16 + total_len]
    return {"identifier": identifier, "conversation": conversation, "wire_channel": channel,
            "channel": channel if conversation % 2 else -channel, "expects_reply": expects == 1,
            "aux": aux, "data": data, "msg_type": msg_type}


TUNNEL = None
# Tunnels of phones that have one of their own, by udid.
DEVICE_TUNNELS = {}


def start(cfg, log_event):
    global TUNNEL
    TUNNEL = Tunnel(cfg, log_event)
    TUNNEL.start()
    return TUNNEL


def start_for_device(udid, cfg, log_event):
    """One phone's own tunnel (its own TUN device and addresses); its events
    carry the phone's udid."""
    tunnel = Tunnel(cfg, lambda kind, **fields: log_event(kind, udid=udid, **fields))
    tunnel.start()
    DEVICE_TUNNELS[udid] = tunnel
    return tunnel


def tunnel_for(udid):
    return DEVICE_TUNNELS.get(udid, TUNNEL)
