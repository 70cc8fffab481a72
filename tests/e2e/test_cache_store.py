#!/usr/bin/python3
"""The cache's disk store end to end: restart, crash, damaged files,
cleaning and a full disk.

Each class starts its daemon with e2e_support's cache_section (caching on,
64 MiB of memory with 8 MiB free extra, one store in a directory of its
own, one refresh rule: cacheable, ages 0/86400/3600, factor 20) and the
changes its cases need, stops it with SIGTERM or SIGKILL and starts it
again on the same directory. One scripted origin serves the module. The
module runs under TZ=America/New_York, so that the cache clock is not the
system clock.

An object's file is STORE/HH/MD5: HH the two hex digits of the key's hash
in 256 chains, MD5 the hex digest of the key (the URL with its port).
"""
import hashlib
import http.client
import os
import re
import subprocess
import sys
import tempfile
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
FATAL = ("System Unstable", "ASSERTION:")

PEERS = {}


def setUpModule():
    e2e.module_origin_start(PEERS, "cachestore")


def tearDownModule():
    e2e.module_origin_stop(PEERS)


def hash_key(size, text):
    """The daemon's string hash of text into size chains."""
    total = 0
    for byte in text.encode("latin-1"):
        c = byte - 256 if byte > 127 else byte
        total = (total + c * 20 + (c >> 2) + (c >> 4) + 8111) & 0xFFFFFFFF
    return total % size


def object_file(store, key):
    return os.path.join(store, "%.2x" % hash_key(256, key),
                        hashlib.md5(key.encode("latin-1")).hexdigest())


def journal_keys(store):
    """The keys of the store's journal records, in order."""
    text = e2e.read_file(os.path.join(store, "journal")).decode("latin-1")
    keys = []
    for line in text.split("\n"):
        fields = line.split("\t")
        if len(fields) >= 5:
            keys.append(fields[1])
    return keys


class StoreCase(e2e.StoreDaemonCase):
    """One daemon per class with the cache section and CACHE's changes."""

    PEERS = PEERS
    CACHE = {}
    WRAP = ()

    @classmethod
    def daemon_arguments(cls):
        return {"sections": {"cache": cache_section(cls.store, **cls.CACHE)},
                "wrap": cls.wrap()}

    @classmethod
    def wrap(cls):
        return list(cls.WRAP)

    def get(self, url, *opts, timeout=e2e.CURL_TIMEOUT):
        return self.curl_ok(url, *opts, timeout=timeout)

    def fetch(self, url, size, code):
        """One GET of url: the whole pattern body, logged with code."""
        count = len(self.records(url))
        run = self.get(url)
        self.assertEqual(run.status, 200, run.headers)
        self.assertEqual(len(run.body), size)
        self.assertTrue(run.body == pattern(size), "body differs")
        found = e2e.wait_until(lambda: len(self.records(url)) > count, 5.0)
        self.assertTrue(found, "no access record for %s" % url)
        self.assertEqual(self.records(url)[count]["code"], code,
                         self.records(url)[count]["line"])
        return run

    def records(self, url):
        return [r for r in self.daemon.access_records() if r["url"] == url]

    def restart(self):
        """SIGTERM (exit status 0), then a new start on the same files."""
        self.assertEqual(self.daemon.stop(), 0)
        mark = self.daemon.mark()
        self.daemon.start()
        return mark

    def assert_no_fatal(self):
        log = self.daemon.log()
        for text in FATAL:
            self.assertNotIn(text, log)
        self.assertTrue(self.daemon.alive())


class RestartTest(StoreCase):
    """SIGTERM rewrites the journal; the next start knows the objects."""

    def test_restart(self):
        url = self.origin.url("bytes=40000/%s/%s" % (MAX_AGE, token()))
        stored = time.time()
        self.fetch(url, 40000, "TCP_MISS")
        path = object_file(self.store, url)
        self.assertTrue(e2e.wait_until(lambda: os.path.isfile(path), 2.0),
                        os.listdir(self.store))
        mark = self.daemon.mark()
        self.assertEqual(self.daemon.stop(), 0)
        text = self.daemon.log_since(mark)
        lines = ["advice: cache: starting graceful exit",
                 "cache: writing new journal for %s" % self.store,
                 "advice: cache: graceful exit done"]
        places = [text.find(line) for line in lines]
        self.assertTrue(all(p >= 0 for p in places), text[-3000:])
        self.assertEqual(places, sorted(places))
        self.assertIn(url, journal_keys(self.store))
        self.assertLess(abs(os.stat(path).st_mtime - stored), 5)

        mark = self.daemon.mark()
        self.daemon.start()
        self.assertIn("cache: reading journal: %s/journal" % self.store,
                      self.daemon.log_since(mark))
        run = self.fetch(url, 40000, "TCP_HIT")
        self.assertLess(int(run.replies[0].header("Age") or "999"), 60)
        self.assertEqual(len(self.origin.requests_of(token_of(url))), 1)
        self.assert_no_fatal()


