"""Limits through the daemon: a time-window refusal and its records, a
request count, download and upload quotas shared across requests, rates
per connection and shared, rate 0 as no throttle, and the "limits" URL
command. Each case's requests carry a path segment "case=NAME" that a
profiles rule turns into the profile NAME, which selects its limits rule.

Prints the measured / configured rate ratios on standard error."""
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (Daemon, curl, interface_name,  # noqa: E402
                         limits_section, module_origin_start,
                         module_origin_stop, profiles_section, token,
                         wait_until)

PEERS = {}

RATE = 200000

CASES = ["block", "max", "down", "up", "rate", "shared", "quota-only", "zero"]

LIMITS = [
    {"type": "block", "profiles": "block"},
    {"requests": "3", "profiles": "max"},
    {"download": "1000000", "profiles": "down"},
    {"upload": "1000", "profiles": "up"},
    {"rate": str(RATE), "profiles": "rate"},
    {"rate": str(RATE), "flags": "shared-rate", "profiles": "shared"},
    {"download": "100M", "profiles": "quota-only"},
    {"rate": "3000", "profiles": "zero"},
    {"rate": "0", "profiles": "zero"},
]


def setUpModule():
    module_origin_start(PEERS, "limits")


def tearDownModule():
    module_origin_stop(PEERS)


def time_total(run):
    """curl's %{time_total}, written to its standard error."""
    found = re.findall(r"TIME_TOTAL=([0-9.]+)", run.trace)
    return float(found[-1])


