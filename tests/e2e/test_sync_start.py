#!/usr/bin/python3
"""A slave started as a daemon whose master accepts and never answers: the
start-up sync waits for the master's header for the fetch's whole wait,
and the start command still reports the start truthfully (exit 0, the
sync's error line on its standard error) once the daemon serves.
"""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    PYTHON, SOURCE_DIR, Daemon, Origin, curl, start_reporting)

STUB = os.path.join(SOURCE_DIR, "tests", "peers", "fetch_server.py")


class SyncStart(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-syncs-")
        self.origin = Origin(self.tmp)
        self.stub, self.port = start_reporting(
            [PYTHON, STUB, os.path.join(self.tmp, "stub.log"), "silent"])

    def tearDown(self):
        self.stub.kill()
        self.stub.wait()
        self.stub.stdout.close()
        self.origin.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_silent_master_delays_the_start_but_it_is_reported(self):
        slave = Daemon(self.tmp, "slave", detach=True, must_start=False,
                       args=["-M", "127.0.0.1:%d" % self.port])
        try:
            self.assertEqual(slave.start_status, 0, slave.start_err)
            self.assertIn("sync: failed to syncronize with master", slave.start_err)
            run = curl(slave.port, self.origin.url("x"))
            self.assertEqual(run.status, 200, run.trace)
        finally:
            self.assertEqual(slave.stop(), 0)


if __name__ == "__main__":
    unittest.main()
