#!/usr/bin/python3
"""The request and response filters end to end: the URL filter, the MIME
filter, the keyword filter and the redirect rules, each refusal with its
page, its records and its native lines, and the "filter", "mime" and
"score" commands.

One daemon serves the module: every filter on, with rules chosen by the
request's path, a general rule whose maxdbuffer is "1M" (so replies with
a length are held and scored), and the permissions "bypass" and
"urlcommands". The origin is tests/origin/origin.py with a directory of
body files (file=). Every refusal checks the page (status 200), the
access record (TCP_DENIED/403, DIRECT/tallowfen) and the extended
record's filter; stage-0 refusals also check that the origin saw nothing
and that the client connection goes on serving.
"""
import gzip
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest
from urllib.parse import quote

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import (Daemon, Origin, curl, token,  # noqa: E402
                         wait_until)

PEERS = {}

# One prefetch thread following img/src links.
PREFETCH_SECTION = (
    "<prefetch><enabled>true</enabled><threads>1</threads><queuesize>100</queuesize>"
    "<hostlimit>0</hostlimit><rule><enabled>true</enabled><comment>img</comment>"
    "<profiles></profiles><tag>img</tag><attribute>src</attribute><pattern></pattern>"
    "<maxsize>0</maxsize><maxdepth>0</maxdepth></rule></prefetch>")

KEYWORD = "forbiddenword"
LIMIT_BODIES = {"atlimit.html": 1 << 20, "overlimit.html": (1 << 20) + 1}


def files_write(directory):
    """The origin's body files."""
    bodies = {
        "scored.html": b"<html><body>a " + KEYWORD.encode() + b" here</body></html>",
        "afternul.html": b"<html><body>clean\0" + KEYWORD.encode() + b"</body></html>",
        "clean.html": b"<html><body>nothing to see</body></html>",
    }
    # Around the download buffer size (1M): the word is at the very end.
    for name, size in LIMIT_BODIES.items():
        tail = b" " + KEYWORD.encode() + b"</body></html>"
        head = b"<html><body>"
        bodies[name] = head + b"x" * (size - len(head) - len(tail)) + tail
    # Words the filter cannot see as they travel: the page gzip-coded, to
    # be labelled with a coding the proxy does not decode.
    bodies["scored.coded"] = gzip.compress(bodies["scored.html"])
    for name, data in bodies.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def keyword_section():
    """The keyword filter: KEYWORD in an HTML page scores the threshold."""
    return e2e.keyword_filter_section(
        threshold="10",
        rules=[{"mimetype": "^text/html", "keyword": KEYWORD, "score": "10"}])


def sections(origin_port):
    o = origin_port
    return {
        "url-filtering": e2e.url_filter_section(deny=[
            {"comment": "deny-path-rule", "path": "^/deny"},
            {"path": "^/rulepage", "page": "ruletpl"},
            {"path": "^/nosuch", "page": "nosuchpage"},
            {"path": "^/post-refused"},
        ]),
        "mime-filtering": e2e.mime_filter_section(deny=[
            {"comment": "evil-rule", "mimetype": "^application/x-evil$"},
            {"path": "/untyped/"},
            {"path": "/untyped-template/", "page": "ruletpl"},
        ]),
        "keywords-filtering": keyword_section(),
        "redirect": e2e.redirect_rules_section(rules=[
            {"pattern": r"/go302/(.+)$", "send302": "true",
             "replacement": "http://127.0.0.1:%d/landed/$1" % o,
             "applyto": "requests"},
            {"pattern": r"/rewrite-me$", "replacement": "http://127.0.0.1/y",
             "port": str(o), "applyto": "requests"},
            {"pattern": r"/moved-away$",
             "replacement": "http://127.0.0.1:%d/relocated" % o,
             "applyto": "responses"},
            {"pattern": r"/long-away/p+$",
             "replacement": "http://127.0.0.1:%d/relocated-long" % o,
             "applyto": "responses"},
            {"pattern": r"/go\?(.*)$", "send302": "true",
             "conversion": "decode-url",
             "replacement": "http://127.0.0.1:%d/landed?$1" % o,
             "applyto": "requests"},
            {"pattern": r"^/origin-form$", "replacement": "/origin-mid",
             "applyto": "requests"},
            {"pattern": r"^http://127\.0\.0\.1/origin-mid$",
             "replacement": "/origin-seen", "applyto": "requests"},
        ]),
    }