TIMED = ("-w", "%{stderr}TIME_TOTAL=%{time_total}\n")


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        profiles = profiles_section(*[
            {"path": r"/case=%s(/|$)" % name, "add": name} for name in CASES])
        cls.daemon = Daemon(PEERS["tmp"], "limits",
                            permissions="interface,proxy,transparent,"
                                        "hostheader,connect,urlcommands",
                            sections={"profiles": profiles,
                                      "limits": limits_section(*LIMITS)},
                            env={"TZ": "UTC"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def url(self, case, *segments):
        return self.origin.url("/".join(("case=" + case,) + segments
                                        + (token(),)))

    def get(self, url, *opts, timeout=30):
        run = curl(self.daemon.port, url, *opts, timeout=timeout)
        self.assertEqual(run.rc, 0, run.trace)
        return run

    def test_time_window_refusal_and_its_records(self):
        mark = self.daemon.mark()
        before = self.daemon.counts()
        url = self.url("block")
        run = self.get(url)
        self.assertEqual(run.status, 200)
        self.assertIn(b"Page Blocked", run.body)
        self.assertEqual(self.origin.requests(url.rsplit("/", 1)[-1]), [])
        self.assertTrue(self.daemon.wait_log(
            mark, "limits: blocked: time limit restrictions"))
        after = self.daemon.counts()
        self.assertEqual((after[0] - before[0], after[1] - before[1]), (1, 1))
        access = self.daemon.access_records()[-1]
        self.assertEqual((access["code"], access["status"], access["peer"]),
                         ("TCP_DENIED", 403, "DIRECT/tallowfen"))
        extended = self.daemon.extended_records()[-1]
        self.assertEqual(extended["status"], 403)
        self.assertEqual(extended["filter"],
                         "limit-section time limit restrictions")

    def test_fourth_request_gets_maxrequests(self):
        for k in range(3):
            run = self.get(self.url("max"))
            self.assertEqual(run.status, 200, k)
            self.assertNotIn(b"Request limit exceeded", run.body)
        before = self.daemon.counts()
        run = self.get(self.url("max"))
        self.assertIn(b"Request limit exceeded", run.body)
        after = self.daemon.counts()
        self.assertEqual((after[0] - before[0], after[1] - before[1]), (1, 1))
        extended = self.daemon.extended_records()[-1]
        self.assertEqual(extended["filter"],
                         "limit-section max-requests restrictions")

    def test_download_quota(self):
        mark = self.daemon.mark()
        run = self.get(self.url("down", "bytes=600000"))
        self.assertEqual(len(run.body), 600000)
        self.assertTrue(self.daemon.wait_log(
            mark, "limits: transfer download limit: 1000000"))
        # 400,000 left: a longer body with a length is refused
        mark = self.daemon.mark()
        run = self.get(self.url("down", "bytes=600000"))
        self.assertIn(b"Download transfer limit exceeded", run.body)
        self.assertIn("limits: transfer download limit: 400000",
                      self.daemon.log_since(mark))
        # one without a length is cut near what is left
        run = curl(self.daemon.port,
                   self.url("down", "bytes=600000", "frame=close"),
                   timeout=30)
        self.assertLess(len(run.body), 600000)
        self.assertGreater(len(run.body), 300000)

    def test_upload_quota_refuses_the_next_body_on_the_connection(self):
        body = "u" * 2000
        first = self.url("up", "echo")
        second = self.url("up", "echo")
        opts = ["-H", "Expect:", "--data-binary", body]
        run = curl(self.daemon.port, first, *opts, then=[(second, opts)])
        self.assertEqual(run.replies[0].status, 200, run.trace)
        self.assertEqual(run.replies[0].body, body.encode())
        self.assertEqual(run.replies[1].status, 200, run.trace)
        self.assertIn(b"Upload transfer limit exceeded", run.replies[1].body)
        self.assertEqual(self.origin.requests(second.rsplit("/", 1)[-1]), [])

    def test_rate_per_connection(self):
        run = self.get(self.url("rate", "bytes=1000000"), *TIMED)
        self.assertEqual(len(run.body), 1000000)
        seconds = time_total(run)
        ratio = 1000000 / seconds / RATE
        sys.stderr.write("\nlimits: measured / configured rate %.3f "
                         "(%.2f s for 1,000,000 bytes at %d B/s)\n"
                         % (ratio, seconds, RATE))
        # The throttle holds the transfer to the rate; a busy machine can
        # only make it slower, so the upper bound just catches a throttle
        # that waits far more than it must.
        self.assertGreater(seconds, 5 * 0.85)
        self.assertLess(seconds, 5 * 2)

    def test_shared_rate(self):
        runs = [None, None]

        def fetch(k):
            runs[k] = curl(self.daemon.port,
                           self.url("shared", "bytes=500000"), *TIMED,
                           timeout=30)
        threads = [threading.Thread(target=fetch, args=(k,)) for k in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = [time_total(r) for r in runs]
        for r in runs:
            self.assertEqual(len(r.body), 500000, r.trace)
        ratio = 1000000 / max(seconds) / RATE
        sys.stderr.write("\nlimits: shared rate, measured / configured %.3f "
                         "(%.2f s and %.2f s)\n"
                         % (ratio, seconds[0], seconds[1]))
        for s in seconds:
            self.assertGreater(s, 5 * 0.8)
            self.assertLess(s, 5 * 2)
        self.assertLess(abs(seconds[0] - seconds[1]), 2.0)

    def test_rate_zero_does_not_throttle(self):
        # rates 3000 then 0: the 0 replaces the 3000
        run = self.get(self.url("zero", "bytes=1000000"), *TIMED)
        self.assertEqual(len(run.body), 1000000)
        self.assertLess(time_total(run), 10)

        # a quota-only rule against a daemon with limits off
        off = Daemon(PEERS["tmp"], "limits-off",
                     sections={"limits": limits_section(enabled=False)})
        try:
            size = 20 * 1024 * 1024
            base = curl(off.port, self.url("quota-only", "bytes=%d" % size),
                        *TIMED, timeout=60)
            limited = self.get(self.url("quota-only", "bytes=%d" % size),
                               *TIMED, timeout=60)
        finally:
            off.stop()
        self.assertEqual(len(base.body), size)
        self.assertEqual(len(limited.body), size)
        sys.stderr.write("\nlimits: 20 MiB through a quota-only rule %.3f s, "
                         "limits off %.3f s\n"
                         % (time_total(limited), time_total(base)))
        # A throttled transfer would take minutes; the margin is for a busy
        # machine, not a speed check.
        self.assertLessEqual(time_total(limited), 4 * time_total(base) + 2.0)

    def test_limits_url_command_shows_the_download_limit(self):
        self.get(self.url("down", "bytes=1000"))
        url = "http://xx--limits.127.0.0.1:%d/case=down/%s" \
              % (self.origin.port, token())
        run = self.get(url)
        self.assertIn(b"Download limit", run.body)
        self.assertNotRegex(run.body.decode("latin-1"),
                            r"Download limit.*?unlimited")


class EmptyConnections(unittest.TestCase):
    """A limit of 3 requests for every client (the statistics pages, given
    the profile "stats", excepted) against connections that bring no
    request: a health check or port scan that connects and closes, and a
    client that closes inside its request line."""

    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        profiles = profiles_section({"path": "^/stats$", "add": "stats"})
        cls.daemon = Daemon(PEERS["tmp"], "limits-empty",
                            sections={"profiles": profiles,
                                      "limits": limits_section(
                                          {"requests": "3", "profiles": "!stats"})})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def connect_and_close(self, data=b""):
        with socket.create_connection(("127.0.0.1", self.daemon.port)) as s:
            if data:
                s.sendall(data)

    def users_count(self):
        """The "users" statistics count of anonymous@127.0.0.1."""
        run = curl(self.daemon.port, "http://%s/stats" % interface_name())
        found = re.search(r'<td width="40%">anonymous@127\.0\.0\.1</td><td>(\d+) ',
                          run.body.decode("latin-1"))
        self.assertIsNotNone(found, run.body[:2000])
        return int(found.group(1))

    def test_connections_without_a_request_count_nothing(self):
        mark = self.daemon.mark()
        # a header cut inside its first line (one cut after whole lines is
        # served with the lines it has, and so counts)
        partial = ("GET %s HTTP/1." % self.origin.url("x")).encode()
        for _ in range(5):
            self.connect_and_close()
        self.connect_and_close(partial)
        self.assertTrue(wait_until(lambda: self.daemon.log_since(mark).count(
            "request: timeout waiting for header from 127.0.0.1") >= 6, 10.0))

        before = self.users_count()
        for k in range(3):
            marker = token()
            run = curl(self.daemon.port, self.origin.url("bytes=10/" + marker))
            self.assertEqual(run.status, 200, run.trace)
            self.assertNotIn(b"Request limit exceeded", run.body, k)
            self.assertEqual(len(self.origin.requests(marker)), 1, k)
        marker = token()
        run = curl(self.daemon.port, self.origin.url("bytes=10/" + marker))
        self.assertIn(b"Request limit exceeded", run.body)
        time.sleep(0.05)
        self.assertEqual(self.origin.requests(marker), [])
        # the four requests and the page read before them; the empty
        # connections none
        self.assertEqual(self.users_count() - before, 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
