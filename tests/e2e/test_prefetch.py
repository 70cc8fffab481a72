#!/usr/bin/python3
"""Link prefetching end to end: the links of an HTML page that a client
fetches through the daemon are fetched into the cache by the prefetch
threads, down to each rule's depth; the "prefetch" URL command; the
queue's limits; failed prefetches; pooled connections; HTML hits; FTP
links; hostile origins of prefetched links.

Every daemon runs with prefetching on (1 thread unless a case says
otherwise, queue size 100, host limit 0), the rules img/src and a/href,
and the cache of e2e_support's cache_section with a prefetch window of 60
seconds. The pages are served by tests/origin/origin.py (links=) and
link absolute paths on the same origin, each with a token of its own;
pages and linked objects say "Cache-Control: max-age=600".
Every wait polls the access log, the native log or the origin's record
for up to 5 seconds.
"""
import os
import sys
import time
import unittest
from urllib.parse import quote

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import cache_section, peak_memory_kib, token, wait_until  # noqa: E402

MAX_AGE = "header=Cache-Control%3Amax-age%3D600"
PEERS = {}


def setUpModule():
    e2e.module_origin_start(PEERS, "prefetch")


def tearDownModule():
    e2e.module_origin_stop(PEERS)


def rule(tag, attribute, maxsize="0", maxdepth="0"):
    return ("<rule><enabled>true</enabled><comment>%s</comment><profiles></profiles>"
            "<tag>%s</tag><attribute>%s</attribute><pattern></pattern>"
            "<maxsize>%s</maxsize><maxdepth>%s</maxdepth></rule>"
            % (tag, tag, attribute, maxsize, maxdepth))


def prefetch_section(threads=1, queuesize=100, hostlimit=0, maxsize="0", maxdepth="0"):
    return ("<prefetch><enabled>true</enabled><threads>%d</threads>"
            "<queuesize>%d</queuesize><hostlimit>%d</hostlimit>%s%s</prefetch>"
            % (threads, queuesize, hostlimit, rule("img", "src", maxsize, maxdepth),
               rule("a", "href", maxsize, maxdepth)))


def object_path(name, *segments):
    """A cacheable object of 100 pattern bytes (or as segments say) whose
    path ends in a name with a token of its own."""
    parts = [MAX_AGE] + list(segments or ["bytes=100"]) + [token() + "-" + name]
    return "/" + "/".join(parts)


def page_path(links, content_type=None, coding=None, close=False):
    """An HTML page of the origin's links= (img/src, or a/href for names
    ending in .html), cacheable for 600 s; with close, the origin closes
    the page's connection after it."""
    segments = [MAX_AGE, "links=" + ",".join(quote(link, safe="") for link in links)]
    if content_type:
        segments.append("type=" + quote(content_type, safe=""))
    if coding:
        segments.append("coding=" + coding)
    if close:
        segments.append("close")
    return "/" + "/".join(segments + [token() + "-page.html"])


class PrefetchCase(e2e.StoreDaemonCase):
    """One daemon per class with the prefetch section PREFETCH."""

    PEERS = PEERS
    PREFETCH = {}
    PERMISSIONS = None
    RULE = None

    @classmethod
    def daemon_arguments(cls):
        return {"rule": cls.RULE, "permissions": cls.PERMISSIONS,
                "sections": {"cache": cache_section(cls.store, prefetchwindow="60"),
                             "prefetch": prefetch_section(**cls.PREFETCH)}}

    def url(self, path):
        return self.origin.url(path)

    def get(self, path, *opts, timeout=e2e.CURL_TIMEOUT):
        return self.curl_ok(self.url(path), *opts, timeout=timeout)

    def records(self, path, client=None):
        return [r for r in self.daemon.access_records()
                if r["url"] == self.url(path) and (client is None or r["client"] == client)]

    def prefetched(self, path):
        """The prefetch thread's access record of path, waited for (the wait
        only detects a record that never comes: a decoding bound reached on
        a busy machine takes seconds)."""
        found = wait_until(lambda: self.records(path, "prefetch"))
        return found[0] if found else None

    def requests(self, path):
        name = path.rsplit("/", 1)[1]
        return [r for r in self.origin.records()
                if r["event"] == "request" and r["target"].endswith("/" + name)]