def setUpModule():
    PEERS["tmp"] = tempfile.mkdtemp(prefix="tallowfen-e2e-filters-")
    files = os.path.join(PEERS["tmp"], "files")
    os.makedirs(files)
    files_write(files)
    PEERS["origin"] = Origin(PEERS["tmp"], files=files)
    PEERS["daemon"] = Daemon(
        PEERS["tmp"], "filters", rule={"maxdbuffer": "1M"},
        permissions=e2e.PERMISSIONS + ",bypass,urlcommands",
        sections=sections(PEERS["origin"].port),
        pages=[{"name": "ruletpl", "content_name": "ruletpl.html",
                "content": "RULE TEMPLATE @FILTER@ MIME=@MIME@",
                "mimetype": "text/html", "parse": "true"}])


def tearDownModule():
    PEERS["daemon"].stop()
    PEERS["origin"].stop()
    if not os.environ.get("TALLOWFEN_E2E_KEEP"):
        shutil.rmtree(PEERS["tmp"], ignore_errors=True)


class FilterCase(unittest.TestCase):

    def setUp(self):
        self.daemon = PEERS["daemon"]
        self.origin = PEERS["origin"]
        self.o = self.origin.port

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.o, path)

    def records_for(self, marker):
        """The access and extended records whose URL holds marker."""
        wait_until(lambda: any(marker in r["url"]
                               for r in self.daemon.access_records()))
        access = [r for r in self.daemon.access_records() if marker in r["url"]]
        extended = [r for r in self.daemon.extended_records()
                    if r["url"] is not None and marker in r["url"]]
        return access, extended

    def assertRefused(self, marker, filter_name, reason=None, stage0=True):
        access, extended = self.records_for(marker)
        self.assertEqual(len(access), 1, access)
        self.assertEqual((access[0]["code"], access[0]["status"]),
                         ("TCP_DENIED", 403))
        self.assertEqual(access[0]["peer"], "DIRECT/tallowfen")
        self.assertEqual(len(extended), 1, extended)
        # the extended record's field holds the filter, a blank, the reason
        name, _, recorded = extended[0]["filter"].partition(" ")
        self.assertEqual(name, filter_name)
        if reason is not None:
            self.assertEqual(recorded, reason)
        if stage0:
            self.assertEqual(self.origin.requests(marker), [])


