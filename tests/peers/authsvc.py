#!/usr/bin/python3
"""The outside authentication service that verifies NTLM and Negotiate
logins for the proxy, as a scripted peer for the login relay tests.

Usage: authsvc.py RECORD PORT

Listens on 127.0.0.1:PORT and prints "ready" on the first line of standard
output. Every round trip is a request whose Proxy-Authorization line
carries the client's value:
  - "NTLM <type 1>": 407 with a fixed NTLM challenge (type 2) in
    Proxy-Authenticate, connection kept;
  - "NTLM <type 3>": the user, domain and NT response are checked (the NTLM
    routines of ntlm_peer.py, libntlm through ctypes) against the USERS
    table: 200 with the user in Proxy-Authenticate and "DN;groups" in
    Location, else 403;
  - "Negotiate <token>": accepted as given, as user "bob";
  - anything else: 403.

The file RECORD + ".mode", read at every request, changes the answer
(absent or "ntlm": as above):
  ok           200 for bob at once
  close407     407 with a challenge and "Proxy-Connection: close"
  nochallenge  407 without a Proxy-Authenticate line
  forbid       403
  garbage      a line that is no HTTP reply, then close
  stall        no answer; the connection stays open
  midheader    the reply cut in its header, then close
  nouser       200 without Proxy-Authenticate

Each request is appended to RECORD as one JSON line:
  {"conn": <connection number>, "raw": <the request header, latin-1>,
   "authorization": <its Proxy-Authorization value>}
"""
import base64
import json
import os
import socket
import struct
import sys
import threading

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntlm_peer import check_type3, nt_response, read_header, type2  # noqa: E402

DOMAIN = "EXAMPLE"
# user -> (password, Location value of an acceptance)
USERS = {
    "bob": ("secret", "uid=bob,ou=staff,dc=example;admins,web"),
    "mallory": ("secret", "uid=mallory,ou=staff,dc=example;contractors"),
}


class Service:
    def __init__(self, record, port):
        self.record = record
        self.lock = threading.Lock()
        self.connections = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)

    def mode(self):
        try:
            with open(self.record + ".mode") as f:
                return f.read().strip() or "ntlm"
        except OSError:
            return "ntlm"

    def log(self, number, head, authorization):
        line = json.dumps({"conn": number, "raw": head, "authorization": authorization})
        with self.lock:
            with open(self.record, "a") as f:
                f.write(line + "\n")

    @staticmethod
    def reply(conn, status, lines=()):
        text = "HTTP/1.1 %s\r\n" % status
        text += "".join(line + "\r\n" for line in lines)
        conn.sendall((text + "Content-Length: 0\r\n\r\n").encode("latin-1"))

    def accept(self, conn, user):
        self.reply(conn, "200 OK", ["Proxy-Authenticate: " + user,
                                    "Location: " + USERS[user][1]])

    def ntlm(self, conn, message):
        """The NTLM answer to one message; False to close."""
        kind = struct.unpack_from("<I", message, 8)[0] if len(message) >= 12 else 0
        if kind == 1:
            self.reply(conn, "407 Login", ["Proxy-Authenticate: NTLM " + type2()])
            return True
        for user, (password, _) in USERS.items():
            check, ok = check_type3(message, nt_response(password)) if kind == 3 else ("", False)
            if ok and check.startswith("user=%s domain=" % user):
                self.accept(conn, user)
                return True
        self.reply(conn, "403 Refused")
        return True

    def answer(self, conn, authorization):
        """Answers one round trip; False when the connection is to end."""
        mode = self.mode()
        if mode == "ok":
            self.accept(conn, "bob")
        elif mode == "close407":
            self.reply(conn, "407 Login", ["Proxy-Authenticate: NTLM " + type2(),
                                           "Proxy-Connection: close"])
            return False
        elif mode == "nochallenge":
            self.reply(conn, "407 Login")
        elif mode == "forbid":
            self.reply(conn, "403 Refused")
        elif mode == "garbage":
            conn.sendall(b"this is no reply\r\n\r\n")
            return False
        elif mode == "stall":
            while conn.recv(65536):
                pass
            return False
        elif mode == "midheader":
            conn.sendall(b"HTTP/1.1 200 OK\r\nProxy-Authen")
            return False
        elif mode == "nouser":
            self.reply(conn, "200 OK", ["Location: " + USERS["bob"][1]])
        elif authorization.startswith("Negotiate "):
            self.accept(conn, "bob")
        elif authorization.startswith("NTLM "):
            try:
                message = base64.b64decode(authorization[5:], validate=True)
            except ValueError:
                message = b""
            if message[:8] != b"NTLMSSP\0":
                self.reply(conn, "403 Refused")
                return True
            return self.ntlm(conn, message)
        else:
            self.reply(conn, "403 Refused")
        return True

    def serve(self, conn, number):
        pending = b""
        while True:
            head, pending = read_header(conn, pending)
            if head is None:
                return
            authorization = ""
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "proxy-authorization":
                    authorization = value.strip()
            self.log(number, head + "\r\n\r\n", authorization)
            if not self.answer(conn, authorization):
                return

    def guarded(self, conn, number):
        try:
            self.serve(conn, number)
        except OSError:
            pass
        finally:
            conn.close()

    def run(self):
        print("ready", flush=True)
        while True:
            conn, _ = self.listener.accept()
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self.guarded, args=(conn, number), daemon=True).start()


def main():
    Service(sys.argv[1], int(sys.argv[2])).run()


if __name__ == "__main__":
    main()
