#!/usr/bin/python3
"""End to end: the scanner plug-in loaded by the real daemon (-m on the
build's modules directory) scanning held bodies with the stand-in
scanning daemon, tests/peers/fprotd.py, on the fixed ports 10200-10204.

The cases run one after another: the ports are fixed, so only one stand-in
set exists at a time (and ctest runs this module under the fprot_ports
lock). Every case ends with the daemon's temporary directory empty.
"""
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (PERMISSIONS, PYTHON, SOURCE_DIR, Daemon,  # noqa: E402
                         access_section, cache_section, curl, form_inputs,
                         interface_name, module_origin_start,
                         module_origin_stop, pattern, scanlet_section, token,
                         wait_until)

FPROTD = os.path.join(SOURCE_DIR, "tests", "peers", "fprotd.py")
PORTS = list(range(10200, 10205))
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!"
         b"$H+H*")
OPTIONS = "?-archive=3%20-noheur%20-remote-dtd%20"
PEERS = {}


def ports_free():
    """Fails naming the first of 10200-10204 that something holds."""
    for port in PORTS:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            raise RuntimeError("port %d is busy" % port)
        finally:
            s.close()


def setUpModule():
    ports_free()
    module_origin_start(PEERS, "scanlet")


def tearDownModule():
    module_origin_stop(PEERS)


class FProtd:
    """Stand-ins on some of the fixed ports, all recording into one file."""

    def __init__(self, tmp, modes, name=None):
        """modes: port -> mode of fprotd.py ("scan", "hangup", ...)."""
        self.record = os.path.join(tmp, "fprotd-%s.jsonl" % token())
        self.procs = []
        for port, mode in sorted(modes.items()):
            args = [PYTHON, FPROTD, self.record, str(port), mode]
            if name is not None:
                args.append(name)
            proc = subprocess.Popen(args, stdout=subprocess.PIPE)
            self.procs.append(proc)
            if proc.stdout.readline().strip() != b"ready":
                self.stop()
                raise RuntimeError("stand-in on %d did not start" % port)

    def requests(self):
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()
            proc.stdout.close()
        self.procs = []


def raw_path(body, headers=(), chunked=False):
    """An origin path answering exactly this reply, then closing."""
    head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
    head += "".join(h + "\r\n" for h in headers)
    if chunked:
        head += "Transfer-Encoding: chunked\r\n\r\n"
        data = (b"%x\r\n" % len(body)) + body + b"\r\n0\r\n\r\n"
    else:
        head += "Content-Length: %d\r\n\r\n" % len(body)
        data = body
    return "raw=%s/close/%s" % ((head.encode() + data).hex(), token())


class ScanletCase(unittest.TestCase):
    """One daemon per class with the plug-in loaded and scanning on (one
    rule: no profiles, depth 3, archive and noheur), maxdbuffer 10M and a
    fresh absolute temporary directory; SECTIONS and OPTIONS change it."""

    SCANLET = scanlet_section()
    SECTIONS = {}
    OPTIONS = None

    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        cls.tempdir = tempfile.mkdtemp(prefix=cls.__name__ + "-",
                                       dir=PEERS["tmp"])
        options = cls.OPTIONS if cls.OPTIONS is not None \
            else {"general/tempdir": cls.tempdir}
        sections = dict(cls.SECTIONS, scanlet=cls.SCANLET)
        cls.daemon = Daemon(
            PEERS["tmp"], cls.__name__, rule={"maxdbuffer": "10M"},
            permissions=PERMISSIONS + ",urlcommands", sections=sections,
            options=options,
            args=["-m", os.environ.get("TALLOWFEN_BUILD",
                                       os.path.join(SOURCE_DIR, "build"))
                  + "/modules/"])

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def setUp(self):
        self.mark = self.daemon.mark()

    def fprotd(self, modes=None, name=None):
        peers = FProtd(PEERS["tmp"], modes or {10200: "scan"}, name)
        self.addCleanup(peers.stop)
        return peers

    def fetch(self, path, *opts):
        return curl(self.daemon.port, self.origin.url(path), *opts)

    def lines(self):
        return self.daemon.log_since(self.mark)

    def assertEmptyTemp(self, directory=None):
        self.assertEqual(os.listdir(directory or self.tempdir), [])

    def assertPassed(self, run, body):
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.status, 200)
        self.assertEqual(run.body, body)

    def assertRefused(self, run, name="EICAR-Test-File"):
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.status, 200)
        self.assertNotIn(EICAR, run.body)
        self.assertIn(b"F-Prot detected:", run.body)
        self.assertIn(name.encode(), run.body)


