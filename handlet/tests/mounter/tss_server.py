"""A stand-in for the signing service, reached as the HTTP proxy.

  tss_server.py DIR     prints its port, then serves until stdin closes.

Each request is recorded as DIR/request-N.json (request line, headers in
order, body as hex). The reply is DIR/reply.bin with the status code in
DIR/status (default 200); DIR/delay holds seconds to wait first.
"""
import http.server
import json
import os
import sys
import threading
import time

DIR = sys.argv[1]
count = 0
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        global count
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with lock:
            count += 1
            n = count
        record = {
            "request_line": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.hex(),
        }
        with open(os.path.join(DIR, "request-%d.json.tmp" % n), "w") as f:
            json.dump(record, f)
        os.rename(os.path.join(DIR, "request-%d.json.tmp" % n), os.path.join(DIR, "request-%d.json" % n))
        try:
            with open(os.path.join(DIR, "delay")) as f:
                time.sleep(float(f.read()))
        except OSError:
            pass
        status = 200
        try:
            with open(os.path.join(DIR, "status")) as f:
                status = int(f.read())
        except OSError:
            pass
        with open(os.path.join(DIR, "reply.bin"), "rb") as f:
            reply = f.read()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        try:
            self.wfile.write(reply)
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