def token_of(url):
    return re.search(r"id=t\d+", url).group(0)


class CrashTest(StoreCase):
    """kill -9 during a download: the complete object survives, the cut
    one is dropped and its file deleted."""

    def test_crash(self):
        whole = self.origin.url("bytes=30000/%s/%s" % (MAX_AGE, token()))
        self.fetch(whole, 30000, "TCP_MISS")
        cut = self.origin.url("bytes=%d/trickle=100/block=65536/%s/%s"
                              % (2 * MIB, MAX_AGE, token()))
        curl = threading.Thread(
            target=e2e.curl, args=(self.daemon.port, cut), daemon=True)
        curl.start()
        path = object_file(self.store, cut)
        self.assertTrue(e2e.wait_until(lambda: os.path.exists(path), 3.0),
                        "the download's file %s never appeared" % path)
        time.sleep(0.5)
        self.daemon.kill()
        curl.join(10)
        self.daemon.start()
        self.assertTrue(e2e.wait_until(lambda: not os.path.exists(path), 1.0),
                        "the cut download's file is still there")
        self.fetch(whole, 30000, "TCP_HIT")
        self.assertEqual(len(self.origin.requests_of(token_of(whole))), 1)
        self.fetch(cut.replace("trickle=100/", ""), 2 * MIB, "TCP_MISS")
        self.assert_no_fatal()


