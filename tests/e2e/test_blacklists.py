#!/usr/bin/python3
"""End to end: the DNS blacklist and the URL blacklist through the real
daemon, under a private resolver.

Every daemon runs in a mount namespace whose /etc/resolv.conf points at a
dnsmasq of this module (PrivateDNS of e2e_support.py): names under .w.test
resolve to 127.0.0.1, where the scripted origin listens, the blacklist
zone "bl.test" answers the listed domains, and every other name under
.test and .example is NXDOMAIN. Needs root (the mount namespace and port
53) and dnsmasq-base; without them the module fails.
"""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (Daemon, PERMISSIONS, PrivateDNS, curl,  # noqa: E402
                         dnsbl_section, module_origin_start,
                         module_origin_stop, token, urlblacklist_section)

PEERS = {}

# Blacklist zone answers: listed (127.0.0.2) and outside the listed range.
RECORDS = [
    ("evil.example.bl.test", "127.0.0.2"),
    ("dotted.example.bl.test", "127.0.0.2"),
    ("bypassed.example.bl.test", "127.0.0.2"),
    ("off.example.bl.test", "127.0.0.2"),
    ("other.example.bl.test", "127.0.0.9"),
    ("www.other.example", "127.0.0.1"),
    ("www.clean.example", "127.0.0.1"),
    ("www.bypassed.example", "127.0.0.1"),
]

# The blacklist tree: category -> file -> lines.
TREE = {
    "ads": {"domains": ["blocked.w.test"], "urls": ["paths.w.test/ads"]},
    "news": {"domains": ["news.w.test"]},
}

# A file template that shows the variables of a refusal.
SHOW_PAGE = {"name": "showvars", "content_name": "showvars.html",
             "content": "[@FILTER@|@DNSBL_IP@|@CATEGORY@]",
             "mimetype": "text/html", "parse": "true"}


def setUpModule():
    if os.geteuid() != 0:
        raise RuntimeError("test_blacklists needs root (mount namespace, port 53)")
    module_origin_start(PEERS, "blacklists")
    PEERS["dns"] = PrivateDNS(PEERS["tmp"], records=RECORDS,
                              addresses=[("w.test", "127.0.0.1")])
    root = os.path.join(PEERS["tmp"], "urlblacklist")
    for category, files in TREE.items():
        os.makedirs(os.path.join(root, category))
        for name, lines in files.items():
            with open(os.path.join(root, category, name), "w") as f:
                f.write("".join(line + "\n" for line in lines))
    PEERS["root"] = root


def tearDownModule():
    if "dns" in PEERS:
        PEERS["dns"].stop()
    if "origin" in PEERS:
        module_origin_stop(PEERS)


class BlacklistCase(unittest.TestCase):
    """One daemon per class under the private resolver; SECTIONS are its
    section blocks."""

    SECTIONS = {}

    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        cls.dns = PEERS["dns"]
        cls.daemon = Daemon(PEERS["tmp"], cls.__name__,
                            permissions=PERMISSIONS + ",bypass,urlcommands",
                            sections=cls.sections(), pages=[SHOW_PAGE],
                            wrap=cls.dns.wrap())

    @classmethod
    def sections(cls):
        return {}

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def url(self, host, marker):
        return "http://%s:%d/%s" % (host, self.origin.port, marker)

    def assert_refused(self, host, marker, text, filter_reason,
                       path=None):
        """A request for host is refused at stage 0: the page (status 200)
        holds text, the records are TCP_DENIED/403 from DIRECT/tallowfen
        with the filter and reason, the origin saw nothing, and a second
        request on the same client connection is served."""
        served = token()
        run = curl(self.daemon.port, self.url(host, path or marker),
                   then=[(self.origin.url(served), [])])
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.status, 200, run.headers)
        self.assertIn(text, run.body.decode("latin-1"))
        self.assertEqual(run.replies[1].status, 200)
        self.assertIn("Re-using existing connection", run.trace)
        records = [r for r in self.daemon.access_records()
                   if marker in r["url"]]
        self.assertEqual(len(records), 1, records)
        self.assertEqual((records[0]["code"], records[0]["status"]),
                         ("TCP_DENIED", 403))
        self.assertIn(" DIRECT/tallowfen ", records[0]["line"])
        extended = [r for r in self.daemon.extended_records()
                    if r["url"] and marker in r["url"]]
        self.assertEqual(extended[-1]["filter"], filter_reason)
        self.assertEqual(self.origin.requests(marker), [])
        self.assertEqual(len(self.origin.requests(served)), 1)

    def assert_served(self, host, marker, *opts):
        run = curl(self.daemon.port, self.url(host, marker), *opts)
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.status, 200, run.headers)
        self.assertEqual(len(self.origin.requests(marker)), 1)


