#!/usr/bin/python3
"""A scriptable HTTP origin server for the end-to-end tests.

Usage: origin.py RECORDFILE [--idle MS] [--strict] [--files DIR]

Listens on 127.0.0.1 at a free port and prints the port on the first line
of standard output, then serves until killed. Each connection runs in its
own thread and speaks HTTP/1.1 with keep-alive: an HTTP/1.1 request keeps
the connection unless it carries "Connection: close"; an HTTP/1.0 request
keeps it only with "Connection: keep-alive". With --idle MS a connection
left idle for MS milliseconds between requests is closed (never, without).

With --strict every request head is parsed strictly by RFC 9112 before it
is served: a request line of a token, a target without blanks or control
bytes and "HTTP/1.0" or "HTTP/1.1"; lines ended by CRLF (a bare LF or a
bare CR refuses it); no line that begins with a blank (obs-fold); a token
name directly followed by its colon; no control byte but tab in a value;
not both Transfer-Encoding and Content-Length; a Transfer-Encoding of
exactly "chunked"; Content-Length values that are digits and agree. A
refused request is recorded as
  {"event": "refused", "conn": ID, "reason": TEXT, "head": HEAD}
answered with 400 and the connection closed. Every request record says
how its body was framed: "framing" is "chunked", "length" or "none".

Every connection and request is appended to RECORDFILE as one JSON object
per line:
  {"event": "connect", "conn": ID, "peer": "127.0.0.1:port"}
  {"event": "request", "conn": ID, "seq": N, "line": "GET /x HTTP/1.1",
   "method": "GET", "target": "/x", "version": "HTTP/1.1",
   "headers": [["Host", "127.0.0.1:1234"], ...],
   "chunked": false, "body_len": 0, "body_sha256": "e3b0..."}
  {"event": "close", "conn": ID, "requests": N}
Connection ids count from 1; "seq" counts the requests on a connection
from 1. A request body is read by its Content-Length or its chunked
framing (recorded de-chunked, "chunked" true); "Expect: 100-continue" is
answered with an interim 100 first.

Body bytes are deterministic: byte i of every generated body is
PATTERN[i % 64], with PATTERN the 64 characters "0-9", "a-z", "A-Z", "-"
and "\\n" in that order, so a test computes body(n) and its SHA-256 alone.

The request path chooses the behaviour. It is a list of segments
separated by "/", each "name" or "name=value" (values are
percent-decoded; a query string is ignored; unknown names are ignored, so
"/x" is a 200 with an empty body):

  bytes=N          a body of N pattern bytes (default 0)
  frame=F          framing of the body: "length" (Content-Length, the
                   default), "close" (no length; the connection is closed
                   after the body) or "chunked" (in chunks of the sizes
                   given by chunks=, else one chunk)
  chunks=S,S,...   chunked framing with these chunk sizes (decimal); the
                   body is their sum in pattern bytes unless bytes= or
                   coding= says otherwise (then the bytes left over go in
                   one more chunk, and sizes beyond the end are cut).
                   "S*K" repeats a size K times ("1*10000")
  ext              each chunk size line carries ";ext=1;name=\"v\""
  trailers=N       N trailer lines ("X-Trailer-i: value") after the 0 chunk
  break=B          break the chunked body at its last chunk:
                     badsize    the size line reads "zz"; the data, a
                                CRLF and a 0 chunk follow, and the
                                connection stays open
                     closesize  close right after the size line
                     closedata  close after half of the chunk's data
                     nocrlf     the data is followed by "XY" instead of
                                CRLF, then a 0 chunk; the connection stays
                                open
  coding=C         Content-Encoding of the body: "gzip", "deflate" (raw
                   deflate, no zlib header) or "badgzip" (gzip whose first
                   deflate block has the invalid block type 3) of the
                   pattern body of bytes=, or "bomb" (gzip of bytes= zero
                   bytes, default 2 GiB, in whole MiB: about 1 KiB per
                   MiB); the framing applies to the encoded bytes
  delay=MS         wait MS milliseconds before sending the response header
  trickle=MS       send the body in blocks of block= bytes (default 100),
                   waiting MS milliseconds before each block
  block=N          block size for trickle=
  cl=N             announce "Content-Length: N" whatever the body is; when
                   the body is shorter, the connection is closed after it
                   ("cl=1000/bytes=600")
  status=N         the status code (default 200), sent as given: "000" is
                   written "HTTP/1.1 000 Unknown"
  reason=TEXT      the reason phrase (default from the status)
  interim=N,N,...  interim replies (100, 102, 103, ...) sent before the
                   final reply
  http09           an HTTP/0.9 reply: the body bytes without any header,
                   then close
  echo             200 whose body is the request body (Content-Length)
  ims              304 without Last-Modified to a request carrying
                   If-Modified-Since; otherwise 200 with the body of bytes=
                   and a Last-Modified line (the fixed date
                   "Mon, 01 Jan 2024 00:00:00 GMT", or the one of lastmod=)
  ims=same         as ims, but the 304 carries the Last-Modified line this
                   origin last sent for the same target (the fixed date
                   when it sent none)
  ims=other        as ims=same, but the 304's Last-Modified is one day
                   later than the one last sent
  expires=+N       an "Expires" line N seconds after the origin's clock
  expires=-N       the same, N seconds before it
  lastmod=-N       a "Last-Modified" line N seconds before the origin's
                   clock (with ims: the 200's Last-Modified)
                   Dates are HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT").
  redirect=PATH    302 (or the status= given) with "Location:
                   http://HOST/PATH", HOST taken from the request's Host
                   line; write "/" inside PATH as "%2F" ("redirect=a%2Fb"
                   gives "/a/b")
  locpad=N         N letters "p" appended to the Location of redirect=
  links=N,N,...    the body is an HTML page with one element per name, in
                   order: '<a href="N">link</a>' for a name ending in
                   ".html" or ".htm", else '<img src="N">', each on a line
                   of its own; the Content-Type defaults to "text/html".
                   The value is percent-decoded, then split at ",", so a
                   name holds "/" as "%2F", "," as "%2C" and "%" as "%25";
                   names are written as given (not escaped). bytes= is
                   ignored; coding=, frame= and the rest apply as usual
  type=MIME        the Content-Type (default "text/plain", or "text/html"
                   with links=)
  notype           no Content-Type line at all
  file=NAME        the body is the bytes of the file NAME (a plain name,
                   no "/") in the directory given by --files DIR; bytes=
                   is ignored, coding=, frame= and the rest apply as usual
  header=NAME:VAL  one extra header line (may repeat)
  close            answer with "Connection: close" and close afterwards
  drop             announce keep-alive but close right after the reply
                   (an idle close with no delay)
  fill=N           one more header line "X-Fill: " with N letters "a"
  lines=N          N more header lines "X-N-i: v"
  raw=HEX          the reply is exactly these bytes (after delay=), then
                   the connection stays open unless close or reset is given
  reset            end the connection with a reset (SO_LINGER 0) after the
                   reply (with raw=: after its bytes)
  hold=MS          with reset: wait MS milliseconds between the reply and
                   the reset, so that the reply is read first

HEAD requests get the header the GET would get (with its Content-Length or
Transfer-Encoding) and no body. Replies with status 1xx, 204 or 304 carry
no body. Replies that would be close-delimited say "Connection: close".
"""
import email.utils
import gzip
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
import zlib

