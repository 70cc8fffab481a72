#!/usr/bin/python3
"""End to end: a refused host or path written another way is refused all
the same, and what reaches the origin is what the client wrote.

One daemon runs under the private resolver of e2e_support (PrivateDNS):
every name under w.test and dnsbl.test resolves to 127.0.0.1, where the
scripted origin listens, and the blacklist zone bl.test lists dnsbl.test.
Its rules: a URL filter host rule, a profile host rule whose profile a
URL filter rule refuses, a URL blacklist category, the DNS blacklist, a
redirect rule, a cache, and a URL filter deny rule "^/secret/" beside an
allow rule "^/secret/public/". Every request is sent raw (the spelling
stays as written) both as a proxy request and as a transparent one, and
is judged by what the origin recorded and by what the client got. Needs
root (the mount namespace and port 53) and dnsmasq-base.
"""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (Daemon, PERMISSIONS, PrivateDNS,  # noqa: E402
                         cache_section, dnsbl_section, exchange_raw,
                         module_origin_start, module_origin_stop,
                         profiles_section, redirect_rules_section,
                         split_reply, token, url_filter_section,
                         urlblacklist_section, wait_until)

PEERS = {}

REFUSED = "[refused by "
PAGE = {"name": "spelled", "content_name": "spelled.html",
        "content": REFUSED + "@FILTER@]", "mimetype": "text/html",
        "parse": "true"}

# A cacheable reply of the origin.
MAX_AGE = "header=Cache-Control:max-age%3D3600"


def spellings(host):
    """The spellings of a lower-case host that must all count as it."""
    return [host.upper(), host.title(), host + ".", host.upper() + "."]


def setUpModule():
    if os.geteuid() != 0:
        raise RuntimeError("test_spellings needs root (mount namespace, "
                           "port 53)")
    module_origin_start(PEERS, "spellings")
    PEERS["dns"] = PrivateDNS(
        PEERS["tmp"], records=[("dnsbl.test.bl.test", "127.0.0.2")],
        addresses=[("w.test", "127.0.0.1"), ("dnsbl.test", "127.0.0.1")])
    root = os.path.join(PEERS["tmp"], "urlblacklist", "spelled")
    os.makedirs(root)
    with open(os.path.join(root, "domains"), "w") as f:
        f.write("listed.w.test\nUpper.W.Test\n")
    with open(os.path.join(root, "urls"), "w") as f:
        f.write("paths.w.test/hidden/\n")
    o = PEERS["origin"].port
    sections = {
        "url-filtering": url_filter_section(
            page="spelled",
            allow=[{"path": "^/secret/public/"}],
            deny=[{"host": r"^blocked\.w\.test$"},
                  {"path": "^/secret/"},
                  {"profiles": "spelled-host"}]),
        "profiles": profiles_section(
            {"host": r"^profiled\.w\.test$", "add": "spelled-host"}),
        "urlblacklist": urlblacklist_section(
            os.path.dirname(root), page="spelled",
            deny=[{"categories": "spelled"}]),
        "dnsbl": dnsbl_section(page="spelled"),
        "redirect": redirect_rules_section(rules=[
            {"pattern": r"^http://moved\.w\.test/(.*)$",
             "replacement": "http://127.0.0.1/landed-$1", "port": str(o),
             "applyto": "requests"}]),
        "cache": cache_section(os.path.join(PEERS["tmp"], "store")),
    }
    os.makedirs(os.path.join(PEERS["tmp"], "store"))
    PEERS["daemon"] = Daemon(PEERS["tmp"], "spellings",
                             permissions=PERMISSIONS, sections=sections,
                             pages=[PAGE], wrap=PEERS["dns"].wrap())


def tearDownModule():
    if "daemon" in PEERS:
        PEERS["daemon"].stop()
    if "dns" in PEERS:
        PEERS["dns"].stop()
    if "origin" in PEERS:
        module_origin_stop(PEERS)


