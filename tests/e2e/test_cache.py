#!/usr/bin/python3
"""The object cache end to end: hits, read-along, revalidation, dates,
the download page, the maximum size, ICP and clients that stop reading.

Each class starts one daemon with the cache section of e2e_support's
cache_section (caching on, 64 MiB of memory with 8 MiB free extra, one
store in a directory of its own, one refresh rule: cacheable, ages
0/86400/3600, factor 20) and the changes its cases need. One scripted
origin (tests/origin/origin.py) and one bench_origin serve the whole
module. Every URL carries a token of its own, so the origin's records and
the access log tell each case's requests apart.

The module runs under TZ=America/New_York, so that the cache clock is not
the system clock; the dates case repeats under Asia/Tokyo. The store's
restart, crash, damage, cleaning and full-disk cases are in
test_cache_store.py.
"""
import os
import re
import socket
import struct
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import cache_section, pattern, token  # noqa: E402

os.environ["TZ"] = "America/New_York"
time.tzset()

MIB = 1024 * 1024
MAX_AGE = "header=Cache-Control:max-age%3D3600"

# The module's peers: the scripted origin and bench_origin.
PEERS = {}


def setUpModule():
    e2e.module_origin_start(PEERS, "cache")


def tearDownModule():
    bench = PEERS.get("bench")
    if bench is not None:
        bench.kill()
        bench.wait()
        bench.stdout.close()
    e2e.module_origin_stop(PEERS)


def bench_origin():
    """The port of the module's bench_origin, started on first use; None
    when it is not built."""
    if "bench" in PEERS:
        return PEERS["bench_port"]
    build = os.environ.get("TALLOWFEN_BUILD") or os.path.join(
        e2e.SOURCE_DIR, "build")
    path = os.path.join(build, "bench", "bench_origin")
    if not os.access(path, os.X_OK):
        return None
    PEERS["bench"], PEERS["bench_port"] = e2e.start_reporting([path])
    return PEERS["bench_port"]


def free_udp_port():
    """A UDP port on 127.0.0.1 that is free right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CacheCase(e2e.StoreDaemonCase):
    """One daemon per class: the cache section with CACHE's changes, the
    general rule RULE, the template pages PAGES and the environment ENV."""

    PEERS = PEERS
    CACHE = {}
    RULE = None
    PAGES = ()
    ENV = {}

    @classmethod
    def daemon_arguments(cls):
        return {"rule": cls.RULE, "pages": cls.PAGES, "env": dict(cls.ENV),
                "sections": {"cache": cache_section(cls.store, **cls.CACHE)}}

    def get(self, url, *opts, timeout=e2e.CURL_TIMEOUT):
        return self.curl_ok(url, *opts, timeout=timeout)

    def codes(self, url, count):
        """The cache codes of url's access records, once there are count."""
        def found():
            codes = [r["code"] for r in self.daemon.access_records()
                     if r["url"] == url]
            return codes if len(codes) >= count else None
        codes = e2e.wait_until(found, 5.0)
        self.assertTrue(codes, "access records of %s: %r" % (
            url, [r["line"] for r in self.daemon.access_records()
                  if r["url"] == url]))
        return codes

    def records(self, url):
        return [r for r in self.daemon.access_records() if r["url"] == url]

    def seen(self, marker):
        """The origin's requests for marker (after a short settle)."""
        time.sleep(0.1)
        return self.origin.requests_of(marker)

    def assert_pattern(self, body, n):
        self.assertEqual(len(body), n)
        self.assertTrue(body == pattern(n), "body differs from the pattern")


