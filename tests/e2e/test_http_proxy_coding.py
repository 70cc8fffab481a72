#!/usr/bin/python3
"""The daemon proxying HTTP end to end: content codings, decoded whole or
as a stream, and slow origins.

The classes share ProxyCase of test_http_proxy.py (one daemon per class,
one origin per test, one access and one extended record per answered
request, checked at the end of each class).
"""
import gzip
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import header_of, origin_script, pattern, token  # noqa: E402
from test_http_proxy import MIB, ProxyCase, decode_body, sha  # noqa: E402


class ContentCodingTest(ProxyCase):
    RULE = {"maxdbuffer": "10M", "compressin": "true",
            "compressout": "true", "encodemime": "^text/"}

    N = 100000

    def fetch(self, coding, *opts):
        path = "coding=%s/bytes=%d/%s" % (coding, self.N, token())
        rc, err, reply = self.get(self.origin.url(path), *opts)
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 200)
        return path, reply

    def test_decoded_for_client_without_encoding(self):
        for coding in ("gzip", "deflate"):
            with self.subTest(coding=coding):
                path, reply = self.fetch(coding)
                seen = self.origin.request(path)
                self.assertEqual(header_of(seen, "Accept-Encoding"),
                                 "gzip, deflate")
                self.assertIsNone(reply.header("Content-Encoding"))
                self.assertEqual(reply.header("Content-Length"), str(self.N))
                self.assert_body(reply, self.N)
                self.record(self.origin.url(path), status=200)

    def test_encoded_body_passes_unchanged(self):
        for coding in ("gzip", "deflate"):
            with self.subTest(coding=coding):
                path, reply = self.fetch(coding, "-H",
                                         "Accept-Encoding: " + coding)
                self.assertEqual(reply.header("Content-Encoding"), coding)
                wire = origin_script.encode(pattern(self.N), coding)
                self.assertEqual(sha(reply.body), sha(wire))
                self.assertEqual(sha(decode_body(reply.body, coding)),
                                 sha(pattern(self.N)))
                self.record(self.origin.url(path), status=200,
                            size=len(wire))

    def test_compressed_for_client(self):
        path = "bytes=%d/%s" % (self.N, token())
        rc, err, reply = self.get(self.origin.url(path), "--compressed")
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.header("Content-Encoding"), "gzip")
        self.assert_body(reply, self.N)  # curl decoded it
        rc, err, reply = self.get(self.origin.url(path + "/again"),
                                  "-H", "Accept-Encoding: gzip")
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.header("Content-Encoding"), "gzip")
        self.assertLess(len(reply.body), self.N)
        self.assertEqual(sha(gzip.decompress(reply.body)),
                         sha(pattern(self.N)))
        # the records carry the coded size the client got
        self.record(self.origin.url(path), status=200, size=len(reply.body))
        self.record(self.origin.url(path + "/again"), status=200,
                    size=len(reply.body))

    # A held body that does not decode is never passed on as if whole:
    # nothing was sent yet, so the failure page goes out.
    def test_corrupt_gzip_gets_the_failure_page(self):
        path = "coding=badgzip/bytes=%d/%s" % (self.N, token())
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 502)
        self.assertIsNone(reply.header("Content-Encoding"))
        wire = origin_script.encode(pattern(self.N), "badgzip")
        self.record(self.origin.url(path), status=502, size=len(wire))

    def test_gzip_bomb_gets_the_failure_page(self):
        path = "coding=bomb/%s" % token()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 502)
        self.assertIsNone(reply.header("Content-Encoding"))
        wire = origin_script.gzip_bomb(2 << 30)
        self.record(self.origin.url(path), status=502, size=len(wire))


