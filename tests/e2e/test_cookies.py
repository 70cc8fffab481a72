#!/usr/bin/python3
"""The cookie filter end to end: cookie lines rewritten with their flags
kept while the filter is off, lines dropped by direction and domain, the
allow-first policy without allow rules, and the "cookies" page.

Three daemons serve the module, one origin (tests/origin/origin.py) sets
the cookies with header=Set-Cookie:..., curl sends its own with -b or -H,
and Origin.request(marker) shows the Cookie lines the origin received:
  off     the sample's filter (switched off), URL commands permitted;
  deny    deny first: a server-set rule with domain pattern "ads" and a
          client-sent rule without tests;
  allow   allow first without any allow rule.
"""
import os
import shutil
import sys
import tempfile
import unittest
from urllib.parse import quote

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import Daemon, Origin, curl, header_of, token  # noqa: E402

PEERS = {}


def setUpModule():
    tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-cookies-")
    PEERS["tmp"] = tmp
    PEERS["origin"] = Origin(tmp)
    PEERS["off"] = Daemon(tmp, "off",
                          permissions=e2e.PERMISSIONS + ",urlcommands")
    PEERS["deny"] = Daemon(tmp, "deny", sections={
        "cookies-filtering": e2e.cookie_filter_section(deny=[
            {"comment": "ads", "domain": "ads", "direction": "server-set"},
            {"comment": "sent", "direction": "client-sent"},
        ])})
    PEERS["allow"] = Daemon(tmp, "allow", sections={
        "cookies-filtering": e2e.cookie_filter_section(
            policy="allow-first", deny=[{"comment": "unused"}])})


def tearDownModule():
    for name in ("off", "deny", "allow"):
        daemon = PEERS.get(name)
        if daemon is not None:
            daemon.stop()
    if "origin" in PEERS:
        PEERS["origin"].stop()
    if os.environ.get("TALLOWFEN_E2E_KEEP") is None:
        shutil.rmtree(PEERS["tmp"], ignore_errors=True)


def set_cookie_path(marker, *cookies):
    """An origin path answering with one Set-Cookie line per cookie."""
    segments = [marker] + ["header=" + quote("Set-Cookie:" + c, safe="")
                           for c in cookies]
    return "/".join(segments)


def set_cookies(run):
    """The Set-Cookie values curl received, in order."""
    return [v for n, v in run.replies[0].headers if n == "set-cookie"]


def cookie_lines(record):
    """The Cookie values the origin received in one request."""
    return [v for n, v in record["headers"] if n.lower() == "cookie"]


class FilterOff(unittest.TestCase):
    """Every cookie passes and is written back rebuilt."""

    def test_flags_kept_and_attributes_moved_to_the_end(self):
        origin, daemon = PEERS["origin"], PEERS["off"]
        marker = token()
        sent = ("sid=abc; Path=/; Domain=.w.test; "
                "Expires=Wed, 09 Jun 2038 10:18:14 GMT; Secure; HttpOnly")
        run = curl(daemon.port, origin.url(set_cookie_path(marker, sent)))
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(set_cookies(run), [
            "sid=abc; Secure; HttpOnly; domain=.w.test; path=/; "
            "expires=Wed, 09-Jun-2038 10:18:14 GMT"])

    def test_sent_cookies_keep_their_version_text(self):
        origin, daemon = PEERS["origin"], PEERS["off"]
        cases = [("version=abc", "version=abc"),
                 ("a=1; version=1.2.3", "a=1; version=1.2.3"),
                 ("a=; b", "a=; b")]
        for sent, received in cases:
            with self.subTest(sent=sent):
                marker = token()
                run = curl(daemon.port, origin.url(marker), "-b", sent)
                self.assertEqual(run.status, 200, run.trace)
                self.assertEqual(cookie_lines(origin.request(marker)),
                                 [received])

    def test_cookies_page_lists_both_directions_escaped(self):
        origin, daemon = PEERS["origin"], PEERS["off"]
        marker = token()
        path = "<b>x/" + set_cookie_path(
            marker, "r<1>=v&1; Domain=d<.test; Path=/p; "
            "Expires=Wed, 09 Jun 2038 10:18:14 GMT; Secure")
        host = "127.0.0.1:%d" % origin.port
        run = curl(daemon.port, "http://%s/" % host,
                   "--request-target", "http://xx--cookies.%s/%s" % (host, path),
                   "-H", "Cookie: k<1>=<v>", "-H", "cookie: lower=1")
        self.assertEqual(run.status, 200, run.trace)
        page = run.body.decode("latin-1")
        self.assertIn("<title>Cookies for 127.0.0.1/&lt;b&gt;x/", page)
        self.assertNotIn("<b>", page)
        self.assertIn('class="dialoghead" align="center">Sent cookie</td>', page)
        self.assertIn("<tr><td>k&lt;1&gt;</td><td>&lt;v&gt;</td></tr>", page)
        self.assertNotIn("lower", page)
        received = page[page.index("Received cookie"):]
        self.assertIn("<tr><td>Expires</td><td>Wed, 09-Jun-2038 10:18:14 GMT</td></tr>\n"
                      "<tr><td>Domain</td><td>d&lt;.test</td></tr>\n"
                      "<tr><td>Path</td><td>/p</td></tr>\n"
                      "<tr><td>r&lt;1&gt;</td><td>v&amp;1</td></tr>\n"
                      "<tr><td>Secure</td><td></td></tr>\n", received)
        self.assertTrue(page.endswith("</table></body></html>\n"), page[-80:])


class DenyFirst(unittest.TestCase):
    """A server-set rule on the domain and a client-sent rule."""

    def test_server_cookie_of_a_matching_domain_is_dropped(self):
        origin, daemon = PEERS["origin"], PEERS["deny"]
        marker = token()
        mark = daemon.mark()
        run = curl(daemon.port, origin.url(set_cookie_path(
            marker, "t=1; Domain=ads.example", "u=1")))
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(set_cookies(run), ["u=1"])
        self.assertTrue(daemon.wait_log(
            mark, "cookie filter: blocked: incoming from 127.0.0.1"),
            daemon.log_since(mark))

    def test_client_cookie_is_dropped(self):
        origin, daemon = PEERS["origin"], PEERS["deny"]
        marker = token()
        mark = daemon.mark()
        run = curl(daemon.port, origin.url(marker), "-b", "a=1")
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(cookie_lines(origin.request(marker)), [])
        self.assertTrue(daemon.wait_log(
            mark, "cookie filter: blocked: outgoing to 127.0.0.1"),
            daemon.log_since(mark))


class AllowFirstWithoutAllowRules(unittest.TestCase):

    def test_every_cookie_line_is_dropped_both_ways(self):
        origin, daemon = PEERS["origin"], PEERS["allow"]
        marker = token()
        run = curl(daemon.port, origin.url(set_cookie_path(marker, "s=1", "t=2; Path=/")),
                   "-b", "a=1; b=2")
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(set_cookies(run), [])
        request = origin.request(marker)
        self.assertEqual(cookie_lines(request), [])
        self.assertIsNotNone(header_of(request, "Host"))


if __name__ == "__main__":
    unittest.main()
