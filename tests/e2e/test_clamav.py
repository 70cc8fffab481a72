#!/usr/bin/python3
"""End to end: held response bodies scanned by a real clamd (e2e_support's
Clamd, one per module, with a database of one signature), over TCP and
over its local socket, on the HTTP and the FTP road.

clamd answers "STREAM" with "UNKNOWN COMMAND", so every daemon here
switches to INSTREAM on its first scan and logs that once.
"""
import gzip
import os
import shutil
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import (CLAMAV_FIXTURE, CLAMAV_VIRUS, PERMISSIONS, Clamd,  # noqa: E402
                         Daemon, Origin, cache_section, clamav_section, curl,
                         pattern, token, wait_until)

PEERS = {}

SWITCH_LINE = "antivirus: ClamAV: daemon does not accept STREAM, using INSTREAM"
ERROR_LINE = "antivirus: error: ClamAV: failed to check file for viruses"
DETECTED_LINE = "antivirus: ClamAV: detected %s virus" % CLAMAV_VIRUS


def setUpModule():
    tmp = e2e.temp_dir("clamav")
    PEERS["tmp"] = tmp
    PEERS["clamd"] = Clamd(tmp)
    try:
        peers_start(tmp)
    except Exception:
        PEERS["clamd"].stop()
        raise


def peers_start(tmp):
    """The origin, serving the fixture as file=fixture.bin, and the FTP
    server, whose anonymous root holds it too."""
    files = os.path.join(tmp, "files")
    anon = os.path.join(tmp, "anon")
    alice = os.path.join(tmp, "alice")
    for directory in (files, anon, alice):
        os.makedirs(directory)
        shutil.copy(PEERS["clamd"].fixture, os.path.join(directory, "fixture.bin"))
    # The fixture as it travels in a coding the scanner cannot read (gzip
    # bytes, labelled with another coding by the request).
    with open(os.path.join(files, "fixture.coded"), "wb") as f:
        f.write(gzip.compress(CLAMAV_FIXTURE))
    PEERS["origin"] = Origin(tmp, files=files)
    PEERS["ftp"], PEERS["ftp_port"] = e2e.start_reporting(
        [e2e.PYTHON, os.path.join(e2e.SOURCE_DIR, "tests", "peers", "ftp_server.py"),
         anon, alice, os.path.join(tmp, "ftp.log")], os.path.join(tmp, "ftp.err"))


def tearDownModule():
    PEERS["ftp"].terminate()
    PEERS["ftp"].wait(5)
    PEERS["ftp"].stdout.close()
    PEERS["origin"].stop()
    PEERS["clamd"].stop()
    if not os.environ.get("TALLOWFEN_E2E_KEEP"):
        shutil.rmtree(PEERS["tmp"], ignore_errors=True)


class ClamAVCase(unittest.TestCase):
    """One daemon per class, scanning with the module's clamd: SECTION is
    its "clamav" block (over TCP by default), RULE its general rule."""

    RULE = {"maxdbuffer": "1M"}
    SECTIONS = {}

    @classmethod
    def section(cls):
        return clamav_section(port=PEERS["clamd"].port)

    @classmethod
    def setUpClass(cls):
        cls.clamd = PEERS["clamd"]
        cls.origin = PEERS["origin"]
        sections = dict(cls.SECTIONS, clamav=cls.section())
        cls.daemon = Daemon(PEERS["tmp"], cls.__name__, rule=cls.RULE,
                            permissions=PERMISSIONS + ",bypass,urlcommands",
                            sections=sections)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def setUp(self):
        self.mark = self.daemon.mark()
        self.scans = self.clamd.scans()

    def fetch(self, path, host=None):
        """path from the origin; with host, the request names that host
        (curl refuses the brackets of a URL command: the target is sent
        as it stands)."""
        url = self.origin.url(path)
        if host is None:
            return curl(self.daemon.port, url)
        target = "http://%s:%d/%s" % (host, self.origin.port, path)
        return curl(self.daemon.port, url, "--request-target", target)

    def lines(self):
        return self.daemon.log_since(self.mark)

    def new_scans(self):
        return self.clamd.scans() - self.scans

    def record(self, marker):
        """The access and the extended record of the request holding
        marker."""
        def find():
            access = [r for r in self.daemon.access_records() if marker in r["url"]]
            extended = [r for r in self.daemon.extended_records()
                        if r["url"] is not None and marker in r["url"]]
            return (access[-1], extended[-1]) if access and extended else None
        found = wait_until(find)
        self.assertIsNotNone(found, "no records for " + marker)
        return found

    def assertRefused(self, run, marker, page=b"ClamAV detected:"):
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.status, 200)
        self.assertNotIn(CLAMAV_FIXTURE, run.body)
        self.assertIn(page, run.body)
        access, extended = self.record(marker)
        self.assertEqual((access["code"], access["status"], access["peer"]),
                         ("TCP_DENIED", 403, "DIRECT/tallowfen"))
        self.assertEqual(extended["filter"], "ClamAV " + CLAMAV_VIRUS)
        self.assertTrue(wait_until(lambda: DETECTED_LINE in self.lines()))
        self.assertEqual(self.new_scans(), 1)

    def assertPassed(self, run, body):
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.status, 200)
        self.assertEqual(run.body, body)