class StreamDecodeTest(ProxyCase):
    """The proxy asks for encoded bodies it does not hold (a hold size of
    one byte: without one, bodies up to 1 MiB would be held)."""

    RULE = {"compressin": "true", "maxdbuffer": "1"}

    N = 3 * MIB

    def test_streamed_gzip_decoded_for_client(self):
        for version in ([], ["--http1.0"]):
            with self.subTest(version=version):
                path = "coding=gzip/bytes=%d/%s" % (self.N, token())
                rc, err, reply = self.get(self.origin.url(path), *version)
                self.assertEqual(rc, 0, err)
                seen = self.origin.request(path)
                self.assertEqual(header_of(seen, "Accept-Encoding"),
                                 "gzip, deflate")
                self.assertIsNone(reply.header("Content-Encoding"))
                self.assertIsNone(reply.header("Content-Length"))
                if version:
                    self.assertIsNone(reply.header("Transfer-Encoding"))
                    self.assertEqual(reply.header("Proxy-Connection"),
                                     "close")
                else:
                    self.assertEqual(reply.header("Transfer-Encoding"),
                                     "chunked")
                self.assert_body(reply, self.N)
                self.record(self.origin.url(path), status=200)

    def test_streamed_corrupt_gzip_fails(self):
        path = "coding=badgzip/bytes=%d/%s" % (self.N, token())
        mark = self.daemon.mark()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 18, err)
        self.assertNotEqual(sha(reply.body), sha(pattern(self.N)))
        self.assertTrue(self.daemon.wait_log(
            mark, "[IP:127.0.0.1] process: transfer failed"),
            self.daemon.log_since(mark))
        self.record(self.origin.url(path), status=200)


    def test_streamed_gzip_bomb_fails(self):
        path = "coding=bomb/%s" % token()
        mark = self.daemon.mark()
        # Decoding up to the 64 MiB bound takes zlib well under a second;
        # curl gives up (28) when the worker takes many times that.
        start = time.time()
        rc, err, reply = self.get(self.origin.url(path), timeout=20)
        self.assertEqual(rc, 18, "after %.1f s, %d bytes: %s"
                         % (time.time() - start, len(reply.body), err[-300:]))
        self.assertLess(len(reply.body), 2 << 30)
        self.assertTrue(self.daemon.wait_log(
            mark, "[IP:127.0.0.1] process: transfer failed"),
            self.daemon.log_since(mark))
        self.record(self.origin.url(path), status=200)
        then = "bytes=10/%s" % token()
        rc, err, reply = self.get(self.origin.url(then))
        self.assertEqual(rc, 0, err)
        self.record(self.origin.url(then), status=200, size=10)


class SlowOriginTest(ProxyCase):
    RULE = {"timeout": "2", "maxdbuffer": "4M"}

    def test_header_delayed(self):
        path = "delay=4000/bytes=10/%s" % token()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.status, 200)
        self.assertIn(b"Connection to %s failed" % self.origin.host.encode(),
                      reply.body)
        self.record(self.origin.url(path), code="UNSPECIFIED", status=503)

    def test_body_trickled(self):
        path = "bytes=300/trickle=3000/block=100/%s" % token()
        mark = self.daemon.mark()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 18, err)
        self.assertLess(len(reply.body), 300)
        self.assertTrue(self.daemon.wait_log(
            mark, "[IP:127.0.0.1] process: transfer failed"),
            self.daemon.log_since(mark))
        self.record(self.origin.url(path), status=200)

    def test_truncated_body(self):
        path = "cl=1000/bytes=600/%s" % token()
        mark = self.daemon.mark()
        rc, err, reply = self.get(self.origin.url(path))
        self.assertEqual(rc, 18, err)
        self.assert_body(reply, 600)
        self.assertTrue(self.daemon.wait_log(mark, "transfer failed"),
                        self.daemon.log_since(mark))
        self.record(self.origin.url(path), status=200, size=600)

    def test_held_unsized_reply_below_cap(self):
        path = "chunks=%s/%s" % ("65536*48", token())
        rc, err, reply = self.get(self.origin.url(path), "--http1.0")
        self.assertEqual(rc, 0, err)
        self.assertEqual(reply.header("Content-Length"), str(3 * MIB))
        self.assert_body(reply, 3 * MIB)
        self.record(self.origin.url(path), status=200, size=3 * MIB)


def load_tests(loader, tests, pattern):
    """The classes of this file, not the shared base."""
    suite = unittest.TestSuite()
    for case in (ContentCodingTest, StreamDecodeTest, SlowOriginTest):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main(verbosity=2)