class HitTest(CacheCase):
    """Hits, read-along, revalidation and dates on the cache clock."""

    CACHE = {"icpport": str(free_udp_port())}

    def test_hit_after_miss(self):
        for size in (1024, MIB):
            with self.subTest(size=size):
                mark = token()
                url = self.origin.url("bytes=%d/%s/%s" % (size, MAX_AGE, mark))
                first = self.get(url)
                second = self.get(url)
                self.assert_pattern(first.body, size)
                self.assertEqual(second.body, first.body)
                reply = second.replies[0]
                self.assertRegex(reply.header("X-Cache") or "",
                                 r"^HIT from Tallowfen \S+$")
                self.assertRegex(reply.header("Age") or "", r"^\d+$")
                self.assertLess(int(reply.header("Age")), 60)
                self.assertEqual(len(self.seen(mark)), 1)
                self.assertEqual(self.codes(url, 2), ["TCP_MISS", "TCP_HIT"])
                hit = self.records(url)[1]
                self.assertEqual((hit["status"], hit["size"]), (200, size),
                                 hit["line"])

    # The daemon runs on its default -b, which fixes every client's send
    # buffer at a few KiB: a 10 MiB hit must still stream, taking no longer
    # than the miss that stored it (with slack for a loaded machine; a hit
    # held to one send buffer per delayed acknowledgement takes seconds).
    def test_large_hit_at_default_buffers(self):
        size = 10 * MIB
        mark = token()
        url = self.origin.url("bytes=%d/%s/%s" % (size, MAX_AGE, mark))
        miss = self.get(url, timeout=60)
        hit = self.get(url, timeout=60)
        self.assert_pattern(miss.body, size)
        self.assertTrue(hit.body == miss.body, "the hit's body differs")
        self.assertEqual(self.codes(url, 2), ["TCP_MISS", "TCP_HIT"])
        sys.stderr.write("10 MiB miss %.3f s, hit %.3f s\n"
                         % (miss.elapsed, hit.elapsed))
        self.assertLessEqual(hit.elapsed, miss.elapsed * 2 + 1.0)

    # With violation off, a response that forbids caching is never served
    # from the cache without asking the origin.
    def test_forbidden_response_asks_the_origin(self):
        for directive in ("no-store", "no-cache"):
            with self.subTest(directive=directive):
                mark = token()
                url = self.origin.url(
                    "bytes=2000/ims/header=Cache-Control:%s/%s"
                    % (directive, mark))
                self.assert_pattern(self.get(url).body, 2000)
                self.assert_pattern(self.get(url).body, 2000)
                self.assertEqual(len(self.seen(mark)), 2)
                codes = self.codes(url, 2)
                self.assertNotIn("TCP_HIT", codes)

    def test_read_along(self):
        size = 2 * MIB
        for frame in ("length", "chunked"):
            with self.subTest(frame=frame):
                mark = token()
                url = self.origin.url(
                    "bytes=%d/frame=%s/trickle=62/block=65536/%s/%s"
                    % (size, frame, MAX_AGE, mark))
                bodies = {}

                def client(name):
                    bodies[name] = self.get(url, timeout=30).body
                threads = [threading.Thread(target=client, args=(n,))
                           for n in "ABC"]
                threads[0].start()
                time.sleep(0.5)
                threads[1].start()
                threads[2].start()
                for t in threads:
                    t.join()
                for name in "ABC":
                    self.assert_pattern(bodies[name], size)
                self.assertEqual(len(self.seen(mark)), 1)
                self.assertEqual(sorted(self.codes(url, 3)),
                                 ["TCP_HIT", "TCP_HIT", "TCP_MISS"])

    def test_departed_client_is_recorded_as_departed(self):
        # Client A reads 2 MiB of a new 10 MiB object and leaves; with a
        # reader B joined, the transfer goes on for B. Either way A's
        # record says status 0 and no more than A could have had.
        size = 10 * MIB
        for reader in (False, True):
            with self.subTest(reader=reader):
                mark = token()
                url = self.origin.url("bytes=%d/trickle=20/block=65536/%s/%s"
                                      % (size, MAX_AGE, mark))
                a = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=30)
                a.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                           % (url, self.origin.host)).encode())
                got = 0
                while got < 2 * MIB:
                    data = a.recv(65536)
                    self.assertTrue(data, "A's answer ended early")
                    got += len(data)
                bodies = []
                b = threading.Thread(target=lambda: bodies.append(
                    self.get(url, timeout=60).body))
                if reader:
                    b.start()
                    time.sleep(0.5)
                a.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                a.close()
                if reader:
                    b.join()
                    self.assert_pattern(bodies[0], size)

                def a_record():
                    found = [r for r in self.records(url) if r["code"] == "TCP_MISS"]
                    return found or None
                found = e2e.wait_until(a_record, 10.0)
                self.assertTrue(found, [r["line"] for r in self.records(url)])
                self.assertEqual(found[0]["status"], 0, found[0]["line"])
                self.assertLess(found[0]["size"], size, found[0]["line"])
                self.assertGreaterEqual(found[0]["size"], MIB, found[0]["line"])

    def test_many_readers_at_once(self):
        # Ten keep-alive clients ask for a new 100 KiB object at the same
        # instant, round after round: every answer is whole within 2 s and
        # every connection is ready for its next request. bench_origin's
        # "/c/" objects are fresh for an hour, so nine clients read along;
        # its other paths give objects without a lifetime, so every reader
        # revalidates while the object is written, and a failed
        # revalidation invalidates the object under the other readers.
        port = bench_origin()
        if port is None:
            self.skipTest("bench_origin is not built")
        rows = [("c/", 40), ("", 10)]
        if not cacheable_bench_path(port):
            rows = [("", 10)]
        for prefix, rounds in rows:
            with self.subTest(prefix=prefix):
                self.assertEqual(readers_at_once(self.daemon.port, port,
                                                 prefix, rounds), [])

    def test_revalidation(self):
        # (origin path, client options, cache code of the second GET, the
        # origin's requests with If-Modified-Since or not). A 304 that does
        # not confirm the copy is no answer to the client's plain GET: the
        # body is asked for again.
        rows = [
            ("ims=same/header=Cache-Control:must-revalidate", (),
             "TCP_REFRESH_HIT", [False, True]),
            ("ims=same/" + MAX_AGE, ("-H", "Cache-Control: no-cache"),
             "TCP_REFRESH_HIT", [False, True]),
            ("ims=other/header=Cache-Control:must-revalidate", (),
             "TCP_REFRESH_MISS", [False, True, False]),
        ]
        for path, opts, code, conditional in rows:
            with self.subTest(path=path, opts=opts):
                mark = token()
                url = self.origin.url("bytes=3000/%s/%s" % (path, mark))
                log = self.daemon.mark()
                self.assert_pattern(self.get(url).body, 3000)
                second = self.get(url, *opts)
                self.assertEqual(second.status, 200, second.headers)
                self.assert_pattern(second.body, 3000)
                seen = self.seen(mark)
                self.assertEqual(
                    [e2e.header_of(r, "If-Modified-Since") is not None
                     for r in seen], conditional)
                codes = self.codes(url, 2)
                self.assertEqual(codes, ["TCP_MISS", code])
                self.assertEqual(self.records(url)[1]["status"], 200)
                validated = "cache: validated: %s" % url
                if code == "TCP_REFRESH_HIT":
                    self.assertIn(validated, self.daemon.log_since(log))
                else:
                    self.assertNotIn(validated, self.daemon.log_since(log))

    def test_expires_zero_revalidated_at_every_hit(self):
        mark = token()
        url = self.origin.url("bytes=700/ims=same/header=Expires:0/%s" % mark)
        for _ in range(3):
            self.assert_pattern(self.get(url).body, 700)
        seen = self.seen(mark)
        self.assertEqual(len(seen), 3)
        self.assertEqual([e2e.header_of(r, "If-Modified-Since") is not None
                          for r in seen], [False, True, True])
        self.assertEqual(self.codes(url, 3),
                         ["TCP_MISS", "TCP_REFRESH_HIT", "TCP_REFRESH_HIT"])

    def test_dates_on_the_cache_clock(self):
        check_dates(self)

    def test_icp(self):
        # The ICP client of the upstream-peers tests.
        import test_upstream_peers as peers
        client = peers.IcpServerTest("test_hit_for_cached_url")
        port = int(self.CACHE["icpport"])
        self.assertTrue(self.daemon.wait_log(
            0, "ICP: network: listening on port *:%d" % port),
            self.daemon.log())
        url = self.origin.url("bytes=500/%s/%s" % (MAX_AGE, token()))
        self.get(url)
        self.assertEqual(self.codes(url, 1), ["TCP_MISS"])
        self.assertEqual(client.query(port, url, 0x4001)[0], client.HIT)
        other = self.origin.url("bytes=500/%s/%s" % (MAX_AGE, token()))
        self.assertEqual(client.query(port, other, 0x4002)[0], client.MISS)


