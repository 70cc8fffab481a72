#!/usr/bin/python3
"""A stand-in for the F-Prot scanning daemon, for the scanner plug-in tests.

Usage: fprotd.py RECORDFILE PORT [MODE] [NAME]

Listens on 127.0.0.1:PORT, prints "ready" on the first line of standard
output once it does, and serves every connection in a thread of its own
until killed. Like the real daemon it reads the file named by the request
path (percent-decoded) and answers "scanlet-results" XML, with a
document type declaration holding an internal subset: summary "infected"
and detected/name NAME (default "EICAR-Test-File") when the file holds
the EICAR test string, else "clean".

Each request is appended to RECORDFILE as one JSON object per line, before
the reply:
  {"port": PORT, "line": "GET /tmp/x/scanletAbc123?-remote-dtd%20 HTTP/1.1",
   "path": "/tmp/x/scanletAbc123", "exists": true, "mode": 384,
   "size": 68, "sha256": "..."}
A connection that is not answered is recorded as {"port": PORT, "line": ""}.

MODE picks a fault instead of the normal reply:
  scan       the normal reply (default)
  hangup     accept the connection and close it at once
  status500  the verdict with status 500
  chunked    the verdict in chunked framing, then close
  garbage    bytes that are not HTTP, then close
  notxml     200 with a body that is not XML
"""
import hashlib
import json
import os
import socket
import sys
import threading
import urllib.parse

EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!"
         b"$H+H*")

LOCK = threading.Lock()


def record(path, entry):
    with LOCK:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def verdict(infected, name):
    subset = ('<!DOCTYPE scanlet-results [\n<!ELEMENT summary (#PCDATA)>\n'
              '<!ENTITY note "a > b">\n]>\n')
    if not infected:
        return ('<?xml version="1.0"?>\n' + subset +
                '<scanlet-results>\n  <summary>clean</summary>\n'
                '</scanlet-results>\n').encode()
    return ('<?xml version="1.0"?>\n' + subset +
            '<scanlet-results>\n  <summary>infected</summary>\n'
            '  <detected>\n    <name>%s</name>\n  </detected>\n'
            '</scanlet-results>\n' % name).encode()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def examine(port, line):
    entry = {"port": port, "line": line}
    target = line.split(" ")[1] if line.count(" ") >= 2 else ""
    path = urllib.parse.unquote_to_bytes(target.split("?", 1)[0])
    entry["path"] = path.decode("latin-1")
    try:
        st = os.stat(path)
        with open(path, "rb") as f:
            content = f.read()
        entry.update(exists=True, mode=st.st_mode & 0o7777, size=len(content),
                     sha256=hashlib.sha256(content).hexdigest())
    except OSError:
        content = b""
        entry.update(exists=False)
    return entry, EICAR in content


def reply(body, mode):
    if mode == "chunked":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
    status = b"500 Internal Server Error" if mode == "status500" else b"200 OK"
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/xml\r\n"
            b"Content-Length: " + str(len(body)).encode() +
            b"\r\nConnection: close\r\n\r\n" + body)


def serve(conn, recordfile, port, mode, name):
    try:
        if mode == "hangup":
            record(recordfile, {"port": port, "line": ""})
            return
        line = read_head(conn)
        if line is None:
            record(recordfile, {"port": port, "line": ""})
            return
        entry, infected = examine(port, line)
        record(recordfile, entry)
        if mode == "garbage":
            conn.sendall(b"\x00\x01 not a reply at all\r\n\r\n")
        elif mode == "notxml":
            conn.sendall(reply(b"this is not XML", "scan"))
        else:
            conn.sendall(reply(verdict(infected, name), mode))
    finally:
        conn.close()


def main():
    recordfile, port = sys.argv[1], int(sys.argv[2])
    mode = sys.argv[3] if len(sys.argv) > 3 else "scan"
    name = sys.argv[4] if len(sys.argv) > 4 else "EICAR-Test-File"
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, recordfile, port, mode, name),
                         daemon=True).start()


if __name__ == "__main__":
    main()