class LinksAhead(PrefetchCase):
    def test_links_are_cached_before_the_client_asks(self):
        a, b = object_path("a.gif"), object_path("b.gif")
        page = page_path([a, b])
        self.assertEqual(self.get(page).status, 200)
        for path in (a, b):
            record = self.prefetched(path)
            self.assertIsNotNone(record, path)
            self.assertEqual((record["code"], record["status"]), ("TCP_MISS", 200))
        for path in (a, b):
            run = self.get(path)
            self.assertEqual(run.body, e2e.pattern(100))
            codes = [r["code"] for r in self.records(path, "127.0.0.1")]
            self.assertEqual(codes, ["TCP_HIT"])
            self.assertEqual(len(self.requests(path)), 1)

    def test_one_thread_reaches_the_origin_over_one_connection(self):
        # The page's own connection is closed, so it cannot be pooled
        # beside the prefetcher's.
        a, b = object_path("a.gif"), object_path("b.gif")
        self.get(page_path([a, b], close=True))
        self.assertIsNotNone(self.prefetched(a))
        self.assertIsNotNone(self.prefetched(b))
        conns = {self.requests(a)[0]["conn"], self.requests(b)[0]["conn"]}
        self.assertEqual(len(conns), 1)

    def test_a_page_that_is_not_html_queues_nothing(self):
        a = object_path("a.gif")
        mark = self.daemon.mark()
        self.get(page_path([a], content_type="text/plain"))
        self.get(object_path("after.gif"))
        self.assertNotIn("url added to queue", self.daemon.log_since(mark))
        self.assertEqual(self.records(a), [])

    def test_second_get_of_a_page_is_a_hit_and_its_links_are_already_cached(self):
        a = object_path("a.gif")
        page = page_path([a])
        self.get(page)
        self.assertIsNotNone(self.prefetched(a))
        mark = self.daemon.mark()
        run = self.get(page, timeout=5)
        self.assertEqual(run.status, 200)
        codes = [r["code"] for r in self.records(page)]
        self.assertEqual(codes[-1], "TCP_HIT")
        self.assertTrue(self.daemon.wait_log(mark, "prefetch: url already cached"))
        self.assertEqual(self.get(a, timeout=5).status, 200)


class DepthOne(PrefetchCase):
    PREFETCH = {"maxdepth": "1"}

    def test_links_of_a_prefetched_page_are_not_followed(self):
        c = object_path("c.gif")
        sub = page_path([c])
        self.get(page_path([sub]))
        self.assertIsNotNone(self.prefetched(sub))
        self.get(object_path("after.gif"))
        self.assertFalse(wait_until(lambda: self.records(c), 1.0))


class DepthTwo(PrefetchCase):
    # A coded page is held whole (and so decoded for its links) only within
    # the download buffer size.
    PREFETCH = {"maxdepth": "2"}
    RULE = {"maxdbuffer": "1M"}

    def test_links_of_a_prefetched_page_are_followed_also_when_it_is_gzip(self):
        for coding in (None, "gzip"):
            with self.subTest(coding=coding):
                c = object_path("c.gif")
                sub = page_path([c], coding=coding)
                self.get(page_path([sub]))
                self.assertIsNotNone(self.prefetched(sub))
                self.assertIsNotNone(self.prefetched(c))


class UrlCommand(PrefetchCase):
    PERMISSIONS = e2e.PERMISSIONS + ",urlcommands"

    def test_prefetch_command_queues_the_url_with_the_clients_lines(self):
        d = object_path("d.gif")
        run = e2e.curl(self.daemon.port, "http://xx--prefetch.%s%s" % (self.origin.host, d),
                       "-H", "X-Probe: 1")
        self.assertEqual(run.status, 404)
        found = wait_until(lambda: self.requests(d), 5.0)
        self.assertTrue(found)
        self.assertEqual(e2e.header_of(found[0], "X-Probe"), "1")
        self.assertIsNone(e2e.header_of(found[0], "User-Agent"))
        self.assertIsNotNone(self.prefetched(d))
        self.get(d)
        self.assertEqual(self.records(d, "127.0.0.1")[-1]["code"], "TCP_HIT")


