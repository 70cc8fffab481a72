"""One reading of every message, from outside: raw requests to the real
daemon, a strict recording origin (tests/origin/origin.py --strict) behind
it, and the rows of request framing, field-line syntax, control bytes,
response framing, clients that leave or half-close, cut bodies and bad
input. For every request row either the client got nothing (the request
was refused and the connection closed) and the origin saw nothing, or the
origin saw exactly the request meant, framed one way."""
import gzip
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

SMUGGLED = "smuggled"


def hexa(data):
    return data.hex()


def mark():
    """A marker that is no part of any other marker of the run."""
    return e2e.token() + "x"


class FramingCase(unittest.TestCase):
    # Bodies are held and decoded for clients that cannot take the coding.
    RULE = {"maxdbuffer": "10M", "compressin": "true"}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-")
        cls.daemon = e2e.Daemon(cls.tmp, "framing", rule=cls.RULE)

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop()
        if not os.environ.get("TALLOWFEN_E2E_KEEP"):
            shutil.rmtree(cls.tmp, ignore_errors=True)
        assert status == 0, status

    def setUp(self):
        self.origin = e2e.Origin(self.tmp, strict=True)
        self.addCleanup(self.origin.stop)

    # ---- helpers ----

    def assert_serving(self):
        path = "bytes=10/" + mark()
        run = e2e.curl(self.daemon.port, self.origin.url(path))
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.body, e2e.pattern(10))

    def send(self, data, timeout=5.0, shut=False, quit_after=None, reset=False):
        """Sends data to the proxy and reads until it closes (or the time
        runs out). shut: the sending side is shut after the data; quit_after:
        seconds after which the client closes without reading (with a reset
        when reset is set)."""
        s = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=timeout)
        try:
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
            if quit_after is not None:
                time.sleep(quit_after)
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                 struct.pack("ii", 1, 0))
                return b""
            out = b""
            deadline = time.time() + timeout
            while time.time() < deadline:
                try:
                    chunk = s.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    break
                if not chunk:
                    break
                out += chunk
            return out
        finally:
            s.close()

    def refused_events(self, marker):
        return [r for r in self.origin.records()
                if r["event"] == "refused" and marker in r["head"]]

    def assert_no_smuggling(self):
        seen = [r for r in self.origin.records()
                if SMUGGLED in r.get("target", "") + r.get("head", "")
                and r["event"] != "refused"]
        self.assertEqual(seen, [])

    def request_bytes(self, marker, lines, body=b"", method="POST",
                      target=None):
        target = target or self.origin.url("echo/" + marker)
        head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, target, self.origin.host)
        return (head.encode("latin-1") + lines + b"Connection: close\r\n\r\n" + body)

    def check_request_row(self, label, lines, body, refuse, want_body=None):
        marker = mark()
        out = self.send(self.request_bytes(marker, lines, body))
        time.sleep(0.05)
        seen = self.origin.requests(marker)
        self.assertEqual(self.refused_events(marker), [], label)
        if refuse:
            self.assertEqual(out, b"", label)
            self.assertEqual(seen, [], label)
            return
        self.assertTrue(out.startswith(b"HTTP/1.1 200 "), (label, out[:200]))
        self.assertEqual(len(seen), 1, label)
        names = [n.lower() for n, _ in seen[0]["headers"]]
        self.assertFalse("transfer-encoding" in names and "content-length" in names,
                         label)
        self.assertIn(seen[0]["framing"], ("chunked", "length", "none"), label)
        if want_body is not None:
            self.assertEqual(seen[0]["body_len"], len(want_body), label)

    # ---- Sound behaviour 1: Transfer-Encoding in requests ----

    def test_request_transfer_encoding(self):
        body = (b"5\r\nhello\r\n0\r\n\r\n"
                b"GET /" + SMUGGLED.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        rows = [
            ("chunked, identity", True), ("identity, chunked", True),
            ("xchunked", True), ("", True), ("chunked,", True),
            ("Chunked", False), ("  chunked  ", False),
        ]
        for value, refuse in rows:
            for length in (b"", b"Content-Length: 5\r\n"):
                lines = length + b"Transfer-Encoding: " + value.encode() + b"\r\n"
                with self.subTest(value=value, length=bool(length)):
                    self.check_request_row(value, lines, body, refuse, b"hello")
        with self.subTest(value="two lines"):
            self.check_request_row("two lines", b"Transfer-Encoding: chunked\r\n"
                                   b"Transfer-Encoding: chunked\r\n", body, True)
        self.assert_no_smuggling()

    # ---- Sound behaviour 2: field-line syntax ----

    def test_field_line_syntax(self):
        body = b"5\r\nhello\r\n0\r\n\r\n"
        rows = [
            b"Transfer-Encoding : chunked\r\n", b"X-A : 1\r\n",
            b"Transfer Encoding: chunked\r\n", b"X A: 1\r\n",
            b"Transfer-Encoding\x01: chunked\r\n", b"X\x01A: 1\r\n",
            b"Transfer-Encoding\x00: chunked\r\n", b"X\x00A: 1\r\n",
            b"X-B: 1\r\n Transfer-Encoding: chunked\r\n",
            b"X-B: 1\r\n\tX-A: 1\r\n",
        ]
        for lines in rows:
            with self.subTest(lines=lines):
                self.check_request_row(repr(lines), lines, body, True)
        # Obs-fold as the first field line, right after the request line.
        for folded in (b" Transfer-Encoding: chunked\r\n", b" X-A: 1\r\n"):
            with self.subTest(first=folded):
                marker = mark()
                data = (b"GET " + self.origin.url("x/" + marker).encode() +
                        b" HTTP/1.1\r\n" + folded + b"Host: " +
                        self.origin.host.encode() + b"\r\n\r\n")
                self.assertEqual(self.send(data), b"")
                self.assertEqual(self.origin.requests(marker), [])
        self.assert_no_smuggling()

    # ---- Sound behaviour 3: control bytes ----

    def test_control_bytes(self):
        for name, byte in (("NUL", b"\x00"), ("0x01", b"\x01"), ("ESC", b"\x1b"),
                           ("DEL", b"\x7f"), ("bare CR", b"\r")):
            with self.subTest(byte=name, where="target"):
                marker = mark()
                target = self.origin.url("x/" + marker).encode() + b"/a" + byte + b"b"
                data = (b"GET " + target + b" HTTP/1.1\r\nHost: " +
                        self.origin.host.encode() + b"\r\nConnection: close\r\n\r\n")
                self.assertEqual(self.send(data), b"")
                self.assertEqual(self.origin.requests(marker), [])
            with self.subTest(byte=name, where="name"):
                self.check_request_row(name, b"X-" + byte + b"A: 1\r\n", b"", True)
            with self.subTest(byte=name, where="value"):
                self.check_request_row(name, b"X-A: a" + byte + b"b\r\n", b"", True)
        # A tab in a value is no control byte here.
        with self.subTest(byte="tab", where="value"):
            self.check_request_row("tab", b"X-A: a\tb\r\n", b"", False, b"")

    # ---- Sound behaviour 4: response framing ----

    def raw_reply(self, reply, close=False):
        path = "raw=%s/%s" % (hexa(reply), mark())
        if close:
            path = "close/" + path
        return path

    def get_raw(self, path):
        data = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                % (self.origin.url(path), self.origin.host)).encode()
        return self.send(data)

    def conn_of(self, path):
        return self.origin.request(path.split("/")[-1])["conn"]

    def test_response_framing(self):
        rows = [
            ("chunked and a length",
             b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
             b"5\r\nhello\r\n0\r\n\r\n", False, b"hello"),
            ("a length and chunked",
             b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"5\r\nhello\r\n0\r\n\r\n", False, b"hello"),
            ("a coding that does not end in chunked",
             b"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n"
             b"hello", True, b"hello"),
            ("blank before the colon",
             b"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", False, b"hello"),
            ("obs-fold",
             b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n 2\r\n\r\nhello", False,
             b"hello"),
        ]
        for label, reply, close, want in rows:
            with self.subTest(row=label):
                path = self.raw_reply(reply, close)
                out = self.get_raw(path)
                head, _, body = out.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), (label, out[:300]))
                names = [l.split(b":")[0].strip().lower() for l in head.split(b"\r\n")[1:]]
                self.assertFalse(b"transfer-encoding" in names and b"content-length" in names,
                                 (label, head))
                for line in head.split(b"\r\n")[1:]:
                    name = line.split(b":")[0]
                    self.assertNotIn(line[:1], (b" ", b"\t"), (label, head))
                    self.assertEqual(name, name.rstrip(b" \t"), (label, head))
                if b"transfer-encoding: chunked" in head.lower():
                    self.assertTrue(body.endswith(b"0\r\n\r\n"), (label, body))
                    self.assertIn(want, body, label)
                else:
                    self.assertEqual(body, want, label)
        # Two lengths, or one that does not parse: the bad-response page.
        for label, reply in (
                ("two lengths", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                b"Content-Length: 6\r\n\r\nhello!"),
                ("a length that does not parse",
                 b"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello")):
            with self.subTest(row=label):
                out = self.get_raw(self.raw_reply(reply, True))
                self.assertTrue(out.startswith(b"HTTP/1.1 400 "), (label, out[:200]))
        self.assert_serving()

    def test_two_framings_are_not_pooled(self):
        reply = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                 b"5\r\nhello\r\n0\r\n\r\n")
        first = self.raw_reply(reply)
        self.get_raw(first)
        second = "bytes=10/%s" % mark()
        out = self.get_raw(second)
        self.assertTrue(out.startswith(b"HTTP/1.1 200 "), out[:200])
        self.assertNotEqual(self.conn_of(first), self.conn_of(second))
        # An ordinary reply leaves its connection for the next request.
        third = "bytes=10/%s" % mark()
        self.get_raw(third)
        self.assertEqual(self.conn_of(second), self.conn_of(third))

    # ---- Sound behaviour 5, 6: clients that leave or half-close ----

    def prime_pool(self, n=8):
        paths = ["delay=300/%s" % mark() for _ in range(n)]
        threads = [threading.Thread(target=self.get_raw, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return len({self.conn_of(p) for p in paths})

    def closes(self):
        return [r for r in self.origin.records() if r["event"] == "close"]

    def test_client_that_leaves(self):
        for reset in (True, False):
            with self.subTest(reset=reset):
                self.assertEqual(self.prime_pool(), 8)
                time.sleep(0.2)
                closed = len(self.closes())
                marker = mark()
                path = "delay=500/bytes=10/" + marker
                data = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                        % (self.origin.url(path), self.origin.host)).encode()
                self.send(data, quit_after=0.2, reset=reset)
                time.sleep(1.0)
                self.assertEqual(len(self.origin.requests(marker)), 1)
                # Only the connection that served it is closed.
                self.assertLessEqual(len(self.closes()) - closed, 1)
                found = e2e.wait_until(lambda: [
                    r for r in self.daemon.access_records()
                    if r["url"] == self.origin.url(path)], 5.0)
                self.assertEqual([r["status"] for r in found], [0])
        self.assert_serving()

    def test_half_closed_client_gets_its_answer(self):
        marker = mark()
        path = "delay=300/bytes=100/" + marker
        data = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                % (self.origin.url(path), self.origin.host)).encode()
        out = self.send(data, shut=True)
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), out[:200])
        self.assertEqual(body, e2e.pattern(100))
        self.assertEqual(len(self.origin.requests(marker)), 1)

    # ---- Sound behaviour 7: cut bodies ----

    def test_cut_bodies(self):
        n = 20000
        packed = gzip.compress(e2e.pattern(n))
        half = packed[:len(packed) // 2]
        gz = b"Content-Type: text/plain\r\nContent-Encoding: gzip\r\n"
        rows = [
            ("length not reached", "cl=1000/bytes=600/%s", "short"),
            ("chunked cut before the last chunk",
             "frame=chunked/chunks=500,500/break=closedata/%s", "chunked"),
            ("close-delimited body cut by a reset", "reset/raw=%s/%%s" % hexa(
                b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"x" * 600),
             "any"),
            ("gzip cut halfway with a length", "close/raw=%s/%%s" % hexa(
                b"HTTP/1.1 200 OK\r\n" + gz + b"Content-Length: %d\r\n\r\n" % len(packed)
                + half), "page"),
            ("gzip cut halfway without a length", "close/raw=%s/%%s" % hexa(
                b"HTTP/1.1 200 OK\r\n" + gz + b"\r\n" + half), "page"),
            ("corrupt gzip to a client that cannot take gzip",
             "coding=badgzip/bytes=%d/%%s" % n, "page"),
            ("reset mid-body", "reset/raw=%s/%%s" % hexa(
                b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 600), "short"),
            # The client is reset: curl reports the cut (56), and the record
            # is no clean 200.
            ("no length, reset after 5000 bytes", "frame=close/bytes=5000/reset/hold=200/%s",
             "curl"),
        ]
        for label, template, kind in rows:
            with self.subTest(row=label):
                path = template % mark()
                if kind == "curl":
                    self.check_cut_by_curl(path)
                    continue
                for attempt in (1, 2):
                    out = self.get_raw(path)
                    head, _, body = out.partition(b"\r\n\r\n")
                    lower = head.lower()
                    if kind == "page":
                        self.assertTrue(head.startswith(b"HTTP/1.1 502 "), (label, out[:300]))
                    elif b"transfer-encoding: chunked" in lower:
                        self.assertFalse(body.endswith(b"0\r\n\r\n"), (label, body[-40:]))
                    elif b"content-length:" in lower:
                        length = int(lower.split(b"content-length:")[1].split(b"\r\n")[0])
                        self.assertLess(len(body), length, label)
                    else:
                        self.assertNotEqual(kind, "chunked", label)
                # Never stored as complete: the second request reached the origin.
                self.assertEqual(len(self.origin.requests(path.split("/")[-1])), 2, label)
        self.assert_serving()

    def check_cut_by_curl(self, path):
        url = self.origin.url(path)
        for attempt in (1, 2):
            run = e2e.curl(self.daemon.port, url)
            self.assertEqual(run.rc, 56, run.trace[-600:])
        def both():
            found = [r for r in self.daemon.access_records() if r["url"] == url]
            return found if len(found) >= 2 else None
        records = e2e.wait_until(both, 5.0)
        self.assertTrue(records, [r["line"] for r in self.daemon.access_records()][-5:])
        self.assertEqual([r["status"] for r in records], [0, 0])
        # Never stored as complete: the second request reached the origin.
        self.assertEqual(len(self.origin.requests(path.split("/")[-1])), 2)

    # ---- a server connection with bytes after its answer ----

    def test_surplus_after_an_answer_is_never_pooled(self):
        rows = [
            ("surplus after a length-framed body",
             b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789ABCDEF"),
            ("surplus after a chunked body",
             b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"5\r\n01234\r\n0\r\n\r\n56789ABCDEF"),
        ]
        for label, reply in rows:
            with self.subTest(row=label):
                first = self.raw_reply(reply)
                out = self.get_raw(first)
                self.assertIn(b"01234", out, label)
                second = "bytes=10/%s" % mark()
                start = time.time()
                out = self.get_raw(second)
                head, _, body = out.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), (label, out[:200]))
                self.assertEqual(body, e2e.pattern(10), label)
                self.assertLess(time.time() - start, 5.0, label)
                self.assertNotEqual(self.conn_of(first), self.conn_of(second), label)

    # ---- bad input ----

    def test_head_of_the_limit_and_one_over(self):
        base = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nX-F: "
                % (self.origin.url("x/%s"), self.origin.host))
        for extra, served in ((0, True), (1, False)):
            with self.subTest(over=extra):
                marker = mark()
                head = base % marker
                fill = 16381 - len(head) - len("\r\n\r\n") + extra
                data = (head + "a" * fill + "\r\n\r\n").encode()
                out = self.send(data)
                self.assertEqual(out.startswith(b"HTTP/1.1 200 "), served, out[:100])
                self.assertEqual(len(self.origin.requests(marker)), 1 if served else 0)

    def test_pipelined_with_a_malformed_one_in_the_middle(self):
        marker = mark()
        parts = []
        for i in range(1000):
            target = self.origin.url("x/%s-%d" % (marker, i))
            line = "X-A: 1\r\n" if i != 500 else "X-A : 1\r\n"
            parts.append("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n"
                         "%s\r\n" % (target, self.origin.host, line))
        out = self.send("".join(parts).encode(), timeout=30)
        self.assertEqual(out.count(b"HTTP/1.1 200 "), 500)
        seen = self.origin.requests(marker)
        self.assertEqual(len(seen), 500)
        self.assertEqual(sorted(int(r["target"].rsplit("-", 1)[1]) for r in seen),
                         list(range(500)))

    def test_long_responses(self):
        # The origin's reply head: status line, Content-Type, Content-Length,
        # the filler, the empty line; sized to the limit by one probe.
        probe = "fill=1/bytes=2/%s" % mark()
        out = self.get_raw(probe)
        self.assertTrue(out.startswith(b"HTTP/1.1 200 "), out[:100])
        seen = self.origin.request(probe.split("/")[-1])
        rows = [("a header of the limit", True), ("10000 field lines", False)]
        for label, whole in rows:
            with self.subTest(row=label):
                path = ("fill=%d/bytes=2/%s" % (self.fill_to_limit(), mark())
                        if whole else "lines=10000/bytes=2/%s" % mark())
                out = self.get_raw(path)
                self.assertTrue(out.startswith(b"HTTP/1.1 "), (label, out[:100]))
                if whole:
                    self.assertTrue(out.startswith(b"HTTP/1.1 200 "), (label, out[:100]))
                    self.assertEqual(out.partition(b"\r\n\r\n")[2], e2e.pattern(2), label)
        self.assertTrue(seen)
        self.assert_serving()

    def fill_to_limit(self):
        """The fill= that makes the origin's reply head exactly 16381 bytes,
        asked as the proxy asks (keep-alive)."""
        s = socket.create_connection(("127.0.0.1", self.origin.port), timeout=5)
        try:
            s.sendall(("GET /fill=1/bytes=2 HTTP/1.1\r\nHost: %s\r\n"
                       "Connection: keep-alive\r\n\r\n" % self.origin.host).encode())
            out = b""
            while b"\r\n\r\n" not in out:
                out += s.recv(65536)
        finally:
            s.close()
        head = out.partition(b"\r\n\r\n")[0] + b"\r\n\r\n"
        return 16381 - len(head) + 1


class ShutdownUnderLoadTest(unittest.TestCase):
    """SIGTERM while wrk drives the daemon in daemon mode: the lines of the
    shutdown sequence reach the native log, not the lost standard error."""

    WRK = "/usr/bin/wrk"

    @unittest.skipUnless(os.path.exists(WRK), "wrk is not installed")
    def test_term_lines_reach_the_native_log(self):
        tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        daemon = e2e.Daemon(tmp, "detached", detach=True)
        origin = e2e.Origin(tmp)
        self.addCleanup(origin.stop)
        load = e2e.subprocess.Popen(
            [self.WRK, "-t4", "-c32", "-d6s", "-s",
             os.path.join(e2e.SOURCE_DIR, "bench", "proxy.lua"),
             "http://127.0.0.1:%d/" % daemon.port],
            env=dict(os.environ, TARGET_URL=origin.url("bytes=100/load")),
            stdout=e2e.subprocess.DEVNULL, stderr=e2e.subprocess.DEVNULL)
        time.sleep(1.5)
        self.assertEqual(daemon.stop(), 0)
        load.wait(20)
        log = daemon.log()
        for line in ("Recieved TERM Signal to EXIT", "cache: starting graceful exit",
                     "cache: graceful exit done"):
            self.assertIn(line, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
