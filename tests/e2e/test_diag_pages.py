#!/usr/bin/python3
"""The pages behind URL commands, end to end: "profiles", "mimeprofiles",
"variables", "headers", "raw", "htmltree", "cache", "limits", "score",
"proxytest" and the FTP gateway's listing page, each requested through the
real daemon with markup in the path, the headers, the profile names and
the file names, and each checked to show all of it as text.

One daemon serves the module: 127.0.0.1 has the interface permission
only, 127.0.0.2 (the address every proxied request here comes from) has
"proxy,urlcommands". Its peers are the scripted origin, tinyproxy (the
forward rule of the "tiny" profile), a scripted peer that accepts and never
connects back (the forward rule of the "hold" profile) and pyftpdlib. The
profile rules pick the forward rules by path, so the requests choose their
peer. Everything comes from e2e_support.py.
"""
import html as htmllib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import (  # noqa: E402
    PYTHON, SOURCE_DIR, Daemon, Origin, access_section, cache_section,
    curl, exchange_raw, html_check, items_xml, keyword_filter_section,
    profiles_section, split_reply, token)

CLIENT = "127.0.0.2"
PROBE_PATH = "/p<script>t</script>"
PROBE_PATH_HTML = "/p&lt;script&gt;t&lt;/script&gt;"
PROFILE = "<b>p</b>"
KEYWORD = "needleword"
DEEP_LEVELS = 100000
HOLD_TIMEOUT = 2

FORWARD_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""),
    ("profiles", ""), ("host", "127.0.0.1"), ("user", ""),
    ("password", ""), ("domain", ""), ("port", "-1"), ("icpmode", "none"),
    ("icpport", "3130"), ("type", "http"), ("protocols", "http,ftp"),
]

FTP_SECTION = ("<ftp>\n<passive>true</passive>\n<timeout>5</timeout>\n"
               "<user>anonymous</user>\n<password>anonymous@</password>\n"
               "<sortorder>ascending</sortorder>\n<sortfield>name</sortfield>\n"
               "</ftp>")

# The markup of the diagnostic pages: no probe element may appear.
PROBES = ("b", "i", "script")

PEERS = {}


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def start_reporting(argv):
    """A child that prints its port on its first line; (process, port)."""
    return e2e.start_reporting(argv)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process.stdout is not None:
        process.stdout.close()


def forward_section(tiny_port, hold_port):
    rules = [{"profiles": "tiny", "port": str(tiny_port), "protocols": "http"},
             {"profiles": "hold", "port": str(hold_port), "protocols": "http"}]
    return ("<forward><enabled>true</enabled><carpmode>icp</carpmode>"
            "<carpmodulus>0</carpmodulus>"
            + "".join("<rule>" + items_xml(FORWARD_RULE, r) + "</rule>"
                      for r in rules) + "</forward>")


def ftp_tree(root):
    """The anonymous FTP root: /pub with hostile names and a directory."""
    pub = os.path.join(root, "pub")
    os.makedirs(os.path.join(pub, "d<i>"))
    for name in ('<b>x".txt', "a#b%.txt"):
        with open(os.path.join(pub, name), "wb") as f:
            f.write(b"data\n")
    with open(os.path.join(pub, "d<i>", "in.txt"), "wb") as f:
        f.write(b"in\n")


def origin_files(directory):
    with open(os.path.join(directory, "deep.html"), "wb") as f:
        f.write(b"<html><body>" + b"<div>" * DEEP_LEVELS + b"x"
                + b"</div>" * DEEP_LEVELS + b"</body></html>")
    with open(os.path.join(directory, "page.html"), "wb") as f:
        f.write(b'<html><body><a href="/x?a=1&b=2" title="a&b">go <b>'
                + KEYWORD.encode() + b"</b></a></body></html>")


def setUpModule():
    try:
        start_peers()
    except BaseException:
        tearDownModule()
        raise


def start_peers():
    tmp = PEERS["tmp"] = tempfile.mkdtemp(prefix="tallowfen-e2e-diag-")
    files = os.path.join(tmp, "files")
    os.makedirs(files)
    origin_files(files)
    PEERS["origin"] = Origin(tmp, files=files)
    anon, alice = os.path.join(tmp, "anon"), os.path.join(tmp, "alice")
    os.makedirs(alice)
    ftp_tree(anon)
    PEERS["ftp"], PEERS["ftp_port"] = start_reporting(
        [PYTHON, os.path.join(SOURCE_DIR, "tests", "peers", "ftp_server.py"),
         anon, alice, os.path.join(tmp, "ftp.log")])
    PEERS["tiny_port"], PEERS["tiny"] = e2e.tinyproxy(tmp)
    PEERS["hold"], PEERS["hold_port"] = start_reporting(
        [PYTHON, os.path.join(SOURCE_DIR, "tests", "peers", "scripted_peer.py"),
         os.path.join(tmp, "hold.out"), "hold"])
    store = os.path.join(tmp, "store")
    os.makedirs(store)
    profile_rules = [
        {"add": xml_text(PROFILE)},
        {"path": "/viatiny", "add": "tiny"},
        {"path": "/viahold", "add": "hold"},
    ]
    PEERS["daemon"] = Daemon(
        tmp, "daemon",
        rule={"maxdbuffer": "2M", "maxubuffer": "1M",
              "timeout": str(HOLD_TIMEOUT)},
        sections={
            "access": access_section(allow=[
                {"sources": "127.0.0.1", "permissions": "interface"},
                {"sources": CLIENT, "permissions": "proxy,urlcommands"}]),
            "profiles": profiles_section(*profile_rules),
            "keywords-filtering": keyword_filter_section(
                rules=[{"mimetype": "^text/html", "keyword": KEYWORD,
                        "score": "7"}]),
            "cache": cache_section(store),
            "forward": forward_section(PEERS["tiny_port"], PEERS["hold_port"]),
            "ftp": FTP_SECTION,
        })