class QueueSizeTwo(PrefetchCase):
    PREFETCH = {"threads": 0, "queuesize": 2}

    def test_a_full_queue_refuses_the_rest(self):
        mark = self.daemon.mark()
        self.get(page_path([object_path("q%d.gif" % i) for i in range(5)]))
        line = "prefetch: max quesize: 2 cannot add this request into prefetch queue"
        self.assertTrue(wait_until(lambda: self.daemon.log_since(mark).count(line) == 3, 5.0),
                        self.daemon.log_since(mark))
        self.assertEqual(self.daemon.log_since(mark).count("url added to queue"), 2)


class HostLimitOne(PrefetchCase):
    PREFETCH = {"threads": 0, "queuesize": 10, "hostlimit": 1}

    def test_one_entry_per_host(self):
        mark = self.daemon.mark()
        self.get(page_path([object_path("h%d.gif" % i) for i in range(4)]))
        line = "prefetch: max hostlimit: 1 cannot add this request into prefetch queue"
        self.assertTrue(wait_until(lambda: self.daemon.log_since(mark).count(line) == 3, 5.0),
                        self.daemon.log_since(mark))
        self.assertEqual(self.daemon.log_since(mark).count("url added to queue"), 1)


class SizeLimit(PrefetchCase):
    PREFETCH = {"maxsize": "4096"}

    def test_failed_prefetches_are_not_stored_and_their_sockets_not_pooled(self):
        big = object_path("big.bin", "bytes=65536", "frame=chunked")
        cut = object_path("cut.bin", "cl=1000", "bytes=600")
        self.get(page_path([big, cut]))
        self.assertIsNotNone(self.prefetched(big))
        self.assertIsNotNone(self.prefetched(cut))
        run = self.get(big)
        self.assertEqual(run.body, e2e.pattern(65536))
        self.assertEqual(self.records(big, "127.0.0.1")[-1]["code"], "TCP_MISS")
        e2e.curl(self.daemon.port, self.url(cut), timeout=5)
        self.assertNotEqual(self.records(cut, "127.0.0.1")[-1]["code"], "TCP_HIT")

        # The next prefetch after a cut one reaches the origin on a new
        # connection: the cut one was not pooled.
        after = object_path("after.gif")
        self.get(page_path([object_path("big2.bin", "bytes=65536"), after]))
        self.assertIsNotNone(self.prefetched(after))
        first = self.requests(big)[0]["conn"]
        self.assertNotEqual(self.requests(after)[0]["conn"], first)


class SlowOrigins(PrefetchCase):
    """Two threads, and a general rule that waits 2 s for a server."""

    PREFETCH = {"threads": 2}
    RULE = {"timeout": "2", "ctimeout": "2", "keeptimeout": "2"}

    def test_a_stalled_origin_holds_a_thread_only_for_the_timeout(self):
        # Both threads are held by origins that wait 30 s: one before the
        # header, one before the body's first block after the header.
        stall = object_path("stall.gif", "delay=30000")
        trickle = object_path("trickle.gif", "bytes=1000", "trickle=30000")
        after = object_path("after.gif")
        start = time.time()
        self.get(page_path([stall, trickle, after], close=True), timeout=5)
        self.assertTrue(wait_until(lambda: self.requests(stall) and self.requests(trickle), 5.0))
        run = self.get(object_path("client.gif", "bytes=100", "close"), timeout=5)
        self.assertEqual(run.body, e2e.pattern(100))
        # Not behind a held thread: below the rule's 2 s time-out.
        self.assertLess(run.elapsed, 1.8)
        self.assertEqual(self.requests(after), [], "a prefetch thread was free")

        # The time-outs free both threads, and the queued link follows.
        for path in (stall, trickle, after):
            self.assertTrue(wait_until(lambda: self.records(path, "prefetch"), 8.0), path)
        self.assertLess(time.time() - start, 15.0)
        # Neither stalled socket was pooled for it.
        held = {self.requests(stall)[0]["conn"], self.requests(trickle)[0]["conn"]}
        self.assertNotIn(self.requests(after)[0]["conn"], held)