class OverTcp(ClamAVCase):
    """Over TCP; the first rule is disabled and names a page, so the
    second decides: no page of its own, none in the section, "virus"."""

    @classmethod
    def section(cls):
        return clamav_section(port=PEERS["clamd"].port,
                              rules=[{"enabled": "false", "page": "noaccess"}, {}])

    def test_infected_body_is_refused_with_the_virus_page(self):
        marker = token()
        run = self.fetch("file=fixture.bin/" + marker)
        self.assertRefused(run, marker)
        self.assertIn(CLAMAV_VIRUS.encode(), run.body)
        self.assertNotIn(b"Access denied", run.body)
        self.assertEqual(self.daemon.log().count(SWITCH_LINE), 1)
        self.assertNotIn(ERROR_LINE, self.lines())

    def test_clean_body_arrives_whole(self):
        marker = token()
        run = self.fetch("bytes=300000/" + marker)
        self.assertPassed(run, pattern(300000))
        self.assertTrue(wait_until(lambda: "ClamAV: no viruses found" in self.lines()))
        self.assertEqual(self.new_scans(), 1)
        self.assertEqual(self.record(marker)[0]["code"], "TCP_MISS")

    def test_bypass_a_is_not_scanned(self):
        marker = token()
        run = self.fetch("file=fixture.bin/" + marker, host="xx--bypass[a].127.0.0.1")
        self.assertPassed(run, CLAMAV_FIXTURE)
        self.assertEqual(self.new_scans(), 0)

    def test_ftp_file_is_refused(self):
        url = "ftp://127.0.0.1:%d/fixture.bin" % PEERS["ftp_port"]
        run = curl(self.daemon.port, url)
        self.assertEqual(run.rc, 0, run.trace)
        self.assertIn(b"ClamAV detected:", run.body)
        self.assertNotIn(CLAMAV_FIXTURE, run.body)
        access, extended = self.record("fixture.bin")
        self.assertEqual((access["code"], access["status"]), ("TCP_DENIED", 403))
        self.assertEqual(extended["filter"], "ClamAV " + CLAMAV_VIRUS)


class OverLocalSocket(ClamAVCase):
    """Over the local socket, with the section's page, a cache, and room
    for bodies above clamd's stream limit."""

    RULE = {"maxdbuffer": "4M"}

    @classmethod
    def setUpClass(cls):
        cls.store = os.path.join(PEERS["tmp"], "store")
        os.makedirs(cls.store)
        cls.SECTIONS = {"cache": cache_section(cls.store)}
        super().setUpClass()

    @classmethod
    def section(cls):
        return clamav_section(host=PEERS["clamd"].socket, port=1, page="noaccess")

    def test_infected_body_is_refused_with_the_section_page(self):
        marker = token()
        run = self.fetch("file=fixture.bin/" + marker)
        self.assertRefused(run, marker, page=b"Access denied")
        self.assertEqual(self.daemon.log().count(SWITCH_LINE), 1)

    def test_body_above_the_stream_limit_passes(self):
        marker = token()
        run = self.fetch("bytes=2000000/" + marker)
        self.assertPassed(run, pattern(2000000))
        self.assertTrue(wait_until(lambda: ERROR_LINE in self.lines()))
        self.assertNotIn("advice: ClamAV", self.lines())

    def test_cached_clean_object_is_not_scanned_again(self):
        path = "header=Cache-Control%3Amax-age%3D3600/bytes=5000/" + token()
        self.assertPassed(self.fetch(path), pattern(5000))
        self.assertTrue(wait_until(lambda: self.new_scans() == 1))
        self.assertPassed(self.fetch(path), pattern(5000))
        self.assertIn("ClamAV: cached file already checked for viruses", self.lines())
        self.assertEqual(self.new_scans(), 1)


