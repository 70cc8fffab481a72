#!/usr/bin/python3
"""Configuration sync with options: the -S and -E choices of sections
(names in any case, not trimmed), a slave without its own file, and a
master and slave that both run in New York time.
"""
import datetime
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import zoneinfo

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    Daemon, access_section, interface_add_item, interface_page, interface_set_options,
    interface_xml, last_modified, read_file, url_filter_section, wait_until)

INTERVAL = 2
SYNC_WAIT = 2 * INTERVAL + 2 + 3
RULE = {"sources": "127.0.0.1", "permissions": "interface,proxy"}
SECTIONS = {"access": access_section(allow=[RULE]),
            "url-filtering": url_filter_section(enabled="true")}
SAVED = "sync: synchronized local configuration file "


def registered_sections(port):
    body = interface_page(port, "config?section=general").body.decode("latin-1")
    listing = body.split('name="section"')[1].split("</select>")[0]
    return re.findall(r'<option value="([^"]+)"', listing)


def start_up_sections(daemon):
    """The sections the start-up run took, in order."""
    log = daemon.log()
    start = log.rindex("sync: syncronizing with")
    listening = log.index("listening on 127.0.0.1:%d" % daemon.port, start)
    return re.findall(r"sync: syncronized section: (\S+)", log[start:listening])


def deny_paths(root):
    return [d.findtext("path") for d in root.find("url-filtering").findall("deny")]


class SyncModes(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-syncm-")
        cls.master = Daemon(cls.tmp, "master", sections=SECTIONS)
        cls.at = "127.0.0.1:%d" % cls.master.port

    @classmethod
    def tearDownClass(cls):
        cls.master.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_selections_take_only_the_matching_sections(self):
        slave = Daemon(self.tmp, "slave", sections=SECTIONS,
                       args=["-M", self.at, "-I", str(INTERVAL)])
        try:
            names = registered_sections(slave.port)
            rows = [
                (["-S", "ACCESS,Url-Filtering"], ["access", "url-filtering"]),
                (["-S", "access, url-filtering"], ["access"]),
                (["-E", "url-filtering"], [n for n in names if n != "url-filtering"]),
            ]
            for number, (option, taken) in enumerate(rows):
                with self.subTest(option=option):
                    slave.stop()
                    slave.args = ["-M", self.at, "-I", str(INTERVAL)] + option
                    slave.start()
                    self.assertEqual(start_up_sections(slave), taken)

                    mark = slave.mark()
                    linelength = str(81 + number)
                    path = "mode-%d" % number
                    interface_set_options(self.master.port, "general", {"F2": linelength})
                    interface_add_item(self.master.port, "url-filtering", "deny",
                                       {"F4": "127.0.0.1", "F5": path})
                    stamp = last_modified(interface_xml(self.master.port)[0])
                    self.assertTrue(wait_until(
                        lambda: last_modified(interface_xml(slave.port)[0]) == stamp, SYNC_WAIT))
                    self.assertIn(SAVED, slave.log_since(mark))
                    _, root = interface_xml(slave.port)
                    saved = read_file(slave.conf).decode()
                    general = "general" in taken
                    filtering = "url-filtering" in taken
                    self.assertEqual(root.findtext("general/linelength") == linelength, general)
                    self.assertEqual("<linelength>%s</linelength>" % linelength in saved, general)
                    self.assertEqual(path in deny_paths(root), filtering)
                    self.assertEqual("<path>%s</path>" % path in saved, filtering)
        finally:
            slave.stop()

    def test_slave_without_a_file_loads_every_run(self):
        interface_set_options(self.master.port, "general", {"F2": "91"})
        slave = Daemon(self.tmp, "nofile", sections=SECTIONS, config=False,
                       args=["-M", self.at, "-I", str(INTERVAL)])
        try:
            line = "sync: error: failed to synchronize local configuration file \n"
            mark = slave.mark()
            self.assertTrue(wait_until(lambda: slave.log_since(mark).count(line) >= 2,
                                       2 * SYNC_WAIT))
            self.assertIn(line, slave.log()[:slave.log().index("listening on")])
            self.assertEqual(interface_xml(slave.port)[1].findtext("general/linelength"), "91")
            self.assertTrue(slave.alive())
        finally:
            slave.stop()

    def test_new_york_time_on_both_sides(self):
        zone = "America/New_York"
        master = Daemon(self.tmp, "ny-master", sections=SECTIONS, env={"TZ": zone})
        try:
            at = "127.0.0.1:%d" % master.port
            interface_set_options(master.port, "general", {"F2": "93"})
            slave = Daemon(self.tmp, "ny-slave", sections=SECTIONS, env={"TZ": zone},
                           args=["-M", at, "-I", str(INTERVAL)])
            try:
                self.assertEqual(start_up_sections(slave), registered_sections(slave.port))
                stamp = last_modified(interface_xml(master.port)[0])
                self.assertEqual(last_modified(interface_xml(slave.port)[0]), stamp)
                seconds = int(datetime.datetime.strptime(stamp, "%a, %d %b %Y %H:%M:%S GMT")
                              .replace(tzinfo=zoneinfo.ZoneInfo(zone)).timestamp())
                self.assertLess(abs(seconds - time.time()), 30)
                mark = slave.mark()
                line = "debug: sync: already syncronized with %s at %d" % (at, seconds)
                self.assertTrue(wait_until(lambda: slave.log_since(mark).count(line) >= 2,
                                           2 * SYNC_WAIT))
                self.assertNotIn("syncronizing with", slave.log_since(mark))
            finally:
                slave.stop()
        finally:
            master.stop()


if __name__ == "__main__":
    unittest.main()