class GzipBomb(PrefetchCase):
    # The bomb's 256 KiB of gzip are held whole (within the download
    # buffer size) and decode to 512 MiB, far above the decoding bound.
    RULE = {"maxdbuffer": "1M"}

    def test_a_bomb_on_a_held_page_is_stopped_by_the_decoding_bound(self):
        bomb = object_path("bomb.html", "type=text%2Fhtml", "coding=bomb",
                           "bytes=%d" % (512 << 20))
        after = object_path("after.gif")
        before = peak_memory_kib(self.daemon.pid)
        mark = self.daemon.mark()
        run = self.get(page_path([bomb, after]), timeout=5)
        self.assertIn(b"after.gif", run.body)
        self.assertIsNotNone(self.prefetched(bomb))
        self.assertTrue(self.daemon.wait_log(mark, "failed to decompress gzip encoded content"))
        # The thread goes on with the next link, and memory stayed far
        # below the bomb's decoded size.
        self.assertIsNotNone(self.prefetched(after))
        self.assertTrue(self.daemon.alive())
        self.assertLess(peak_memory_kib(self.daemon.pid) - before, 256 << 10)
        # The stored object is the origin's bytes; a client that cannot
        # take gzip gets the failure page, never the decoded bomb.
        run = e2e.curl(self.daemon.port, self.url(bomb))
        self.assertEqual(run.status, 502)
        self.assertLess(len(run.body), 1 << 20)


class FtpLink(PrefetchCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.anon = os.path.join(PEERS["tmp"], "ftp-anon")
        alice = os.path.join(PEERS["tmp"], "ftp-alice")
        os.makedirs(os.path.join(cls.anon, "pub"))
        os.makedirs(alice)
        with open(os.path.join(cls.anon, "pub", "f.txt"), "wb") as f:
            f.write(b"prefetched over ftp\n")
        with open(os.path.join(alice, "priv.txt"), "wb") as f:
            f.write(b"alice only\n")
        cls.ftplog = os.path.join(PEERS["tmp"], "ftp.log")
        open(cls.ftplog, "w").close()
        # A peer that fails to start raises here, after the daemon of the
        # class started: the class's clean-up (not its tear-down, which
        # only follows a set-up that succeeded) stops that daemon.
        cls.ftp, cls.fport = e2e.start_reporting(
            [e2e.PYTHON, os.path.join(e2e.SOURCE_DIR, "tests", "peers", "ftp_server.py"),
             cls.anon, alice, cls.ftplog], os.path.join(PEERS["tmp"], "ftp.err"))
        cls.addClassCleanup(e2e.stop_process, cls.ftp)

    @classmethod
    def tearDownClass(cls):
        e2e.stop_process(cls.ftp)
        super().tearDownClass()

    def test_an_ftp_link_is_prefetched(self):
        link = "ftp://127.0.0.1:%d/pub/f.txt" % self.fport
        self.get(page_path([link]))
        found = wait_until(lambda: [r for r in self.daemon.access_records()
                                    if r["url"] == link and r["client"] == "prefetch"], 5.0)
        self.assertTrue(found, self.daemon.log()[-3000:])
        run = e2e.curl(self.daemon.port, link)
        self.assertEqual(run.body, b"prefetched over ftp\n")
        codes = [r["code"] for r in self.daemon.access_records()
                 if r["url"] == link and r["client"] == "127.0.0.1"]
        self.assertEqual(codes, ["TCP_HIT"])

    def test_a_login_of_a_link_is_never_lent_to_an_anonymous_request(self):
        link = "ftp://alice:secret@127.0.0.1:%d/priv.txt" % self.fport
        key = "ftp://127.0.0.1:%d/priv.txt" % self.fport
        self.get(page_path([link]))
        self.assertTrue(wait_until(lambda: [r for r in self.daemon.access_records()
                                            if r["url"] == key and r["client"] == "prefetch"],
                                   5.0), self.daemon.log()[-3000:])
        with open(self.ftplog) as f:
            before = f.read()
        self.assertIn("USER alice", before)
        run = e2e.curl(self.daemon.port, "ftp://127.0.0.1:%d/" % self.fport)
        self.assertIn(b"pub", run.body)
        self.assertNotIn(b"priv.txt", run.body)
        with open(self.ftplog) as f:
            after = f.read()[len(before):]
        self.assertIn("CONNECT", after)
        self.assertIn("USER anonymous", after)


if __name__ == "__main__":
    unittest.main()