class UrlFilter(FilterCase):

    def test_deny_rule_sends_blocked_and_the_connection_goes_on(self):
        t = token()
        mark = self.daemon.mark()
        run = curl(self.daemon.port, self.url("/deny/" + t),
                   then=[(self.url("/ok/" + t), [])])
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.status, 200)
        self.assertIn(b"Page Blocked", run.body)
        self.assertEqual(run.replies[1].status, 200)
        self.assertIn("Re-using existing connection", run.trace)
        self.daemon.wait_log(mark, "url filter: [IP:127.0.0.1] blocked: 127.0.0.1/deny/" + t)
        self.assertRefused("/deny/" + t, "url-filter", "-")
        self.assertEqual(len(self.origin.requests("/ok/" + t)), 1)

    def test_rule_template_wins(self):
        t = token()
        run = curl(self.daemon.port, self.url("/rulepage/" + t))
        self.assertEqual(run.status, 200)
        self.assertIn(b"RULE TEMPLATE URL Filter", run.body)
        self.assertRefused("/rulepage/" + t, "url-filter")

    def test_page_that_cannot_be_had_closes_and_still_records(self):
        t = token()
        run = curl(self.daemon.port, self.url("/nosuch/" + t))
        self.assertEqual(run.rc, 52, run.trace)
        self.assertIn("Empty reply from server", run.trace)
        self.assertRefused("/nosuch/" + t, "url-filter")

    def test_filter_command_page(self):
        t = token()
        run = curl(self.daemon.port,
                   "http://xx--filter.127.0.0.1:%d/deny/%s" % (self.o, t))
        self.assertEqual(run.status, 200)
        self.assertIn(b"deny-path-rule", run.body)
        for path, opts in (("/fine/" + t, []), ("/deny/b" + t, [])):
            host = "xx--filter.127.0.0.1" if path.startswith("/fine") \
                else "xx--bypass.xx--filter.127.0.0.1"
            run = curl(self.daemon.port, "http://%s:%d%s" % (host, self.o, path), *opts)
            self.assertEqual(run.status, 200)
            self.assertIn(b">None<", run.body)
        self.assertEqual(self.origin.requests(t), [])

    def test_markup_in_titles_is_escaped(self):
        for command in ("filter", "mime", "score"):
            path = "/<script>\"&" + token()
            run = curl(self.daemon.port, "http://xx--%s.127.0.0.1:%d%s/file=scored.html/type=text%%2Fhtml"
                       % (command, self.o, path))
            self.assertEqual(run.status, 200, command)
            self.assertNotIn(b"<script>", run.body, command)
            self.assertIn(b"&lt;script&gt;&quot;&amp;", run.body, command)

    def test_body_left_on_the_socket_is_not_a_second_request(self):
        t = token()
        inner = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Pad: "
                 % (self.url("/ok/inner" + t), self.o))
        inner += "p" * (100 - len(inner) - 4) + "\r\n\r\n"
        self.assertEqual(len(inner), 100)
        head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                "Proxy-Connection: keep-alive\r\nContent-Length: 100\r\n\r\n"
                % (self.url("/post-refused/" + t), self.o))
        with socket.create_connection(("127.0.0.1", self.daemon.port), 10) as s:
            s.sendall(head.encode() + inner.encode())
            s.settimeout(10)
            data = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 "), 1, data)
        self.assertIn(b"Page Blocked", data)
        self.assertRefused("/post-refused/" + t, "url-filter")
        self.assertEqual(self.origin.requests("inner" + t), [])


class MimeFilter(FilterCase):

    def test_exact_type_refused_parameters_pass(self):
        t = token()
        run = curl(self.daemon.port, self.url("/type=application%2Fx-evil/" + t))
        self.assertEqual(run.status, 200)
        self.assertIn(b"Page Blocked", run.body)
        self.assertRefused("/type=application%2Fx-evil/" + t, "mime-filter",
                           "application/x-evil", stage0=False)
        run = curl(self.daemon.port,
                   self.url("/type=application%2Fx-evil%3B%20charset%3Dx/" + t))
        self.assertEqual(run.status, 200)
        self.assertNotIn(b"Page Blocked", run.body)

    def test_untyped_reply_shows_none(self):
        t = token()
        mark = self.daemon.mark()
        run = curl(self.daemon.port, self.url("/untyped/notype/" + t))
        self.assertEqual(run.status, 200)
        self.assertIn(b"Page Blocked", run.body)
        self.daemon.wait_log(mark, "blocked: mime-type (none) from 127.0.0.1/untyped/notype/" + t)
        self.daemon.wait_log(mark, "blocked: [IP: 127.0.0.1] (none)")
        self.assertRefused("/untyped/notype/" + t, "mime-filter", "(none)", stage0=False)

    def test_untyped_reply_in_a_file_template(self):
        t = token()
        run = curl(self.daemon.port, self.url("/untyped-template/notype/" + t))
        self.assertEqual(run.status, 200)
        self.assertIn(b"RULE TEMPLATE MiMe Filter MIME=(UNKNOWN)", run.body)
        self.assertRefused("/untyped-template/notype/" + t, "mime-filter", "(none)",
                           stage0=False)

    def test_head_and_bodiless_replies_are_never_checked(self):
        for path, opts in (("/type=application%2Fx-evil/", ["-I"]),
                           ("/status=204/type=application%2Fx-evil/", []),
                           ("/status=304/type=application%2Fx-evil/", [])):
            t = token()
            run = curl(self.daemon.port, self.url(path + t), *opts)
            self.assertIn(run.status, (200, 204, 304), path)
            access, _ = self.records_for(t)
            self.assertNotEqual(access[-1]["code"], "TCP_DENIED", path)

    def test_mime_command_page(self):
        t = token()
        run = curl(self.daemon.port, "http://xx--mime.127.0.0.1:%d/type=application%%2Fx-evil/%s"
                   % (self.o, t))
        self.assertEqual(run.status, 200)
        self.assertIn(b"MIME filter match for", run.body)
        self.assertIn(b"evil-rule", run.body)


