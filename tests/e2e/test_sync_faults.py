#!/usr/bin/python3
"""A slave against a master that answers badly: the master stub of
tests/peers/fetch_server.py ("master DIR") serves what the case writes
into its directory, with documents taken from a real master's "/xml".
After every row the slave is alive and proxies, and unless the row says
otherwise its "/xml", its Last-Modified and its own file are unchanged.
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
    Daemon, MasterStub, Origin, access_section, curl, free_port,
    interface_page, interface_xml, last_modified, read_file,
    url_filter_section, wait_until)

RULE = {"sources": "127.0.0.1", "permissions": "interface,proxy"}
SECTIONS = {"access": access_section(allow=[RULE]),
            "url-filtering": url_filter_section(enabled="true")}
FAILED = "error: sync: failed to syncronize with master"
# Runs come every second; a failure detector, not a speed check.
ROW_WAIT = 15


def stamp_text(seconds):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.localtime(seconds))


class SyncFaults(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-syncf-")
        cls.origin = Origin(cls.tmp)
        master = Daemon(cls.tmp, "master", sections=SECTIONS)
        try:
            cls.document = interface_xml(master.port)[0].body.decode()
        finally:
            master.stop()
        cls.stamp = stamp_text(time.time() - 3600)
        cls.stub = MasterStub(cls.tmp)
        cls.stub.serve(cls.document, cls.stamp)
        cls.at = "127.0.0.1:%d" % cls.stub.port
        cls.slave = Daemon(cls.tmp, "slave", sections=SECTIONS,
                           args=["-M", cls.at, "-I", "1"])

    @classmethod
    def tearDownClass(cls):
        cls.slave.stop()
        cls.stub.stop()
        cls.origin.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def changed(self, hostname=None, drop=None, flaw=False):
        """The master's document with general's hostname set, a section
        left out, or url-filtering's switch made unreadable."""
        text = self.document
        if hostname is not None:
            text = re.sub(r"<hostname>[^<]*</hostname>", "<hostname>%s</hostname>" % hostname,
                          text, count=1)
        if drop is not None:
            text = re.sub(r"(?s)<%s>.*?</%s>" % (drop, drop), "", text, count=1)
        if flaw:
            head, _, rest = text.partition("<url-filtering>")
            text = head + "<url-filtering>" + re.sub(r"<enabled>[^<]*</enabled>",
                                                     "<enabled>maybe</enabled>", rest, count=1)
        return text

    def state(self):
        run, root = interface_xml(self.slave.port)
        return run.body, last_modified(run), read_file(self.slave.conf)

    def run_row(self, lines, unchanged=True, runs=1, wait=ROW_WAIT):
        """Waits until runs runs were served what the stub's files hold now
        (a later request has begun, so they ended); checks that every line
        came, the slave proxies, and (unchanged) that its state is what it
        was."""
        before = self.state()
        mark = self.slave.mark()
        served = self.stub.requests()
        self.assertTrue(wait_until(lambda: self.stub.requests() >= served + runs + 1, wait),
                        self.slave.log_since(mark)[-3000:])
        log = self.slave.log_since(mark)
        for line in lines:
            self.assertIn(line, log)
        self.assertTrue(self.slave.alive())
        run = curl(self.slave.port, self.origin.url("x"))
        self.assertEqual(run.status, 200, run.trace)
        if unchanged:
            self.assertEqual(self.state(), before)
        return log

    def test_1_replies_that_give_no_document(self):
        no_response = ["sync: error: No Response from " + self.at, FAILED]
        estimate = ["sync: error: Cannot estimate last configuration update of 127.0.0.1",
                    FAILED]
        invalid = ["sync: error: invalid data recieved from " + self.at, FAILED]
        nested = "<tallowfen>" + "<a>" * 100000 + "</a>" * 100000 + "</tallowfen>"
        laughs = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
                  + "".join('<!ENTITY lol%d "%s">' % (i, ("&lol%s;" % ("" if i == 1 else i - 1)) * 10)
                            for i in range(1, 10))
                  + ']><lolz>&lol9;</lolz>')
        rows = [
            ("accepts and closes", dict(fault="close"), no_response),
            ("garbage", dict(fault="garbage"), no_response),
            ("302", dict(status="302"), ["sync: error: %s responded with 302" % self.at, FAILED]),
            ("401", dict(status="401"), ["sync: error: %s responded with 401" % self.at, FAILED]),
            ("404", dict(status="404"), ["sync: error: %s responded with 404" % self.at, FAILED]),
            ("500", dict(status="500"), ["sync: error: %s responded with 500" % self.at, FAILED]),
            ("no Last-Modified", dict(modified=None), estimate),
            ("empty Last-Modified", dict(modified=""), estimate),
            ("yesterday", dict(modified="yesterday"), estimate),
            ("another format", dict(modified="Sunday, 06-Nov-94 08:49:37 GMT"), estimate),
            ("valid text and x", dict(modified="%sx" % stamp_text(time.time())), estimate),
            ("not XML", dict(body="this is no XML \x00 \xff"), invalid),
            ("truncated", dict(body=self.document[:len(self.document) // 2]), invalid),
            ("root config", dict(body="<config><general/></config>"), invalid),
            ("nested", dict(body=nested), invalid),
            ("entities", dict(body=laughs), invalid),
        ]
        for label, reply, lines in rows:
            with self.subTest(label):
                served = dict(body=self.document, modified=stamp_text(time.time() + 7200))
                served.update(reply)
                self.stub.serve(**served)
                log = self.run_row(lines)
                self.assertNotIn("syncronizing with", log)

        # The document in force is whole: it saves, and the saved file
        # starts a daemon.
        target = os.path.join(self.tmp, "saved.xml")
        self.assertIn(b"File saved",
                      interface_page(self.slave.port, "save", "-d", "filename=" + target).body)
        restarted = Daemon(self.tmp, "restarted", sections=SECTIONS)
        try:
            restarted.stop()
            restarted.conf = target
            restarted.start()
            self.assertTrue(restarted.alive())
        finally:
            restarted.stop()

    def test_3_missing_section_fails_it_alone(self):
        saved = read_file(self.slave.conf)
        self.stub.serve(self.changed(hostname="missing.example", drop="cache"),
                        stamp_text(time.time() + 7200))
        log = self.run_row(["sync: syncronized section: general",
                            "error: sync: failed to syncronize section: cache ",
                            "sync: error: failed to synchronize local configuration file "
                            + self.slave.conf, FAILED], unchanged=False, runs=2)
        self.assertGreaterEqual(log.count("error: sync: failed to syncronize section: cache "), 2)
        self.assertNotIn("sync: syncronized section: cache", log)
        self.assertEqual(interface_xml(self.slave.port)[1].findtext("general/hostname"),
                         "missing.example")
        self.assertEqual(read_file(self.slave.conf), saved)

    def test_4_malformed_value_fails_its_section_and_a_slave_still_starts(self):
        saved = read_file(self.slave.conf)
        enabled = interface_xml(self.slave.port)[1].findtext("url-filtering/enabled")
        self.stub.serve(self.changed(hostname="flawed.example", flaw=True),
                        stamp_text(time.time() + 7200))
        log = self.run_row(["error: sync: failed to syncronize section: url-filtering ",
                            "sync: error: failed to synchronize local configuration file "
                            + self.slave.conf, FAILED], unchanged=False)
        self.assertIn("flawed XML file, section url-filtering", log)
        _, root = interface_xml(self.slave.port)
        self.assertEqual(root.findtext("url-filtering/enabled"), enabled)
        self.assertEqual(root.findtext("general/hostname"), "flawed.example")
        self.assertEqual(read_file(self.slave.conf), saved)

        started = Daemon(self.tmp, "started", sections=SECTIONS,
                         args=["-M", self.at, "-I", "60"])
        try:
            self.assertTrue(started.alive())
            self.assertIn("flawed XML file, section url-filtering", started.log())
        finally:
            started.stop()

    def test_5_a_stamp_in_2037_is_applied(self):
        stamp = "Thu, 01 Jan 2037 00:00:00 GMT"
        self.stub.serve(self.changed(hostname="future.example"), stamp)
        self.assertTrue(wait_until(
            lambda: last_modified(interface_xml(self.slave.port)[0]) == stamp, ROW_WAIT))
        self.assertIn(b"<hostname>future.example</hostname>", read_file(self.slave.conf))

    def test_6_nothing_listening(self):
        port = free_port()
        before = read_file(self.slave.conf)
        self.slave.stop()
        self.slave.args = ["-M", "127.0.0.1:%d" % port, "-I", "60"]
        self.slave.start()
        log = self.slave.log()
        listening = log.rindex("listening on 127.0.0.1:%d" % self.slave.port)
        start = log.rindex("sync: error: No Response from 127.0.0.1:%d" % port, 0, listening)
        self.assertIn(FAILED, log[start:listening])
        self.assertEqual(read_file(self.slave.conf), before)
        self.assertEqual(curl(self.slave.port, self.origin.url("x")).status, 200)


if __name__ == "__main__":
    unittest.main()
