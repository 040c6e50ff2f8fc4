"""The phone's app-container service and AFC, over an in-memory file tree.

One tree per phone (by udid), shared by the service started through lockdown
("com.apple.mobile.house_arrest") and the one inside the tunnel
("com.apple.mobile.house_arrest.shim.remote"). The tree holds the app's
container: "Documents" and whatever the client makes below it.

A phone's settings (the "app" object of its configuration):
  documents:       {"name": "text"} files below Documents at the start
  large_documents: {"name": size} files of that many spaces below Documents
                   at the start (too large to spell out in a configuration)
  vend_error:      the Error text every VendDocuments is answered with
  vend_error_when: a switch file: vend_error answers only while it exists
                   (the app removed from the phone); a connection open
                   when it appears ends at its next request
  removal_keeps_open: with vend_error_when, a connection open when the app
                   is removed stays open instead, and answers every request
                   on it with status 8 (Object not found): the container it
                   was rooted in went with the app
  vend_silent_when: a switch file: while it exists VendDocuments is never
                   answered (a service stuck behind a locked screen)
  read_delay_ms:   a wait before each Read reply (a slow phone)
  silent_ops:      operation names never answered (a phone that hangs)
  dump:            a file rewritten with the tree (JSON, path -> text) after
                   every change, so a test can look at what was written
  edits:           [{"when": switch file, "documents": {"name": "text"}}]:
                   what the app itself writes below Documents (the user's
                   choice changed in it), once the switch file exists; each
                   edit lands once, before the next request is answered
"""
import json
import os
import plistlib
import struct
import threading
import time

from fake_wire import recv_exact

MAGIC = b"CFA6LPAA"
OPS = {1: "Status", 2: "Data", 3: "ReadDir", 8: "RemovePath", 9: "MakeDir", 10: "GetFileInfo",
       13: "FileOpen", 14: "FileOpenRes", 15: "Read", 16: "Write", 18: "FileTell", 19: "FileTellRes",
       20: "FileClose", 24: "RenamePath"}
NOT_FOUND, IS_DIR, EXISTS, NOT_EMPTY, NOT_SUPPORTED, INVALID_ARG = 8, 9, 16, 33, 15, 7

TREES = {}
TREES_LOCK = threading.Lock()


class Tree:
    def __init__(self, settings):
        self.settings = settings or {}
        self.lock = threading.Lock()
        self.dirs = {"", "Documents"}
        self.files = {}
        for name, text in self.settings.get("documents", {}).items():
            parts = ("Documents/" + name).split("/")
            for i in range(1, len(parts)):
                self.dirs.add("/".join(parts[:i]))
            self.files["Documents/" + name] = bytearray(text.encode())
        for name, size in self.settings.get("large_documents", {}).items():
            self.files["Documents/" + name] = bytearray(b" " * size)
        # Each file's modification time in nanoseconds: a fixed stamp at the
        # start, a new one whenever a write or a rename changes the file.
        self.mtimes = {}
        self.clock = 1700000000000000000
        self.edits_done = set()
        self.dump()

    def apply_edits(self):
        for i, edit in enumerate(self.settings.get("edits", [])):
            if i in self.edits_done or not os.path.exists(edit["when"]):
                continue
            self.edits_done.add(i)
            for name, text in edit.get("documents", {}).items():
                path = "Documents/" + name
                parts = path.split("/")
                for j in range(1, len(parts)):
                    self.dirs.add("/".join(parts[:j]))
                self.files[path] = bytearray(text.encode())
                self.touch(path)

    def touch(self, path):
        self.clock += 1000000000
        self.mtimes[path] = self.clock

    def mtime(self, path):
        return str(self.mtimes.get(path, 1700000000000000000))

    def dump(self):
        path = self.settings.get("dump")
        if not path:
            return
        # Large files are left out: the snapshot is rewritten after every change.
        snapshot = {p: bytes(b).decode("utf-8", "replace") for p, b in sorted(self.files.items())
                    if len(b) <= 1 << 20}
        with open(path + ".tmp", "w") as f:
            json.dump({"files": snapshot, "dirs": sorted(self.dirs)}, f)
        import os
        os.replace(path + ".tmp", path)

    def parent(self, path):
        return path.rsplit("/", 1)[0] if "/" in path else ""

    def children(self, path):
        prefix = path + "/"
        names = set()
        for p in list(self.dirs) + list(self.files):
            if p.startswith(prefix) and "/" not in p[len(prefix):] and p != path:
                names.add(p[len(prefix):])
        return sorted(names)


