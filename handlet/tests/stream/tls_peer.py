# A phone-like TLS peer on loopback: one plain framed exchange, then TLS as
# the server (client certificate required, chained to the given root), then
# one framed exchange inside TLS. Prints its port, then how the TLS went.
# With a count and "keep" or "fresh" after the security level it serves that
# many connections in turn, printing for each whether it resumed a session:
# "keep" serves them all from one context (it resumes the sessions it
# issued), "fresh" from a new context each (it declines every session).
import plistlib
import socket
import ssl
import struct
import sys

cert, key, client_ca, max_version = sys.argv[1:5]
security_level = sys.argv[5] if len(sys.argv) > 5 else "2"
connections = int(sys.argv[6]) if len(sys.argv) > 6 else 0
contexts = sys.argv[7] if len(sys.argv) > 7 else "keep"


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("peer closed")
        buf += chunk
    return buf


def read_frame(sock):
    (n,) = struct.unpack(">I", read_exact(sock, 4))
    return plistlib.loads(read_exact(sock, n))


def write_frame(sock, value, fmt=plistlib.FMT_XML):
    body = plistlib.dumps(value, fmt=fmt)
    sock.sendall(struct.pack(">I", len(body)) + body)


def make_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # A phone accepts the SHA-1 and RSA-1024 certificates of older pairing records
    # (level 0); set before the certificate is loaded, which the level checks.
    ctx.set_ciphers("DEFAULT:@SECLEVEL=" + security_level)
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(client_ca)
    ctx.verify_mode = ssl.CERT_REQUIRED
    if max_version == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def serve(conn, ctx, report_resumed):
    conn.settimeout(20)
    request = read_frame(conn)
    write_frame(conn, {"Request": request.get("Request", ""), "EnableSessionSSL": True})
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except Exception as e:  # the client refused us, or we refused it
        print("handshake failed", type(e).__name__, flush=True)
        return
    if report_resumed:
        print("version", tls.version(), "resumed", tls.session_reused, flush=True)
    else:
        print("version", tls.version(), flush=True)
    try:
        request = read_frame(tls)
        # Larger than one TLS record, and in the binary form.
        write_frame(tls, {"Echo": request.get("Request", ""), "Blob": b"\x5a" * 100000}, plistlib.FMT_BINARY)
        request = read_frame(tls)
        write_frame(tls, {"Echo": request.get("Request", "")})
    except Exception as e:
        print("session failed", type(e).__name__, e, flush=True)
        return
    try:
        tls.unwrap()
    except Exception:  # the client may go without close_notify
        pass


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(20)
print(listener.getsockname()[1], flush=True)
kept = make_context()
for _ in range(max(connections, 1)):
    conn, _ = listener.accept()
    serve(conn, kept if contexts == "keep" else make_context(), connections > 0)
    conn.close()