class RulePageMissing(ClamAVCase):
    """The rule names a page that does not exist (and wins over the
    section's): the client gets nothing, the records still tell."""

    @classmethod
    def section(cls):
        return clamav_section(port=PEERS["clamd"].port, page="noaccess",
                              rules=[{"page": "nosuchpage"}])

    def test_missing_page_closes_and_records(self):
        marker = token()
        run = self.fetch("file=fixture.bin/" + marker)
        self.assertNotEqual(run.rc, 0)
        self.assertIn("Empty reply from server", run.trace)
        self.assertLess(run.elapsed, 10)
        access, extended = self.record(marker)
        self.assertEqual((access["code"], access["status"]), ("TCP_DENIED", 403))
        self.assertEqual(extended["filter"], "ClamAV " + CLAMAV_VIRUS)


class SwitchOff(ClamAVCase):
    @classmethod
    def section(cls):
        return clamav_section(port=PEERS["clamd"].port, enabled=False)

    def test_nothing_is_scanned(self):
        run = self.fetch("file=fixture.bin/" + token())
        self.assertPassed(run, CLAMAV_FIXTURE)
        self.assertEqual(self.new_scans(), 0)
        self.assertNotIn("ClamAV", self.lines())


class ClamdStopped(ClamAVCase):
    """A clamd of its own, stopped after the daemon started: the body
    passes, with the advice and the error line."""

    @classmethod
    def setUpClass(cls):
        cls.own = Clamd(PEERS["tmp"], "clamd-stopped")
        try:
            super().setUpClass()
        finally:
            cls.own.stop()

    @classmethod
    def section(cls):
        return clamav_section(port=cls.own.port)

    def test_body_passes_with_the_advice(self):
        run = self.fetch("file=fixture.bin/" + token())
        self.assertPassed(run, CLAMAV_FIXTURE)
        self.assertTrue(wait_until(lambda: ERROR_LINE in self.lines()))
        self.assertIn("advice: ClamAV: Please Verify that ClamAV is listening on "
                      "127.0.0.1:%d" % self.own.port, self.lines())


class BundledConfiguration(ClamAVCase):
    """The bundled configuration as it comes (its general rule off, so no
    download buffer size) with only ClamAV switched on: bodies are held up
    to the default size and scanned, a refusal's records carry the page's
    size, and a body still in a coding the proxy cannot read is refused
    unscanned."""

    RULE = None

    def test_start_line_names_the_section_and_the_hold_size(self):
        self.assertEqual(self.daemon.log().count(
            "filter: body sections on: clamav; bodies held up to 1048576 bytes"), 1)

    def test_infected_body_is_refused_and_recorded_with_the_page_size(self):
        marker = token()
        run = self.fetch("file=fixture.bin/" + marker)
        self.assertRefused(run, marker)
        access, extended = self.record(marker)
        self.assertEqual(access["size"], len(run.body))
        self.assertEqual(extended["size"], len(run.body))
        # The type stays the origin's, as for every refused body.
        self.assertEqual(access["mime"], "text/plain")

    def test_unreadable_coding_is_refused_unscanned(self):
        for coding in ("zstd", "br"):
            with self.subTest(coding):
                marker = token()
                scans = self.clamd.scans()
                run = self.fetch("file=fixture.coded/header=Content-Encoding%%3A%s/%s"
                                 % (coding, marker))
                self.assertEqual(run.status, 200)
                self.assertNotIn(CLAMAV_FIXTURE, run.body)
                self.assertIn(b"ClamAV detected:", run.body)
                access, extended = self.record(marker)
                self.assertEqual((access["code"], access["status"]), ("TCP_DENIED", 403))
                self.assertEqual(access["size"], len(run.body))
                self.assertEqual(extended["filter"], "ClamAV unreadable content coding")
                self.assertIn("antivirus: ClamAV: unreadable content coding: " + coding,
                              self.lines())
                self.assertEqual(self.clamd.scans(), scans)