def tree_for(udid, settings=None):
    with TREES_LOCK:
        if udid not in TREES:
            TREES[udid] = Tree(settings)
        return TREES[udid]


def recv_plist(sock):
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
    if n > 1 << 20:
        raise ValueError("frame too large")
    return plistlib.loads(recv_exact(sock, n), dict_type=dict)


def send_plist(sock, obj):
    body = plistlib.dumps(obj, fmt=plistlib.FMT_XML, sort_keys=False)
    sock.sendall(struct.pack(">I", len(body)) + body)


def packet(num, op, header_payload=b"", payload=b""):
    this_len = 40 + len(header_payload)
    return (MAGIC + struct.pack("<QQQQ", this_len + len(payload), this_len, num, op)
            + header_payload + payload)


def status(num, code):
    return packet(num, 1, struct.pack("<Q", code))


def serve(sock, udid, log_event, route):
    """One app-container connection: VendDocuments, then AFC until it closes."""
    tree = tree_for(udid)
    settings = tree.settings
    req = recv_plist(sock)
    log_event("house_arrest", request=req, keys=list(req.keys()), route=route)
    silent_when = settings.get("vend_silent_when")
    if silent_when and os.path.exists(silent_when):
        log_event("house_arrest_silent", route=route)
        while sock.recv(65536):
            pass
        return
    error_when = settings.get("vend_error_when")
    if settings.get("vend_error") and (not error_when or os.path.exists(error_when)):
        send_plist(sock, {"Error": settings["vend_error"]})
        return
    if req.get("Command") != "VendDocuments":
        send_plist(sock, {"Error": "UnknownCommand"})
        return
    send_plist(sock, {"Status": "Complete"})
    fds = {}
    next_fd = [3]
    while True:
        head = recv_exact(sock, 40)
        removed = bool(error_when) and os.path.exists(error_when)
        if removed and not settings.get("removal_keeps_open"):
            # The app went while this connection was open: its container
            # went with it, and so does the connection.
            log_event("house_arrest_ended", route=route)
            return
        if head[:8] != MAGIC:
            raise ValueError("bad magic")
        entire, this_len, num, op = struct.unpack("<QQQQ", head[8:])
        hp = recv_exact(sock, this_len - 40)
        body = recv_exact(sock, entire - this_len) if entire > this_len else b""
        name = OPS.get(op, str(op))
        event = {"op": name, "packet_num": num, "route": route}
        if name in ("ReadDir", "RemovePath", "MakeDir", "GetFileInfo"):
            event["path"] = hp.decode("utf-8", "replace")
        elif name == "FileOpen":
            event["mode"] = struct.unpack("<Q", hp[:8])[0]
            event["path"] = hp[8:].decode("utf-8", "replace")
        elif name == "RenamePath":
            event["header_payload"] = hp.hex()
        elif name == "Write":
            event["size"] = len(body)
        if name in ("Read", "Write", "FileTell", "FileClose") and len(hp) >= 8:
            # Which file the request is about, so a test can count the reads of one.
            open_file = fds.get(struct.unpack("<Q", hp[:8])[0])
            if open_file:
                event["file"] = open_file[0]
        if removed:
            # Nothing is left below the connection's root: no path, and no
            # file opened before, is found any more.
            log_event("afc", app_removed=True, **event)
            sock.sendall(status(num, NOT_FOUND))
            continue
        log_event("afc", **event)
        if name in settings.get("silent_ops", []):
            continue
        with tree.lock:
            reply = handle(tree, fds, next_fd, num, name, hp, body)
            tree.dump()
        if name == "Read" and settings.get("read_delay_ms"):
            time.sleep(settings["read_delay_ms"] / 1000.0)
        sock.sendall(reply)


