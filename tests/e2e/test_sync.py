#!/usr/bin/python3
"""Configuration sync between real daemons: a slave's start-up copy, edits
of the master through "/config" and "/load" reaching the slave and taking
effect, the runs that find nothing new, a local edit on the slave replaced
by the master's value, a chain of two slaves, a master that refuses the
slave the interface, and a daemon that is no slave. One master and one
slave for the module (-I 2); the others are started by their case.
"""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    Daemon, Origin, access_section, curl, interface_add_item, interface_page,
    interface_set_options, interface_xml, last_modified, read_file,
    url_filter_section, wait_until)

INTERVAL = 2
# Two runs and a margin; a failure detector, not a speed check.
SYNC_WAIT = 2 * INTERVAL + 2 + 3
RULE = {"sources": "127.0.0.1", "permissions": "interface,proxy"}
SECTIONS = {"access": access_section(allow=[RULE]),
            "url-filtering": url_filter_section(enabled="true")}


def registered_sections(port):
    """The section names of the "/config" selection list, in map order."""
    body = interface_page(port, "config?section=general").body.decode("latin-1")
    listing = body.split('name="section"')[1].split("</select>")[0]
    return re.findall(r'<option value="([^"]+)"', listing)


def deny_paths(root):
    return [d.findtext("path") for d in root.find("url-filtering").findall("deny")]


class SyncCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-sync-")
        cls.origin = Origin(cls.tmp)
        cls.master = Daemon(cls.tmp, "master", sections=SECTIONS)
        cls.at = "127.0.0.1:%d" % cls.master.port
        cls.slave = Daemon(cls.tmp, "slave", sections=SECTIONS,
                           args=["-M", cls.at, "-I", str(INTERVAL)])

    @classmethod
    def tearDownClass(cls):
        for daemon in (cls.slave, cls.master):
            daemon.stop()
        cls.origin.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def synced(self, check):
        """Waits for check() on the slave; its result."""
        return wait_until(check, SYNC_WAIT)

    def assert_same_stamp(self, port):
        self.assertEqual(last_modified(interface_xml(port)[0]),
                         last_modified(interface_xml(self.master.port)[0]))

    def test_01_start_up_takes_every_section_before_listening(self):
        log = self.slave.log()
        listening = log.index("listening on 127.0.0.1:%d" % self.slave.port)
        names = registered_sections(self.slave.port)
        self.assertIn("url-filtering", names)
        expected = (["sync: syncronizing with " + self.at]
                    + ["sync: syncronized section: " + n for n in names]
                    + ["sync: synchronized local configuration file " + self.slave.conf])
        found = [line.split("] ", 1)[1] for line in log[:listening].splitlines()
                 if re.search(r"\] sync: ", line)]
        self.assertEqual(found, expected)
        self.assert_same_stamp(self.slave.port)

    def test_02_edit_through_the_web_interface_takes_effect(self):
        url = self.origin.url("deny-me")
        run = curl(self.slave.port, url)
        self.assertEqual(run.status, 200, run.trace)
        self.assertNotIn(b"Page Blocked", run.body)

        interface_add_item(self.master.port, "url-filtering", "deny",
                           {"F4": "127.0.0.1", "F5": "deny-me"})
        self.assertIn("deny-me", deny_paths(interface_xml(self.master.port)[1]))
        self.assertTrue(self.synced(
            lambda: "deny-me" in deny_paths(interface_xml(self.slave.port)[1])))
        self.assertIn(b"<path>deny-me</path>", read_file(self.slave.conf))
        self.assert_same_stamp(self.slave.port)

        run = curl(self.slave.port, url)
        self.assertEqual(run.status, 200)
        self.assertIn(b"Page Blocked", run.body)
        record = [r for r in self.slave.access_records() if r["url"] == url][-1]
        self.assertEqual((record["code"], record["status"]), ("TCP_DENIED", 403))

    def test_03_edit_by_loading_a_file(self):
        text = read_file(self.master.conf).decode()
        loaded = os.path.join(self.tmp, "loaded.xml")
        with open(loaded, "w") as f:
            f.write(re.sub(r"<hostname>[^<]*</hostname>",
                           "<hostname>loaded.example</hostname>", text, count=1))
        run = interface_page(self.master.port, "load", "-d",
                             "filename=%s&overwrite=yes" % loaded)
        self.assertIn(b"File loaded", run.body)
        self.assertTrue(self.synced(
            lambda: interface_xml(self.slave.port)[1].findtext("general/hostname")
            == "loaded.example"))
        self.assertIn(b"<hostname>loaded.example</hostname>", read_file(self.slave.conf))
        # The file's url-filtering holds no deny item: the load replaced it.
        self.assertEqual(deny_paths(interface_xml(self.slave.port)[1]),
                         deny_paths(interface_xml(self.master.port)[1]))

    def test_04_nothing_changed_fetches_but_never_applies(self):
        stamp = last_modified(interface_xml(self.master.port)[0])
        seconds = int(time.mktime(time.strptime(stamp, "%a, %d %b %Y %H:%M:%S GMT")))
        # Let a run that may already be under way end first.
        time.sleep(INTERVAL + 1)
        modified = os.stat(self.slave.conf).st_mtime_ns
        mark = self.slave.mark()
        line = "debug: sync: already syncronized with %s at %d" % (self.at, seconds)
        self.assertTrue(wait_until(
            lambda: self.slave.log_since(mark).count(line) >= 2, 2 * SYNC_WAIT))
        self.assertNotIn("syncronizing with", self.slave.log_since(mark))
        self.assertEqual(os.stat(self.slave.conf).st_mtime_ns, modified)

    def test_05_local_edit_on_the_slave_is_replaced_by_the_master(self):
        master_value = interface_xml(self.master.port)[1].findtext("general/linelength")
        interface_set_options(self.slave.port, "general", {"F2": "77"})
        self.assertNotEqual(master_value, "77")
        self.assertTrue(self.synced(
            lambda: interface_xml(self.slave.port)[1].findtext("general/linelength")
            == master_value))
        self.assert_same_stamp(self.slave.port)

    def test_02b_a_slave_of_the_slave_has_the_masters_stamp(self):
        third = Daemon(self.tmp, "third", sections=SECTIONS,
                       args=["-M", "127.0.0.1:%d" % self.slave.port, "-I", str(INTERVAL)])
        try:
            self.assertIn("deny-me", deny_paths(interface_xml(third.port)[1]))
            self.assert_same_stamp(third.port)
        finally:
            third.stop()

    def test_08_master_refusing_the_interface_changes_nothing(self):
        refusing = Daemon(self.tmp, "refusing", sections=dict(
            SECTIONS, access=access_section(allow=[dict(RULE, permissions="proxy")])))
        try:
            slave = Daemon(self.tmp, "refused", sections=SECTIONS,
                           args=["-M", "127.0.0.1:%d" % refusing.port, "-I", str(INTERVAL)])
            try:
                before = read_file(slave.conf)
                stamp = last_modified(interface_xml(slave.port)[0])
                log = slave.log()
                estimate = log.index("sync: error: Cannot estimate last configuration "
                                     "update of 127.0.0.1")
                self.assertIn("error: sync: failed to syncronize with master", log[estimate:])
                self.assertNotIn("syncronizing with", log)
                self.assertEqual(read_file(slave.conf), before)
                self.assertEqual(last_modified(interface_xml(slave.port)[0]), stamp)
            finally:
                slave.stop()
        finally:
            refusing.stop()

    def test_10_a_daemon_without_master_writes_no_sync_line(self):
        plain = Daemon(self.tmp, "plain", sections=SECTIONS)
        try:
            time.sleep(5)
            self.assertIsNone(re.search(r"\] (error: )?sync: ", plain.log()))
            self.assertIsNone(re.search(r"\] (error: )?sync: ", self.master.log()))
        finally:
            plain.stop()


if __name__ == "__main__":
    unittest.main()
