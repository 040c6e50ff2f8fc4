"""A RemoteXPC-style HTTP/2 peer for the client test, built on hyperframe.

Listens on 127.0.0.1 (a free port, printed first), accepts one connection and
checks what the client sends: the preface, its settings, the connection window
grant and the opening of stream 1. It then lowers the stream window to 5000,
takes a 40000-byte message granting window back frame by frame, echoes the
message in DATA frames of 10000 bytes, checks the client's window updates and
ends with GOAWAY "done". Prints "ok" or the first mismatch.
"""
import socket
import sys

from hyperframe.frame import DataFrame, Frame, GoAwayFrame, SettingsFrame, WindowUpdateFrame

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError("client closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def read_frame(conn):
    f, length = Frame.parse_frame_header(memoryview(read_exact(conn, 9)))
    f.parse_body(memoryview(read_exact(conn, length)))
    return f


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def serve(conn):
    expect(read_exact(conn, 24) == PREFACE, "preface")
    f = read_frame(conn)
    expect(isinstance(f, SettingsFrame) and f.settings == {3: 100, 4: 1048576} and not f.flags, "client settings %r" % f)
    f = read_frame(conn)
    expect(isinstance(f, WindowUpdateFrame) and f.stream_id == 0 and f.window_increment == 983041, "window %r" % f)
    f = read_frame(conn)
    expect(type(f).__name__ == "HeadersFrame" and f.stream_id == 1 and "END_HEADERS" in f.flags, "headers %r" % f)

    conn.sendall(SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 5000}).serialize())
    f = read_frame(conn)
    expect(isinstance(f, SettingsFrame) and "ACK" in f.flags and not f.settings, "settings ack %r" % f)

    received = b""
    window = 5000
    while len(received) < 40000:
        # Grant just enough for the next chunk: the client waits until then.
        need = min(16384, 40000 - len(received))
        if need > window:
            conn.sendall(WindowUpdateFrame(1, window_increment=need - window).serialize())
            window = need
        f = read_frame(conn)
        expect(isinstance(f, DataFrame) and f.stream_id == 1 and not f.flags, "data %r" % f)
        expect(0 < len(f.data) <= window, "chunk of %d with window %d" % (len(f.data), window))
        window -= len(f.data)
        received += f.data
    expect(received == bytes((i * 7 + i // 251) & 0xFF for i in range(40000)), "message content")

    for off in range(0, 40000, 10000):
        conn.sendall(DataFrame(1, data=received[off:off + 10000]).serialize())
        for stream in (0, 1):
            f = read_frame(conn)
            expect(isinstance(f, WindowUpdateFrame) and f.stream_id == stream and f.window_increment == 10000,
                   "window update for echoed data %r" % f)
    conn.sendall(GoAwayFrame(0, last_stream_id=1, error_code=0, additional_data=b"done").serialize())


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(20)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(20)
    try:
        serve(conn)
        print("ok", flush=True)
    except Exception as e:
        print("peer: %s: %s" % (type(e).__name__, e), flush=True)
        sys.exit(1)
    finally:
        conn.close()


if __name__ == "__main__":
    main()