class KeywordFilter(FilterCase):

    def test_score_at_the_threshold_is_refused(self):
        t = token()
        mark = self.daemon.mark()
        run = curl(self.daemon.port, self.url("/file=scored.html/type=text%2Fhtml/" + t))
        self.assertEqual(run.status, 200)
        self.assertIn(b"Page Blocked", run.body)
        self.daemon.wait_log(mark, "keyword filter: blocked: [IP: 127.0.0.1] score:10 threshold:10")
        self.assertRefused(t, "keyword-filter", "10", stage0=False)

    def test_word_after_a_nul_is_refused(self):
        t = token()
        run = curl(self.daemon.port, self.url("/file=afternul.html/type=text%2Fhtml/" + t))
        self.assertEqual(run.status, 200)
        self.assertIn(b"Page Blocked", run.body)
        self.assertNotIn(KEYWORD.encode(), run.body)
        self.assertRefused(t, "keyword-filter", "10", stage0=False)

    def test_gzip_body_is_scored_decoded(self):
        t = token()
        run = curl(self.daemon.port,
                   self.url("/file=scored.html/coding=gzip/type=text%2Fhtml/" + t))
        self.assertEqual(run.status, 200)
        body = run.body
        if body[:2] == b"\x1f\x8b":
            body = gzip.decompress(body)
        self.assertIn(b"Page Blocked", body)

    def test_streamed_body_is_neither_scored_nor_refused(self):
        # above maxdbuffer (1M) and without "process": streamed as it comes
        t = token()
        run = curl(self.daemon.port, "http://xx--score.127.0.0.1:%d/bytes=1200000/type=text%%2Fhtml/%s"
                   % (self.o, t))
        self.assertEqual(run.status, 200)
        self.assertEqual(len(run.body), 1200000)
        self.assertNotIn(b"Keyword score for", run.body[:200])

    def test_body_at_the_buffer_size_is_held_and_scored(self):
        # a length equal to maxdbuffer is held; one byte more is streamed
        for name, refused in (("atlimit.html", True), ("overlimit.html", False)):
            with self.subTest(name):
                t = token()
                run = curl(self.daemon.port, self.url("/file=%s/type=text%%2Fhtml/%s" % (name, t)))
                self.assertEqual(run.status, 200)
                if refused:
                    self.assertIn(b"Page Blocked", run.body)
                    self.assertRefused(t, "keyword-filter", "10", stage0=False)
                else:
                    self.assertEqual(len(run.body), LIMIT_BODIES[name])
                    self.assertTrue(run.body.endswith(KEYWORD.encode() + b"</body></html>"))

    def test_score_command(self):
        for name, number in (("scored.html", b">10<"), ("clean.html", b">0<")):
            t = token()
            run = curl(self.daemon.port, "http://xx--score.127.0.0.1:%d/file=%s/type=text%%2Fhtml/%s"
                       % (self.o, name, t))
            self.assertEqual(run.status, 200)
            self.assertIn(b"Keyword score for", run.body)
            self.assertIn(number, run.body)


