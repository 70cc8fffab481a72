#!/usr/bin/python3
"""A misbehaving FTP server for the FTP gateway tests.

Usage: ftp_hostile.py SCENARIO LOGFILE

Listens on 127.0.0.1 at a free port and prints the port on the first line
of standard output. Serves control connections one thread each, for ever
(the test stops it). Every command line received is appended to LOGFILE as
"CMD <line>"; other events are logged as "EVENT <text>".

The tree it pretends to hold: "/" and "/pub/" are directories; "/pub/"
lists "a.txt" (10 bytes) and whatever the scenario lists; RETR of any file
sends the scenario's body. Scenarios (see SCENARIOS below) change one
thing each: the greeting, the login replies, the PASV reply, the data
connection, the listing or the file.
"""
import socket
import sys
import threading
import time

LOG_LOCK = threading.Lock()
LOGFILE = None

LISTING = (b"-rw-r--r-- 1 ftp ftp 10 Jan 05 2023 a.txt\r\n")
BODY = b"0123456789"


def log(text):
    with LOG_LOCK:
        with open(LOGFILE, "ab") as f:
            f.write(text + b"\n")


def pasv_reply(port, fmt):
    """The 227 line for the data port under the scenario's format."""
    p1, p2 = port // 256, port % 256
    return (fmt % {b"p1": str(p1).encode(), b"p2": str(p2).encode()}) + b"\r\n"


# Each scenario: a dict of the knobs below; missing knobs take the
# default of a well-behaved server.
#   greeting      bytes sent on connect (or a callable taking the socket)
#   user          reply to USER;  pass_ reply to PASS
#   pasv          format of the 227 line (%(p1)s %(p2)s), or None: no reply
#   listing       LIST data;  list_hold: keep the data connection open
#   list_spaces   megabytes of blank lines sent as the listing
#   body          RETR data;  retr: the reply to RETR
#   third_party   active mode: first connect to the PORT address from 127.0.0.2
#   canary        PASV announces 127.0.0.2, where a canary listens
SCENARIOS = {
    "normal": {},
    "multiline_greeting": {"greeting": b"220-Welcome\r\nno number here\r\n220 ready\r\n"},
    "long_line": {"greeting": b"220-" + b"x" * 124 + b"530 " + b"y" * 1868 + b"\r\n220 ok\r\n"},
    "user_230": {"user": b"230 no password needed\r\n", "pass_": b"503 not now\r\n"},
    "pass_332": {"pass_": b"332 need account\r\n"},
    "close_421": {"user": b"421 going away\r\n", "close_after_user": True},
    "no_cr": {"greeting": b"220 hi\n", "user": b"331 pw\n", "pass_": b"230 in\n",
              "type": b"200 ok\n", "cwd_eol": b"\n"},
    "silent": {"greeting": b"", "mute": True},
    "endless_220": {"greeting": "endless"},
    "pasv_silent": {"pasv": None},
    "pasv_noparen": {"pasv": b"227 Entering Passive Mode 127,0,0,1,%(p1)s,%(p2)s"},
    "pasv_five": {"pasv": b"227 Entering Passive Mode (127,0,0,%(p1)s,%(p2)s)"},
    "pasv_seven": {"pasv": b"227 Entering Passive Mode (127,0,0,1,%(p1)s,%(p2)s,9)"},
    "pasv_300": {"pasv": b"227 Entering Passive Mode (127,0,0,300,%(p1)s,%(p2)s)"},
    "pasv_port0": {"pasv": b"227 Entering Passive Mode (127,0,0,1,0,0)"},
    "pasv_long": {"pasv": b"227 " + b"z" * 1500 + b" (127,0,0,1,%(p1)s,%(p2)s)"},
    "canary": {"pasv": b"227 Entering Passive Mode (127,0,0,2,%(p1)s,%(p2)s)", "canary": True},
    "list_hold": {"list_hold": True},
    "list_huge": {"list_spaces": 100},
    "retr_longer": {"body": b"0123456789" * 2},
    "retr_shorter": {"body": b"01234"},
    "retr_550": {"retr": b"550 No such file\r\n"},
    "third_party": {"third_party": True},
    "link": {"listing": LISTING + b"lrwxrwxrwx 1 ftp ftp 5 Jan 05 2023 l.txt -> a.txt\r\n"},
    "names": {"listing": LISTING + "-rw-r--r-- 1 ftp ftp 3 Jan 05 2023 <b>&.txt\r\n"
              "-rw-r--r-- 1 ftp ftp 4 Jan 05 2023 a b.txt\r\n"
              "drwxr-xr-x 2 ftp ftp 4096 Jan 05 2023 dir \u00e9\r\n".encode()},
    "july": {"listing": LISTING + b"-rw-r--r-- 1 ftp ftp 10 Jul 15 2023 j.txt\r\n"},
    "huge_size": {"listing": LISTING + b"-rw-r--r-- 1 ftp ftp 5000000000 Jan 05 2023 big.bin\r\n"},
}


