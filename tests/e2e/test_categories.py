#!/usr/bin/python3
"""End to end: the category add-on against a real category service.

The module runs inside its own network namespace (netns.py): dnsmasq,
started here, serves the category zone on 127.0.0.1:53, authoritative for
it (unknown sites get NXDOMAIN at once), with MX records whose exchange is
a category and whose preference is the score; /etc/hosts maps the test
sites to 127.0.0.1, where the scripted origin listens. The zone is the
build's (TALLOWFEN_ZONETAGS_ZONE in the build tree's CMake cache). Every
MX query dnsmasq answers is counted from its query log.

A category rule (news 1-10 adds "newsy") is made visible by a header rule
that adds "X-Category: newsy" to responses of requests holding that
profile.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
from e2e_support import (Daemon, curl, module_origin_start,  # noqa: E402
                         module_origin_stop, read_file, token, wait_until,
                         write_config)

NEWS = "news.example.test"
SPORTS = "sports.example.test"
ODD = "odd.example.test"
UNKNOWN = "unknown.example.test"
PRIVATE = "private.example.test"
FED = "fed.example.test"
HUP_SITES = ["hup%d.example.test" % i for i in range(8)]
SITES = [NEWS, SPORTS, ODD, UNKNOWN, PRIVATE, FED] + HUP_SITES

# site -> (exchange, preference) served by dnsmasq
SERVICE = {NEWS: ("news", 7), SPORTS: ("sports", 5), ODD: ("mailhost", 10),
           FED: ("travel", 4)}
SERVICE.update({site: ("news", 20 + i) for i, site in enumerate(HUP_SITES)})

DNSMASQ = "/usr/sbin/dnsmasq"
PEERS = {}


def build_zone():
    """The category zone the daemon was built with."""
    build = os.environ.get("TALLOWFEN_BUILD") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "build")
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        found = re.search(r"^TALLOWFEN_ZONETAGS_ZONE:STRING=(.*)$", f.read(), re.M)
    return found.group(1).strip()


ZONE = build_zone()


class Dnsmasq:
    """dnsmasq in the foreground on 127.0.0.1:53: no upstream, no hosts
    file, authoritative for the zone, one MX record per served site, and a
    query log."""

    def __init__(self, tmp):
        self.log = os.path.join(tmp, "dnsmasq.log")
        args = [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null",
                "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                "--no-resolv", "--no-hosts", "--user=root",
                "--pid-file=" + os.path.join(tmp, "dnsmasq.pid"),
                "--local=/%s/" % ZONE, "--log-queries",
                "--log-facility=" + self.log]
        for site, (exchange, preference) in SERVICE.items():
            args.append("--mx-host=%s.%s,%s,%d" % (site, ZONE, exchange, preference))
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_until(lambda: "started, version" in self.text(), 10.0):
            raise RuntimeError("dnsmasq did not start")

    def text(self):
        try:
            with open(self.log, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def queries(self, site):
        """MX queries for the site so far."""
        return self.text().count("query[MX] %s.%s from" % (site, ZONE))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def setUpModule():
    if not netns.INSIDE:
        raise unittest.SkipTest("needs its own network namespace (root)")
    module_origin_start(PEERS, "categories")
    PEERS["dns"] = Dnsmasq(PEERS["tmp"])


def tearDownModule():
    if "dns" in PEERS:
        PEERS["dns"].stop()
    if "origin" in PEERS:
        module_origin_stop(PEERS)


def zonetags_block(hints, enabled=True, rules=True):
    rule = ("<rule><enabled>true</enabled><comment></comment><log>true</log>"
            "<groups></groups><profiles></profiles><categories>news</categories>"
            "<score>1-10</score><add>newsy</add><remove></remove></rule>")
    return "<zoneTags><enabled>%s</enabled><directory>%s</directory>%s</zoneTags>" % (
        "true" if enabled else "false", hints, rule if rules else "")


# Responses of requests holding the profile "newsy" carry X-Category.
HEADER_BLOCK = (
    "<header-filtering><enabled>true</enabled><policy>pass</policy>"
    "<insert><enabled>true</enabled><comment></comment><groups></groups>"
    "<profiles>newsy</profiles><name>X-Category</name><value>newsy</value>"
    "<direction>response</direction></insert></header-filtering>")


def site_url(site, path=None):
    return "http://%s:%d/%s" % (site, PEERS["origin"].port, path or token())


def record_line(site, scores):
    return "%s\t%s" % (site, ",".join(str(s) for s in scores))


class CategoryRules(unittest.TestCase):
    """One daemon with the add-on on, the category rule and the header
    rule."""

    @classmethod
    def setUpClass(cls):
        cls.dns = PEERS["dns"]
        cls.hints = os.path.join(PEERS["tmp"], "rules-hints")
        cls.daemon = Daemon(PEERS["tmp"], "rules", env={"TZ": "UTC"}, sections={
            "zoneTags": zonetags_block(cls.hints), "header-filtering": HEADER_BLOCK})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def get(self, site):
        run = curl(self.daemon.port, site_url(site))
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.status, 200, run.trace)
        return run

    def test_category_rule_tags_news_and_not_sports(self):
        mark = self.daemon.mark()
        self.assertIn("X-Category: newsy", self.get(NEWS).headers)
        self.assertNotIn("X-Category", self.get(SPORTS).headers)
        log = self.daemon.log_since(mark)
        self.assertIn("profiles: zoneTags: host:%s Added:  Profile: newsy" % NEWS, log)
        self.assertIn("zonetags: cache[", log)

    def test_start_up_lines(self):
        log = self.daemon.log()
        self.assertIn("advice: zoneTags: cache initialized for 8111 records and is ready to use", log)
        self.assertIn("debug: zoneTags: Allocated %d Memory for cached records" % (8111 * 8), log)

    def test_second_request_makes_no_new_query(self):
        self.get(SPORTS)
        before = self.dns.queries(SPORTS)
        self.assertGreaterEqual(before, 1)
        for _ in range(3):
            self.get(SPORTS)
        self.assertEqual(self.dns.queries(SPORTS), before)

    def test_sites_without_scores_are_asked_at_every_request(self):
        for site in (ODD, UNKNOWN):
            with self.subTest(site=site):
                mark = self.daemon.mark()
                before = self.dns.queries(site)
                requests = 4
                for _ in range(requests):
                    self.get(site)
                asked = self.dns.queries(site) - before
                self.assertGreaterEqual(asked, requests)
                self.assertEqual(
                    self.daemon.log_since(mark).count(
                        "zoneTags: failed to lookup site: %s" % site), asked)
                print("\ncategories: MX queries per request for %s: %.2f"
                      % (site, asked / requests), file=sys.stderr)

    def test_interface_host_makes_no_query(self):
        curl(self.daemon.port, "http://127.0.0.1:%d/x" % self.daemon.port,
             "-H", "Host: tallowfen.proxy", proxy=False)
        self.assertNotIn("tallowfen.proxy.%s" % ZONE, self.dns.text())

    def test_latency_cached_over_nxdomain(self):
        self.get(NEWS)

        def mean(site, n=8):
            total = 0.0
            for _ in range(n):
                total += self.get(site).elapsed
            return total / n
        cached, nxdomain = mean(NEWS), mean(UNKNOWN)
        print("\ncategories: latency cached site / NXDOMAIN site: %.2f (%.4f s / %.4f s)"
              % (cached / nxdomain, cached, nxdomain), file=sys.stderr)


# A limits rule that refuses every request holding the profile "newsy".
LIMITS_BLOCK = (
    "<limits><enabled>true</enabled><rule><enabled>true</enabled>"
    "<comment></comment><groups></groups><profiles>newsy</profiles>"
    "<type>block</type><page></page>"
    "<months active=\"false\">0,11</months><days active=\"false\">1,31</days>"
    "<weekdays active=\"false\">0,6</weekdays><hours active=\"false\">0,23</hours>"
    "<minutes active=\"false\">0,59</minutes><download>0</download><upload>0</upload>"
    "<requests>0</requests><rate>0</rate><window>recurring</window><flags></flags>"
    "</rule></limits>")


class CategoryLimits(unittest.TestCase):
    """A category rule and a limits rule on its profile."""

    def test_news_is_blocked_and_sports_is_not(self):
        origin = PEERS["origin"]
        hints = os.path.join(PEERS["tmp"], "limits-hints")
        daemon = Daemon(PEERS["tmp"], "limits", env={"TZ": "UTC"}, sections={
            "zoneTags": zonetags_block(hints), "limits": LIMITS_BLOCK})
        try:
            news, sports = token(), token()
            run = curl(daemon.port, site_url(NEWS, news))
            self.assertEqual(run.status, 200, run.trace)
            self.assertEqual(origin.requests(news), [])
            self.assertEqual(daemon.access_records()[-1]["status"], 403)
            self.assertEqual(curl(daemon.port, site_url(SPORTS, sports)).status, 200)
            self.assertEqual(len(origin.requests(sports)), 1)
        finally:
            daemon.stop()


class CategoryFiles(unittest.TestCase):
    """The hints directory across restarts of one daemon."""

    def test_feed_private_file_and_cache_file_across_restarts(self):
        dns = PEERS["dns"]
        hints = os.path.join(PEERS["tmp"], "files-hints")
        daemon = Daemon(PEERS["tmp"], "files", sections={
            "zoneTags": zonetags_block(hints, enabled=False)})
        try:
            # A previous run with the add-on off leaves the sites in the
            # access log only.
            for site in (FED, PRIVATE):
                self.assertEqual(curl(daemon.port, site_url(site)).status, 200)
            self.assertEqual(daemon.stop(), 0)
            self.assertEqual(dns.queries(FED), 0)

            os.makedirs(hints)
            private_scores = [3] * 32
            with open(os.path.join(hints, "mine.zonetags"), "w") as f:
                f.write(record_line(PRIVATE, private_scores) + "\n")
            write_config(daemon.conf, sections={"zoneTags": zonetags_block(hints)})
            feed = daemon.access + ".ztfeed"

            mark = daemon.mark()
            daemon.start()
            self.assertTrue(daemon.wait_log(mark, "zoneTags: read from ztfeed:", 10.0),
                            daemon.log_since(mark))
            log = daemon.log_since(mark)
            self.assertIn("zoneTags: read from %s/mine.zonetags, records: 1" % hints, log)
            self.assertEqual(dns.queries(FED), 1)
            self.assertEqual(dns.queries(PRIVATE), 0)
            self.assertFalse(os.path.exists(feed))

            curl(daemon.port, site_url(NEWS))
            self.assertEqual(daemon.stop(), 0)
            cache = os.path.join(hints, "zonetags.cache")
            lines = read_file(cache).decode().split("\n")
            self.assertEqual(lines[0], "")
            self.assertIn(record_line(PRIVATE, private_scores), lines)

            # Restarts load the file: no site is asked again, and every
            # site keeps one line.
            queries = {site: dns.queries(site) for site in (NEWS, FED, PRIVATE)}
            for cycle in range(3):
                mark = daemon.mark()
                daemon.start()
                self.assertTrue(daemon.wait_log(mark, "zoneTags: read from %s," % cache, 10.0))
                curl(daemon.port, site_url(NEWS))
                self.assertEqual(daemon.stop(), 0)
                text = read_file(cache).decode()
                for site in (NEWS, FED, PRIVATE):
                    self.assertEqual(text.count("\n%s\t" % site), 1, (cycle, text))
            self.assertEqual({site: dns.queries(site) for site in queries}, queries)
        finally:
            daemon.stop()


class HangUp(unittest.TestCase):

    def test_sighup_while_clients_ask_new_sites_writes_the_file(self):
        hints = os.path.join(PEERS["tmp"], "hup-hints")
        daemon = Daemon(PEERS["tmp"], "hup", sections={"zoneTags": zonetags_block(hints)})
        threads = [threading.Thread(target=curl, args=(daemon.port, site_url(site)))
                   for site in HUP_SITES]
        mark = daemon.mark()
        for thread in threads:
            thread.start()
        # At least one new site is in the cache when the signal comes.
        self.assertTrue(daemon.wait_log(mark, "zonetags: cache[", 10.0))
        daemon.proc.send_signal(signal.SIGHUP)
        for thread in threads:
            thread.join()
        self.assertTrue(daemon.wait_log(mark, "Recieved HUP Signal", 5.0))
        cache = os.path.join(hints, "zonetags.cache")
        self.assertTrue(wait_until(lambda: os.path.exists(cache), 5.0))
        self.assertEqual(daemon.stop(), 0)
        text = read_file(cache).decode()
        # Clients that came after the listeners closed added nothing.
        counts = [text.count("\n%s\t" % site) for site in HUP_SITES]
        self.assertTrue(set(counts) <= {0, 1}, text)
        self.assertGreaterEqual(sum(counts), 1, text)


if __name__ == "__main__":
    netns.run_inside(SITES)
    unittest.main()
