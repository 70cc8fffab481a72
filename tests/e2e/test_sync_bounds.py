#!/usr/bin/python3
"""A slave against masters whose replies do not end: a body that never ends
and an 80 MiB body. Both are cut by the fetch's bound and end as no
response; the slave keeps serving, keeps its state and its memory stays
bounded. The master stub of tests/peers/fetch_server.py ("master DIR")
serves them.
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    Daemon, MasterStub, Origin, access_section, curl, interface_xml, last_modified,
    peak_memory_kib, read_file, url_filter_section, wait_until)

RULE = {"sources": "127.0.0.1", "permissions": "interface,proxy"}
SECTIONS = {"access": access_section(allow=[RULE]),
            "url-filtering": url_filter_section(enabled="true")}
FAILED = "error: sync: failed to syncronize with master"
# Streaming 64 MiB out of a Python stub takes a while on a loaded machine:
# the wait only detects a run that never ends (the module's time-out is
# 300 s).
RUN_WAIT = 120


class SyncBounds(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-syncb-")
        cls.origin = Origin(cls.tmp)
        cls.stub = MasterStub(cls.tmp)
        cls.stub.serve(b"", None, status="404")
        cls.at = "127.0.0.1:%d" % cls.stub.port
        cls.slave = Daemon(cls.tmp, "slave", sections=SECTIONS,
                           args=["-M", cls.at, "-I", "1"])

    @classmethod
    def tearDownClass(cls):
        cls.slave.stop()
        cls.stub.stop()
        cls.origin.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_replies_past_the_fetch_bound(self):
        stamp = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.localtime(time.time() + 7200))
        rows = [("endless", dict(body=b"", fault="endless")),
                ("80 MiB", dict(body=b"<" * (80 * 1024 * 1024)))]
        for label, reply in rows:
            with self.subTest(label):
                run, _ = interface_xml(self.slave.port)
                before = (run.body, last_modified(run), read_file(self.slave.conf))
                self.stub.serve(modified=stamp, **reply)
                mark = self.slave.mark()
                served = self.stub.requests()
                # One whole run served this reply: a later request began.
                self.assertTrue(wait_until(lambda: self.stub.requests() >= served + 2, RUN_WAIT))
                log = self.slave.log_since(mark)
                self.assertIn("sync: error: No Response from " + self.at, log)
                self.assertIn(FAILED, log)
                self.assertLess(peak_memory_kib(self.slave.pid), 300 * 1024)
                self.assertEqual(curl(self.slave.port, self.origin.url("x")).status, 200)
                run, _ = interface_xml(self.slave.port)
                self.assertEqual((run.body, last_modified(run), read_file(self.slave.conf)),
                                 before)


if __name__ == "__main__":
    unittest.main()