PATTERN = (b"0123456789abcdefghijklmnopqrstuvwxyz"
           b"ABCDEFGHIJKLMNOPQRSTUVWXYZ-\n")

REASONS = {
    100: "Continue", 102: "Processing", 103: "Early Hints", 200: "OK",
    204: "No Content", 206: "Partial Content", 301: "Moved Permanently",
    302: "Found", 304: "Not Modified", 400: "Bad Request",
    401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    407: "Proxy Authentication Required", 500: "Internal Server Error",
    502: "Bad Gateway", 503: "Service Unavailable",
}

MAX_HEAD = 65536

# The Last-Modified date of ims replies without lastmod=.
IMS_DATE = "Mon, 01 Jan 2024 00:00:00 GMT"

# The Last-Modified value last sent per target, for ims=same and ims=other;
# guarded by SENT_LOCK (every connection thread writes it).
SENT_LASTMOD = {}
SENT_LOCK = threading.Lock()


def http_date(when):
    """when (seconds since the epoch) as an HTTP date."""
    return email.utils.formatdate(when, usegmt=True)


def relative_date(text):
    """An HTTP date "+N" or "-N" seconds from now."""
    return http_date(time.time() + int(text))


def body(n):
    """The first n pattern bytes."""
    whole = PATTERN * (n // len(PATTERN) + 1)
    return whole[:n]


class Closed(Exception):
    """The client went away, or the script closes the connection."""


class Recorder:
    """Appends JSON lines to the record file; one lock for all threads."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.path = path
        self.next_id = 0
        open(path, "w").close()

    def new_connection(self):
        with self.lock:
            self.next_id += 1
            return self.next_id

    def write(self, record):
        line = json.dumps(record) + "\n"
        with self.lock:
            with open(self.path, "a") as f:
                f.write(line)


class Reader:
    """Buffered reads from one client socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        self.buf += data

    def line(self, limit=MAX_HEAD):
        while b"\r\n" not in self.buf:
            if len(self.buf) > limit:
                raise Closed()
            self.fill()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > MAX_HEAD:
                raise Closed()
            self.fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return head

    def exactly(self, n):
        while len(self.buf) < n:
            self.fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def chunked(self):
        out = bytearray()
        while True:
            size = int(self.line().split(b";")[0].strip(), 16)
            if size == 0:
                while self.line() != b"":
                    pass
                return bytes(out)
            out += self.exactly(size)
            self.line()


def parse_options(target):
    """The path's segments as a list of (name, value) pairs."""
    path = target
    if "://" in path:
        path = "/" + path.split("://", 1)[1].partition("/")[2]
    path = path.partition("?")[0]
    options = []
    for seg in path.split("/"):
        if not seg:
            continue
        name, _, value = seg.partition("=")
        options.append((name, urllib.parse.unquote(value)))
    return options


def chunk_sizes(text):
    sizes = []
    for item in text.split(","):
        if not item:
            continue
        if "*" in item:
            size, _, count = item.partition("*")
            sizes += [int(size)] * int(count)
        else:
            sizes.append(int(item))
    return sizes


def header_value(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def wants_keepalive(version, headers):
    conn = (header_value(headers, "Connection") or "").lower()
    if version == "HTTP/1.1":
        return "close" not in conn
    return "keep-alive" in conn


def gzip_bomb(total):
    """gzip of total zero bytes (whole MiB, at least 2), made without
    compressing them all: after a full flush every further MiB of zeros
    compresses to the same bytes."""
    block = 1 << 20
    zeros = bytes(block)
    count = max(total // block, 2)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    last = c.compress(zeros) + c.flush()
    crc = 0
    for _ in range(count):
        crc = zlib.crc32(zeros, crc)
    return (gzip.compress(b"", mtime=0)[:10] + first + again * (count - 2) +
            last + struct.pack("<II", crc, (count * block) & 0xFFFFFFFF))


def links_page(names):
    """The HTML page of links=: one <img src> or <a href> per name."""
    page = "<html><body>\n"
    for name in names.split(","):
        if name.endswith((".html", ".htm")):
            page += '<a href="%s">link</a>\n' % name
        else:
            page += '<img src="%s">\n' % name
    return (page + "</body></html>\n").encode("latin-1")


def encode(data, coding):
    if coding == "gzip":
        return gzip.compress(data, mtime=0)
    if coding == "deflate":
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if coding == "badgzip":
        z = bytearray(gzip.compress(data, mtime=0))
        # The first deflate block after the 10-byte header gets the
        # reserved block type 3, which every inflater refuses.
        z[10] |= 0x06
        return bytes(z)
    return data


class Exchange:
    """One request and the reply the path asks for."""

    def __init__(self, sock, method, target, version, headers, reqbody):
        self.sock = sock
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.reqbody = reqbody
        self.opts = parse_options(target)
        self.opt = {}
        self.extra = []
        for name, value in self.opts:
            if name == "header":
                self.extra.append(value)
            else:
                self.opt[name] = value

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            raise Closed()

    def wait_ms(self, name):
        if name in self.opt:
            time.sleep(int(self.opt[name]) / 1000.0)

    def head_bytes(self, status, reason, lines):
        text = "HTTP/1.1 %s %s\r\n" % (status, reason)
        for line in lines:
            text += line + "\r\n"
        return (text + "\r\n").encode("latin-1")

    def send_body(self, data):
        if "trickle" not in self.opt:
            self.send(data)
            return
        block = int(self.opt.get("block", "100"))
        for i in range(0, len(data), block):
            self.wait_ms("trickle")
            self.send(data[i:i + block])

    def chunk_line(self, size):
        line = "%x" % size
        if "ext" in self.opt:
            line += ';ext=1;name="v"'
        return (line + "\r\n").encode()

    def send_chunked(self, data, sizes):
        """Writes the chunks; returns False when the connection must
        close. Bytes beyond the sizes go out as one more chunk."""
        brk = self.opt.get("break")
        if sum(sizes) < len(data):
            sizes = sizes + [len(data) - sum(sizes)]
        pos = 0
        for i, size in enumerate(sizes):
            piece = data[pos:pos + size]
            size = len(piece)
            pos += size
            if size == 0:
                continue
            last = i == len(sizes) - 1
            if last and brk == "badsize":
                self.send(b"zz\r\n" + piece + b"\r\n0\r\n\r\n")
                return True
            if last and brk == "closesize":
                self.send(self.chunk_line(size))
                return False
            if last and brk == "closedata":
                self.send(self.chunk_line(size) + piece[:size // 2])
                return False
            if last and brk == "nocrlf":
                self.send(self.chunk_line(size) + piece + b"XY0\r\n\r\n")
                return True
            self.send_body(self.chunk_line(size) + piece + b"\r\n")
        tail = b"0\r\n"
        if "ext" in self.opt:
            tail = b'0;ext=1;name="v"\r\n'
        for i in range(int(self.opt.get("trailers", "0"))):
            tail += b"X-Trailer-%d: value %d\r\n" % (i + 1, i + 1)
        self.send(tail + b"\r\n")
        return True

    def ims_reply(self, status, data, lines):
        """ims, ims=same and ims=other: the status and body, with the
        Last-Modified line added to lines."""
        mode = self.opt["ims"]
        if header_value(self.headers, "If-Modified-Since") is None:
            date = IMS_DATE
            if "lastmod" in self.opt:
                date = relative_date(self.opt["lastmod"])
            with SENT_LOCK:
                SENT_LASTMOD[self.target] = date
            lines.append("Last-Modified: " + date)
            return status, data
        if mode in ("same", "other"):
            with SENT_LOCK:
                date = SENT_LASTMOD.get(self.target, IMS_DATE)
            if mode == "other":
                date = http_date(
                    email.utils.parsedate_to_datetime(date).timestamp()
                    + 86400)
            lines.append("Last-Modified: " + date)
        return "304", b""

    def run(self, keepalive):
        """Sends the reply; returns whether the connection stays open."""
        opt = self.opt
        if "http09" in opt:
            self.wait_ms("delay")
            self.send_body(body(int(opt.get("bytes", "0"))))
            return False
        if "raw" in opt:
            self.wait_ms("delay")
            self.send(bytes.fromhex(opt["raw"]))
            self.reset_if_asked()
            return keepalive and "close" not in opt
        for code in chunk_sizes(opt.get("interim", "")):
            self.send(self.head_bytes(code, REASONS.get(code, "Interim"), []))
        self.wait_ms("delay")

        status = opt.get("status", "200")
        lines = []
        if opt.get("coding") == "bomb":
            data = b""
        else:
            data = body(int(opt.get("bytes", "0")))
        if "chunks" in opt and "bytes" not in opt:
            data = body(sum(chunk_sizes(opt["chunks"])))
        if "links" in opt:
            data = links_page(opt["links"])
        if "file" in opt:
            data = file_body(opt["file"])
        if "echo" in opt:
            data = self.reqbody
            lines.append("X-Echo-Request: %s %s" % (self.method, self.target))
        if "ims" in opt:
            status, data = self.ims_reply(status, data, lines)
        elif "lastmod" in opt:
            lines.append("Last-Modified: " + relative_date(opt["lastmod"]))
        if "expires" in opt:
            lines.append("Expires: " + relative_date(opt["expires"]))
        if "redirect" in opt:
            status = opt.get("status", "302")
            host = header_value(self.headers, "Host") or "127.0.0.1"
            path = opt["redirect"].lstrip("/") + "p" * int(opt.get("locpad", "0"))
            lines.append("Location: http://%s/%s" % (host, path))
        code = int(status) if status.isdigit() else 0
        reason = opt.get("reason", REASONS.get(code, "Unknown"))
        bodiless = (100 <= code < 200) or code in (204, 304)
        if bodiless:
            data = b""
        default_type = "text/html" if "links" in opt else "text/plain"
        if "notype" not in opt:
            lines.append("Content-Type: %s" % opt.get("type", default_type))
        if "coding" in opt and not bodiless:
            if opt["coding"] == "bomb":
                data = gzip_bomb(int(opt.get("bytes", str(2 << 30))))
            else:
                data = encode(data, opt["coding"])
            name = opt["coding"]
            if name in ("badgzip", "bomb"):
                name = "gzip"
            lines.append("Content-Encoding: %s" % name)

        frame = opt.get("frame", "length")
        if "chunks" in opt:
            frame = "chunked"
        if "close" in opt:
            keepalive = False
        if frame == "close":
            keepalive = False
        if frame == "length" and not bodiless:
            lines.append("Content-Length: %s" % opt.get("cl", len(data)))
        elif frame == "length" and "cl" in opt:
            lines.append("Content-Length: %s" % opt["cl"])
        if frame == "chunked" and not bodiless:
            lines.append("Transfer-Encoding: chunked")
        lines += self.extra
        if "fill" in opt:
            lines.append("X-Fill: " + "a" * int(opt["fill"]))
        lines += ["X-N-%d: v" % i for i in range(int(opt.get("lines", "0")))]
        lines.append("Connection: %s" % ("keep-alive" if keepalive else "close"))
        self.send(self.head_bytes(status, reason, lines))

        if self.method == "HEAD" or bodiless:
            return keepalive and "drop" not in opt
        if frame == "chunked":
            sizes = chunk_sizes(opt.get("chunks", str(len(data))))
            if not self.send_chunked(data, sizes):
                return False
        else:
            self.send_body(data)
        self.reset_if_asked()
        if "cl" in opt and int(opt["cl"]) > len(data):
            return False
        return keepalive and "drop" not in opt

    def reset_if_asked(self):
        """With reset: the connection ends with a reset, after hold=."""
        if "reset" not in self.opt:
            return
        self.wait_ms("hold")
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                             struct.pack("ii", 1, 0))
        self.sock.close()
        raise Closed()


TCHAR = set(b"!#$%&'*+-.^_`|~0123456789"
            b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")


def strict_refusal(head):
    """Why a request head breaks RFC 9112, or None."""
    if b"\n" in head.replace(b"\r\n", b""):
        return "bare LF"
    lines = head.split(b"\r\n")
    if any(b"\r" in line for line in lines):
        return "bare CR"
    parts = lines[0].split(b" ")
    if (len(parts) != 3 or not parts[0] or not set(parts[0]) <= TCHAR
            or not parts[1] or any(c <= 0x20 or c == 0x7f for c in parts[1])
            or parts[2] not in (b"HTTP/1.0", b"HTTP/1.1")):
        return "request line"
    te, cl = [], []
    for line in lines[1:]:
        if line[:1] in (b" ", b"\t"):
            return "obs-fold"
        name, colon, value = line.partition(b":")
        if not colon:
            return "no colon"
        if name[-1:] in (b" ", b"\t"):
            return "whitespace before colon"
        if not name or not set(name) <= TCHAR:
            return "field name"
        if any((c < 0x20 and c != 9) or c == 0x7f for c in value):
            return "control byte"
        if name.lower() == b"transfer-encoding":
            te.append(value.strip(b" \t"))
        if name.lower() == b"content-length":
            cl.append(value.strip(b" \t"))
    if te and cl:
        return "Transfer-Encoding and Content-Length"
    if te and (len(te) != 1 or te[0].lower() != b"chunked"):
        return "transfer coding"
    if cl and (not all(v.isdigit() for v in cl) or len(set(cl)) != 1):
        return "Content-Length"
    return None


# The directory of file= bodies (--files DIR); None without one.
FILES_DIR = None


def file_body(name):
    """The bytes of file name in FILES_DIR; empty when there is none."""
    if FILES_DIR is None or "/" in name or name in ("", ".", ".."):
        return b""
    try:
        with open(os.path.join(FILES_DIR, name), "rb") as f:
            return f.read()
    except OSError:
        return b""


def serve(sock, recorder, idle_ms, strict=False):
    cid = recorder.new_connection()
    peer = "%s:%d" % sock.getpeername()
    recorder.write({"event": "connect", "conn": cid, "peer": peer})
    reader = Reader(sock)
    seq = 0
    try:
        while True:
            if seq > 0 and idle_ms is not None and not reader.buf:
                sock.settimeout(idle_ms / 1000.0)
            try:
                head = reader.head()
            except socket.timeout:
                break
            sock.settimeout(None)
            seq += 1
            reason = strict_refusal(head) if strict else None
            if reason is not None:
                recorder.write({"event": "refused", "conn": cid,
                                "reason": reason,
                                "head": head.decode("latin-1")})
                sock.sendall(b"HTTP/1.1 400 Bad Request\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                break
            lines = head.decode("latin-1").split("\r\n")
            request_line = lines[0]
            parts = request_line.split(" ")
            method = parts[0]
            target = parts[1] if len(parts) > 1 else "/"
            version = parts[2] if len(parts) > 2 else "HTTP/0.9"
            headers = []
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers.append([name.strip(), value.strip()])
            te = (header_value(headers, "Transfer-Encoding") or "").lower()
            expect = (header_value(headers, "Expect") or "").lower()
            if expect == "100-continue":
                sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            chunked = "chunked" in te
            if chunked:
                reqbody = reader.chunked()
            else:
                reqbody = reader.exactly(
                    int(header_value(headers, "Content-Length") or "0"))
            recorder.write({
                "event": "request", "conn": cid, "seq": seq,
                "line": request_line, "method": method, "target": target,
                "version": version, "headers": headers, "chunked": chunked,
                "framing": "chunked" if chunked else
                           "length" if header_value(headers, "Content-Length")
                           is not None else "none",
                "body_len": len(reqbody),
                "body_sha256": hashlib.sha256(reqbody).hexdigest()})
            exchange = Exchange(sock, method, target, version, headers,
                                reqbody)
            if not exchange.run(wants_keepalive(version, headers)):
                break
    except (Closed, OSError, ValueError):
        pass
    finally:
        recorder.write({"event": "close", "conn": cid, "requests": seq})
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()


def main():
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        sys.exit(0 if args else 2)
    recorder = Recorder(args[0])
    idle_ms = None
    if len(args) >= 3 and args[1] == "--idle":
        idle_ms = int(args[2])
    strict = "--strict" in args[1:]
    if "--files" in args[1:-1]:
        global FILES_DIR
        FILES_DIR = args[args.index("--files", 1) + 1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock, recorder, idle_ms, strict),
                         daemon=True).start()


if __name__ == "__main__":
    main()
