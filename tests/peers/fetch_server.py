#!/usr/bin/python3
"""A small HTTP server with canned replies, for the internal fetch tests.

Usage: fetch_server.py LOGFILE [MODE]

Listens on 127.0.0.1 at a free port and prints the port on the first line
of standard output. Serves every connection in a thread of its own until
killed. For each request head received it appends one line to LOGFILE,
"<connection number> <request head in hex>", before it replies, so a
client that has its reply finds its request logged.

MODE "close" closes every connection right after accepting it; MODE
"silent" accepts and never sends anything. Otherwise the request path
picks the reply (see REPLIES); an unknown path gets a 404.

MODE "master DIR" (two arguments) plays a proxy's configuration page
whatever the path: for each request it reads afresh DIR/status (default
200), DIR/last-modified (absent: no Last-Modified line), DIR/body (absent:
empty) and DIR/fault, so a test rewrites DIR between requests. The reply
has no Content-Length and ends at the close. Faults: "close" closes without
a reply, "garbage" sends bytes that are no HTTP, "endless" sends the header
and then a body that never ends, "slow" sends the reply one byte a second.
"""
import os
import socket
import sys
import threading
import time

BIG = 64 * 1024 * 1024 + 1


def fixed(status, body, extra=b""):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n" + extra + b"\r\n" + body)


# Path: (reply bytes, keep the connection open afterwards).
REPLIES = {
    "/ok": (fixed(b"200 OK", b"hello", b"Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n"),
            True),
    "/missing": (fixed(b"404 Not Found", b"nope"), True),
    "/empty": (fixed(b"200 OK", b""), True),
    "/chunked": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", True),
    "/close": (b"HTTP/1.0 200 OK\r\n\r\nuntil close", False),
    "/short": (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", False),
    "/badchunk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"5\r\nhello\r\nzz\r\nxx\r\n", False),
    "/negchunk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n", False),
    "/hugechunk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"ffffffffffff\r\nxyz", False),
    "/longsize": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  b"0" * 199 + b"5\r\nhello\r\n0\r\n\r\n", False),
    "/garbage": (b"garbage\r\n\r\nmore", False),
    "/status0": (b"HTTP/1.1 0 OK\r\nContent-Length: 2\r\n\r\nok", False),
    "/longstatus": (b"HTTP/1.1 200 " + b"O" * 300 + b"\r\nContent-Length: 2\r\n\r\nok", False),
    "/bigheader": (b"HTTP/1.1 200 OK\r\n" + b"X-Filler: " + b"f" * 4000 + b"\r\n" +
                   (b"X-More: " + b"m" * 3000 + b"\r\n") * 5 + b"Content-Length: 2\r\n\r\nok",
                   True),
}

lock = threading.Lock()


def log(path, number, head):
    with lock:
        with open(path, "a") as out:
            out.write("%d %s\n" % (number, head.hex()))


def reply_big(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BIG)
    block = b"b" * 65536
    left = BIG
    while left > 0:
        n = min(left, len(block))
        conn.sendall(block[:n])
        left -= n


def read_file(directory, name, default=None):
    try:
        with open(os.path.join(directory, name), "rb") as f:
            return f.read()
    except OSError:
        return default


def serve_master(conn, directory):
    fault = (read_file(directory, "fault", b"") or b"").strip()
    if fault == b"close":
        return
    if fault == b"garbage":
        conn.sendall(b"\x00\x01 this is no HTTP at all\r\n\r\n")
        return
    status = (read_file(directory, "status", b"200") or b"200").strip() or b"200"
    modified = read_file(directory, "last-modified")
    body = read_file(directory, "body", b"")
    head = b"HTTP/1.1 " + status + b" Status\r\nContent-Type: text/xml\r\n"
    if modified is not None:
        head += b"Last-Modified: " + modified.rstrip(b"\r\n") + b"\r\n"
    head += b"Connection: close\r\n\r\n"
    if fault == b"endless":
        conn.sendall(head)
        block = b"<a>" * 21845
        while True:
            conn.sendall(block)
    if fault == b"slow":
        for i in range(len(head + body)):
            conn.sendall((head + body)[i:i + 1])
            time.sleep(1)
        return
    conn.sendall(head + body)


def serve(conn, number, logfile, master=None):
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            head, _, data = data.partition(b"\r\n\r\n")
            head += b"\r\n\r\n"
            log(logfile, number, head)
            if master is not None:
                serve_master(conn, master)
                return
            parts = head.split(b" ")
            path = parts[1].decode("latin-1") if len(parts) > 1 else ""
            if path == "/big":
                reply_big(conn)
                return
            if path == "/silent":
                time.sleep(30)
                return
            reply, keep = REPLIES.get(path, (fixed(b"404 Not Found", b""), True))
            conn.sendall(reply)
            if not keep:
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    logfile = sys.argv[1]
    mode = sys.argv[2] if len(sys.argv) > 2 else ""
    master = sys.argv[3] if mode == "master" and len(sys.argv) > 3 else None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    number = 0
    held = []
    while True:
        conn, _ = listener.accept()
        number += 1
        if mode == "close":
            conn.close()
            continue
        if mode == "silent":
            held.append(conn)
            continue
        threading.Thread(target=serve, args=(conn, number, logfile, master), daemon=True).start()


if __name__ == "__main__":
    main()
