"""Independent HTTP/2 frame oracle for the codec tests, built on hyperframe.

  emit SEED COUNT   print COUNT random frames, one per line: "<expectation>|<hex>"
  parse             read hex frames from stdin, one per line, print what each is

Expectations and descriptions share one token format:
  data SID PAYLOAD_HEX FLOW_LEN | headers SID | settings SID FLAGS ID=VAL,... (- for none)
  window SID INC | err unknown_frame TYPE | err unknown_setting ID | err reset
  err goaway TEXT_HEX | err window_len
"""
import random
import struct
import sys

from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              PriorityFrame, PushPromiseFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)


def hexs(b):
    return b.hex() if b else "-"


def settings_text(pairs):
    return ",".join("%d=%d" % p for p in pairs) if pairs else "-"


def raw(ftype, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def rbytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def text_bytes(rng):
    # Mostly valid UTF-8 with some broken sequences thrown in.
    fragments = [b"bye", "ünïcødé".encode(), "€".encode(), "𝄞".encode(), b"\xff", b"\xc0\x80", b"\xe2\x82",
              b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf0\x9f\x98", b"\x80", b"\xe0\x80\xaf", b"ok "]
    return b"".join(rng.choice(fragments) for _ in range(rng.randrange(0, 6)))


def one(rng):
    kind = rng.choice([0, 0, 0, 0, 1, 1, 2, 2, 3, 4, 4, 5, 5, 5, 6, 6, 6, 7, 8, 9, 10, 11, 12, 12, 12])
    sid = rng.choice([0, 1, 3, 5, rng.randrange(1, 2**31)])
    if kind == 0:
        data = rbytes(rng, rng.choice([0, 1, 10, rng.randrange(0, 3000)]))
        flags = set()
        pad = 0
        if rng.random() < 0.3:
            flags.add("END_STREAM")
        if rng.random() < 0.4:
            flags.add("PADDED")
            pad = rng.randrange(0, 40)
        f = DataFrame(max(sid, 1), data=data, flags=flags, pad_length=pad)
        return "data %d %s %d" % (f.stream_id, hexs(data), f.flow_controlled_length), f.serialize()
    if kind == 1:
        flags = set(rng.sample(["END_HEADERS", "END_STREAM", "PADDED", "PRIORITY"], rng.randrange(0, 4)))
        f = HeadersFrame(max(sid, 1), data=rbytes(rng, rng.randrange(0, 50)), flags=flags,
                         pad_length=rng.randrange(0, 10) if "PADDED" in flags else 0)
        return "headers %d" % f.stream_id, f.serialize()
    if kind == 2:
        ids = [3, 4]
        rng.shuffle(ids)
        pairs = [(i, rng.randrange(0, 2**32)) for i in ids[:rng.randrange(0, 3)]]
        f = SettingsFrame(0, settings=dict(pairs))
        return "settings 0 0 %s" % settings_text(pairs), f.serialize()
    if kind == 3:
        return "settings 0 1 -", SettingsFrame(0, flags=["ACK"]).serialize()
    if kind == 4:
        known = [(rng.choice([3, 4]), rng.randrange(0, 2**32)) for _ in range(rng.randrange(0, 2))]
        unknown = rng.choice([1, 2, 5, 6, 8, 0, 9, 0xFFFF])
        pairs = known + [(unknown, rng.randrange(0, 2**32))]
        payload = b"".join(struct.pack(">HI", i, v) for i, v in pairs)
        return "err unknown_setting %d" % unknown, raw(4, 0, 0, payload)
    if kind == 5:
        inc = rng.randrange(1, 2**31)
        f = WindowUpdateFrame(sid, window_increment=inc)
        return "window %d %d" % (sid, inc), f.serialize()
    if kind == 6:
        extra = text_bytes(rng)
        f = GoAwayFrame(0, last_stream_id=rng.randrange(0, 2**31), error_code=rng.randrange(0, 14),
                        additional_data=extra)
        return "err goaway %s" % hexs(extra.decode("utf-8", "replace").encode()), f.serialize()
    if kind == 7:
        return "err reset", RstStreamFrame(max(sid, 1), error_code=rng.randrange(0, 14)).serialize()
    if kind == 8:
        return "err unknown_frame 6", PingFrame(0, opaque_data=rbytes(rng, 8)).serialize()
    if kind == 9:
        return "err unknown_frame 2", PriorityFrame(max(sid, 1), depends_on=3, stream_weight=7).serialize()
    if kind == 10:
        f = PushPromiseFrame(max(sid, 1), promised_stream_id=2, data=rbytes(rng, 5), flags=["END_HEADERS"])
        return "err unknown_frame 5", f.serialize()
    if kind == 11:
        f = ContinuationFrame(max(sid, 1), data=rbytes(rng, rng.randrange(0, 20)))
        return "err unknown_frame 9", f.serialize()
    # Hand-made frames hyperframe would not build.
    choice = rng.randrange(4)
    if choice == 0:
        return "err window_len", raw(8, 0, sid, rbytes(rng, rng.choice([0, 3, 5, 8])))
    if choice == 1:
        return "err goaway %s" % hexs("<MISSING>".encode()), raw(7, 0, 0, rbytes(rng, rng.randrange(0, 8)))
    if choice == 2:
        t = rng.randrange(10, 256)
        return "err unknown_frame %d" % t, raw(t, rng.randrange(256), sid, rbytes(rng, rng.randrange(0, 10)))
    # A SETTINGS payload with 1 to 5 trailing bytes that are ignored.
    v = rng.randrange(0, 2**32)
    return "settings 0 0 4=%d" % v, raw(4, 0, 0, struct.pack(">HI", 4, v) + rbytes(rng, rng.randrange(1, 6)))


def emit(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        expect, data = one(rng)
        print("%s|%s" % (expect, data.hex()))


def describe(data):
    f, length = Frame.parse_frame_header(memoryview(data[:9]))
    if len(data) != 9 + length:
        return "bad_length %d" % len(data)
    f.parse_body(memoryview(data[9:]))
    if isinstance(f, DataFrame):
        return "data %d %s %d" % (f.stream_id, hexs(f.data), f.flow_controlled_length) + flags_text(f)
    if isinstance(f, HeadersFrame):
        return "headers %d" % f.stream_id + flags_text(f) + " block=%s" % hexs(f.data)
    if isinstance(f, SettingsFrame):
        return "settings %d %d %s" % (f.stream_id, 1 if "ACK" in f.flags else 0, settings_text(list(f.settings.items())))
    if isinstance(f, WindowUpdateFrame):
        return "window %d %d" % (f.stream_id, f.window_increment)
    return "other %s" % type(f).__name__


def flags_text(f):
    return " flags=" + (",".join(sorted(f.flags)) or "-")


def parse():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            print(describe(bytes.fromhex(line)))
        except Exception as e:  # the C++ side reports the line that failed
            print("error %s" % type(e).__name__)


if __name__ == "__main__":
    if sys.argv[1] == "emit":
        emit(int(sys.argv[2]), int(sys.argv[3]))
    else:
        parse()
