#!/usr/bin/python3
"""The daemon proxying HTTP end to end: request bodies, buffered or
streamed, and bad input from clients and origins.

The classes share ProxyCase of test_http_proxy.py (one daemon per class,
one origin per test, one access and one extended record per answered
request, checked at the end of each class).
"""
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import header_of, pattern, token, wait_until  # noqa: E402
from test_http_proxy import MIB, ProxyCase, sha, token_of  # noqa: E402


class RequestBodyTest(ProxyCase):
    RULE = {"maxubuffer": "4096", "maxdbuffer": "1M"}

    def post(self, n, chunked=False):
        path = "echo/%s" % token()
        data = pattern(n)
        opts = ["--data-binary", "@" + self.data_file(data),
                "-H", "Content-Type: application/octet-stream"]
        if n > MIB or chunked:
            opts += ["-H", "Expect:"]
        if chunked:
            opts += ["-H", "Transfer-Encoding: chunked"]
        warm = "bytes=20/%s" % token()
        then = "bytes=10/%s" % token()
        mark = self.daemon.mark()
        rc, err, (r0, r1, r2) = self.curl([(self.origin.url(warm), []),
                                           (self.origin.url(path), opts),
                                           (self.origin.url(then), [])])
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.count("Re-using existing connection"), 2, err)
        self.assert_body(r0, 20)
        seen = self.origin.request(path)
        # A request with a body never takes the pooled server connection.
        self.assertNotEqual(seen["conn"], self.origin.request(warm)["conn"])
        self.assertEqual(seen["method"], "POST")
        self.assertEqual(seen["body_len"], n)
        self.assertEqual(seen["body_sha256"], sha(data))
        if chunked:
            self.assertTrue(seen["chunked"])
        else:
            self.assertFalse(seen["chunked"])
            self.assertEqual(header_of(seen, "Content-Length"), str(n))
        self.assertEqual(sha(r1.body), sha(data))
        self.assert_body(r2, 10)
        self.record(self.origin.url(warm), status=200, size=20)
        self.record(self.origin.url(path), status=200, method="POST", size=n)
        self.record(self.origin.url(then), status=200, size=10)
        return self.daemon.log_since(mark)

    def test_post_buffered(self):
        log = self.post(4096)
        self.assertNotIn("exceeds maximum upload buffer size", log)

    def test_post_streamed(self):
        log = self.post(4097)
        self.assertIn("debug: request: content (4097) exceeds maximum upload "
                      "buffer size (4096)", log)

    def test_post_5mib(self):
        self.post(5 * MIB)

    def test_post_chunked(self):
        self.post(5 * MIB, chunked=True)

    def test_held_unsized_reply_above_cap(self):
        path = "chunks=%s/%s" % ("65536*48", token())
        rc, err, reply = self.get(self.origin.url(path), "--http1.0")
        self.assertEqual(rc, 0, err)
        self.assertIsNone(reply.header("Content-Length"))
        self.assertIsNone(reply.header("Transfer-Encoding"))
        self.assertEqual(reply.header("Proxy-Connection"), "close")
        self.assert_body(reply, 3 * MIB)
        self.record(self.origin.url(path), status=200, size=3 * MIB)


