#!/usr/bin/python3
"""End to end: URL commands through the real daemon on loopback.

The daemon runs with the sample configuration, whose access rule for
127.0.0.1 is given the "urlcommands" permission (or not); curl is the
client and a small origin server in this process answers. The daemon and
curl come from e2e_support.py, which also names the environment the tests
read.
"""
import http.server
import os
import shutil
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Daemon, curl as run_curl  # noqa: E402
import e2e_support  # noqa: E402

PAGE = (b"<html><head><title>Tree test</title></head><body>\n"
        b"<p class=\"intro\">First para</p>\n"
        b"<a href=\"/x?a=1&b=2\">link</a>\n"
        b"</body></html>\n")


class Origin:
    """An HTTP origin on a free loopback port that records every request."""

    def __init__(self):
        self.requests = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                origin.requests.append((self.path, dict(self.headers)))
                if self.path == "/a":
                    self.reply(302, b"moved", [("Location", "/next")])
                elif self.path == "/page.html":
                    self.reply(200, PAGE, [("Content-Type", "text/html")])
                else:
                    self.reply(200, b"origin:" + self.path.encode(),
                               [("Content-Type", "text/plain")])

            def reply(self, status, body, headers):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def start_daemon(tmp, urlcommands):
    """The daemon with URL commands permitted for 127.0.0.1 or not, and the
    sample's general rule enabled: bodies up to 1M may be held whole, as
    "htmltree" needs."""
    rights = "interface,proxy,connect" + (",urlcommands" if urlcommands else "")
    return Daemon(tmp, "daemon", permissions=rights,
                  rule={"maxdbuffer": "1M", "maxubuffer": "1M", "cportrange": "443"})


def curl(proxy_port, url, target=None, headers=()):
    """(status, header text, body) of one request through the proxy."""
    opts = []
    if target:
        opts += ["--request-target", target]
    for h in headers:
        opts += ["-H", h]
    run = run_curl(proxy_port, url, *opts, timeout=10)
    reply = run.replies[0]
    return run.status or 0, reply.blocks[0] if reply.blocks else "", run.body


class OriginAndDaemon:
    """One origin and one daemon for the whole class; the class's
    urlcommands says whether the daemon permits URL commands."""

    urlcommands = True

    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen_urlcmd.")
        cls.daemon = start_daemon(cls.tmp, cls.urlcommands)
        cls.o = cls.origin.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.origin.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.origin.requests.clear()


class UrlCommandsPermitted(OriginAndDaemon, unittest.TestCase):
    urlcommands = True

    def test_template_answers_without_the_origin(self):
        # curl's own URL parser refuses brackets in a host name.
        status, head, body = curl(self.daemon.port, "http://127.0.0.1:%d/" % self.o,
                                  target="http://xx--template[blocked].127.0.0.1:%d/" % self.o)
        self.assertEqual(status, 200, head)
        self.assertNotIn(b"origin:", body)
        self.assertEqual(self.origin.requests, [])

    def test_referer_commands_redirect_a_get(self):
        status, head, body = curl(self.daemon.port, "http://127.0.0.1:%d/b" % self.o,
                                  headers=["Referer: http://xx--fresh.127.0.0.1:%d/" % self.o])
        self.assertEqual(status, 302, head)
        self.assertIn("\r\nLocation: http://xx--fresh.127.0.0.1:%d/b" % self.o, head + "\r\n")
        self.assertIn("\r\nContent-Length: 0", head)
        self.assertEqual(self.origin.requests, [])

    def test_injected_referer_is_proxied_normally(self):
        referer = "http://xx--bypass%%0d%%0aX-Injected:%%20y.127.0.0.1:%d/" % self.o
        status, head, body = curl(self.daemon.port, "http://127.0.0.1:%d/c" % self.o,
                                  headers=["Referer: " + referer])
        self.assertEqual(status, 200, head)
        self.assertEqual(body, b"origin:/c")
        self.assertNotIn("X-Injected", head)

    def test_origin_redirect_keeps_the_commands(self):
        status, head, body = curl(self.daemon.port, "http://xx--fresh.127.0.0.1:%d/a" % self.o)
        self.assertEqual(status, 302, head)
        self.assertIn("\r\nLocation: http://xx--fresh.127.0.0.1:%d/next\r\n" % self.o,
                      head + "\r\n")
        self.assertEqual([path for path, _ in self.origin.requests], ["/a"])
        # The labels never reach the origin.
        self.assertEqual(self.origin.requests[0][1].get("Host"), "127.0.0.1:%d" % self.o)

    def test_htmltree_lists_the_tags(self):
        status, head, body = curl(self.daemon.port,
                                  "http://xx--htmltree.127.0.0.1:%d/page.html" % self.o)
        self.assertEqual(status, 200, head)
        text = body.decode("latin-1")
        self.assertIn("<title>HTML tree for 127.0.0.1/page.html</title>", text)
        # Every tag and text of the document, escaped, in document order.
        rows = ["html ", "head ", "title ", "&quot;Tree&nbsp;test&quot;", "body ",
                "p class=&quot;intro&quot; ", "&quot;First&nbsp;para&quot;",
                "a href=&quot;/x?a=1&amp;b=2&quot; ", "&quot;link&quot;"]
        at = 0
        for row in rows:
            found = text.find("<td>%s</td>" % row, at)
            self.assertGreaterEqual(found, 0, row)
            at = found
        # A closed element holds its content one level deeper.
        self.assertIn('<td width="72"></td><td>title </td>', text)
        self.assertIn('<td width="108"></td><td>&quot;link&quot;</td>', text)
        # Document markup never comes back as markup.
        self.assertNotIn('<p class="intro">', text)
        self.assertEqual([path for path, _ in self.origin.requests], ["/page.html"])