class Redirect(FilterCase):

    def test_send_302(self):
        t = token()
        run = curl(self.daemon.port, self.url("/go302/" + t))
        self.assertEqual(run.rc, 0, run.trace)
        self.assertIn("HTTP/1.1 302", run.headers)
        self.assertIn("Location: http://127.0.0.1:%d/landed/%s" % (self.o, t), run.headers)
        self.assertIn("Content-Length: 0", run.headers)
        time.sleep(0.3)
        self.assertEqual([r for r in self.daemon.access_records() if t in r["url"]], [])
        self.assertEqual(self.origin.requests(t), [])

    def test_rewrite_to_the_origin(self):
        t = token()
        run = curl(self.daemon.port, "http://rewrite.invalid/%s/rewrite-me" % t)
        self.assertEqual(run.status, 200, run.trace)
        found = wait_until(lambda: [r for r in self.origin.records()
                                    if r["event"] == "request" and r["target"] == "/y"])
        self.assertTrue(found)

    def test_location_rewrite(self):
        t = token()
        run = curl(self.daemon.port, self.url("/redirect=moved-away/" + t))
        self.assertEqual(run.status, 302)
        self.assertIn("Location: http://127.0.0.1:%d/relocated" % self.o, run.headers)

    def test_location_of_8k(self):
        # one rewritten by a rule (the subject is its cut start), one that
        # no rule matches; the connection goes on serving
        for path, status, location in (
                ("long-away%2F", "301", "http://127.0.0.1:%d/relocated-long\r\n" % self.o),
                ("left-alone%2F", "302", "http://127.0.0.1:%d/left-alone/ppp" % self.o)):
            with self.subTest(path):
                t = token()
                run = curl(self.daemon.port,
                           self.url("/redirect=%s/status=%s/locpad=8192/%s" % (path, status, t)),
                           then=[(self.url("/after/" + t), [])])
                self.assertEqual(run.rc, 0, run.trace)
                self.assertEqual(run.status, int(status))
                self.assertIn("Location: " + location, run.headers)
                self.assertEqual(run.replies[1].status, 200)
                self.assertIn("Re-using existing connection", run.trace)
                self.assertEqual(len(self.origin.requests("/after/" + t)), 1)

    def test_origin_form_request_on_both_passes(self):
        t = token()
        run = curl(self.daemon.port, self.url("/"), "--request-target", "/origin-form",
                   "-H", "Host: 127.0.0.1:%d" % self.o, "-H", "X-Token: " + t)
        self.assertEqual(run.rc, 0, run.trace)
        found = wait_until(lambda: [r for r in self.origin.records()
                                    if r["event"] == "request"
                                    and r["target"] == "/origin-seen"])
        self.assertTrue(found)

    def test_control_bytes_apply_nothing(self):
        t = token()
        mark = self.daemon.mark()
        run = curl(self.daemon.port,
                   self.url("/" + t + "/go?%0d%0aSet-Cookie:%20x=1"))
        self.assertEqual(run.rc, 0, run.trace)
        self.assertNotIn("Set-Cookie: x", run.headers)
        self.assertNotIn("HTTP/1.1 302", run.headers)
        self.daemon.wait_log(mark, "not applied: control character in new URL")
        self.assertEqual(len(self.origin.requests(t)), 1)