def tearDownModule():
    for name in ("daemon", "tiny"):
        if name in PEERS:
            PEERS[name].stop()
    for name in ("ftp", "hold"):
        if name in PEERS:
            stop(PEERS[name])
    if "origin" in PEERS:
        PEERS["origin"].stop()
    if not os.environ.get("TALLOWFEN_E2E_KEEP"):
        shutil.rmtree(PEERS["tmp"], ignore_errors=True)


class DiagPageCase(unittest.TestCase):
    def setUp(self):
        self.daemon = PEERS["daemon"]
        self.o = str(PEERS["origin"].port)

    def raw_get(self, url, *headers, timeout=15.0):
        """A GET of url (sent as written) from CLIENT; (status, head, body)."""
        request = "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % url
        request += "".join(h + "\r\n" for h in headers) + "\r\n"
        data, _ = exchange_raw(self.daemon.port, request.encode("latin-1"),
                               timeout=timeout, source=CLIENT)
        status, head, body = split_reply(data)
        return status, dict((n.lower(), v) for n, v in head), body

    def checked(self, body, title):
        """The page parses clean, holds title in its title element, and
        no probe element: every probe is text."""
        tree = html_check(body)
        found = tree.find(".//title")
        self.assertIsNotNone(found)
        self.assertEqual(found.text, title)
        for probe in PROBES:
            self.assertEqual(tree.findall(".//" + probe), [], probe)
        return body.decode("latin-1")

    def page(self, command, path, title, *headers):
        """The page of command for the origin path + PROBE_PATH, checked
        with title (a format of host, port and target); its text."""
        url = "http://xx--%s.127.0.0.1:%s%s%s" % (command, self.o, path, PROBE_PATH)
        status, head, body = self.raw_get(url, *headers)
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(head.get("cache-control"), "no-cache")
        self.assertEqual(head.get("content-type"), "text/html")
        self.assertEqual(int(head.get("content-length")), len(body))
        return self.checked(body, title.format(host="127.0.0.1", port=self.o,
                                               target=path + PROBE_PATH))

    def plain(self, text):
        """What a browser shows of a page's text: tags dropped, entities
        read."""
        return htmllib.unescape(re.sub(r"<[^>]*>", "", text))


class UrlCommandPages(DiagPageCase):
    """Each diagnostic page with markup in the path, the headers, the
    profile names and the body; none of them writes a log record."""

    def test_each_page_shows_the_request_escaped_and_writes_no_record(self):
        t = "/" + token()
        html = t + "/file=page.html/type=text%2Fhtml"
        cases = [
            ("profiles", t, "Active profiles for {host}{target}", [PROFILE]),
            ("mimeprofiles", html, "Active profiles for {host}{target}", [PROFILE]),
            ("variables", html, "Variables for {host}{target}", []),
            ("headers", html, "HTTP headers to/from {host}{target}",
             ["X-Evil: <i>e</i>", "Client header", "Server header"]),
            ("raw", html, "Raw contents of {host}{target}", ['title="a&b">go <b>' + KEYWORD]),
            ("htmltree", html, "HTML tree for {host}{target}",
             ['a href="/x?a=1&b=2" title="a&b" ', '"' + KEYWORD + '"']),
            ("limits", t, "Transfer limits for {host}{target}", ["4.0 GB", "Download limit"]),
            ("score", html, "Keyword score for {host}{target}", []),
        ]
        before = self.daemon.counts()
        for command, path, title, shown in cases:
            with self.subTest(command=command):
                text = self.page(command, path, title, "X-Evil: <i>e</i>")
                for part in shown:
                    self.assertIn(part, self.plain(text))
                if command == "score":
                    self.assertIn(">7</td>", text)
        self.assertEqual(self.daemon.counts(), before)

    def test_cache_page_finds_a_stored_object_and_says_nothing_found_otherwise(self):
        t = "/" + token()
        stored = t + "/bytes=100/header=Cache-Control:max-age=3600"
        url = "http://127.0.0.1:%s%s%s" % (self.o, stored, PROBE_PATH)
        status, _, _ = self.raw_get(url)
        self.assertEqual(status, 200)
        title = "Cache information for http://{host}:{port}{target}"
        before = self.daemon.counts()
        found = []
        # The object is complete once the transfer ends: wait for that.
        e2e.wait_until(lambda: found.append(self.page("cache", stored, title))
                       or "Nothing found" not in found[-1], 10.0)
        text = found[-1]
        self.assertNotIn("Nothing found", text)
        self.assertIn("<td>Path</td><td>%s</td>" % os.path.join(PEERS["tmp"], "store"), text)
        self.assertIn("<td>Size</td>", text)
        self.assertIn("CACHE_DISK", text)
        self.assertIn("Cache-Control:max-age=3600", text)
        text = self.page("cache", t + "/never", title)
        self.assertIn("Nothing found", text)
        self.assertNotIn("<td>Size</td>", text)
        self.assertEqual(self.daemon.counts(), before)

    def test_a_hundred_thousand_nested_divs_give_a_page_and_the_daemon_serves_on(self):
        # curl reads the 12 MB page: the path holds nothing it would rewrite.
        url = "http://xx--htmltree.127.0.0.1:%s/%s/file=deep.html/type=text%%2Fhtml" % (self.o, token())
        run = curl(self.daemon.port, url, "--interface", CLIENT, timeout=60)
        self.assertEqual(run.status, 200, run.trace)
        self.assertTrue(run.body.startswith(b"<!DOCTYPE HTML PUBLIC"), run.body[:200])
        self.assertTrue(b"HTML tree for" in run.body and b"<td>div </td>" in run.body, run.body[:2000])
        run = curl(self.daemon.port, PEERS["origin"].url(token() + "/bytes=10"),
                   "--interface", CLIENT)
        self.assertEqual(run.status, 200)
        self.assertTrue(self.daemon.alive())


