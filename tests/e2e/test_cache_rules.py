#!/usr/bin/python3
"""What the shared cache serves to whom, end to end: Cache-Control lists
as servers write them, private answers, answers to requests with
credentials, Vary, unsafe methods, the Age line and the lines a Connection
line names.

One daemon (the cache section of e2e_support's cache_section: caching on,
the violation option off, one store of its own) and one scripted origin
(tests/origin/origin.py) serve the module. Every URL carries a token of
its own; the origin's records of that token and the X-Cache line of the
reply tell what the proxy did.
"""
import os
import sys
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import pattern, token  # noqa: E402

PEERS = {}


def setUpModule():
    e2e.module_origin_start(PEERS, "cache-rules")


def tearDownModule():
    e2e.module_origin_stop(PEERS)


def line(name, value):
    """An origin path segment that adds the header line "name: value"."""
    return "header=" + urllib.parse.quote("%s:%s" % (name, value), safe="")


def cache_control(value):
    return line("Cache-Control", value)


class RulesCase(e2e.StoreDaemonCase):
    PEERS = PEERS

    def get(self, url, *opts):
        return self.curl_ok(url, *opts).replies[0]

    def asked(self, mark):
        """The origin's requests for mark (after a short settle)."""
        time.sleep(0.1)
        return self.origin.requests_of(mark)

    def url(self, *segments, size=100):
        """A URL of a fresh token with these segments; (url, token)."""
        mark = token()
        path = "/".join(("bytes=%d" % size,) + segments + (mark,))
        return self.origin.url(path), mark

    def assert_hit(self, reply, hit=True):
        x_cache = reply.header("X-Cache") or ""
        if hit:
            self.assertTrue(x_cache.startswith("HIT"), reply.head)
        else:
            self.assertFalse(x_cache.startswith("HIT"), reply.head)


class DirectivesTest(RulesCase):
    """Cache-Control elements after ", " count; private is not shared."""

    def test_directive_lists(self):
        # (Cache-Control value, Last-Modified age or None, second is a hit)
        rows = [
            ("max-age=10000, no-store", None, False),
            ("max-age=10000, no-cache", None, False),
            ("public, max-age=3600", None, True),
            ("public,\tmax-age=3600 ", None, True),
            ('private="Set-Cookie, X-Other", max-age=3600', None, False),
            ("no-store", None, False),
            ("private", 86400 * 30, False),
        ]
        for value, lastmod, hit in rows:
            with self.subTest(value=value):
                segments = [cache_control(value)]
                if lastmod is not None:
                    segments.append("lastmod=-%d" % lastmod)
                url, mark = self.url(*segments)
                first = self.get(url)
                second = self.get(url)
                self.assertEqual(first.body, pattern(100))
                self.assertEqual(second.body, pattern(100))
                self.assert_hit(second, hit)
                self.assertEqual(len(self.asked(mark)), 1 if hit else 2)

    def test_private_answer_is_not_given_to_another_user(self):
        # A's page, with an old Last-Modified that would make it fresh.
        url, mark = self.url(cache_control("private"), "lastmod=-2592000")
        a = self.get(url, "-H", "Cookie: user=a")
        b = self.get(url, "-H", "Cookie: user=b")
        self.assertEqual(b.body, a.body)
        self.assert_hit(b, False)
        requests = self.asked(mark)
        self.assertEqual(len(requests), 2)
        self.assertEqual(e2e.header_of(requests[1], "Cookie"), "user=b")

    def test_must_revalidate_after_max_age(self):
        url, mark = self.url(cache_control("max-age=2, must-revalidate"), "ims=same")
        self.get(url)
        time.sleep(3)
        second = self.get(url)
        self.assertEqual(second.body, pattern(100))
        requests = self.asked(mark)
        self.assertEqual(len(requests), 2)
        self.assertIsNotNone(e2e.header_of(requests[1], "If-Modified-Since"))

    def test_credentials_for_the_origin(self):
        # (Cache-Control of the answer, whether a hit is allowed)
        rows = [("max-age=3600", False), ("public, max-age=3600", True),
                ("s-maxage=3600", True)]
        for value, may_hit in rows:
            with self.subTest(value=value):
                url, mark = self.url(cache_control(value))
                first = self.get(url, "-H", "Authorization: Basic dXNlcjpzZWNyZXQ=")
                other = self.get(url, "-H", "Authorization: Basic b3RoZXI6dXNlcg==")
                anonymous = self.get(url)
                for reply in (first, other, anonymous):
                    self.assertEqual(reply.body, pattern(100))
                requests = self.asked(mark)
                if not may_hit:
                    self.assert_hit(other, False)
                    self.assert_hit(anonymous, False)
                    self.assertEqual(len(requests), 3)
                # Each request that reached the origin carried its own
                # credentials, or none.
                self.assertEqual(e2e.header_of(requests[0], "Authorization"),
                                 "Basic dXNlcjpzZWNyZXQ=")
                self.assertIsNone(e2e.header_of(requests[-1], "Authorization"))


