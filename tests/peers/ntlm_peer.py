#!/usr/bin/python3
"""An HTTP peer proxy that demands an NTLM login, for the login tests.

Usage: ntlm_peer.py LOGFILE MODE [USER DOMAIN PASSWORD]

Listens on 127.0.0.1 at a free port and prints the port on the first line
of standard output. A request without Proxy-Authorization gets 407 with
"Proxy-Authenticate: NTLM"; a negotiate message (type 1) gets 407 with a
fixed challenge (type 2) on the same connection; an authenticate message
(type 3) whose user, domain and NT response (libntlm's ntlm_smb_nt_encrypt
of the known password) check out gets 200 with the text
"ntlm ok METHOD LENGTH BODY" (a CONNECT gets 200 and an echo of the tunnel
bytes). Anything else gets 403.

MODE changes one step:
  normal        as above
  lower         the first 407 says "ntlm" in lower case
  basicfirst    the first 407 has a Basic line and then an NTLM line
  close1        after the type-1 message: close, and stop listening
  nochallenge   the second 407 has no Proxy-Authenticate line
  big           the challenge is 3000 bytes of base64 data
  bang          the challenge is "NTLM !!!"
  badoffset     the challenge's domain offset is 5000

Each request appends one line to LOGFILE:
  "<METHOD> cl=<Content-Length or -> auth=<none|type1|type3|other> [check]"
where check is "user=U domain=D nt=ok|bad" for a type-3 message.
"""
import base64
import ctypes
import socket
import struct
import sys
import threading

CHALLENGE = b"\x01\x23\x45\x67\x89\xab\xcd\xef"
CHALLENGE_DOMAIN = "PEERDOM"


def nt_response(password):
    lib = ctypes.CDLL("libntlm.so.0")
    answer = ctypes.create_string_buffer(24)
    lib.ntlm_smb_nt_encrypt(password.encode(), CHALLENGE, answer)
    return answer.raw


def type2(domain_offset=None):
    domain = CHALLENGE_DOMAIN.encode("utf-16-le")
    offset = 48 if domain_offset is None else domain_offset
    message = b"NTLMSSP\0" + struct.pack("<I", 2)
    message += struct.pack("<HHI", len(domain), len(domain), offset)
    message += struct.pack("<I", 0x00008201)
    message += CHALLENGE + b"\0" * 8 + struct.pack("<HHI", 0, 0, 0)
    return base64.b64encode(message + domain).decode()


def field(message, at):
    length, _, offset = struct.unpack_from("<HHI", message, at)
    return message[offset:offset + length]


def check_type3(message, expected):
    user = field(message, 36).decode("utf-16-le", "replace")
    domain = field(message, 28).decode("utf-16-le", "replace")
    nt = field(message, 20)
    ok = nt == expected
    return "user=%s domain=%s nt=%s" % (user, domain, "ok" if ok else "bad"), ok


def read_header(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def reply(conn, status, lines=(), body=b""):
    text = "HTTP/1.1 %d X\r\n" % status
    for line in lines:
        text += line + "\r\n"
    text += "Content-Length: %d\r\n\r\n" % len(body)
    conn.sendall(text.encode() + body)


class Peer:
    def __init__(self, logfile, mode, user, domain, password):
        self.logfile = logfile
        self.mode = mode
        self.user = user
        self.domain = domain
        self.expected = nt_response(password)
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)

    def log(self, line):
        with self.lock:
            with open(self.logfile, "a") as f:
                f.write(line + "\n")

    def challenge_lines(self):
        mode = self.mode
        if mode == "nochallenge":
            return []
        if mode == "big":
            return ["Proxy-Authenticate: NTLM " + base64.b64encode(b"N" * 3000).decode()]
        if mode == "bang":
            return ["Proxy-Authenticate: NTLM !!!"]
        if mode == "badoffset":
            return ["Proxy-Authenticate: NTLM " + type2(5000)]
        return ["Proxy-Authenticate: NTLM " + type2()]

    def first_lines(self):
        if self.mode == "lower":
            return ["Proxy-Authenticate: ntlm"]
        if self.mode == "basicfirst":
            return ['Proxy-Authenticate: Basic realm="peer"', "Proxy-Authenticate: NTLM"]
        return ["Proxy-Authenticate: NTLM"]

    def serve(self, conn):
        pending = b""
        while True:
            head, pending = read_header(conn, pending)
            if head is None:
                return
            lines = head.split("\r\n")
            method = lines[0].split(" ")[0]
            length = None
            auth = None
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
                if name.strip().lower() == "proxy-authorization":
                    auth = value.strip()
            while length and len(pending) < length:
                data = conn.recv(65536)
                if not data:
                    return
                pending += data
            body, pending = pending[:length or 0], pending[length or 0:]
            kind, check, message = "none", "", b""
            if auth is not None and auth.startswith("NTLM "):
                try:
                    message = base64.b64decode(auth[5:], validate=True)
                except ValueError:
                    message = b""
                if message[:8] == b"NTLMSSP\0" and len(message) >= 12:
                    kind = "type%d" % struct.unpack_from("<I", message, 8)[0]
                else:
                    kind = "other"
            elif auth is not None:
                kind = "other"
            ok = False
            if kind == "type3":
                check, ok = check_type3(message, self.expected)
                ok = ok and check.startswith("user=%s domain=%s " % (self.user, self.domain))
            self.log(("%s cl=%s auth=%s %s" % (method, "-" if length is None else length,
                                                kind, check)).rstrip())
            if kind == "none":
                reply(conn, 407, self.first_lines(), b"login first")
            elif kind == "type1":
                if self.mode == "close1":
                    self.listener.shutdown(socket.SHUT_RDWR)
                    self.listener.close()
                    conn.close()
                    return
                reply(conn, 407, self.challenge_lines(), b"challenge")
            elif ok and method == "CONNECT":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" + pending)
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            elif ok:
                reply(conn, 200, ["Content-Type: text/plain",
                                  "X-Result: ntlm ok %s %d %s" % (method, len(body), body.decode("latin-1"))],
                      b"ntlm ok %s %d " % (method.encode(), len(body)) + body)
            else:
                reply(conn, 403, [], b"refused")

    def run(self):
        print(self.listener.getsockname()[1], flush=True)
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.guarded, args=(conn,), daemon=True).start()

    def guarded(self, conn):
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()


def main():
    logfile, mode = sys.argv[1], sys.argv[2]
    user, domain, password = (sys.argv[3:6] + ["user", "DOMAIN", "secret"][len(sys.argv[3:6]):])
    Peer(logfile, mode, user, domain, password).run()
    # After the listener closed (close1), connections already taken finish.
    threading.Event().wait(5)


if __name__ == "__main__":
    main()