class DnsblOn(BlacklistCase):
    """Zone "bl.test", listed answer 127.0.0.2, page "showvars"."""

    @classmethod
    def sections(cls):
        return {"dnsbl": dnsbl_section(page="showvars")}

    def test_listed_domain_refused(self):
        mark = self.daemon.mark()
        self.assert_refused("www.evil.example", token(),
                            "[DNS BlackList|127.0.0.2|]", "DNSBL 127.0.0.2")
        self.daemon.wait_log(mark, "dnsbl: domain www.evil.example is blacklisted")
        self.assertEqual(self.dns.queries("evil.example.bl.test"), 1)

    def test_trailing_dot_refused_too(self):
        mark = self.daemon.mark()
        self.assert_refused("www.dotted.example.", token(),
                            "[DNS BlackList|127.0.0.2|]", "DNSBL 127.0.0.2")
        self.daemon.wait_log(mark, "dnsbl: domain www.dotted.example is blacklisted")
        self.assertEqual(self.dns.queries("dotted.example.bl.test"), 1)

    def test_answer_outside_the_ranges_passes(self):
        self.assert_served("www.other.example", token())
        self.assertEqual(self.dns.queries("other.example.bl.test"), 1)

    def test_no_answer_passes(self):
        mark = self.daemon.mark()
        self.assert_served("www.clean.example", token())
        self.assertIn("error: DNS: failed: clean.example.bl.test",
                      self.daemon.log_since(mark))

    def test_bypass_d_makes_no_query(self):
        # curl refuses the brackets in a host name: the target is sent as
        # it stands.
        marker = token()
        target = self.url("xx--bypass[d].www.bypassed.example", marker)
        self.assert_served("www.bypassed.example", marker,
                           "--request-target", target)
        self.assertEqual(self.dns.queries("bypassed.example.bl.test"), 0)

    def test_bad_hosts_end_in_a_page_or_a_pass(self):
        """Hosts the zone cannot take: each request ends in a page, a pass
        or a clean close, and the daemon keeps serving."""
        hosts = {
            "single label": "singlelabel",
            "address": "127.0.0.1",
            "upper case": "WWW.EVIL.EXAMPLE",
            "long": "a" * 60 + "." + ".".join(["b" * 60] * 32) + ".example",
            "percent": "a%25s%25n.example",
        }
        for name, host in hosts.items():
            with self.subTest(host=name):
                marker = token()
                target = "http://%s:%d/%s" % (host, self.origin.port, marker)
                run = curl(self.daemon.port, self.origin.url(marker),
                           "--request-target", target)
                self.assertIn(run.rc, (0, 52), run.trace)
                self.assertTrue(self.daemon.alive())
        self.assert_served("www.clean.example", token())


class DnsblSwitchTwo(BlacklistCase):
    """Switch 2 is off: no query is made."""

    @classmethod
    def sections(cls):
        return {"dnsbl": dnsbl_section(enabled="2")}

    def test_no_query(self):
        run = curl(self.daemon.port, self.url("www.off.example", token()))
        self.assertEqual(run.rc, 0, run.trace)
        self.assertNotEqual(self.daemon.access_records()[-1]["code"], "TCP_DENIED")
        self.assertEqual(self.dns.queries("off.example.bl.test"), 0)


class UrlblDenyFirst(BlacklistCase):
    """Deny first; a deny rule names "ads"."""

    @classmethod
    def sections(cls):
        return {"urlblacklist": urlblacklist_section(
            PEERS["root"], deny=[{"categories": "ads"}])}

    def test_listed_domain_and_hosts_below_it(self):
        for host in ("blocked.w.test", "www.blocked.w.test", "blocked.w.test."):
            with self.subTest(host=host):
                mark = self.daemon.mark()
                marker = token()
                self.assert_refused(host, marker,
                                    "is in the blacklisted ads category",
                                    "urlbl ads")
                text = self.daemon.log_since(mark)
                self.assertIn("URL blacklist: [IP:127.0.0.1] match found in ads category", text)
                # The line names the host in the one form the rules read.
                self.assertIn("URL blacklist: blocked %s/%s"
                              % (host.rstrip("."), marker), text)

    def test_listed_path_prefix_without_case(self):
        marker = token()
        self.assert_refused("www.paths.w.test", marker,
                            "is in the blacklisted ads category", "urlbl ads",
                            path="ADS/" + marker)

    def test_unlisted_path_and_host_pass(self):
        self.assert_served("paths.w.test", "news/" + token())
        self.assert_served("pass.w.test", token())
        self.assert_served("news.w.test", token())


class UrlblAllowedAgain(BlacklistCase):
    """Deny first; "ads" is denied and allowed again: its hosts pass, and
    their records still name the category that matched."""

    @classmethod
    def sections(cls):
        return {"urlblacklist": urlblacklist_section(
            PEERS["root"], allow=[{"categories": "ads"}],
            deny=[{"categories": "ads"}])}

    def test_passes_with_the_category_recorded(self):
        marker = token()
        self.assert_served("www.blocked.w.test", marker)
        extended = [r for r in self.daemon.extended_records()
                    if r["url"] and marker in r["url"]][-1]
        self.assertEqual(extended["filter"], "urlbl ads")
        record = [r for r in self.daemon.access_records() if marker in r["url"]][-1]
        self.assertEqual((record["code"], record["status"]), ("TCP_MISS", 200))


class UrlblAllowFirst(BlacklistCase):
    """Allow first; the one allow rule names "news": everything else is
    refused by the policy, with an empty category."""

    @classmethod
    def sections(cls):
        return {"urlblacklist": urlblacklist_section(
            PEERS["root"], allow=[{"categories": "news"}],
            policy="allow-first")}

    def test_allowed_category_passes(self):
        self.assert_served("www.news.w.test", token())

    def test_policy_refusal_has_no_category(self):
        marker = token()
        run = curl(self.daemon.port, self.url("pass.w.test", marker))
        self.assertEqual(run.status, 200, run.headers)
        self.assertIn("is in the blacklisted  category", run.body.decode("latin-1"))
        record = [r for r in self.daemon.access_records() if marker in r["url"]][-1]
        self.assertEqual((record["code"], record["status"]), ("TCP_DENIED", 403))
        extended = [r for r in self.daemon.extended_records()
                    if r["url"] and marker in r["url"]][-1]
        self.assertEqual(extended["filter"], "- -")
        self.assertEqual(self.origin.requests(marker), [])


if __name__ == "__main__":
    unittest.main()