class ProxyTestPage(DiagPageCase):
    """"proxytest" through tinyproxy, without a peer, and with a peer that
    never connects back."""

    def test_through_tinyproxy_the_request_comes_back_escaped(self):
        text = self.page("proxytest", "/viatiny/" + token(), "Proxy test for {host}{target}",
                         "X-Evil: <i>e</i>")
        self.assertIn("Headers received from 127.0.0.1:%d" % PEERS["tiny_port"], text)
        self.assertIn("X-Evil: &lt;i&gt;e&lt;/i&gt;", text)

    def test_without_a_forward_rule_it_is_not_forwarding(self):
        text = self.page("proxytest", "/" + token(), "Proxy test for {host}{target}")
        self.assertIn("Not forwarding through HTTP proxy", text)
        self.assertNotIn("Headers received", text)

    def test_a_peer_that_never_connects_back_fails_after_the_time_out(self):
        text = self.page("proxytest", "/viahold/" + token(), "Proxy test for {host}{target}")
        self.assertIn("127.0.0.1:%d failed to connect back" % PEERS["hold_port"], text)
        self.assertNotIn("Headers received", text)


class FtpListingPage(DiagPageCase):
    """The FTP listing page on the common frame, raw or not, with its one
    pair of records."""

    def ftp_url(self, path, command=None):
        host = "127.0.0.1" if command is None else "xx--%s.127.0.0.1" % command
        return "ftp://%s:%d%s" % (host, PEERS["ftp_port"], path)

    def test_listing_escapes_names_and_encodes_links(self):
        before = self.daemon.counts()
        status, _, body = self.raw_get(self.ftp_url("/pub/"))
        self.assertEqual(status, 200)
        text = self.checked(body, "Directory listing for ftp://127.0.0.1:%d/pub/"
                            % PEERS["ftp_port"])
        self.assertTrue(text.startswith('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 '
                                        'Transitional//EN">\n<html><head><title>'))
        self.assertIn('<table cellspacing="0" cellpadding="0" border="0" width="100%">', text)
        self.assertIn('value="&lt;b&gt;x&quot;.txt"', text)
        self.assertIn('<a href="%3Cb%3Ex%22.txt">&lt;b&gt;x&quot;.txt</a>', text)
        self.assertIn('<a href="a%23b%25.txt">a#b%.txt</a>', text)
        self.assertIn('<a href="d%3Ci%3E/">d&lt;i&gt;/</a></td><td>DIR</td>', text)
        self.assertEqual(tuple(a - b for a, b in zip(self.daemon.counts(), before)), (1, 1))

    def test_the_request_path_is_escaped_in_the_form(self):
        status, _, body = self.raw_get(self.ftp_url("/pub/d<i>/"))
        self.assertEqual(status, 200)
        text = self.checked(body, "Directory listing for ftp://127.0.0.1:%d/pub/d<i>/"
                            % PEERS["ftp_port"])
        self.assertIn('<form method="GET" action="/pub/d&lt;i&gt;/">', text)
        self.assertIn('value="in.txt"', text)

    def test_raw_listing_is_escaped_text(self):
        before = self.daemon.counts()
        status, _, body = self.raw_get(self.ftp_url("/pub/", "raw"))
        self.assertEqual(status, 200)
        text = self.checked(body, "Raw contents of 127.0.0.1/pub/")
        self.assertIn('&lt;b&gt;x&quot;.txt', text)
        self.assertIn("a#b%.txt", text)
        self.assertEqual(tuple(a - b for a, b in zip(self.daemon.counts(), before)), (1, 1))


if __name__ == "__main__":
    unittest.main()