class Scanning(ScanletCase):
    def test_infected_body_is_refused(self):
        peers = self.fprotd()
        path = raw_path(EICAR)
        run = self.fetch(path)
        self.assertRefused(run)
        access = self.daemon.access_records()[-1]
        self.assertEqual((access["code"], access["status"], access["peer"]),
                         ("TCP_DENIED", 403, "DIRECT/tallowfen"))
        self.assertTrue(wait_until(lambda: '"f-prot EICAR-Test-File"' in
                                   self.daemon.extended_records()[-1]["line"]))
        self.assertIn("antivirus: detected EICAR-Test-File virus with F-Prot",
                      self.lines())
        [seen] = peers.requests()
        prefix = "GET " + os.path.realpath(self.tempdir) + "/scanlet"
        self.assertTrue(seen["line"].startswith(prefix), seen["line"])
        rest = seen["line"][len(prefix):]
        self.assertEqual(rest[6:], OPTIONS + " HTTP/1.1")
        self.assertTrue(seen["exists"])
        self.assertEqual(seen["mode"], 0o600)
        self.assertEqual(seen["sha256"], hashlib.sha256(EICAR).hexdigest())
        self.assertEmptyTemp()

    def test_clean_body_passes(self):
        peers = self.fprotd()
        run = self.fetch("bytes=100000/" + token())
        self.assertPassed(run, pattern(100000))
        self.assertIn("antivirus: no viruses detected by F-Prot", self.lines())
        [seen] = peers.requests()
        self.assertEqual(seen["sha256"], hashlib.sha256(pattern(100000)).hexdigest())
        self.assertEmptyTemp()

    def test_chunked_and_oversized(self):
        peers = self.fprotd()
        self.assertRefused(self.fetch(raw_path(EICAR, chunked=True)))
        self.assertPassed(self.fetch("bytes=100000/frame=chunked/" + token()),
                          pattern(100000))
        self.assertEqual(len(peers.requests()), 2)
        # Above maxdbuffer: streamed unscanned. With "process" the body is
        # held whole and scanned.
        big = 10 * 1024 * 1024 + 1000
        self.assertPassed(self.fetch("bytes=%d/%s" % (big, token())), pattern(big))
        self.assertEqual(len(peers.requests()), 2)
        run = curl(self.daemon.port, "http://xx--process.%s/bytes=%d/%s"
                   % (self.origin.host, big, token()), timeout=60)
        self.assertPassed(run, pattern(big))
        self.assertEqual(len(peers.requests()), 3)
        self.assertEqual(peers.requests()[-1]["size"], big)
        # At the bound itself the body is held and scanned.
        bound = 10 * 1024 * 1024
        self.assertPassed(self.fetch("bytes=%d/%s" % (bound, token())), pattern(bound))
        self.assertEqual(len(peers.requests()), 4)
        self.assertEqual(peers.requests()[-1]["size"], bound)
        self.assertEmptyTemp()

    def test_no_daemon_lets_the_body_pass(self):
        run = self.fetch(raw_path(EICAR))
        self.assertPassed(run, EICAR)
        self.assertIn("antivirus: connection to F-Prot daemon scanner failed",
                      self.lines())
        self.assertEmptyTemp()

    def test_fourth_port_after_three_on_every_scan(self):
        peers = self.fprotd({10200: "hangup", 10201: "hangup",
                             10202: "hangup", 10203: "scan"})
        for _ in range(2):
            self.assertRefused(self.fetch(raw_path(EICAR)))
        ports = [r["port"] for r in peers.requests()]
        self.assertEqual(ports, [10200, 10201, 10202, 10203] * 2)
        self.assertEmptyTemp()

    def test_replies_the_daemon_may_send(self):
        rows = [
            ({10200: "status500"}, True, None),
            ({10200: "chunked"}, True, None),
            ({10200: "notxml"}, False, "antivirus: error parsing F-Prot result XML"),
            ({p: "garbage" for p in PORTS}, False,
             "antivirus: connection to F-Prot daemon scanner failed"),
        ]
        for modes, refused, line in rows:
            with self.subTest(modes=modes):
                mark = self.daemon.mark()
                peers = FProtd(PEERS["tmp"], modes)
                try:
                    run = self.fetch(raw_path(EICAR))
                finally:
                    peers.stop()
                if refused:
                    self.assertRefused(run)
                else:
                    self.assertPassed(run, EICAR)
                    self.assertIn(line, self.daemon.log_since(mark))
                self.assertEmptyTemp()

    def test_markup_in_the_name_is_escaped(self):
        self.fprotd(name="&lt;b&gt;x&lt;/b&gt;")
        run = self.fetch(raw_path(EICAR))
        self.assertRefused(run, "&lt;b&gt;x&lt;/b&gt;")
        self.assertNotIn(b"<b>x</b>", run.body)
        self.assertEmptyTemp()