def handle(tree, fds, next_fd, num, name, hp, body):
    tree.apply_edits()
    if name == "ReadDir":
        path = hp.decode()
        if path not in tree.dirs:
            return status(num, NOT_FOUND)
        names = [".", ".."] + tree.children(path)
        return packet(num, 2, b"", b"".join(n.encode() + b"\0" for n in names))
    if name == "MakeDir":
        path = hp.decode()
        if path in tree.dirs or path in tree.files:
            return status(num, EXISTS)
        # Like mkdir -p: every missing level is made.
        parts = path.split("/")
        for i in range(1, len(parts) + 1):
            tree.dirs.add("/".join(parts[:i]))
        return status(num, 0)
    if name == "RemovePath":
        path = hp.decode()
        if path in tree.files:
            del tree.files[path]
            return status(num, 0)
        if path in tree.dirs:
            if tree.children(path):
                return status(num, NOT_EMPTY)
            tree.dirs.discard(path)
            return status(num, 0)
        return status(num, NOT_FOUND)
    if name == "RenamePath":
        parts = hp.split(b"\0")
        if len(parts) < 2:
            return status(num, INVALID_ARG)
        src, dst = parts[0].decode(), parts[1].decode()
        if src not in tree.files:
            return status(num, NOT_FOUND)
        if tree.parent(dst) not in tree.dirs:
            return status(num, NOT_FOUND)
        tree.files[dst] = tree.files.pop(src)
        tree.touch(dst)
        return status(num, 0)
    if name == "GetFileInfo":
        path = hp.decode()
        # Every attribute a phone sends; times in nanoseconds.
        stamp = tree.mtime(path)
        if path in tree.files:
            size = len(tree.files[path])
            info = {"st_size": str(size), "st_blocks": str((size + 511) // 512), "st_nlink": "1",
                    "st_ifmt": "S_IFREG", "st_mtime": stamp, "st_birthtime": stamp}
        elif path in tree.dirs:
            info = {"st_size": "64", "st_blocks": "0", "st_nlink": "2", "st_ifmt": "S_IFDIR",
                    "st_mtime": stamp, "st_birthtime": stamp}
        else:
            return status(num, NOT_FOUND)
        return packet(num, 2, b"", b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in info.items()))
    if name == "FileOpen":
        mode = struct.unpack("<Q", hp[:8])[0]
        path = hp[8:].decode()
        if path in tree.dirs:
            return status(num, IS_DIR)
        if mode == 1:
            if path not in tree.files:
                return status(num, NOT_FOUND)
        elif mode == 3:
            if tree.parent(path) not in tree.dirs:
                return status(num, NOT_FOUND)
            tree.files[path] = bytearray()
            tree.touch(path)
        else:
            return status(num, NOT_SUPPORTED)
        fd = next_fd[0]
        next_fd[0] += 1
        fds[fd] = [path, 0]
        return packet(num, 14, struct.pack("<Q", fd))
    if name in ("FileTell", "Read", "Write", "FileClose"):
        fd = struct.unpack("<Q", hp[:8])[0]
        if fd not in fds:
            return status(num, INVALID_ARG)
        path, pos = fds[fd]
        data = tree.files.get(path)
        if name == "FileClose":
            del fds[fd]
            return status(num, 0)
        if data is None:
            return status(num, NOT_FOUND)
        if name == "FileTell":
            return packet(num, 19, struct.pack("<Q", pos))
        if name == "Read":
            (want,) = struct.unpack("<Q", hp[8:16])
            chunk = bytes(data[pos:pos + want])
            fds[fd][1] = pos + len(chunk)
            return packet(num, 2, b"", chunk)
        data[pos:pos + len(body)] = body
        fds[fd][1] = pos + len(body)
        tree.touch(path)
        return status(num, 0)
    return status(num, NOT_SUPPORTED)
