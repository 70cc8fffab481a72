#!/usr/bin/python3
"""Configuration sync under load for 20 s: the master edited every 300 ms,
and a slave syncing every second (-E url-filtering) that meanwhile takes
"/config" edits of url-filtering, "/xml" fetches and "/save" calls. Every
request is answered within 10 s and the slave keeps saving copies.
"""
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    Daemon, access_section, form_inputs, interface_page, interface_post, interface_set_options,
    interface_xml, url_filter_section)

RULE = {"sources": "127.0.0.1", "permissions": "interface,proxy"}
SECTIONS = {"access": access_section(allow=[RULE]),
            "url-filtering": url_filter_section(enabled="false")}
SAVED = "sync: synchronized local configuration file "
RUN_SECONDS = 20


class SyncStress(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-syncx-")
        cls.master = Daemon(cls.tmp, "master", sections=SECTIONS)
        cls.slave = Daemon(cls.tmp, "slave", sections=SECTIONS,
                           args=["-M", "127.0.0.1:%d" % cls.master.port, "-I", "1",
                                 "-E", "url-filtering"])

    @classmethod
    def tearDownClass(cls):
        cls.slave.stop()
        cls.master.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_edits_fetches_and_saves_beside_the_runs(self):
        stop = time.time() + RUN_SECONDS
        slow = []
        failed = []
        mark = self.slave.mark()

        def loop(work, pause=0.0):
            while time.time() < stop:
                start = time.time()
                try:
                    work()
                except Exception as error:  # noqa: BLE001 - reported below
                    failed.append("%s: %r" % (work.__name__, error))
                if time.time() - start > 10:
                    slow.append(work.__name__)
                time.sleep(pause)

        counter = iter(range(1000000))

        def master_edit():
            interface_set_options(self.master.port, "general", {"F2": str(100 + next(counter) % 50)})

        body = interface_page(self.slave.port, "config?section=url-filtering").body
        fields = form_inputs(body, 'name="action" value="global"')

        def slave_edit():
            interface_post(self.slave.port, fields)

        def slave_xml():
            interface_xml(self.slave.port)

        target = os.path.join(self.tmp, "saved.xml")

        def slave_save():
            interface_page(self.slave.port, "save", "-d", "filename=" + target)

        threads = [threading.Thread(target=loop, args=(master_edit, 0.3))]
        threads += [threading.Thread(target=loop, args=(w,))
                    for w in (slave_edit, slave_xml, slave_save)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        self.assertEqual(failed, [])
        self.assertEqual(slow, [])
        ET.parse(target)
        self.assertTrue(self.slave.alive())
        # A saved copy at least every 5 s.
        stamps = []
        for line in self.slave.log_since(mark).splitlines():
            if SAVED in line:
                found = re.match(r"(\d+) (\d+) (\d+) (\d+):(\d+):(\d+)", line)
                if found:
                    h, m, s = (int(x) for x in found.groups()[3:])
                    stamps.append(h * 3600 + m * 60 + s)
        self.assertGreaterEqual(len(stamps), RUN_SECONDS // 5, stamps)
        gaps = [b - a for a, b in zip(stamps, stamps[1:]) if b >= a]
        self.assertLessEqual(max(gaps or [0]), 5, stamps)


if __name__ == "__main__":
    unittest.main()