class CodingsOffered(ClamAVCase):
    """A daemon asking servers for coded content (compressin): while
    ClamAV may read the reply, the server is offered only gzip and
    deflate."""

    RULE = {"maxdbuffer": "1M", "compressin": "true"}

    def test_server_is_offered_only_readable_codings(self):
        marker = token()
        run = curl(self.daemon.port, self.origin.url("bytes=10/" + marker),
                   "-H", "Accept-Encoding: zstd, br, gzip, deflate")
        self.assertPassed(run, pattern(10))
        request = self.origin.request(marker)
        self.assertEqual(e2e.header_of(request, "Accept-Encoding"), "gzip, deflate")


CACHEABLE = "header=Cache-Control%3Amax-age%3D3600/"


class CleanMark(ClamAVCase):
    """With a cache, and the keyword filter holding the bodies of requests
    that ask for it (X-Hold): an object is marked clean only when the scan
    ran and answered clean. A held fetch that bypassed the scanner or that
    no scan rule covered leaves no mark, so a later hit by a user whose
    rules demand a scan is scanned (and the fixture refused)."""

    @classmethod
    def setUpClass(cls):
        store = os.path.join(PEERS["tmp"], "store-clean-mark")
        os.makedirs(store)
        cls.SECTIONS = {
            "cache": cache_section(store),
            "keywords-filtering": e2e.keyword_filter_section(
                rules=[{"profiles": "hold", "keyword": "neverfoundword", "score": "1"}]),
            "profiles": e2e.profiles_section(
                {"requestheader": "X-Noscan: yes", "add": "noscan"},
                {"requestheader": "X-Hold: yes", "add": "hold"}),
        }
        super().setUpClass()

    @classmethod
    def section(cls):
        return clamav_section(port=PEERS["clamd"].port, rules=[{"profiles": "!noscan"}])

    def test_unscanned_fetch_leaves_no_mark(self):
        for name, host, headers in (("bypass", "xx--bypass[a].127.0.0.1", ()),
                                    ("no rule covers", None, ("-H", "X-Noscan: yes"))):
            with self.subTest(name):
                marker = token()
                path = CACHEABLE + "file=fixture.bin/" + marker
                target = "http://%s:%d/%s" % (host, self.origin.port, path) if host else None
                opts = ("--request-target", target) if target else ()
                run = curl(self.daemon.port, self.origin.url(path),
                           *(opts + headers + ("-H", "X-Hold: yes")))
                self.assertPassed(run, CLAMAV_FIXTURE)
                scans = self.clamd.scans()
                run = self.fetch(path)
                self.assertIn(b"ClamAV detected:", run.body)
                self.assertNotIn(CLAMAV_FIXTURE, run.body)
                self.assertEqual(self.clamd.scans() - scans, 1)
                self.assertEqual(len(self.origin.requests(marker)), 1)


class CleanMarkAfterFailedScan(ClamAVCase):
    """With a cache and a clamd that cannot be reached at first: the body
    passes unscanned and is not marked; once the address is mended (on
    the configuration page) the hit is scanned and refused, and an object
    scanned clean is marked: its next hit is not scanned again."""

    @classmethod
    def setUpClass(cls):
        store = os.path.join(PEERS["tmp"], "store-failed-scan")
        os.makedirs(store)
        cls.SECTIONS = {"cache": cache_section(store)}
        super().setUpClass()

    @classmethod
    def section(cls):
        return clamav_section(port=e2e.free_port())

    def test_failed_scan_leaves_no_mark_and_a_clean_scan_sets_it(self):
        path = CACHEABLE + "file=fixture.bin/" + token()
        self.assertPassed(self.fetch(path), CLAMAV_FIXTURE)
        self.assertTrue(wait_until(lambda: ERROR_LINE in self.lines()))
        e2e.interface_set_options(self.daemon.port, "clamav",
                                  {"F2": str(PEERS["clamd"].port)})
        scans = self.clamd.scans()
        run = self.fetch(path)
        self.assertIn(b"ClamAV detected:", run.body)
        self.assertNotIn(CLAMAV_FIXTURE, run.body)
        self.assertEqual(self.clamd.scans() - scans, 1)

        path = CACHEABLE + "bytes=5000/" + token()
        scans = self.clamd.scans()
        self.assertPassed(self.fetch(path), pattern(5000))
        self.assertTrue(wait_until(lambda: self.clamd.scans() - scans == 1))
        self.assertPassed(self.fetch(path), pattern(5000))
        self.assertIn("ClamAV: cached file already checked for viruses", self.lines())
        self.assertEqual(self.clamd.scans() - scans, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
