#!/usr/bin/python3
"""The status pages end to end: "/connections" with requests in flight and
an idle kept-alive client, "/dnscache", "/pool" and "/stats" after a
request to a hostile host name, "/headers" with a header filter, "/log"
(clear, resize, filter, echo), "/prefetch" (add, duplicate, not a URL) and
"/urlbl" on a generated blacklist tree. Every page must parse, show each
hostile probe as text and add no access or extended record.

One daemon for the module, behind a private resolver whose hosts file maps
x<b>y.test and q"u'o.test to 127.0.0.1. 127.0.0.1 holds the interface
permission alone (no web login); 127.0.0.2 proxies with URL commands.
"""
import collections
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import unittest
from urllib.parse import quote

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    Daemon, Origin, access_section, curl, exchange_raw, html_check,
    interface_name, private_resolver, split_reply, urlblacklist_section,
    wait_until, STATUS_HOSTILE_HOSTS)

NAME = interface_name()
REFERER = "http://%s/" % NAME
HOSTILE = STATUS_HOSTILE_HOSTS[0]          # x<b>y.test
PROBES = ("b", "i", "script")

RULE_INTERFACE = {"sources": "127.0.0.1", "permissions": "interface",
                  "comment": "interface"}
RULE_PROXY = {"sources": "127.0.0.2", "permissions": "proxy,urlcommands",
              "comment": "proxy"}

PREFETCH_BLOCK = ("<prefetch><enabled>true</enabled><threads>0</threads>"
                  "<queuesize>100</queuesize><hostlimit>0</hostlimit></prefetch>")

HEADER_BLOCK = (
    "<header-filtering><enabled>true</enabled><policy>pass</policy>"
    "<deny><enabled>true</enabled><comment></comment><groups></groups>"
    "<profiles></profiles><name>^X-Drop$</name><value></value>"
    "<direction>request</direction></deny></header-filtering>")

PEERS = {}


def setUpModule():
    tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-status-")
    PEERS["tmp"] = tmp
    PEERS["wrap"] = private_resolver(tmp, STATUS_HOSTILE_HOSTS)
    tree = os.path.join(tmp, "blacklist")
    for category, name, text in (("ads", "domains", 'evil"<i>.test\n'),
                                 ("ads", "urls", "host/<b>p\n"),
                                 ("cat<b>", "domains", "other.test\n")):
        os.makedirs(os.path.join(tree, category), exist_ok=True)
        with open(os.path.join(tree, category, name), "w") as f:
            f.write(text)
    PEERS["origin"] = Origin(tmp)
    PEERS["daemon"] = Daemon(
        tmp, "daemon",
        sections={"access": access_section(allow=[RULE_INTERFACE, RULE_PROXY]),
                  "prefetch": PREFETCH_BLOCK,
                  "header-filtering": HEADER_BLOCK,
                  "urlblacklist": urlblacklist_section(tree)},
        wrap=PEERS["wrap"] or ())


def tearDownModule():
    PEERS["daemon"].stop()
    PEERS["origin"].stop()
    if not os.environ.get("TALLOWFEN_E2E_KEEP"):
        shutil.rmtree(PEERS["tmp"], ignore_errors=True)


def probe_elements(tree):
    """(tag, text) of every element named after a probe."""
    return collections.Counter(
        (e.tag, "".join(e.itertext())) for e in tree.iter() if e.tag in PROBES)


class StatusPagesCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = PEERS["daemon"]
        cls.origin = PEERS["origin"]
        # What the frame and the menu write themselves.
        cls.frame = probe_elements(html_check(cls.get("/").body))

    @classmethod
    def get(cls, path, *opts):
        run = curl(cls.daemon.port, "http://%s%s" % (NAME, path), *opts)
        if run.status != 200:
            raise AssertionError("%s: %r %s" % (path, run.status, run.trace))
        return run

    def page(self, path, *opts, own=(), records=True):
        """A page fetched with the interface's Referer, checked: it parses,
        holds no element named after a probe beyond the frame's and own
        ((tag, text) the page writes itself) and, unless records is false
        (proxied requests still in flight), adds no record."""
        counts = self.daemon.counts()
        run = self.get(path, "-e", REFERER, *opts)
        tree = html_check(run.body)
        extra = probe_elements(tree) - self.frame
        extra -= collections.Counter(own)
        self.assertEqual(dict(extra), {}, path)
        if records:
            self.assertEqual(self.daemon.counts(), counts, path)
        return run.body.decode("latin-1")

    def proxied(self, path, *opts):
        return curl(self.daemon.port, self.origin.url(path), "--interface", "127.0.0.2",
                    *opts)

    def raw_get(self, host, path, keep=False):
        """A kept-alive GET through the proxy from 127.0.0.2 on a new
        connection; with keep the socket stays open (returned) after the
        reply."""
        before = self.daemon.counts()[0]
        s = socket.socket()
        s.settimeout(10)
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", self.daemon.port))
        s.sendall(("GET http://%s:%d%s HTTP/1.1\r\nHost: %s:%d\r\n"
                   "Proxy-Connection: keep-alive\r\n\r\n"
                   % (host, self.origin.port, path, host, self.origin.port)).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        status, lines, body = split_reply(data)
        length = int(dict((n.lower(), v) for n, v in lines).get("content-length", "0"))
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        # The access record follows the reply: wait for it, so that the
        # pages fetched next see the counts settled.
        wait_until(lambda: self.daemon.counts()[0] > before, 5.0)
        if not keep:
            s.close()
            return status, None
        return status, s

    # -- "/connections" ---------------------------------------------------
    def test_connections_show_transfers_escaped_and_the_idle_client(self):
        path = "delay=3000/" + "conn-a"
        # A method is a token: "<" and ";" never pass the request parser,
        # but "&" does, and shown raw "M&amp" would render as "M&".
        method = "M&amp"
        hostile = "/delay=3000/<b>conn-b"
        started = []

        def slow():
            started.append(self.proxied(path))

        def hostile_method():
            exchange_raw(self.daemon.port,
                         ("%s http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                          "Connection: close\r\n\r\n"
                          % (method, self.origin.port, hostile, self.origin.port)).encode(),
                         timeout=8, source="127.0.0.2")

        pooled = r"<td>\d+</td><td>127\.0\.0\.2</td><td>\d+</td><td>\d+</td>"
        status, idle = self.raw_get("127.0.0.1", "/idle-client", keep=True)
        self.assertEqual(status, 200)
        try:
            # A kept-alive client joins the pool after its worker's short wait.
            self.assertTrue(wait_until(
                lambda: re.search(pooled, self.page("/connections", records=False,
                                                    own=[("b", "Client pool")])), 10.0))
            threads = [threading.Thread(target=slow), threading.Thread(target=hostile_method)]
            for t in threads:
                t.start()
            self.assertTrue(wait_until(lambda: len(self.origin.requests("conn-")) == 2, 5.0))
            body = self.page("/connections", own=[("b", "Client pool")], records=False)
            for t in threads:
                t.join()
        finally:
            idle.close()
        self.assertIn("<td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td>"
                      "<td>URL</td>", body)
        transferring = body[:body.index("Client pool")]
        self.assertRegex(transferring, r"<td>\d+</td><td>127\.0\.0\.2</td><td>\d+</td>"
                         r"<td>GET</td><td>http://127\.0\.0\.1:%d/%s</td>"
                         % (self.origin.port, re.escape(path)))
        self.assertIn("<td>M&amp;amp</td>", transferring)
        self.assertIn("/delay=3000/&lt;b&gt;conn-b", transferring)
        self.assertRegex(body[body.index("Client pool"):], pooled)

    # -- "/dnscache", "/pool", "/stats" -------------------------------------
    def test_dns_pool_and_stats_show_the_hostile_host_escaped(self):
        if PEERS["wrap"] is None:
            self.skipTest("no mount namespace for the private resolver")
        status, _ = self.raw_get(HOSTILE, "/type=text%2F%3Ci%3E/dns-pool")
        self.assertEqual(status, 200)
        escaped = "x&lt;b&gt;y.test"

        body = self.page("/dnscache")
        self.assertIn("<td>Hostname</td><td>IP address</td><td>Age</td>", body)
        self.assertRegex(body, r"<td>%s</td><td>127\.0\.0\.1</td><td>\d+</td>" % escaped)

        body = self.page("/pool")
        self.assertIn("<td>Protocol</td><td>Host</td><td>Port</td><td>Username</td>"
                      "<td>Age</td>", body)
        self.assertRegex(body, r"<td>http</td><td>%s</td><td>%d</td><td>\(none\)</td>"
                         r"<td>\d+</td>" % (escaped, self.origin.port))

        body = self.page("/stats")
        self.assertIn(escaped, body)
        self.assertIn("text/&lt;i&gt;", body)

    # -- "/headers" ----------------------------------------------------------
    def test_headers_before_and_after_the_filter(self):
        body = self.page("/headers", "-H", "X-Evil: <script>x</script>", "-H", "X-Drop: 1")
        unfiltered, filtered = body.split(">Filtered<")
        evil = "<td>X-Evil</td><td>&lt;script&gt;x&lt;/script&gt;</td>"
        self.assertIn(">Unfiltered<", unfiltered)
        self.assertIn(evil, unfiltered)
        self.assertIn(evil, filtered)
        self.assertIn("<td>X-Drop</td>", unfiltered)
        self.assertNotIn("X-Drop", filtered)
        self.assertIn("<td>Type</td><td>Value</td>", filtered)

    # -- "/log" --------------------------------------------------------------
    def test_log_clear_resize_filter_and_echo(self):
        try:
            body = self.page("/log?clear=on&size=5")
            self.assertIn('name="size" size="10" value="5"', body)
            self.assertLessEqual(body.count('<tr class="list') - body.count("listhead"), 5)

            body = self.page("/log?size=0")
            self.assertIn('name="size" size="10" value="0"', body)
            self.page("/log")
            body = self.page("/log")
            self.assertEqual(body.count('<tr class="listeven">'), 0)

            self.page("/log?size=1000")
            mark = self.daemon.mark()
            self.get("/log", "-e", "http://evil.test/<script>t</script>")
            self.daemon.wait_log(mark, "invalid referer")
            body = self.page("/log")
            self.assertIn("invalid referer (http://evil.test/&lt;script&gt;t&lt;/script&gt;)",
                          body)

            body = self.page("/log?pattern=" + quote("INVALID REFERER"))
            rows = re.findall(r'<tr class="list(?:even|odd)"><td>(.*?)</td></tr>', body, re.S)
            self.assertTrue(rows)
            self.assertTrue(all("invalid referer" in r for r in rows), rows)

            every = self.page("/log?pattern=(")
            self.assertIn("request for web interface", every)
            self.assertIn('value="("', every)

            body = self.page("/log?pattern=" + quote('"><i>'))
            self.assertIn('value="&quot;&gt;&lt;i&gt;"', body)
        finally:
            self.get("/log?size=1000", "-e", REFERER)

    # -- "/prefetch" ---------------------------------------------------------
    def test_prefetch_adds_once_and_ignores_what_is_not_a_url(self):
        url = "http://127.0.0.1:%d/<b>x" % self.origin.port
        shown = "http://127.0.0.1:%d/&lt;b&gt;x" % self.origin.port
        body = self.page("/prefetch?queue=" + quote(url, safe=""))
        self.assertIn("Add URL to prefetch queue", body)
        self.assertEqual(body.count(shown), 1)
        before = len(re.findall(r'<tr class="list(?:even|odd)">', body))
        body = self.page("/prefetch?queue=" + quote(url, safe=""))
        self.assertEqual(len(re.findall(r'<tr class="list(?:even|odd)">', body)), before)
        body = self.page("/prefetch?queue=not%20a%20url")
        self.assertEqual(len(re.findall(r'<tr class="list(?:even|odd)">', body)), before)
        self.assertNotIn("not a url", body)

    # -- "/urlbl" ------------------------------------------------------------
    def test_urlbl_first_visit_and_search(self):
        body = self.page("/urlbl")
        self.assertIn("Search URL blacklist", body)
        self.assertEqual(body.count('" checked>'), 2)
        self.assertIn('<input type="checkbox" name="cat&lt;b&gt;" checked> cat&lt;b&gt;', body)
        self.assertNotIn("<td>Category</td>", body)

        body = self.page("/urlbl?show=true&ads=on&domain=%3Ci%3E&file=%3Cb%3E")
        self.assertEqual(body.count('" checked>'), 1)
        self.assertIn('name="ads" checked>', body)
        self.assertIn("<td>Category</td><td>Domain</td><td>Path</td>", body)
        self.assertIn('value="&lt;i&gt;"', body)
        self.assertIn('value="&lt;b&gt;"', body)
        self.assertNotIn("other.test", body)
        self.assertIn("<td>ads</td><td>evil&quot;&lt;i&gt;.test</td><td>/</td>",
                      self.page("/urlbl?show=true&ads=on"))
        self.assertIn("<td>ads</td><td>host</td><td>/&lt;b&gt;p</td>",
                      self.page("/urlbl?show=true&ads=on&file=p"))


if __name__ == "__main__":
    unittest.main()