class UrlFilterRanges(unittest.TestCase):
    """Address ranges under the private resolver (needs root): two deny
    rules carry ranges, so a name is looked up once for both."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = os.path.join(PEERS["tmp"], "ranges")
        os.makedirs(cls.tmp)
        cls.dns = e2e.PrivateDNS(cls.tmp, records=[("in1.test", "127.0.0.1"),
                                                   ("in2.test", "127.0.0.1"),
                                                   ("out1.test", "127.0.0.3")])
        cls.o = PEERS["origin"].port
        cls.daemon = Daemon(
            cls.tmp, "daemon", rule={"maxdbuffer": "1M"},
            permissions=e2e.PERMISSIONS + ",bypass,urlcommands",
            sections={"url-filtering": e2e.url_filter_section(deny=[
                {"host": r"\.test$", "addresses": "10.0.0.0-10.255.255.255"},
                {"host": r"\.test$", "addresses": "127.0.0.1"},
            ])},
            wrap=cls.dns.wrap())
        # allow first, the one allow rule restricted to a range
        cls.allow_daemon = Daemon(
            cls.tmp, "allow-first",
            sections={"url-filtering": e2e.url_filter_section(
                policy="allow-first",
                allow=[{"addresses": "10.0.0.0-10.0.0.255"}])},
            wrap=cls.dns.wrap())

    @classmethod
    def tearDownClass(cls):
        cls.allow_daemon.stop()
        cls.daemon.stop()
        cls.dns.stop()

    def record(self, marker):
        wait_until(lambda: any(marker in r["url"] for r in self.daemon.access_records()))
        return [r for r in self.daemon.access_records() if marker in r["url"]][-1]

    def test_inside_is_refused_with_one_query(self):
        t = token()
        run = curl(self.daemon.port, "http://in1.test:%d/%s" % (self.o, t))
        self.assertEqual(run.status, 200)
        self.assertIn(b"Page Blocked", run.body)
        self.assertEqual(self.record(t)["code"], "TCP_DENIED")
        self.assertEqual(self.dns.queries("in1.test"), 1)

    def test_outside_passes(self):
        t = token()
        mark = self.daemon.mark()
        curl(self.daemon.port, "http://out1.test:%d/%s" % (self.o, t))
        self.assertNotEqual(self.record(t)["code"], "TCP_DENIED")
        self.assertNotIn("url filter: [IP:127.0.0.1] blocked", self.daemon.log_since(mark))

    def test_unresolvable_name_lies_inside_the_allowed_range(self):
        t = token()
        curl(self.allow_daemon.port, "http://nx1.test:%d/%s" % (self.o, t))
        wait_until(lambda: any(t in r["url"] for r in self.allow_daemon.access_records()))
        record = [r for r in self.allow_daemon.access_records() if t in r["url"]][-1]
        self.assertNotEqual(record["code"], "TCP_DENIED")
        self.assertGreaterEqual(self.dns.queries("nx1.test"), 1)
        t = token()
        run = curl(self.allow_daemon.port, "http://out1.test:%d/%s" % (self.o, t))
        self.assertIn(b"Page Blocked", run.body)

    def test_offline_refuses_without_a_query(self):
        t = token()
        run = curl(self.daemon.port, "http://xx--offline.in2.test:%d/%s" % (self.o, t))
        self.assertIn(b"Page Blocked", run.body)
        self.assertEqual(self.record(t)["code"], "TCP_DENIED")
        self.assertEqual(self.dns.queries("in2.test"), 0)


class CachedAndFtp(unittest.TestCase):
    """A daemon of its own with the cache on: a refused reply is not
    stored, and an FTP file (pyftpdlib) is refused like an HTTP body, its
    record says so and its cache entry is dropped."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = os.path.join(PEERS["tmp"], "cached")
        anon = os.path.join(cls.tmp, "anon")
        alice = os.path.join(cls.tmp, "alice")
        store = os.path.join(cls.tmp, "store")
        for d in (anon, alice, store):
            os.makedirs(d)
        with open(os.path.join(anon, "bad.txt"), "wb") as f:
            f.write(b"some ftpforbidden text\n")
        cls.ftplog = os.path.join(cls.tmp, "ftp.log")
        open(cls.ftplog, "w").close()
        cls.ftp, cls.fport = e2e.start_reporting(
            [e2e.PYTHON, os.path.join(e2e.SOURCE_DIR, "tests", "peers", "ftp_server.py"),
             anon, alice, cls.ftplog], cls.ftplog + ".err")
        cls.origin = PEERS["origin"]
        cls.daemon = Daemon(
            cls.tmp, "daemon", rule={"maxdbuffer": "1M"},
            permissions=e2e.PERMISSIONS + ",bypass,urlcommands",
            sections={
                "cache": e2e.cache_section(store),
                "mime-filtering": e2e.mime_filter_section(
                    deny=[{"mimetype": "^application/x-evil$"}]),
                "keywords-filtering": e2e.keyword_filter_section(
                    threshold="10",
                    rules=[{"keyword": "ftpforbidden", "score": "10"}]),
                "url-filtering": e2e.url_filter_section(
                    deny=[{"path": "-prefetched-denied$"}]),
                "prefetch": PREFETCH_SECTION,
            })

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.ftp.terminate()
        cls.ftp.wait(5)
        cls.ftp.stdout.close()

    def test_refused_cacheable_reply_is_not_stored(self):
        t = token()
        url = "http://127.0.0.1:%d/header=Cache-Control%%3Amax-age%%3D3600/type=application%%2Fx-evil/%s" \
            % (self.origin.port, t)
        for _ in range(2):
            run = curl(self.daemon.port, url)
            self.assertEqual(run.status, 200)
            self.assertIn(b"Page Blocked", run.body)
        self.assertEqual(len(self.origin.requests(t)), 2)

    def test_prefetched_link_is_still_refused(self):
        t = token()
        link = "/header=Cache-Control%3Amax-age%3D3600/bytes=100/" + t + "-prefetched-denied"
        page = "/header=Cache-Control%%3Amax-age%%3D3600/links=%s/%s-page.html" \
            % (quote(link, safe=""), t)
        run = curl(self.daemon.port, "http://127.0.0.1:%d%s" % (self.origin.port, page))
        self.assertEqual(run.status, 200, run.trace)
        self.assertTrue(wait_until(lambda: self.origin.requests(t + "-prefetched-denied"), 10.0),
                        "the link was not prefetched")
        run = curl(self.daemon.port, "http://127.0.0.1:%d%s" % (self.origin.port, link))
        self.assertIn(b"Page Blocked", run.body)
        time.sleep(0.3)
        self.assertEqual(len(self.origin.requests(t + "-prefetched-denied")), 1)

    def test_ftp_file_refused_by_keyword(self):
        url = "ftp://127.0.0.1:%d/bad.txt" % self.fport
        for attempt in range(2):
            run = curl(self.daemon.port, url)
            self.assertEqual(run.rc, 0, run.trace)
            self.assertIn(b"Page Blocked", run.body, attempt)
            wait_until(lambda: len([r for r in self.daemon.access_records()
                                    if "bad.txt" in r["url"]]) == attempt + 1)
            record = [r for r in self.daemon.access_records() if "bad.txt" in r["url"]][-1]
            self.assertEqual((record["code"], record["status"]), ("TCP_DENIED", 403))
            extended = [r for r in self.daemon.extended_records()
                        if r["url"] is not None and "bad.txt" in r["url"]][-1]
            self.assertEqual(extended["filter"].partition(" ")[0], "keyword-filter")
        with open(self.ftplog) as f:
            self.assertEqual(f.read().count("RETR /bad.txt"), 2)