class BadInputTest(ProxyCase):
    """Odd peers end in a page or a clean close, within the time-out."""

    RULE = {"timeout": "2", "maxubuffer": "4096"}

    def assert_serving(self):
        path = "bytes=10/%s" % token()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 0, err)
        self.assert_body(reply, 10)
        self.record(self.origin.url(path), status=200, size=10)

    def test_ten_thousand_one_byte_chunks(self):
        path = "chunks=1*10000/%s" % token()
        rc, err, reply = self.get(self.origin.url(path), "--raw")
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.body, b"".join(
            b"1\r\n" + bytes([c]) + b"\r\n" for c in pattern(10000))
            + b"0\r\n\r\n")
        self.record(self.origin.url(path), status=200, size=10000)

    def test_trailers_without_end(self):
        path = "chunks=100/trailers=2000/%s" % token()
        mark = self.daemon.mark()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 18, err)
        self.assertTrue(self.daemon.wait_log(
            mark, "[IP:127.0.0.1] process: transfer failed"),
            self.daemon.log_since(mark))
        self.record(self.origin.url(path), status=200)
        self.assert_serving()

    def test_long_status_line(self):
        path = "bytes=100/reason=%s/%s" % ("x" * 238, token())
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 0, err)
        self.assertIn(reply.status, (200, 400))
        self.record(self.origin.url(path))
        self.assert_serving()

    # A length that does not parse leaves no one reading: bad response.
    def test_length_above_32_bits(self):
        path = "cl=5000000000/bytes=1000/%s" % token()
        mark = self.daemon.mark()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 400)
        self.assertTrue(self.daemon.wait_log(
            mark, "[IP:127.0.0.1] Bad response from server"),
            self.daemon.log_since(mark))
        self.record(self.origin.url(path), status=400)
        self.assert_serving()

    def test_unsized_reply_to_http10_client(self):
        path = "frame=close/bytes=%d/%s" % (5 * MIB, token())
        rc, err, reply = self.get(self.origin.url(path), "--http1.0")
        self.assertEqual(rc, 0, err)
        self.assertIsNone(reply.header("Content-Length"))
        self.assert_body(reply, 5 * MIB)
        self.record(self.origin.url(path), status=200, size=5 * MIB)

    def test_request_body_shorter_than_announced(self):
        d = self.daemon
        before = d.counts()
        url = self.origin.url("echo/%s" % token())
        start = time.time()
        out = self.raw(("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: 1000"
                        "\r\nProxy-Connection: keep-alive\r\n\r\n0123456789"
                        % (url, self.origin.host)).encode(), timeout=15)
        self.assertLess(time.time() - start, 8, out[:200])
        if out:
            self.record(url)
        else:
            time.sleep(0.2)
            self.assertEqual(d.counts(), before)
        self.assert_serving()

    def test_long_forwarded_for(self):
        path = "bytes=10/%s" % token()
        xff = ",".join(["192.168.1.1"] * 370)
        rc, err, reply = self.get(self.origin.url(path),
                                  "-H", "X-Forwarded-For: " + xff)
        self.assertEqual(rc, 0, err)
        # One line each, whole up to the MIME type; the value may be cut.
        a, e = self.record(self.origin.url(path), status=200, size=10,
                           mime="text/plain")
        self.assertTrue(a["client"] and xff.startswith(a["client"]))
        self.assertTrue(e["client"] and xff.startswith(e["client"]))

    def test_unusable_host_lines(self):
        for host in ("127.0.0.1:99999", "127.0.0.1:-1", "",
                     "127.0.0.1 x:%d" % self.origin.port):
            with self.subTest(host=host):
                d = self.daemon
                mark = d.mark()
                before = d.counts()
                out = self.raw(("GET /%s HTTP/1.1\r\nHost: %s\r\n"
                                "Connection: close\r\n\r\n"
                                % (token(), host)).encode("latin-1"))
                self.assertTrue(out.startswith(b"HTTP/1.1 404 "), out[:200])
                self.assertTrue(d.wait_log(
                    mark, "[IP:127.0.0.1] Breach: malformatted request "
                    "header"), d.log_since(mark))
                wait_until(lambda: d.counts() != before, 5.0)
                self.assertEqual(d.counts(), (before[0] + 1, before[1] + 1))
                if d.access_records()[-1]["url"] == "-":
                    d.unnamed += 1
        self.assertEqual(self.origin.records(), [])

    def test_scheme_in_capitals(self):
        url = "HTTP://%s/bytes=100/%s" % (self.origin.host, token())
        out = self.raw(("GET %s HTTP/1.1\r\nHost: %s\r\n"
                        "Proxy-Connection: close\r\n\r\n"
                        % (url, self.origin.host)).encode())
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), out[:200])
        self.assertEqual(sha(body), sha(pattern(100)))
        found = [r for r in self.daemon.access_records()
                 if token_of(r["url"]) == token_of(url)]
        wait_until(lambda: [r for r in self.daemon.access_records()
                            if token_of(r["url"]) == token_of(url)], 5.0)
        found = [r for r in self.daemon.access_records()
                 if token_of(r["url"]) == token_of(url)]
        self.assertEqual(len(found), 1)


def load_tests(loader, tests, pattern):
    """The classes of this file, not the shared base."""
    suite = unittest.TestSuite()
    for case in (RequestBodyTest, BadInputTest):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main(verbosity=2)
