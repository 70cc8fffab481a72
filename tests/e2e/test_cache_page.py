#!/usr/bin/python3
"""The "/cache" page end to end: usage rows, the search form, listing,
sizes, objects in use, deleting, escaping and the time bounds on the
cache clock.

One scripted origin serves the module. The main daemon runs in New York
time (its cache clock is not the system clock) with a cache store of its
own and 50 objects fetched through it, one of them at "/<b>x" and, where a
mount namespace can be made, one at the host "x<b>y.test". A second, lean
daemon runs in UTC for the time-bound case only. 127.0.0.1 holds only the
interface permission (no web login); 127.0.0.2 proxies with URL commands.
Every listing passes explicit bounds ten minutes either side of now: an
object of the current minute lies past the default "before" bounds.
"""
import datetime
import os
import re
import sys
import threading
import unittest
import urllib.parse
import zoneinfo

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import (  # noqa: E402
    access_section, cache_section, curl, exchange_raw, html_check,
    interface_name, split_reply, token, wait_until)

NAME = interface_name()
REFERER = "http://%s/" % NAME
PROXIED = "127.0.0.2"
RULE_INTERFACE = {"sources": "127.0.0.1", "permissions": "interface",
                  "comment": "interface"}
RULE_PROXY = {"sources": PROXIED, "permissions": "proxy,urlcommands",
              "comment": "proxy"}
HOSTILE_HOST = "x<b>y.test"
MAX_AGE = "header=Cache-Control:max-age%3D3600"
MONTHS = ["January", "February", "March", "April", "May", "June", "July",
          "August", "September", "October", "November", "December"]
PROBES = ("b", "i", "script")

PEERS = {}


def setUpModule():
    e2e.module_origin_start(PEERS, "cachepage")
    PEERS["wrap"] = e2e.private_resolver(PEERS["tmp"],
                                         [HOSTILE_HOST, "q\"u'o.test"])


def tearDownModule():
    e2e.module_origin_stop(PEERS)


def bounds(zone, minutes=10):
    """The four time bounds of the form, minutes either side of now in the
    zone's local time."""
    now = datetime.datetime.now(zoneinfo.ZoneInfo(zone))
    fields = {}
    for prefix, when in (("ma", now - datetime.timedelta(minutes=minutes)),
                         ("mb", now + datetime.timedelta(minutes=minutes)),
                         ("aa", now - datetime.timedelta(minutes=minutes)),
                         ("ab", now + datetime.timedelta(minutes=minutes))):
        fields.update({prefix + "month": MONTHS[when.month - 1],
                       prefix + "day": str(when.day),
                       prefix + "year": str(when.year),
                       prefix + "hour": str(when.hour),
                       prefix + "minute": str(when.minute)})
    return fields


def probe_elements(tree):
    """Elements named after a probe inside the page's own dialogs and
    list (the frame's templates around them write markup of their own)."""
    return [e.tag for table in tree.iter("table")
            if table.get("class") in ("bigdialog", "list")
            for e in table.iter() if e.tag in PROBES]