def check_dates(case):
    """An Expires 600 s ahead is a hit without asking the origin; one
    600 s past is revalidated."""
    rows = [("expires=+600", ["TCP_MISS", "TCP_HIT"], 1),
            ("expires=-600", ["TCP_MISS", "TCP_REFRESH_MISS"], 2)]
    for path, codes, requests in rows:
        with case.subTest(path=path, tz=case.ENV.get("TZ", os.environ["TZ"])):
            mark = token()
            url = case.origin.url("bytes=800/%s/%s" % (path, mark))
            case.assert_pattern(case.get(url).body, 800)
            case.assert_pattern(case.get(url).body, 800)
            seen = case.seen(mark)
            case.assertEqual(len(seen), requests)
            if requests == 2:
                case.assertIsNotNone(
                    e2e.header_of(seen[1], "If-Modified-Since"), seen[1])
            case.assertEqual(case.codes(url, 2), codes)


class TokyoDatesTest(CacheCase):
    """The dates case again east of Greenwich."""

    ENV = {"TZ": "Asia/Tokyo"}

    def test_dates_on_the_cache_clock(self):
        check_dates(self)


class ViolationTest(CacheCase):
    """violation on: an object whose response forbade caching is served
    from the cache, but as expired, so every hit is revalidated."""

    CACHE = {"violation": "true"}

    def test_forbidden_response_is_revalidated(self):
        for directive in ("no-store", "no-cache"):
            with self.subTest(directive=directive):
                mark = token()
                url = self.origin.url(
                    "bytes=2000/ims=same/header=Cache-Control:%s/%s"
                    % (directive, mark))
                self.assert_pattern(self.get(url).body, 2000)
                self.assert_pattern(self.get(url).body, 2000)
                seen = self.seen(mark)
                self.assertEqual(len(seen), 2)
                self.assertIsNotNone(
                    e2e.header_of(seen[1], "If-Modified-Since"), seen[1])
                self.assertEqual(self.codes(url, 2),
                                 ["TCP_MISS", "TCP_REFRESH_HIT"])