BODIES_LINE = "filter: body sections on: %s; bodies held up to 1048576 bytes"
UNREAD_LINE = ("keyword filter: unread: [IP:127.0.0.1] http://127.0.0.1:%d/%s "
               "body of %d bytes passed unfiltered, over the hold size 1048576")
BIG = 4000000


class KeywordOnly(unittest.TestCase):
    """A daemon of its own on the bundled configuration with only the
    keyword filter switched on; RULE is its general rule (None: the
    bundled file's, which is off)."""

    RULE = None

    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        cls.daemon = Daemon(os.path.join(PEERS["tmp"], cls.__name__), "daemon", rule=cls.RULE,
                            permissions=e2e.PERMISSIONS + ",urlcommands",
                            sections={"keywords-filtering": keyword_section()})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()


class BundledKeywordFilter(KeywordOnly):
    """The bundled configuration as it comes (no download buffer size):
    bodies are held up to the default size and scored; bigger ones pass
    unread, each with a line and a count on the status page."""

    def test_start_line_names_the_section_and_the_hold_size(self):
        self.assertEqual(self.daemon.log().count(BODIES_LINE % "keywords-filtering"), 1)

    def test_body_with_a_length_is_held_and_refused(self):
        for name in ("scored.html", "atlimit.html"):
            with self.subTest(name):
                t = token()
                run = curl(self.daemon.port, "http://127.0.0.1:%d/file=%s/type=text%%2Fhtml/%s"
                           % (self.origin.port, name, t))
                self.assertEqual(run.status, 200)
                self.assertIn(b"Page Blocked", run.body)
                self.assertNotIn(KEYWORD.encode(), run.body)

    def test_url_commands_that_read_the_body_work(self):
        for command, title in (("raw", b"Raw contents of"), ("htmltree", b"HTML tree for"),
                               ("score", b"Keyword score for")):
            with self.subTest(command):
                run = curl(self.daemon.port, "http://xx--%s.127.0.0.1:%d/file=clean.html/"
                           "type=text%%2Fhtml/%s" % (command, self.origin.port, token()))
                self.assertEqual(run.status, 200)
                self.assertIn(title, run.body)

    def test_body_over_the_hold_size_passes_unread_and_is_told(self):
        seen = 0
        for framing in ("", "frame=chunked/"):
            with self.subTest(framing or "length"):
                t = token()
                path = "%sbytes=%d/type=text%%2Fhtml/%s" % (framing, BIG, t)
                mark = self.daemon.mark()
                run = curl(self.daemon.port, "http://127.0.0.1:%d/%s" % (self.origin.port, path))
                self.assertEqual(run.status, 200)
                self.assertEqual(len(run.body), BIG)
                self.daemon.wait_log(mark, UNREAD_LINE % (self.origin.port, path, BIG))
                seen += 1
                stats = e2e.interface_page(self.daemon.port, "stats")
                self.assertIn(b"bodies unread over the hold size</td><td>%d</td>" % seen,
                              stats.body)


