"""The other proxy of the DN cache sync: serves /<interface name>/ldapcache
on a free port of 127.0.0.1 and records the Basic credentials it receives.

    ldapcache_peer.py DIRECTORY

prints its port on standard output and serves until SIGTERM. Before each
answer it reads DIRECTORY/control.json (rewritten by the test between
cases):
    {"status": 200, "body": "user\\tDN\\n...", "body_file": "path",
     "last_modified": "Sun, 01 Jan 2023 00:00:00 GMT" or null}
and appends one JSON line per request to DIRECTORY/requests.jsonl:
    {"path": "/tallowfen.proxy/ldapcache", "user": "...", "password": "..."}
(user and password null without Basic credentials).
"""
import base64
import json
import os
import signal
import socketserver
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        directory = self.server.directory
        user = password = None
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            try:
                text = base64.b64decode(auth[6:].strip()).decode("latin-1")
                user, _, password = text.partition(":")
            except ValueError:
                pass
        with open(os.path.join(directory, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"path": self.path, "user": user, "password": password}) + "\n")
        try:
            with open(os.path.join(directory, "control.json")) as f:
                control = json.load(f)
        except (OSError, ValueError):
            control = {}
        status = control.get("status", 200)
        if control.get("body_file"):
            with open(control["body_file"], "rb") as f:
                body = f.read()
        else:
            body = control.get("body", "").encode("latin-1")
        if not self.path.endswith("/ldapcache"):
            status, body = 404, b""
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        if control.get("last_modified"):
            self.send_header("Last-Modified", control["last_modified"])
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


def main(argv):
    server = Server(("127.0.0.1", 0), Handler)
    server.directory = argv[1]
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    os.write(1, b"%d\n" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