def truncate_half(path):
    os.truncate(path, os.path.getsize(path) // 2)


def empty(path):
    os.truncate(path, 0)


def overwrite_first_line(path):
    with open(path, "r+b") as f:
        first = f.readline().rstrip(b"\r\n")
        f.seek(0)
        f.write(b"X" * len(first))


def flip_body_byte(path):
    with open(path, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        byte = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([byte[0] ^ 0x01]))


def fifo(path):
    os.unlink(path)
    os.mkfifo(path)


def directory(path):
    os.unlink(path)
    os.mkdir(path)


FAILED_OPEN = "cache: failed to open cache file: %s"
CORRUPT = "cache: corrupt object: %s"
MISMATCH = "cache: md5 check: mismatch"


class DamagedFilesTest(StoreCase):
    """Files damaged while the daemon is down: each is refused, the client
    gets the origin's body, and the next request is a hit again. The
    store checks digests, which come before the header is read."""

    CACHE = {"store_md5": "true"}
    ROWS = [(truncate_half, FAILED_OPEN), (empty, FAILED_OPEN),
            (flip_body_byte, MISMATCH), (overwrite_first_line, MISMATCH),
            (fifo, FAILED_OPEN), (directory, FAILED_OPEN)]

    def test_damaged_files(self):
        urls = []
        for damage, _ in self.ROWS:
            url = self.origin.url("bytes=20000/%s/%s/%s"
                                  % (damage.__name__, MAX_AGE, token()))
            self.fetch(url, 20000, "TCP_MISS")
            urls.append(url)
        for url in urls:
            path = object_file(self.store, url)
            self.assertTrue(e2e.wait_until(lambda: os.path.isfile(path), 2.0),
                            path)
        self.assertEqual(self.daemon.stop(), 0)
        for (damage, _), url in zip(self.ROWS, urls):
            damage(object_file(self.store, url))
        self.daemon.start()
        for (damage, line), url in zip(self.ROWS, urls):
            with self.subTest(damage=damage.__name__):
                mark = self.daemon.mark()
                self.fetch(url, 20000, "TCP_MISS")
                text = self.daemon.log_since(mark)
                expected = line % url if "%s" in line else line
                self.assertIn(expected, text)
                self.fetch(url, 20000, "TCP_HIT")
                self.assertEqual(len(self.origin.requests_of(token_of(url))), 2)
        self.assert_no_fatal()


class CorruptHeaderTest(DamagedFilesTest):
    """Without digests a damaged header is read, and refused."""

    CACHE = {}
    ROWS = [(overwrite_first_line, CORRUPT), (truncate_half, FAILED_OPEN)]


class CleaningTest(StoreCase):
    """A store over its limit: the oldest object goes, file and record."""

    CACHE = {"store_size": "12500000", "store_free": "0",
             "cleaninterval": "1"}

    def test_cleaning(self):
        size = 3000000
        mark = self.daemon.mark()
        urls = [self.origin.url("bytes=%d/%s/%s" % (size, MAX_AGE, token()))
                for _ in range(5)]
        for i, url in enumerate(urls):
            if i:
                time.sleep(2.1)
            self.fetch(url, size, "TCP_MISS")
        first = object_file(self.store, urls[0])
        self.assertTrue(e2e.wait_until(lambda: not os.path.exists(first),
                                       1.0), "object 1's file is still there")
        self.assertEqual(self.daemon.log_since(mark).count(
            "cleaning triggered"), 1, self.daemon.log_since(mark)[-3000:])
        for url in urls[1:]:
            self.fetch(url, size, "TCP_HIT")
        self.assertEqual(self.daemon.stop(), 0)
        self.assertEqual(sorted(set(journal_keys(self.store))),
                         sorted(urls[1:]))
        self.daemon.start()
        self.fetch(urls[0], size, "TCP_MISS")
        self.assert_no_fatal()


def proxied_statuses(port, host, urls):
    """GETs of urls through the proxy on port over one keep-alive
    connection (a new one when the proxy closes it): the statuses."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    statuses = []
    try:
        for url in urls:
            conn.request("GET", url, headers={"Host": host,
                                              "Proxy-Connection": "keep-alive"})
            reply = conn.getresponse()
            reply.read()
            statuses.append(reply.status)
            if reply.will_close:
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    finally:
        conn.close()
    return statuses


class DescriptorLimitTest(StoreCase):
    """Stored objects hold no descriptors: with the daemon's limit lowered
    to 256, more stored objects than that leave it able to accept clients
    and connect to the origin."""

    LIMIT = 256

    @classmethod
    def daemon_arguments(cls):
        arguments = super().daemon_arguments()
        arguments["nofile"] = cls.LIMIT
        return arguments

    def statuses_of(self, groups):
        """Each group of URLs on a keep-alive connection of its own, all at
        once: the statuses."""
        results = []

        def client(urls):
            results.append(proxied_statuses(self.daemon.port, self.origin.host, urls))
        threads = [threading.Thread(target=client, args=(g,)) for g in groups]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sum(len(r) for r in results), sum(len(g) for g in groups))
        return [s for r in results for s in r]

    def test_more_objects_than_descriptors(self):
        mark = token()
        stored = [[self.origin.url("bytes=1024/%s/%s-%d-%d" % (MAX_AGE, mark, k, i))
                   for i in range(60)] for k in range(5)]
        self.assertEqual([s for s in self.statuses_of(stored) if s != 200], [])
        descriptors = len(os.listdir("/proc/%d/fd" % self.daemon.pid))
        self.assertLess(descriptors, 100)
        # New URLs, 20 clients at a time: every answer 200.
        more = [[self.origin.url("bytes=1024/%s/%s-new-%d-%d" % (MAX_AGE, mark, k, i))
                 for i in range(5)] for k in range(20)]
        self.assertEqual([s for s in self.statuses_of(more) if s != 200], [])
        self.assertNotIn("Too many open files", self.daemon.log())
        self.assert_no_fatal()


def tmpfs_refusal(directory):
    """Why a 2 MiB tmpfs cannot be mounted on directory in a mount
    namespace of its own, or None when it can."""
    try:
        run = subprocess.run(
            ["unshare", "-m", "--", "mount", "-t", "tmpfs", "-o", "size=2m",
             "tallowfen-e2e", directory],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    if run.returncode != 0:
        return run.stdout.decode("latin-1").strip() or "status %d" % \
            run.returncode
    return None


class FullDiskTest(StoreCase):
    """The store on a 2 MiB tmpfs in the daemon's own mount namespace:
    objects that do not fit are refused, and their clients are served."""

    @classmethod
    def setUpClass(cls):
        probe = tempfile.mkdtemp(prefix="tallowfen-e2e-tmpfs-")
        reason = tmpfs_refusal(probe)
        os.rmdir(probe)
        if reason is not None:
            raise unittest.SkipTest("tmpfs mount refused: %s" % reason)
        super().setUpClass()

    @classmethod
    def wrap(cls):
        return ["unshare", "-m", "--", "sh", "-c",
                'mount -t tmpfs -o size=2m tallowfen-e2e "$0" && exec "$@"',
                cls.store]

    def test_full_disk(self):
        # The full store is logged for the first object it refuses within
        # a cleaning interval, not for each one.
        mark = self.daemon.mark()
        for frame in ("length", "chunked"):
            with self.subTest(frame=frame):
                url = self.origin.url("bytes=%d/frame=%s/%s/%s"
                                      % (4 * MIB, frame, MAX_AGE, token()))
                self.fetch(url, 4 * MIB, "TCP_MISS")
                self.assert_no_fatal()
        text = self.daemon.log_since(mark)
        self.assertTrue(re.search(
            r"error: .*(No space left on device|:%d:)" % 28, text),
            text[-3000:])
        url = self.origin.url("bytes=100000/%s/%s" % (MAX_AGE, token()))
        self.fetch(url, 100000, "TCP_MISS")
        self.fetch(url, 100000, "TCP_HIT")
        self.assertEqual(len(self.origin.requests_of(token_of(url))), 1)
        self.assert_no_fatal()


if __name__ == "__main__":
    unittest.main(verbosity=2)