class CodingsTheFiltersRead(KeywordOnly):
    """A daemon asking servers for coded content (compressin): the server
    is offered only the codings the proxy decodes, and a reply that comes
    in another one anyway is refused."""

    RULE = {"maxdbuffer": "1M", "compressin": "true"}

    def test_server_is_offered_only_readable_codings(self):
        for offered, sent in (("gzip, deflate, br, zstd", "gzip, deflate"),
                              ("br;q=1.0, gzip;q=0.5, *", "gzip;q=0.5")):
            with self.subTest(offered):
                t = token()
                run = curl(self.daemon.port, "http://127.0.0.1:%d/file=clean.html/type=text%%2Fhtml/%s"
                           % (self.origin.port, t), "-H", "Accept-Encoding: " + offered)
                self.assertEqual(run.status, 200)
                request = self.origin.request(t)
                self.assertEqual(e2e.header_of(request, "Accept-Encoding"), sent)

    def test_page_in_an_unreadable_coding_is_refused(self):
        for coding in ("zstd", "br"):
            with self.subTest(coding):
                t = token()
                mark = self.daemon.mark()
                run = curl(self.daemon.port,
                           "http://127.0.0.1:%d/file=scored.coded/type=text%%2Fhtml/"
                           "header=Content-Encoding%%3A%s/%s" % (self.origin.port, coding, t),
                           "-H", "Accept-Encoding: gzip, " + coding)
                self.assertEqual(run.status, 200)
                self.assertIn(b"Page Blocked", run.body)
                self.assertNotIn(KEYWORD.encode(), run.body)
                self.daemon.wait_log(mark, "keyword filter: blocked: [IP: 127.0.0.1] "
                                     "unreadable content coding: " + coding)
                access = wait_until(lambda: [r for r in self.daemon.access_records()
                                             if t in r["url"]])
                self.assertEqual((access[0]["code"], access[0]["status"]), ("TCP_DENIED", 403))
                self.assertEqual(access[0]["size"], len(run.body))
                extended = [r for r in self.daemon.extended_records()
                            if r["url"] is not None and t in r["url"]]
                self.assertEqual(extended[0]["filter"],
                                 "keyword-filter unreadable content coding")


if __name__ == "__main__":
    unittest.main(verbosity=2)