class SwitchedOff(ScanletCase):
    SCANLET = scanlet_section(enabled=False)

    def test_not_scanned(self):
        peers = self.fprotd()
        self.assertPassed(self.fetch(raw_path(EICAR)), EICAR)
        self.assertEqual(peers.requests(), [])


class ProfileMissing(ScanletCase):
    SCANLET = scanlet_section(rules=({"profiles": "a"},))

    def test_not_scanned(self):
        peers = self.fprotd()
        self.assertPassed(self.fetch(raw_path(EICAR)), EICAR)
        self.assertEqual(peers.requests(), [])


class BypassedByTheAccessRule(ScanletCase):
    SECTIONS = {"access": access_section(allow=[{
        "permissions": PERMISSIONS + ",urlcommands", "bypass": "a"}])}

    def test_not_scanned(self):
        peers = self.fprotd()
        self.assertPassed(self.fetch(raw_path(EICAR)), EICAR)
        self.assertEqual(peers.requests(), [])


class InTheInterface(ScanletCase):
    """The section as the web interface shows and edits it."""

    def interface(self, path, *opts):
        name = interface_name()
        return curl(self.daemon.port, "http://%s/%s" % (name, path),
                    "-e", "http://%s/" % name, *opts)

    def test_xml_shows_it_and_config_switches_it_off(self):
        scanlet = ET.fromstring(self.interface("xml").body).find("scanlet")
        self.assertIsNotNone(scanlet)
        self.assertEqual(scanlet.findtext("enabled"), "true")
        self.assertIsNotNone(scanlet.find("page"))
        self.assertEqual(len(scanlet.findall("rule")), 1)
        peers = self.fprotd()
        self.assertRefused(self.fetch(raw_path(EICAR)))
        self.assertEqual(len(peers.requests()), 1)

        # The options form posted as a browser would, the box unticked.
        page = self.interface("config?section=scanlet").body
        fields = form_inputs(page, 'name="action" value="global"')
        self.assertIn("F0", fields)
        del fields["F0"]
        posted = []
        for name, value in fields.items():
            posted += ["--data-urlencode", "%s=%s" % (name, value)]
        self.assertEqual(self.interface("config", *posted).status, 200)
        self.assertEqual(ET.fromstring(self.interface("xml").body)
                         .findtext("scanlet/enabled"), "false")
        self.assertPassed(self.fetch(raw_path(EICAR)), EICAR)
        self.assertEqual(len(peers.requests()), 1)
        self.assertEmptyTemp()


class Cached(ScanletCase):
    @classmethod
    def setUpClass(cls):
        cls.store = tempfile.mkdtemp(prefix="store-", dir=PEERS["tmp"])
        cls.SECTIONS = {"cache": cache_section(cls.store)}
        super().setUpClass()

    def test_clean_hit_is_not_scanned_again(self):
        peers = self.fprotd()
        path = "bytes=5000/header=Cache-Control:max-age=3600/c/" + token()
        self.assertPassed(self.fetch(path), pattern(5000))
        self.assertPassed(self.fetch(path), pattern(5000))
        self.assertEqual(len(peers.requests()), 1)
        self.assertIn("antivirus: cached file already checked for viruses",
                      self.lines())
        # Fetched anew, the same object is scanned again.
        self.assertPassed(self.fetch(path, "-H", "Cache-Control: no-cache"),
                          pattern(5000))
        self.assertEqual(len(peers.requests()), 2)
        self.assertEmptyTemp()


class RelativeTempdir(ScanletCase):
    OPTIONS = {}  # the sample's "var/tmp", under the daemon's directory

    def test_absolute_path_reaches_the_daemon(self):
        peers = self.fprotd()
        self.assertRefused(self.fetch(raw_path(EICAR)))
        [seen] = peers.requests()
        tempdir = os.path.join(self.daemon.dir, "var", "tmp")
        self.assertTrue(seen["path"].startswith(os.path.realpath(tempdir) + "/scanlet"),
                        seen["line"])
        self.assertTrue(seen["exists"])
        self.assertEmptyTemp(tempdir)


class MissingPage(ScanletCase):
    SCANLET = scanlet_section(rules=({"page": "nosuchpage"},))

    def test_client_gets_nothing(self):
        self.fprotd()
        run = self.fetch(raw_path(EICAR))
        self.assertEqual(run.rc, 52, run.trace)
        self.assertNotIn(EICAR, run.body)
        access = self.daemon.access_records()[-1]
        self.assertEqual((access["code"], access["status"]), ("TCP_DENIED", 403))
        self.assertEmptyTemp()


if __name__ == "__main__":
    unittest.main()
