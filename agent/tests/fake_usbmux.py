"""A stand-in for the PC's mobile-device service: answers ListDevices on
127.0.0.1:27015 with the devices named on the command line.

    fake_usbmux.py READY_FILE [UDID:USB|UDID:Network ...]

It writes READY_FILE once it listens and stops by itself after 60 s.
"""
import plistlib
import socket
import struct
import sys
import threading


def device_list(entries):
    devices = []
    for n, entry in enumerate(entries, start=1):
        udid, kind = entry.rsplit(":", 1)
        props = {"ConnectionType": kind, "SerialNumber": udid, "DeviceID": n}
        if kind == "Network":
            props["NetworkAddress"] = bytes([0x10, 0x02, 0, 0, 192, 168, 1, 5]) + bytes(8)
        devices.append({"DeviceID": n, "MessageType": "Attached", "Properties": props})
    return {"DeviceList": devices}


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, reply):
    with conn:
        header = read_exact(conn, 16)
        if header is None:
            return
        length, version, kind, tag = struct.unpack("<IIII", header)
        body = read_exact(conn, length - 16)
        if body is None:
            return
        request = plistlib.loads(body)
        if request.get("MessageType") == "ListDevices":
            out = plistlib.dumps(reply, fmt=plistlib.FMT_XML)
        else:
            out = plistlib.dumps({"MessageType": "Result", "Number": 1}, fmt=plistlib.FMT_XML)
        conn.sendall(struct.pack("<IIII", 16 + len(out), 1, 8, tag) + out)


def main():
    ready, entries = sys.argv[1], sys.argv[2:]
    reply = device_list(entries)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 27015))
    srv.listen(8)
    srv.settimeout(60)
    with open(ready, "w") as f:
        f.write("ready\n")
    while True:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            return
        threading.Thread(target=serve, args=(conn, reply), daemon=True).start()


if __name__ == "__main__":
    main()
