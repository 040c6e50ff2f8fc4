"""Socket helpers shared by the fake phone's services."""
import socket


def no_delay(sock):
    """A phone answers each small request at once: without this, a reply
    written in two pieces waits for the client's delayed ACK."""
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass
    return sock


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf
