#!/usr/bin/python3
"""The daemon proxying HTTP end to end.

Each test class starts one daemon from the sample configuration with the
general rule its cases need, on a free loopback port, and each test starts
its own scripted origin (tests/origin/origin.py). curl is the client; a raw
socket stands in where curl cannot send what a case needs. Bodies are
compared by SHA-256 against the origin's deterministic pattern.

Every request that got an answer must leave exactly one access record and
one extended record: each request has a URL of its own, the single record
is checked right after the request, and each class's last test checks the
whole of both logs and that the daemon ends with status 0 on SIGTERM.

The daemon, the origin and curl come from e2e_support.py, which also
names the environment the tests read. test_http_proxy_coding.py and
test_http_proxy_bodies.py hold more classes on the same base.
"""
import collections
import gzip
import hashlib
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    CURL_TIMEOUT, TOKENS, Daemon, Origin, curl, free_port, header_of,
    pattern, token, wait_until)

MIB = 1024 * 1024
IMS_DATE = "Mon, 01 Jan 2024 00:00:00 GMT"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def dechunk(raw):
    out, pos = bytearray(), 0
    while True:
        end = raw.index(b"\r\n", pos)
        size = int(raw[pos:end].split(b";")[0], 16)
        pos = end + 2
        if size == 0:
            return bytes(out)
        out += raw[pos:pos + size]
        pos += size + 2


def decode_body(data, coding):
    if coding == "gzip":
        return gzip.decompress(data)
    if coding == "deflate":
        try:
            return zlib.decompress(data)
        except zlib.error:
            return zlib.decompress(data, -15)
    return data


class ProxyCase(unittest.TestCase):
    """One daemon per class (RULE, PAGES), one origin per test."""

    RULE = None
    PAGES = ()
    ORIGIN_IDLE_MS = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-")
        cls.daemon = Daemon(cls.tmp, cls.__name__, cls.RULE, cls.PAGES)

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.proc.poll() is None:
            cls.daemon.stop()
        if not os.environ.get("TALLOWFEN_E2E_KEEP"):
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.origin = Origin(self.tmp, self.ORIGIN_IDLE_MS)
        self.addCleanup(self.origin.stop)

    # -- clients -----------------------------------------------------------

    def curl(self, groups, proxy=True, timeout=CURL_TIMEOUT):
        """One curl run over several transfers; groups holds (URL, [opts])
        pairs joined with --next, so they share curl's connection cache.
        Returns (exit code, stderr text, [Reply])."""
        (url, opts), then = groups[0], groups[1:]
        run = curl(self.daemon.port, url, *opts, proxy=proxy,
                   timeout=timeout, then=then)
        return run.rc, run.trace, run.replies

    def get(self, url, *opts, proxy=True, timeout=CURL_TIMEOUT):
        rc, err, replies = self.curl([(url, list(opts))], proxy, timeout)
        return rc, err, replies[0]

    def raw(self, data, timeout=10):
        """Sends bytes to the daemon and reads until it closes."""
        s = socket.create_connection(("127.0.0.1", self.daemon.port))
        s.settimeout(timeout)
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        finally:
            s.close()
        return out

    def data_file(self, data):
        path = os.path.join(self.tmp, "post-%d" % next(TOKENS))
        with open(path, "wb") as f:
            f.write(data)
        return path

    # -- records -----------------------------------------------------------

    def record(self, url, **want):
        """The single access and extended record of url, checked against
        the fields given (status, code, size, method, peer, mime)."""
        d = self.daemon

        def both():
            a = [r for r in d.access_records() if r["url"] == url]
            e = [r for r in d.extended_records() if r["url"] == url]
            return (a, e) if a and e else None
        found = wait_until(both, 5.0)
        time.sleep(0.05)
        a = [r for r in d.access_records() if r["url"] == url]
        e = [r for r in d.extended_records() if r["url"] == url]
        self.assertEqual(len(a), 1, "access records for %s: %r" % (url, a))
        self.assertEqual(len(e), 1, "extended records for %s: %r" % (url, e))
        self.assertTrue(found)
        a, e = a[0], e[0]
        for key, value in want.items():
            self.assertEqual(a[key], value, "access %s: %s" % (key, a["line"]))
            if key in ("status", "size", "method", "mime", "client"):
                self.assertEqual(e[key], value,
                                 "extended %s: %s" % (key, e["line"]))
        return a, e

    def assert_body(self, reply, n):
        self.assertEqual(len(reply.body), n)
        self.assertEqual(sha(reply.body), sha(pattern(n)))

    def test_zz_records_and_exit(self):
        # Every answered request left one access and one extended record;
        # the daemon ends with status 0 on SIGTERM.
        d = self.daemon
        time.sleep(0.2)
        access = collections.Counter(r["url"] for r in d.access_records())
        extended = collections.Counter(r["url"] for r in d.extended_records())
        self.assertEqual(access, extended)
        for url, n in access.items():
            if url == "-":
                self.assertEqual(n, d.unnamed, "records without URL")
            else:
                self.assertEqual(n, 1, "records for %s" % url)
        self.assertEqual(d.stop(), 0)


class PlainProxyTest(ProxyCase):
    """No general rule: every default holds (nothing held for size, no
    coding, no Via)."""

    def test_absolute_uri(self):
        for n in (1024, MIB):
            path = "bytes=%d/%s" % (n, token())
            url = self.origin.url(path)
            rc, err, reply = self.get(url)
            self.assertEqual(rc, 0, err)
            self.assertEqual(reply.status, 200)
            self.assert_body(reply, n)
            self.assertRegex(reply.header("X-Cache") or "",
                             r"^MISS from Tallowfen \S+$")
            self.assertEqual(reply.header("Proxy-Connection"), "keep-alive")
            seen = self.origin.request(path)
            self.assertEqual(seen["line"], "GET /%s HTTP/1.1" % path)
            self.assertEqual(header_of(seen, "Host"), self.origin.host)
            self.assertEqual(header_of(seen, "Connection"), "keep-alive")
            self.assertIsNone(header_of(seen, "Proxy-Connection"))
            self.assertIsNone(header_of(seen, "Via"))
            self.assertIsNone(header_of(seen, "X-Forwarded-For"))
            a, e = self.record(url, client="127.0.0.1", code="TCP_MISS",
                               status=200, size=n, method="GET",
                               user="anonymous@127.0.0.1",
                               peer="DIRECT/127.0.0.1", mime="text/plain")
            self.assertEqual(e["user"], "anonymous@127.0.0.1")

    def test_transparent(self):
        path = "bytes=2000/%s" % token()
        rc, err, reply = self.get(
            "http://127.0.0.1:%d/%s" % (self.daemon.port, path),
            "-H", "Host: " + self.origin.host, "-H", "Connection: keep-alive",
            proxy=False)
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 200)
        self.assert_body(reply, 2000)
        seen = self.origin.request(path)
        self.assertEqual(seen["line"], "GET /%s HTTP/1.1" % path)
        self.assertEqual(header_of(seen, "Host"), self.origin.host)
        self.record(self.origin.url(path), status=200, size=2000,
                    code="TCP_MISS", peer="DIRECT/127.0.0.1")

    def test_transparent_to_own_port(self):
        d = self.daemon
        mark = d.mark()
        before = d.counts()
        rc, err, reply = self.get(
            "http://127.0.0.1:%d/x/%s" % (d.port, token()),
            "-H", "Host: 127.0.0.1:%d" % d.port,
            "-H", "Connection: keep-alive", proxy=False)
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 404)
        self.assertIn(b"not found", reply.body)
        self.assertTrue(d.wait_log(
            mark, "security: [IP:127.0.0.1] Breach: denied: transparent:%d"
            % d.port), d.log_since(mark))
        self.assertEqual(self.origin.records(), [])
        # Answered, so logged once, even though the road had not set the
        # URL yet.
        wait_until(lambda: d.counts() != before, 5.0)
        time.sleep(0.05)
        self.assertEqual(d.counts(), (before[0] + 1, before[1] + 1))
        if d.access_records()[-1]["url"] == "-":
            d.unnamed += 1

    def check_reuse(self, idle_drop):
        first = "bytes=3000/%s%s" % ("drop/" if idle_drop else "", token())
        second = "bytes=4000/%s" % token()
        mark = self.daemon.mark()
        rc, err, (r1, r2) = self.curl([(self.origin.url(first), []),
                                       (self.origin.url(second), [])])
        self.assertEqual(rc, 0, err)
        self.assertIn("Re-using existing connection", err)
        self.assert_body(r1, 3000)
        self.assert_body(r2, 4000)
        self.assertTrue(self.daemon.wait_log(
            mark, "127.0.0.1 disconnected after making 2 requests"),
            self.daemon.log_since(mark))
        self.record(self.origin.url(first), status=200, size=3000)
        self.record(self.origin.url(second), status=200, size=4000)
        return self.origin.request(first), self.origin.request(second)

    def test_keepalive_both_sides(self):
        a, b = self.check_reuse(False)
        self.assertEqual(a["conn"], b["conn"])

    def test_keepalive_origin_closed_idle_connection(self):
        a, b = self.check_reuse(True)
        self.assertNotEqual(a["conn"], b["conn"])

    def test_chunked(self):
        path = "chunks=1,100,8192/ext/trailers=2/%s" % token()
        then = "bytes=10/%s" % token()
        rc, err, (r1, r2) = self.curl([(self.origin.url(path), ["--raw"]),
                                       (self.origin.url(then), [])])
        self.assertEqual(rc, 0, err)
        self.assertIn("Re-using existing connection", err)
        self.assertEqual(r1.header("Transfer-Encoding"), "chunked")
        body = pattern(8293)
        self.assertEqual(r1.body,
                         b"1\r\n" + body[:1] + b"\r\n64\r\n" + body[1:101] +
                         b"\r\n2000\r\n" + body[101:] + b"\r\n0\r\n\r\n")
        self.assertEqual(sha(dechunk(r1.body)), sha(body))
        self.assert_body(r2, 10)
        self.record(self.origin.url(path), status=200, size=8293)
        self.record(self.origin.url(then), status=200, size=10)

    def test_chunked_to_http10_client(self):
        path = "chunks=1,100,8192/ext/trailers=2/%s" % token()
        rc, err, reply = self.get(self.origin.url(path), "--http1.0")
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.header("Content-Length"), "8293")
        self.assertIsNone(reply.header("Transfer-Encoding"))
        self.assert_body(reply, 8293)
        self.record(self.origin.url(path), status=200, size=8293)

    def test_broken_chunking(self):
        for brk in ("badsize", "closesize", "closedata", "nocrlf"):
            for held in (False, True):
                with self.subTest(brk=brk, held=held):
                    self.check_broken_chunking(brk, held)

    def check_broken_chunking(self, brk, held):
        d = self.daemon
        path = "chunks=100,200,300/break=%s/%s" % (brk, token())
        mark = d.mark()
        if held:
            rc, err, reply = self.get(self.origin.url(path), "--http1.0")
            self.assertEqual(reply.status, 502, err)
            self.assertIn(b"Bad Response", reply.body)
            self.assertEqual(reply.header("Proxy-Connection"), "close")
        else:
            rc, err, reply = self.get(self.origin.url(path), "--raw")
            self.assertEqual(rc, 18, err)
            self.assertEqual(reply.status, 200)
            self.assertFalse(reply.body.endswith(b"0\r\n\r\n"), reply.body)
            # The two whole chunks went on, sized in lower-case hex.
            body = pattern(300)
            self.assertTrue(reply.body.startswith(
                b"64\r\n" + body[:100] + b"\r\nc8\r\n" + body[100:] +
                b"\r\n"), reply.body)
        self.assertTrue(d.wait_log(
            mark, "[IP:127.0.0.1] process: transfer failed"),
            d.log_since(mark))
        a, _ = self.record(self.origin.url(path))
        if held:
            self.assertEqual(a["status"], 502)
        broken = self.origin.request(path)
        then = "bytes=10/%s" % token()
        rc, err, reply = self.get(self.origin.url(then))
        self.assertEqual(rc, 0, err)
        self.assert_body(reply, 10)
        self.assertNotEqual(self.origin.request(then)["conn"], broken["conn"])
        self.record(self.origin.url(then), status=200, size=10)

    def test_head(self):
        head = "bytes=5000/%s" % token()
        then = "bytes=10/%s" % token()
        rc, err, (r1, r2) = self.curl([(self.origin.url(head), ["-I"]),
                                       (self.origin.url(then), [])])
        self.assertEqual(rc, 0, err)
        self.assertIn("Re-using existing connection", err)
        self.assertEqual(r1.status, 200)
        self.assertEqual(r1.header("Content-Length"), "5000")
        # curl -I writes the header where the body would go: nothing more.
        self.assertEqual(r1.body.decode("latin-1"), r1.head)
        self.assert_body(r2, 10)
        self.assertEqual(self.origin.request(head)["method"], "HEAD")
        self.assertNotEqual(self.origin.request(head)["conn"],
                            self.origin.request(then)["conn"])
        self.record(self.origin.url(head), status=200, method="HEAD")
        self.record(self.origin.url(then), status=200, size=10)

    def test_header_only_statuses_are_logged(self):
        path = "status=204/%s" % token()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 204)
        self.record(self.origin.url(path), status=204, method="GET")
        path = "ims/bytes=100/%s" % token()
        rc, err, reply = self.get(self.origin.url(path),
                                  "-H", "If-Modified-Since: " + IMS_DATE)
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 304)
        self.assertEqual(reply.body, b"")
        self.record(self.origin.url(path), status=304)

    def test_interim_replies(self):
        for interim in ("100,100,100", "102,103"):
            path = "interim=%s/bytes=2000/%s" % (interim, token())
            rc, err, reply = self.get(self.origin.url(path))
            self.assertEqual(rc, 0, err)
            self.assertEqual(len(reply.blocks), 1, reply.head)
            self.assertEqual(reply.status, 200)
            self.assert_body(reply, 2000)
            self.record(self.origin.url(path), status=200, size=2000)

    def test_page_noconnect(self):
        port = free_port()
        url = "http://127.0.0.1:%d/%s" % (port, token())
        rc, err, reply = self.get(url)
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 503)
        self.assertIn(b"Connection to 127.0.0.1:%d failed" % port, reply.body)
        self.assertEqual(reply.header("Content-Type"), "text/html")
        self.record(url, code="UNSPECIFIED", status=503)

    def test_page_badprotocol(self):
        url = "gopher://%s/%s" % (self.origin.host, token())
        out = self.raw(("GET %s HTTP/1.1\r\nHost: %s\r\n"
                        "Proxy-Connection: close\r\n\r\n"
                        % (url, self.origin.host)).encode())
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), out[:200])
        self.assertIn(b"Protocol not implemented", body)
        a, e = self.record(url, code="TCP_DENIED", status=403,
                           peer="DIRECT/tallowfen")
        self.assertEqual(e["filter"], "security bad protocol")

    def test_page_badresponse(self):
        path = "status=000/%s" % token()
        mark = self.daemon.mark()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 400)
        self.assertIn(b"Bad Response", reply.body)
        self.assertTrue(self.daemon.wait_log(
            mark, "error: [IP:127.0.0.1] Bad response from server"),
            self.daemon.log_since(mark))
        self.record(self.origin.url(path), status=400)

    def test_http09_reply(self):
        path = "http09/bytes=5000/%s" % token()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 200)
        self.assertIsNone(reply.header("Content-Length"))
        self.assertIsNone(reply.header("Transfer-Encoding"))
        self.assertEqual(reply.header("Proxy-Connection"), "close")
        self.assert_body(reply, 5000)
        self.record(self.origin.url(path), status=200)

    def test_header_of_a_slow_body_is_not_held_back(self):
        # The header goes along with the body's first bytes only when they
        # are already there: a body that starts later finds its header sent.
        for frame in ("length", "close"):
            with self.subTest(frame=frame):
                path = "bytes=300/frame=%s/trickle=4000/block=300/%s" % (frame, token())
                url = self.origin.url(path)
                s = socket.create_connection(("127.0.0.1", self.daemon.port))
                s.settimeout(60)
                s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                           % (url, self.origin.host)).encode())
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, got)
                    got += chunk
                head, _, body = got.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                self.assertEqual(body, b"", "the header waited for the body")
                while len(body) < 300:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, body)
                    body += chunk
                s.close()
                self.assertEqual(body, pattern(300))
                self.record(url, status=200, size=300)

    def test_unanswered_requests_leave_no_record(self):
        d = self.daemon
        before = d.counts()
        self.assertEqual(self.raw(b"BOGUS\r\n\r\n"), b"")
        s = socket.create_connection(("127.0.0.1", d.port))
        s.close()
        time.sleep(0.5)
        self.assertEqual(d.counts(), before)


class ViaTest(ProxyCase):
    RULE = {"via": "true", "xforwardedfor": "true"}

    def test_via_and_forwarded_for(self):
        path = "bytes=1024/%s" % token()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 0, err)
        self.assert_body(reply, 1024)
        seen = self.origin.request(path)
        self.assertRegex(header_of(seen, "Via") or "",
                         r"^127\.0\.0\.1:%d \(Tallowfen \S+\)$"
                         % self.daemon.port)
        self.assertEqual(header_of(seen, "X-Forwarded-For"), "127.0.0.1")
        self.record(self.origin.url(path), status=200, size=1024,
                    code="TCP_MISS", peer="DIRECT/127.0.0.1")


class StatusTemplateTest(ProxyCase):
    PAGES = [{"name": "404", "content_name": "page404.html",
              "content": "<p>@URL@</p>\n", "mimetype": "text/html",
              "status": "404", "type": "file", "parse": "true"}]

    def test_status_template_escapes_url(self):
        path = "status=404/bytes=50/%s/a<b>&'\"" % token()
        url = self.origin.url(path)
        out = self.raw(("GET %s HTTP/1.1\r\nHost: %s\r\n"
                        "Proxy-Connection: close\r\n\r\n"
                        % (url, self.origin.host)).encode())
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 404 "), out[:300])
        self.assertIn(b"Content-Type: text/html", head)
        escaped = url.replace("&", "&amp;").replace("<", "&lt;") \
            .replace(">", "&gt;").replace('"', "&quot;") \
            .replace("'", "&#39;")
        self.assertEqual(body, ("<p>%s</p>\n" % escaped).encode())
        self.record(url, status=404)


def token_of(url):
    m = re.search(r"id=t\d+", url)
    return m.group(0) if m else None


def load_tests(loader, tests, pattern):
    """Every class but the shared base."""
    suite = unittest.TestSuite()
    for case in (PlainProxyTest, ViaTest, StatusTemplateTest):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main(verbosity=2)