class DownloadPageTest(CacheCase):
    """A held body that outlasts the buffer wait: its client gets the
    "downloading" page, and so do clients that come while it is fetched."""

    RULE = {"bufferwait": "1", "maxdbuffer": "4M"}
    PAGES = [{"name": "downloading", "content_name": "downloading.html",
              "content": "@TRANSFERRED@ @SIZE@ @MTIME@\n",
              "mimetype": "text/html", "status": "200", "type": "file",
              "parse": "true"}]

    def page(self, run):
        self.assertEqual(run.status, 200, run.headers)
        m = re.match(rb"^(\d+) (\d+) (\d+)\n$", run.body)
        self.assertTrue(m, run.body[:200])
        transferred, size, mtime = (int(v) for v in m.groups())
        # MTIME is the store time on the cache clock.
        self.assertLess(abs(mtime - (time.time() + time.timezone)), 120)
        return transferred, size

    def test_download_page(self):
        mark = token()
        url = self.origin.url("chunks=1000*30/trickle=100/block=100000/%s/%s"
                              % (MAX_AGE, mark))
        start = time.time()
        # The wait is counted in whole seconds: the page comes within 1 s
        # and a little.
        first = self.get(url, "--http1.0")
        self.assertLess(first.elapsed, 2.0)
        transferred1, size1 = self.page(first)
        self.assertEqual(size1, 0)
        self.assertGreater(transferred1, 0)
        time.sleep(max(0.3, start + 1.5 - time.time()))
        transferred2, size2 = self.page(self.get(url))
        self.assertGreater(transferred2, transferred1)
        # After the end of the download (3 s) the object is a whole hit.
        time.sleep(max(0.0, start + 4.0 - time.time()))
        last = self.get(url)
        self.assert_pattern(last.body, 30000)
        self.assertEqual(last.replies[0].header("Content-Length"), "30000")
        # The clients sent the page are not logged.
        self.assertEqual(self.codes(url, 2)[-1], "TCP_HIT")
        self.assertEqual(len(self.seen(mark)), 1)


