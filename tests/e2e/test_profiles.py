"""Profiles through the daemon: the profiles each kind of rule gives a
request, as the extended log shows them, the response's profiles coming
too late for the limits, time windows always and never open, and the
"Added"/"Removed" lines of a logging rule."""
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (Daemon, curl, limits_section,  # noqa: E402
                         module_origin_start, module_origin_stop,
                         profiles_section, token)

PEERS = {}

PROXY_HOST = "proxy.e2e"


def setUpModule():
    module_origin_start(PEERS, "profiles")


def tearDownModule():
    module_origin_stop(PEERS)


class ProfileRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        # a month that is not this one (TZ=UTC), 0 = January
        other_month = (time.gmtime().tm_mon - 1 + 6) % 12
        rules = [
            {"host": r"^localhost$", "add": "by-host"},
            {"path": r"/prof=path(/|$)", "add": "by-path"},
            {"ports": str(cls.origin.port), "add": "by-port"},
            {"ports": "1-2", "add": "by-other-port"},
            {"scheme": r"^http$", "add": "by-scheme"},
            {"urlcommands": "fresh", "add": "by-command"},
            {"requestheader": r"X-Probe: yes", "add": "by-header"},
            {"proxyhost": r"^proxy\.e2e$", "add": "by-proxy"},
            {"contenttype": r"^text/html", "add": "by-type"},
            {"responseheader": r"X-Answer: ?yes", "add": "by-answer"},
            {"weekdays": (True, "0,6"), "timemode": "per-field",
             "add": "always"},
            {"months": (True, "%d,%d" % (other_month, other_month)),
             "timemode": "per-field", "add": "never"},
            {"path": r"/prof=log(/|$)", "log": "true", "add": "x",
             "remove": "y"},
        ]
        # a type-1 rule on the response's profile: the limits run before
        # the response, so it never refuses
        limits = limits_section({"type": "block", "profiles": "by-type"})
        cls.daemon = Daemon(PEERS["tmp"], "profiles",
                            permissions="interface,proxy,transparent,"
                                        "hostheader,connect,urlcommands",
                            sections={"profiles": profiles_section(*rules),
                                      "limits": limits},
                            args=["-H", PROXY_HOST], env={"TZ": "UTC"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def profiles_of(self, url, *opts):
        """The profiles the extended log records for one request."""
        run = curl(self.daemon.port, url, *opts)
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.status, 200, run.headers)
        marker = url.rsplit("/", 1)[-1]
        records = [r for r in self.daemon.extended_records()
                   if r["url"] and r["url"].endswith(marker)]
        self.assertEqual(len(records), 1, records)
        return records[0]["profiles"].split(",")

    def test_every_kind_of_rule(self):
        base = "http://127.0.0.1:%d" % self.origin.port
        rows = [
            ("plain", base + "/" + token(), (), set()),
            ("host", "http://localhost:%d/%s" % (self.origin.port, token()),
             (), {"by-host"}),
            ("path", base + "/prof=path/" + token(), (), {"by-path"}),
            ("URL command", "http://xx--fresh.127.0.0.1:%d/%s"
             % (self.origin.port, token()), (), {"by-command"}),
            ("request header", base + "/" + token(), ("-H", "X-Probe: yes"),
             {"by-header"}),
            ("content type", base + "/type=text%2Fhtml/" + token(), (),
             {"by-type"}),
            ("response header", base + "/header=X-Answer:yes/" + token(), (),
             {"by-answer"}),
        ]
        # on every request: the port, the scheme, the proxy host and the
        # open time window
        always = {"by-port", "by-scheme", "by-proxy", "always"}
        optional = {"by-host", "by-path", "by-command", "by-header",
                    "by-type", "by-answer"}
        for name, url, opts, expected in rows:
            with self.subTest(name):
                found = set(self.profiles_of(url, *opts))
                self.assertTrue(always <= found, found)
                self.assertEqual(found & optional, expected)
                self.assertFalse({"never", "by-other-port"} & found, found)

    def test_response_profile_does_not_reach_the_limits(self):
        before = self.daemon.counts()
        url = "http://127.0.0.1:%d/type=text%%2Fhtml/bytes=10/%s" \
              % (self.origin.port, token())
        found = self.profiles_of(url)
        self.assertIn("by-type", found)
        records = self.daemon.access_records()[before[0]:]
        self.assertEqual([r["code"] for r in records], ["TCP_MISS"])

    def test_logging_rule_writes_added_and_removed(self):
        mark = self.daemon.mark()
        url = "http://127.0.0.1:%d/prof=log/%s" % (self.origin.port, token())
        found = self.profiles_of(url)
        self.assertIn("x", found)
        log = self.daemon.log_since(mark)
        self.assertIn("profiles: Added Profile: x", log)
        self.assertIn("profiles: Removed Profile: y", log)
        # added after the header, and again after the access rule started
        # the list anew; the response's call finds x held
        self.assertEqual(log.count("profiles: Added Profile: x"), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