class VaryTest(RulesCase):
    """One copy per URL: only a Vary on the content coding is honoured.
    The general rule lets the proxy hold a body to decode it."""

    @classmethod
    def daemon_arguments(cls):
        return {"rule": {"maxdbuffer": "10M"},
                "sections": {"cache": e2e.cache_section(cls.store)}}

    def test_vary(self):
        # (Vary value, request lines of the two requests, second is a hit)
        rows = [
            ("Foo", ("Foo: 1", "Foo: 2"), False),
            ("Foo", ("Foo: 1", "Foo: 1"), False),
            ("*", ("X-Any: 1", "X-Any: 1"), False),
            ("Accept-Encoding, Cookie", ("Cookie: a=1", "Cookie: a=2"), False),
            ("Accept-Encoding", ("X-Any: 1", "X-Any: 2"), True),
            (" accept-encoding ", ("X-Any: 1", "X-Any: 2"), True),
        ]
        for value, requests, hit in rows:
            with self.subTest(vary=value, requests=requests):
                url, mark = self.url(cache_control("max-age=3600"), line("Vary", value))
                self.get(url, "-H", requests[0])
                second = self.get(url, "-H", requests[1])
                self.assertEqual(second.body, pattern(100))
                self.assert_hit(second, hit)
                self.assertEqual(len(self.asked(mark)), 1 if hit else 2)

    def test_vary_accept_encoding_decodes_for_a_plain_client(self):
        url, mark = self.url(cache_control("max-age=3600"),
                             line("Vary", "Accept-Encoding"), "coding=gzip", size=5000)
        first = self.get(url, "--compressed")
        second = self.get(url)
        self.assertEqual(first.body, pattern(5000))
        self.assertEqual(second.body, pattern(5000))
        self.assertIsNone(second.header("Content-Encoding"), second.head)
        self.assertEqual(len(self.asked(mark)), 1)


class UnsafeMethodTest(RulesCase):
    """A successful unsafe method makes the stored copies it touched go."""

    def stored(self, *segments):
        """A URL of a fresh token whose copy is stored and a hit now."""
        url, mark = self.url(cache_control("max-age=3600"), *segments)
        self.get(url)
        self.assert_hit(self.get(url))
        return url, mark

    def path_of(self, url):
        return "/" + url.split("/", 3)[3]

    def test_unsafe_methods_invalidate_the_request_url(self):
        for method in ("POST", "PUT", "DELETE", "PATCH"):
            with self.subTest(method=method):
                url, mark = self.stored()
                self.curl_ok(url, "-X", method, "-d", "x=1")
                again = self.get(url)
                self.assert_hit(again, False)
                self.assertEqual(again.body, pattern(100))
                self.assertEqual([r["method"] for r in self.asked(mark)],
                                 ["GET", method, "GET"])

    def test_safe_methods_and_errors_leave_the_copy(self):
        # OPTIONS and a POST whose answer is an error.
        url, mark = self.stored()
        self.curl_ok(url, "-X", "OPTIONS")
        self.assert_hit(self.get(url))
        url, mark = self.stored()
        error = self.url(line("Location", self.path_of(url)), "status=500")[0]
        self.curl_ok(error, "-d", "x=1")
        self.assert_hit(self.get(url))
        self.assertEqual(len(self.asked(mark)), 1)

    def test_location_and_content_location_of_the_same_site(self):
        host = self.origin.host
        other_host = "localhost:%d" % self.origin.port
        rows = [
            ("Location", lambda path: path, False),
            ("Location", lambda path: "http://%s%s" % (host, path), False),
            ("Content-Location", lambda path: path, False),
            ("Content-Location", lambda path: "http://%s%s#part" % (host, path), False),
            ("Location", lambda path: "http://%s%s" % (other_host, path), True),
            ("Location", lambda path: "//%s%s" % (other_host, path), True),
            ("Location", lambda path: "http://%s%s" % (host, path + "x" * 5000), True),
        ]
        for name, value, kept in rows:
            with self.subTest(name=name, value=value("/P")):
                target, mark = self.stored()
                poster = self.url(line(name, value(self.path_of(target))))[0]
                self.curl_ok(poster, "-d", "x=1")
                self.assert_hit(self.get(target), kept)
                self.assertEqual(len(self.asked(mark)), 1 if kept else 2)