class CachePageCase(unittest.TestCase):
    """One daemon per class in ZONE with a store of its own."""

    ZONE = "America/New_York"
    FILL = 0

    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        cls.store = os.path.join(PEERS["tmp"], cls.__name__ + "-store")
        os.makedirs(cls.store)
        cls.wrap = PEERS["wrap"]
        cls.daemon = e2e.Daemon(
            PEERS["tmp"], cls.__name__,
            sections={"cache": cache_section(cls.store),
                      "access": access_section(allow=[RULE_INTERFACE, RULE_PROXY])},
            env={"TZ": cls.ZONE}, wrap=cls.wrap or ())
        cls.fill_token = token()
        cls.filled = []
        if cls.FILL:
            cls.fill()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    @classmethod
    def fetch(cls, url, *opts, timeout=e2e.CURL_TIMEOUT, then=()):
        """url through the daemon from the proxied address."""
        return curl(cls.daemon.port, url, "--interface", PROXIED, *opts,
                    timeout=timeout, then=then)

    @classmethod
    def raw_get(cls, host, port, path):
        """One GET of http://host:port/path as the request line carries it."""
        request = ("GET http://%s:%d%s HTTP/1.1\r\nHost: %s:%d\r\n"
                   "Connection: close\r\n\r\n" % (host, port, path, host, port))
        data, _ = exchange_raw(cls.daemon.port, request.encode("latin-1"),
                               timeout=10, source=PROXIED)
        return split_reply(data)

    @classmethod
    def fill(cls):
        """FILL cacheable objects: one at "/<b>x", one at the hostile host
        when it resolves, the rest of 100 or 1200 bytes in one curl run."""
        port = int(cls.origin.host.split(":")[1])
        paths = []
        status, _, _ = cls.raw_get("127.0.0.1", port, "/<b>x/%s/%s/bytes=100"
                                   % (cls.fill_token, MAX_AGE))
        assert status == 200, status
        cls.filled.append("http://127.0.0.1:%d/<b>x/%s/%s/bytes=100"
                          % (port, cls.fill_token, MAX_AGE))
        if cls.wrap:
            status, _, _ = cls.raw_get(HOSTILE_HOST, port, "/%s/%s/bytes=100"
                                       % (cls.fill_token, MAX_AGE))
            assert status == 200, status
            cls.filled.append("http://%s:%d/%s/%s/bytes=100"
                              % (HOSTILE_HOST, port, cls.fill_token, MAX_AGE))
        while len(cls.filled) + len(paths) < cls.FILL:
            size = 1200 if len(paths) % 2 else 100
            paths.append("n=%d/%s/%s/bytes=%d"
                         % (len(paths), cls.fill_token, MAX_AGE, size))
        urls = [cls.origin.url(p) for p in paths]
        run = cls.fetch(urls[0], then=[(u, ["--interface", PROXIED])
                                       for u in urls[1:]])
        assert run.rc == 0, run.trace
        assert all(r.status == 200 for r in run.replies)
        cls.filled += ["http://%s/%s" % (cls.origin.host, p) for p in paths]

    def page(self, **arguments):
        """The "/cache" page with these arguments (GET, with the
        interface's Referer); its body as text."""
        url = "http://%s/cache" % NAME
        if arguments:
            url += "?" + urllib.parse.urlencode(arguments)
        run = curl(self.daemon.port, url, "-e", REFERER)
        self.assertEqual(run.status, 200, run.trace)
        return run.body.decode("latin-1")

    def listing(self, **arguments):
        """A listing with explicit bounds around now."""
        return self.page(show="yes", **dict(bounds(self.ZONE), **arguments))

    def listed(self, text):
        found = re.search(r"listed (\d+) files.*another (\d+) files that were in use",
                          text, re.S)
        self.assertIsNotNone(found, text[-2000:])
        return int(found.group(1)), int(found.group(2))

    def codes(self, url):
        return [r["code"] for r in self.daemon.access_records() if r["url"] == url]

    def checked(self, text):
        """The page is well-formed and every probe is text, not an element."""
        tree = html_check(text)
        self.assertEqual(probe_elements(tree), [])
        return tree

    def case_bounds_on_the_cache_clock(self):
        """An object fetched a moment ago lies within ten minutes either
        side of the current local time; deleting it makes the next GET a
        miss."""
        url = self.origin.url("clock/%s/%s/bytes=10" % (token(), MAX_AGE))
        self.assertEqual(self.fetch(url).status, 200)
        marker = url.split("/")[-3] + "/"
        listed, _ = self.listed(self.listing(pattern=marker))
        self.assertEqual(listed, 1)
        listed, _ = self.listed(self.listing(pattern=marker, delete="on"))
        self.assertEqual(listed, 0)
        self.assertEqual(self.listed(self.listing(pattern=marker))[0], 0)
        self.assertEqual(self.fetch(url).status, 200)
        self.assertEqual(self.codes(url), ["TCP_MISS", "TCP_MISS"])