class UrlCommandsNotPermitted(OriginAndDaemon, unittest.TestCase):
    urlcommands = False

    def test_labelled_urls_are_proxied_plainly(self):
        cases = [
            ("http://127.0.0.1:%d/" % self.o, "http://xx--template[blocked].127.0.0.1:%d/" % self.o,
             200, b"origin:/"),
            ("http://xx--htmltree.127.0.0.1:%d/page.html" % self.o, None, 200, PAGE),
        ]
        for url, target, status_expected, body_expected in cases:
            with self.subTest(url=target or url):
                status, head, body = curl(self.daemon.port, url, target=target)
                self.assertEqual(status, status_expected, head)
                self.assertEqual(body, body_expected)
        status, head, body = curl(self.daemon.port, "http://xx--fresh.127.0.0.1:%d/a" % self.o)
        self.assertEqual(status, 302, head)
        location = [line for line in head.split("\r\n") if line.startswith("Location: ")]
        self.assertEqual(len(location), 1, head)
        self.assertIn(location[0], ("Location: /next",
                                    "Location: http://127.0.0.1:%d/next" % self.o))
        self.assertEqual([path for path, _ in self.origin.requests], ["/", "/page.html", "/a"])


class ReadmeExample(unittest.TestCase):
    """The README's example, with the bundled configuration as it is: its
    rule for 127.0.0.1 carries the urlcommands permission, so "fresh" goes
    past the cache to the origin."""

    def test_fresh_is_answered_by_the_origin(self):
        tmp = tempfile.mkdtemp(prefix="tallowfen_urlcmd.")
        self.addCleanup(shutil.rmtree, tmp, True)
        origin = e2e_support.Origin(tmp)
        self.addCleanup(origin.stop)
        daemon = Daemon(tmp, "readme", permissions=e2e_support.SAMPLE_PERMISSIONS)
        self.addCleanup(daemon.stop)
        with open(daemon.conf) as f:
            self.assertIn("<permissions>interface,proxy,transparent,hostheader,connect,urlcommands</permissions>",
                          f.read())

        # curl -i -x 127.0.0.1:8080 http://xx--fresh.127.0.0.1:8000/index.html
        run = run_curl(daemon.port, "http://xx--fresh.%s/index.html" % origin.host, "-i")
        self.assertEqual(run.status, 200, run.trace)
        self.assertTrue(run.replies[0].header("x-cache").startswith("MISS"), run.headers)
        seen = origin.request("index.html")
        self.assertEqual(seen["target"], "/index.html")
        self.assertEqual(e2e_support.header_of(seen, "Host"), origin.host)
        self.assertIn("URL command", daemon.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