class Session:
    def __init__(self, conn, knobs):
        self.conn = conn
        self.k = knobs
        self.cwd = "/"
        self.pasv_listener = None
        self.port_address = None

    def send(self, data):
        try:
            self.conn.sendall(data)
        except OSError:
            pass

    def reply(self, name, default):
        self.send(self.k.get(name, default))

    def greet(self):
        g = self.k.get("greeting", b"220 hostile ready\r\n")
        if g == "endless":
            try:
                while True:
                    self.conn.sendall(b"220-still talking\r\n" * 100)
            except OSError:
                return False
        self.send(g)
        return True

    def lines(self):
        data = b""
        while True:
            try:
                chunk = self.conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            data += chunk
            while b"\n" in data:
                line, data = data.split(b"\n", 1)
                yield line.rstrip(b"\r")

    def open_pasv(self):
        """The data listener on 127.0.0.1; with the canary a second one on
        127.0.0.2 at the same port."""
        self.pasv_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.pasv_listener.bind(("127.0.0.1", 0))
        self.pasv_listener.listen(2)
        port = self.pasv_listener.getsockname()[1]
        if self.k.get("canary"):
            canary = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            canary.bind(("127.0.0.2", port))
            canary.listen(2)
            threading.Thread(target=self.canary_wait, args=(canary,), daemon=True).start()
        return port

    def canary_wait(self, canary):
        canary.settimeout(30)
        try:
            c, _ = canary.accept()
            log(b"EVENT canary reached")
            c.close()
        except OSError:
            pass

    def data_connection(self):
        if self.pasv_listener is not None:
            self.pasv_listener.settimeout(10)
            try:
                c, _ = self.pasv_listener.accept()
            except OSError:
                return None
            self.pasv_listener.close()
            self.pasv_listener = None
            return c
        if self.port_address is None:
            return None
        if self.k.get("third_party"):
            evil = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            evil.bind(("127.0.0.2", 0))
            try:
                evil.connect(self.port_address)
                evil.sendall(b"EVIL DATA\n")
                log(b"EVENT third party connected")
            except OSError:
                log(b"EVENT third party refused")
            time.sleep(0.2)
            evil.close()
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            c.connect(self.port_address)
        except OSError:
            return None
        return c

    def transfer(self, payload, hold=False, spaces=0):
        self.send(b"150 Opening data connection\r\n")
        c = self.data_connection()
        if c is None:
            self.send(b"425 Can't open data connection\r\n")
            return
        sent = 0
        try:
            if spaces:
                block = (b" " * 1023 + b"\n") * 1024
                for _ in range(spaces):
                    c.sendall(block)
                    sent += len(block)
            else:
                c.sendall(payload)
                sent = len(payload)
            if hold:
                time.sleep(30)
        except OSError:
            pass
        log(b"EVENT data sent %d" % sent)
        c.close()
        self.send(b"226 Transfer complete\r\n")

    def run(self):
        if not self.greet():
            return
        for line in self.lines():
            log(b"CMD " + line)
            if self.k.get("mute"):
                continue
            word = line.split(b" ", 1)[0].upper()
            arg = line[len(word) + 1:].decode("latin-1")
            if word == b"USER":
                self.reply("user", b"331 Password required\r\n")
                if self.k.get("close_after_user"):
                    return
            elif word == b"PASS":
                self.reply("pass_", b"230 Logged in\r\n")
            elif word == b"TYPE":
                self.reply("type", b"200 Type set\r\n")
            elif word == b"CWD":
                eol = self.k.get("cwd_eol", b"\r\n")
                if arg in ("/", "/pub", "/pub/"):
                    self.send(b"250 OK" + eol)
                else:
                    self.send(b"550 Not a directory" + eol)
            elif word == b"PASV":
                fmt = self.k.get("pasv", b"227 Entering Passive Mode (127,0,0,1,%(p1)s,%(p2)s)")
                port = self.open_pasv()
                if fmt is not None:
                    self.send(pasv_reply(port, fmt))
            elif word == b"PORT":
                f = arg.split(",")
                self.port_address = (".".join(f[:4]), int(f[4]) * 256 + int(f[5]))
                self.send(b"200 PORT ok\r\n")
            elif word == b"LIST":
                self.transfer(self.k.get("listing", LISTING), hold=self.k.get("list_hold", False),
                              spaces=self.k.get("list_spaces", 0))
            elif word == b"RETR":
                retr = self.k.get("retr")
                if retr is not None:
                    self.send(retr)
                    continue
                self.transfer(self.k.get("body", BODY))
            elif word == b"QUIT":
                self.send(b"221 Bye\r\n")
                return
            else:
                self.send(b"200 OK\r\n")


def serve(conn, knobs):
    try:
        Session(conn, knobs).run()
    finally:
        conn.close()


def main():
    global LOGFILE
    scenario, LOGFILE = sys.argv[1], sys.argv[2]
    knobs = SCENARIOS[scenario]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        log(b"EVENT connection")
        threading.Thread(target=serve, args=(conn, knobs), daemon=True).start()


if __name__ == "__main__":
    main()