class MaxSizeTest(CacheCase):
    """An unsized body that passes the maximum object size mid-transfer."""

    CACHE = {"maxsize": "1000000"}

    def test_maximum_size_mid_transfer(self):
        mark = token()
        url = self.origin.url("chunks=65536*46/bytes=3000000/%s/%s"
                              % (MAX_AGE, mark))
        log = self.daemon.mark()
        self.assert_pattern(self.get(url).body, 3000000)
        text = self.daemon.log_since(log)
        self.assertEqual(len(re.findall(
            r"debug: cache: invalidating object: file size: \d+ exceeds "
            r"maxsize: 1000000", text)), 1, text[-3000:])
        self.assert_pattern(self.get(url).body, 3000000)
        self.assertEqual(self.codes(url, 2), ["TCP_MISS", "TCP_MISS"])
        self.assertEqual(len(self.seen(mark)), 2)


def readers_at_once(proxy, port, prefix, rounds, size=102400, clients=10):
    """Rounds of clients on keep-alive connections to the daemon on proxy
    asking at once for bench_origin's PREFIX-ROUND/SIZE; the answers that
    were not a whole 200 within 2 s, as (client, round, what)."""
    socks = [socket.create_connection(("127.0.0.1", proxy))
             for _ in range(clients)]
    barrier = threading.Barrier(clients)
    failures = []
    run = token().replace("=", "")

    def client(i):
        reader = ReplyReader(socks[i])
        for n in range(rounds):
            url = "http://127.0.0.1:%d/%s%s-%d/%d" % (port, prefix, run, n,
                                                      size)
            try:
                barrier.wait(10)
            except threading.BrokenBarrierError:
                failures.append((i, n, "round abandoned"))
                return
            start = time.time()
            try:
                socks[i].sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                  "Proxy-Connection: keep-alive\r\n\r\n"
                                  % (url, port)).encode())
                status, body = reader.reply(start + 2.0)
            except (OSError, ValueError) as e:
                failures.append((i, n, "error %s" % e))
                barrier.abort()
                return
            if status != 200 or len(body) != size:
                failures.append((i, n, status, len(body)))
    threads = [threading.Thread(target=client, args=(i,))
               for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in socks:
        s.close()
    return failures


def cacheable_bench_path(port):
    """Whether bench_origin's "/c/" paths carry a Cache-Control line."""
    with socket.create_connection(("127.0.0.1", port), 2) as s:
        s.sendall(b"GET /c/1 HTTP/1.1\r\nHost: x\r\n\r\n")
        status, body = ReplyReader(s).reply(time.time() + 2)
        return b"cache-control" in ReplyReader.last_head.lower()


class StalledClientTest(CacheCase):
    """Clients that stop reading (their windows closed), with the request's
    time-out at 2 s and the daemon on its default -b."""

    RULE = {"timeout": "2"}

    def stalled(self, url):
        """A client socket that asked for url, read its first bytes and
        then reads nothing."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", self.daemon.port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                   % (url, self.origin.host)).encode())
        self.assertTrue(s.recv(1024))
        return s

    def departed(self, url, code):
        """url's record of a departed client (status 0) with code, once
        there is one (within 15 s), else None."""
        def found():
            records = [r for r in self.records(url)
                       if r["code"] == code and r["status"] == 0]
            return records[0] if records else None
        return e2e.wait_until(found, 15.0)

    def assert_closed(self, s, size):
        """The daemon closed the stalled client's connection, short of the
        body's size."""
        got = 0
        while True:
            data = s.recv(262144)
            if not data:
                break
            got += len(data)
        self.assertLess(got, size)

    # A stalled hit holds neither its worker nor the object beyond the
    # time-out, and other clients' hits of the object go on meanwhile.
    def test_stalled_hit(self):
        size = 10 * MIB
        url = self.origin.url("bytes=%d/%s/%s" % (size, MAX_AGE, token()))
        self.assert_pattern(self.get(url, timeout=60).body, size)
        s = self.stalled(url)
        try:
            start = time.monotonic()
            self.assert_pattern(self.get(url, timeout=60).body, size)
            record = self.departed(url, "TCP_HIT")
            waited = time.monotonic() - start
            self.assertTrue(record, [r["line"] for r in self.records(url)])
            self.assertLess(record["size"], size, record["line"])
            self.assertGreaterEqual(waited, 1.5)
            self.assert_closed(s, size)
        finally:
            s.close()
        reply = self.get(url, timeout=60).replies[0]
        self.assertRegex(reply.header("X-Cache") or "", r"^HIT from ")

    # A stalled miss ends at the time-out too; the cut object is not kept.
    def test_stalled_miss(self):
        size = 10 * MIB
        url = self.origin.url("bytes=%d/%s/%s" % (size, MAX_AGE, token()))
        s = self.stalled(url)
        try:
            record = self.departed(url, "TCP_MISS")
            self.assertTrue(record, [r["line"] for r in self.records(url)])
            self.assertLess(record["size"], size, record["line"])
            self.assert_closed(s, size)
        finally:
            s.close()
        self.assert_pattern(self.get(url, timeout=60).body, size)
        self.assertEqual(self.codes(url, 2), ["TCP_MISS", "TCP_MISS"])


class ReplyReader:
    """Reads replies (Content-Length or chunked) from a keep-alive socket,
    each by a deadline."""

    last_head = b""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self, deadline):
        left = deadline - time.time()
        if left <= 0:
            raise ValueError("deadline passed with %d bytes" % len(self.buf))
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(262144)
        except socket.timeout:
            raise ValueError("deadline passed with %d bytes" % len(self.buf))
        if not data:
            raise ValueError("closed")
        self.buf += data

    def take(self, n, deadline):
        while len(self.buf) < n:
            self.fill(deadline)
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def line(self, deadline):
        while b"\r\n" not in self.buf:
            self.fill(deadline)
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def reply(self, deadline):
        while b"\r\n\r\n" not in self.buf:
            self.fill(deadline)
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        ReplyReader.last_head = head
        status = int(head.split(b" ")[1])
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        if length:
            return status, self.take(int(length.group(1)), deadline)
        if re.search(rb"(?im)^transfer-encoding:\s*chunked", head):
            body = b""
            while True:
                size = int(self.line(deadline).split(b";")[0], 16)
                if size == 0:
                    while self.line(deadline):
                        pass
                    return status, body
                body += self.take(size, deadline)
                self.line(deadline)
        raise ValueError("a reply without length: %r" % head[:200])


if __name__ == "__main__":
    unittest.main(verbosity=2)