class NewYorkCase(CachePageCase):
    """The main daemon: 50 objects, New York time."""

    FILL = 50

    def test_first_visit_shows_usage_and_default_bounds(self):
        text = self.page()
        self.checked(text)
        self.assertIn("Cache information", text)
        self.assertRegex(text, r"<td>Memory cache</td><td>\d+ entries / \d+ bytes / \d+% used</td>")
        self.assertIn("<td>Disk cache %s</td>" % self.store, text)
        self.assertNotIn("listed", text)
        fields = e2e.form_inputs(text.encode("latin-1"), "Regular expression match")
        now = datetime.datetime.now(zoneinfo.ZoneInfo(self.ZONE))
        self.assertEqual((fields["mamonth"], fields["maday"], fields["mayear"],
                          fields["mahour"], fields["maminute"]),
                         ("January", "1", "1970", "00", "00"))
        self.assertIn(fields["mbyear"], (str(now.year), str(now.year + 1)))
        self.assertEqual(fields["show"], "yes")
        self.assertEqual((fields["minsize"], fields["maxsize"]), ("0", "4294967295"))

    def test_listing_links_each_object_to_its_cache_page(self):
        text = self.listing(pattern=self.fill_token + "/")
        tree = self.checked(text)
        self.assertEqual(self.listed(text), (self.FILL, 0))
        port = self.origin.host.split(":")[1]
        self.assertIn('<a href="http://xx--cache.127.0.0.1:%s/&lt;b&gt;x/' % port, text)
        self.assertIn(">http://127.0.0.1:%s/&lt;b&gt;x/" % port, text)
        if self.wrap:
            self.assertIn('<a href="http://xx--cache.x&lt;b&gt;y.test:%s/' % port, text)
            self.assertIn(">http://x&lt;b&gt;y.test:%s/" % port, text)
        rows = [r for r in tree.iter("tr") if r.get("class") in ("listeven", "listodd")]
        self.assertEqual(len(rows), self.FILL)
        self.assertEqual(rows[0].get("class"), "listeven")
        self.assertEqual(rows[1].get("class"), "listodd")
        for row in rows:
            cells = [c.text or "" for c in row.iter("td")]
            self.assertIn(cells[2], ("yes", "no"))
            self.assertIn(cells[3], ("yes", "no"))
            self.assertEqual(cells[4], "0")
        links = [a.get("href") for a in tree.iter("a")
                 if a.get("href", "").startswith("http://xx--cache.")]
        self.assertEqual(len(links), self.FILL)

    def test_size_bounds_and_all_sizes(self):
        small, large = 0, 0
        for url in self.filled:
            if url.endswith("bytes=1200"):
                large += 1
            else:
                small += 1
        text = self.listing(pattern=self.fill_token + "/", minsize="1k", maxsize="2k")
        self.assertEqual(self.listed(text)[0], large)
        text = self.listing(pattern=self.fill_token + "/", minsize="1k", maxsize="2k",
                            allsizes="on")
        self.assertEqual(self.listed(text)[0], small + large)
        text = self.listing(pattern=self.fill_token + "/", minsize="10Q")
        self.checked(text)
        self.assertEqual(self.listed(text)[0], small + large)
        self.assertIn('name="minsize" size="10" value="0"', text)

    def test_echoed_pattern_is_escaped_and_a_bad_pattern_filters_nothing(self):
        text = self.listing(pattern='"><i>x</i><script>s</script>')
        self.checked(text)
        self.assertIn("value=\"&quot;&gt;&lt;i&gt;x&lt;/i&gt;&lt;script&gt;", text)
        self.assertEqual(self.listed(text)[0], 0)
        listed, _ = self.listed(self.listing(pattern="("))
        self.assertGreaterEqual(listed, self.FILL)

    def test_object_being_stored_is_counted_as_in_use(self):
        url = self.origin.url("slow/%s/%s/bytes=200000/trickle=100/block=4000"
                              % (token(), MAX_AGE))
        done = threading.Thread(target=self.fetch, args=(url,), kwargs={"timeout": 40})
        done.start()
        try:
            def in_use():
                return self.listed(self.listing(pattern="nomatch-at-all"))[1] == 1
            self.assertTrue(wait_until(in_use, timeout=15, step=0.2))
            text = self.listing(pattern="slow")
            self.assertEqual(self.listed(text), (0, 1))
            # Deleting leaves it alone as well.
            self.assertEqual(self.listed(self.listing(pattern="slow", delete="on")), (0, 1))
        finally:
            done.join()

    def test_delete_removes_at_once_and_the_next_get_misses(self):
        urls = [self.origin.url("del=%d/%s/%s/bytes=10" % (i, token(), MAX_AGE))
                for i in range(3)]
        for url in urls:
            self.assertEqual(self.fetch(url).status, 200)
        marker = "del=[01]/"
        self.assertEqual(self.listed(self.listing(pattern=marker))[0], 2)
        before = self.daemon.counts()
        self.assertEqual(self.listed(self.listing(pattern=marker, delete="on"))[0], 0)
        self.assertEqual(self.daemon.counts(), before)
        self.assertEqual(self.listed(self.listing(pattern=marker))[0], 0)
        for url in urls:
            self.fetch(url)
        self.assertEqual(self.codes(urls[0])[-1], "TCP_MISS")
        self.assertEqual(self.codes(urls[1])[-1], "TCP_MISS")
        self.assertNotEqual(self.codes(urls[2])[-1], "TCP_MISS")

    def test_pages_write_no_records(self):
        before = self.daemon.counts()
        self.page()
        self.listing(pattern=self.fill_token + "/")
        self.assertEqual(self.daemon.counts(), before)

    def test_bounds_on_the_cache_clock(self):
        self.case_bounds_on_the_cache_clock()

    def test_cache_command_on_a_listed_url(self):
        text = self.listing(pattern=re.escape("/<b>x/" + self.fill_token + "/"))
        link = re.search(r'<a href="(http://xx--cache\.[^"]*)"', text).group(1)
        target = link.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
        host_port, path = target[len("http://"):].split("/", 1)
        host, port = host_port.rsplit(":", 1)
        status, _, body = self.raw_get(host, int(port), "/" + path)
        self.assertEqual(status, 200)
        body = body.decode("latin-1")
        if "No cache information is kept" in body:
            self.skipTest("the cache command's page shows no rows yet")
        self.checked(body)
        self.assertIn(self.store, body)


class UtcCase(CachePageCase):
    """A lean daemon in UTC for the time bounds."""

    ZONE = "UTC"

    def test_bounds_on_the_cache_clock(self):
        self.case_bounds_on_the_cache_clock()


if __name__ == "__main__":
    unittest.main(verbosity=2)
