#!/usr/bin/python3
"""Configuration sync with options: the -S and -E choices of sections
(names in any case, not trimmed), a slave without its own file, a master
and slave that both run in New York time, a master with a web login and
the slave's -W file, and master and slave on one host with README.md's
-E list.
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
    SOURCE_DIR, Daemon, Origin, access_section, cache_section, curl, interface_add_item,
    interface_page, interface_set_options, interface_xml, last_modified, read_file, token,
    url_filter_section, wait_until)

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


def readme_same_host_leave_out():
    """The -E option README.md's "Master and slave" gives a slave that
    shares the master's host."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    part = text.split("## Master and slave", 1)[1].split("\n## ", 1)[0]
    found = re.search(r"same host[^`]*`-E ([A-Za-z,-]+)`", part)
    return found.group(1)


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

    def test_master_with_a_web_login_syncs_only_a_slave_that_sends_it(self):
        locked = Daemon(self.tmp, "locked", options={"general/linelength": "97"},
                        sections=dict(SECTIONS, access=access_section(allow=[dict(
                            RULE, webuser="admin", webpassword="s3cret")])))
        try:
            at = "127.0.0.1:%d" % locked.port

            def login_file(name, text, mode):
                path = os.path.join(self.tmp, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, mode)
                return path

            rows = [
                ("no file", [], "error: %s responded with 401" % at, False),
                ("the login", ["-W", login_file("good", "admin:s3cret\n", 0o600)],
                 SAVED, True),
                ("read-only file, no line end",
                 ["-W", login_file("ro", "admin:s3cret", 0o400)], SAVED, True),
                ("wrong password", ["-W", login_file("wrong", "admin:s3cre\n", 0o600)],
                 "error: %s responded with 401" % at, False),
                ("readable by the group", ["-W", login_file("loose", "admin:s3cret\n", 0o640)],
                 "must be a file only its owner may read", False),
                ("no such file", ["-W", os.path.join(self.tmp, "nosuch")],
                 "cannot open the master login file", False),
                ("no user", ["-W", login_file("nouser", ":s3cret\n", 0o600)],
                 'does not hold "user:password"', False),
            ]
            for number, (what, option, line, synced) in enumerate(rows):
                with self.subTest(row=what):
                    slave = Daemon(self.tmp, "login-%d" % number, sections=SECTIONS,
                                   args=["-M", at, "-I", str(INTERVAL)] + option)
                    try:
                        log = slave.log()
                        start = log[:log.index("listening on")]
                        self.assertIn(line, start)
                        self.assertEqual("syncronizing with" in start, synced)
                        saved = read_file(slave.conf)
                        self.assertEqual(b"<linelength>97</linelength>" in saved, synced)
                        with open("/proc/%d/cmdline" % slave.pid, "rb") as f:
                            self.assertNotIn(b"s3cret", f.read())
                        self.assertNotIn("s3cret", log)
                    finally:
                        slave.stop()
        finally:
            locked.stop()

    def test_same_host_slave_keeps_its_own_store_journal_and_files(self):
        """Master and slave on one host, the slave started with README.md's
        -E list: each keeps its own disk store, journal and temporary
        directory, and the slave still takes the other sections."""
        leave_out = readme_same_host_leave_out()
        origin = Origin(self.tmp)
        sides = {}
        try:
            for name in ("host-master", "host-slave"):
                store = os.path.join(self.tmp, name + "-store")
                temp = os.path.join(self.tmp, name + "-tmp")
                os.makedirs(temp)
                os.makedirs(store)
                sides[name] = (store, temp)
            master = Daemon(self.tmp, "host-master",
                            sections=dict(SECTIONS, cache=cache_section(sides["host-master"][0])),
                            options={"general/tempdir": sides["host-master"][1],
                                     "general/linelength": "95"})
            try:
                at = "127.0.0.1:%d" % master.port
                interface_add_item(master.port, "url-filtering", "deny",
                                   {"F4": "127.0.0.1", "F5": "same-host"})
                slave = Daemon(self.tmp, "host-slave",
                               sections=dict(SECTIONS, cache=cache_section(sides["host-slave"][0])),
                               options={"general/tempdir": sides["host-slave"][1]},
                               args=["-M", at, "-I", str(INTERVAL), "-E", leave_out])
                try:
                    _, root = interface_xml(slave.port)
                    self.assertIn("same-host", deny_paths(root))
                    self.assertEqual(root.findtext("cache/store/directory"),
                                     sides["host-slave"][0])
                    self.assertEqual(root.findtext("general/tempdir"), sides["host-slave"][1])
                    urls = {}
                    for name, daemon in (("host-master", master), ("host-slave", slave)):
                        urls[name] = origin.url("bytes=4000/header=Cache-Control:max-age%%3D3600/%s"
                                                % token())
                        run = curl(daemon.port, urls[name])
                        self.assertEqual(run.status, 200)
                finally:
                    self.assertEqual(slave.stop(), 0)
            finally:
                self.assertEqual(master.stop(), 0)
            for name, daemon_log in (("host-master", master.log()), ("host-slave", slave.log())):
                other = "host-slave" if name == "host-master" else "host-master"
                store = sides[name][0]
                self.assertIn("cache: writing new journal for %s" % store, daemon_log)
                self.assertNotIn(sides[other][0], daemon_log)
                journal = read_file(os.path.join(store, "journal")).decode("latin-1")
                self.assertIn(urls[name], journal)
                self.assertNotIn(urls[other], journal)
        finally:
            origin.stop()


if __name__ == "__main__":
    unittest.main()