class Spellings(unittest.TestCase):
    """Each request goes out as a proxy request and as a transparent one."""

    FORMS = ("proxy", "transparent")

    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        cls.daemon = PEERS["daemon"]

    def send(self, form, host, path):
        """(status, headers, body) of one raw request for host and path on
        the origin's port, as written."""
        authority = "%s:%d" % (host, self.origin.port)
        target = "http://" + authority + path if form == "proxy" else path
        data = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                % (target, authority)).encode("latin-1")
        reply, _ = exchange_raw(self.daemon.port, data)
        return split_reply(reply)

    def assert_refused(self, form, host, path, marker, by):
        status, _, body = self.send(form, host, path)
        self.assertEqual(status, 200)
        self.assertIn((REFUSED + by).encode(), body)
        self.assertEqual(self.origin.requests(marker), [])

    def assert_reached(self, form, host, path, marker):
        """The one origin request for marker (the client got the origin's
        200)."""
        status, _, body = self.send(form, host, path)
        self.assertEqual(status, 200)
        self.assertNotIn(REFUSED.encode(), body)
        found = wait_until(lambda: self.origin.requests(marker), 3.0)
        self.assertEqual(len(found or []), 1, found)
        return found[0]

    def test_refused_hosts_in_every_spelling(self):
        kinds = [("url filter host rule", "blocked.w.test", "URL Filter"),
                 ("profile host rule", "profiled.w.test", "URL Filter"),
                 ("url blacklist", "listed.w.test", "URL BlackList"),
                 ("url blacklist entry in capitals", "upper.w.test",
                  "URL BlackList"),
                 ("url blacklist, subdomain", "www.listed.w.test",
                  "URL BlackList"),
                 ("dns blacklist", "www.dnsbl.test", "DNS BlackList")]
        for kind, host, by in kinds:
            for spelling in [host] + spellings(host):
                for form in self.FORMS:
                    with self.subTest(kind=kind, host=spelling, form=form):
                        marker = token()
                        self.assert_refused(form, spelling, "/" + marker,
                                            marker, by)

    def test_redirect_rule_in_every_spelling(self):
        for spelling in ["moved.w.test"] + spellings("moved.w.test"):
            for form in self.FORMS:
                with self.subTest(host=spelling, form=form):
                    marker = token()
                    seen = self.assert_reached(form, spelling, "/" + marker,
                                               marker)
                    self.assertEqual(seen["target"], "/landed-" + marker)

    def test_cache_key_in_every_spelling(self):
        marker = token()
        path = "/%s/%s" % (MAX_AGE, marker)
        self.assert_reached("proxy", "cached.w.test", path, marker)
        for spelling in spellings("cached.w.test"):
            for form in self.FORMS:
                with self.subTest(host=spelling, form=form):
                    status, headers, _ = self.send(form, spelling, path)
                    self.assertEqual(status, 200)
                    self.assertRegex(dict(headers).get("X-Cache", ""),
                                     "^HIT from ")
                    self.assertEqual(len(self.origin.requests(marker)), 1)

    def test_refused_paths_in_every_spelling(self):
        """Each spelling of WORD/a/ against the URL filter's "^/secret/"
        (beside the allow rule "^/secret/public/") and against the URL
        blacklist's "paths.w.test/hidden/"."""
        paths = ["/WORD/a/", "/%73WORD/a/", "/WORD%2Fa/", "/WORD%2fa/",
                 "//WORD/a/", "/./WORD/a/", "/x/../WORD/a/", "/%2e/WORD/a/",
                 "/%2E%2e/WORD/a/", "/WORD;x/a/", "/WORD/public/../a/",
                 "/WORD/public/%2e%2e/a/", "/WORD/public/..;x/a/"]
        kinds = [("url filter", "open.w.test", "secret", "URL Filter"),
                 ("url blacklist", "paths.w.test", "hidden", "URL BlackList")]
        for kind, host, word, by in kinds:
            for spelling in paths:
                # "%73" is the word's first letter coded.
                path = spelling.replace("%73WORD", "%%%02x%s" % (
                    ord(word[0]), word[1:])).replace("WORD", word)
                for form in self.FORMS:
                    with self.subTest(kind=kind, path=path, form=form):
                        marker = token()
                        self.assert_refused(form, host, path + marker,
                                            marker, by)

    def test_allowed_paths_reach_the_origin_as_written(self):
        paths = ["/secret/public/", "/%73ecret/public/", "//secret//public/",
                 "/x/../secret/public/", "/secret;v=1/public/",
                 "/open/./a/../", "/open%2Fa/"]
        for path in paths:
            for form in self.FORMS:
                with self.subTest(path=path, form=form):
                    marker = token()
                    seen = self.assert_reached(form, "open.w.test",
                                               path + marker, marker)
                    self.assertEqual(seen["target"], path + marker)

    def test_origin_gets_the_host_as_written_less_the_trailing_dot(self):
        rows = [("open.w.test", "open.w.test"),
                ("Open.W.Test", "Open.W.Test"),
                ("OPEN.W.TEST.", "OPEN.W.TEST"),
                ("open.w.test.", "open.w.test")]
        for spelling, sent in rows:
            for form in self.FORMS:
                with self.subTest(host=spelling, form=form):
                    marker = token()
                    seen = self.assert_reached(form, spelling, "/" + marker,
                                               marker)
                    hosts = [v for n, v in seen["headers"]
                             if n.lower() == "host"]
                    self.assertEqual(hosts,
                                     ["%s:%d" % (sent, self.origin.port)])


if __name__ == "__main__":
    unittest.main()