class AgeTest(RulesCase):
    """One Age line, counting the origin's age."""

    def ages(self, reply):
        return [v for n, v in reply.headers if n == "age"]

    def test_one_age_line_with_the_received_age(self):
        url, mark = self.url(cache_control("max-age=3600"), line("Age", "30"))
        first = self.get(url)
        self.assertEqual(self.ages(first), ["30"])
        time.sleep(3)
        hit = self.get(url)
        self.assert_hit(hit)
        ages = self.ages(hit)
        self.assertEqual(len(ages), 1, hit.head)
        self.assertGreaterEqual(int(ages[0]), 33)
        self.assertLess(int(ages[0]), 90)
        self.assertEqual(len(self.asked(mark)), 1)

    def test_an_old_answer_is_stale_on_arrival(self):
        url, mark = self.url(cache_control("max-age=3600"), line("Age", "7200"))
        self.get(url)
        second = self.get(url)
        self.assertEqual(second.body, pattern(100))
        self.assertEqual(len(self.asked(mark)), 2)

    def test_bad_ages(self):
        # A value that is no number counts as none and is replaced.
        for value in ("-5", "abc", "1.5"):
            with self.subTest(age=value):
                url, mark = self.url(cache_control("max-age=3600"), line("Age", value))
                self.get(url)
                hit = self.get(url)
                self.assert_hit(hit)
                ages = self.ages(hit)
                self.assertEqual(len(ages), 1, hit.head)
                self.assertLess(int(ages[0]), 60)
        # A huge one is clamped: older than any rule lets a copy be.
        url, mark = self.url(cache_control("max-age=2147483647"),
                             line("Age", "99999999999999"))
        self.get(url)
        second = self.get(url)
        self.assertEqual(second.body, pattern(100))
        self.assertEqual(len(self.ages(second)), 1, second.head)
        self.assertEqual(len(self.asked(mark)), 2)


class ConnectionFieldsTest(RulesCase):
    """Lines a Connection line names stay on their hop."""

    def test_named_response_lines_are_not_passed_on_or_stored(self):
        a, b, c = token(), token(), token()
        url, mark = self.url(cache_control("max-age=3600"),
                             line("Connection", "X-Mark-A, X-Mark-B"),
                             line("X-Mark-A", a), line("X-Mark-B", b), line("X-Mark-C", c),
                             line("Set-Cookie", "s=1"), line("Connection", "Set-Cookie"))
        for hit in (False, True):
            reply = self.get(url)
            self.assert_hit(reply, hit)
            self.assertEqual(reply.header("X-Mark-C"), c, reply.head)
            for name in ("X-Mark-A", "X-Mark-B", "Set-Cookie"):
                self.assertIsNone(reply.header(name), reply.head)
        self.assertEqual(len(self.asked(mark)), 1)

        # The stored copy holds c but neither a nor b.
        def stored_files():
            found = []
            for root, _, files in os.walk(self.store):
                for name in files:
                    with open(os.path.join(root, name), "rb") as f:
                        data = f.read()
                    if c.encode() in data:
                        found.append(data)
            return found
        files = e2e.wait_until(stored_files, 5.0)
        self.assertTrue(files)
        for data in files:
            self.assertNotIn(a.encode(), data)
            self.assertNotIn(b.encode(), data)

    def test_named_request_lines_do_not_reach_the_origin(self):
        url, mark = self.url()
        self.get(url, "-H", "Connection: X-Hop, keep-alive", "-H", "X-Hop: 1",
                 "-H", "X-End: 1")
        request = self.asked(mark)[0]
        self.assertIsNone(e2e.header_of(request, "X-Hop"))
        self.assertEqual(e2e.header_of(request, "X-End"), "1")


if __name__ == "__main__":
    unittest.main()
