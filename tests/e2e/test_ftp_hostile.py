#!/usr/bin/python3
"""The FTP gateway against a misbehaving server (tests/peers/ftp_hostile.py):
every case ends with a page or a clean failure within the ftp time-out, and
the daemon keeps serving. This file holds the greeting and login cases;
test_ftp_hostile_data.py the passive mode and transfer cases.

The daemon and its ftp section come from test_ftp_gateway.py.
"""
import os
import shutil
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import PYTHON, SOURCE_DIR as TREE, temp_dir  # noqa: E402
from test_ftp_gateway import (  # noqa: E402
    FTP_TIMEOUT, fetch, start_daemon, start_reporting, stop)


class HostileCases:
    """One daemon per class; one stand-in server per case of CASES."""

    CASES = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = temp_dir("ftp-hostile")
        cls.daemon = start_daemon(cls.tmp, "daemon")
        cls.addClassCleanup(cls.daemon.stop)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_every_case_ends_in_time(self):
        for scenario in self.CASES:
            with self.subTest(scenario=scenario):
                log = os.path.join(self.tmp, scenario + ".log")
                open(log, "w").close()
                server, port = start_reporting(
                    [PYTHON, os.path.join(TREE, "tests", "peers", "ftp_hostile.py"), scenario, log],
                    log + ".err")
                try:
                    for path in ("/pub/", "/pub/a.txt"):
                        _, _, _, elapsed, _ = fetch(self.daemon, "ftp://127.0.0.1:%d%s" % (port, path),
                                                   timeout=30)
                        self.assertLess(elapsed, 4 * FTP_TIMEOUT + 2, path)
                    self.assertTrue(self.daemon.alive())
                    with open(log) as f:
                        self.assertNotIn("canary reached", f.read())
                finally:
                    stop(server)
        self.assertTrue(self.daemon.alive())


class HostileControl(HostileCases, unittest.TestCase):
    CASES = ["multiline_greeting", "long_line", "user_230", "pass_332", "close_421", "no_cr", "silent",
             "endless_220"]


if __name__ == "__main__":
    unittest.main()
