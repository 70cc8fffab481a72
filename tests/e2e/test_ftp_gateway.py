#!/usr/bin/python3
"""The FTP gateway end to end: the daemon as an HTTP proxy, curl as the
client, pyftpdlib (tests/peers/ftp_server.py) as the FTP server. The
misbehaving stand-in (tests/peers/ftp_hostile.py) is met in
test_ftp_hostile.py and test_ftp_hostile_data.py.

The daemon and curl come from e2e_support.py, which also names the
environment the tests read.
"""
import calendar
import html
import os
import re
import shutil
import socket
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    CURL_TIMEOUT, PYTHON, SOURCE_DIR as TREE, Daemon, curl, log_records,
    start_reporting, stop_process as stop, temp_dir)

FTP_TIMEOUT = 3


def start_daemon(tmp, name, passive=True):
    """The daemon with the ftp section of these tests, URL commands allowed
    for the local client, and local time in Berlin."""
    ftp = ("<ftp>\n<passive>%s</passive>\n<timeout>%d</timeout>\n<user>anonymous</user>\n"
           "<password>anonymous@</password>\n<sortorder>ascending</sortorder>\n"
           "<sortfield>name</sortfield>\n</ftp>" % ("true" if passive else "false", FTP_TIMEOUT))
    return Daemon(tmp, name, permissions="interface,proxy,connect,urlcommands",
                  sections={"ftp": ftp}, env={"TZ": "Europe/Berlin"})


def access_lines(daemon):
    daemon.logs_settled()
    return log_records(daemon.access)


def fetch(daemon, url, *extra, timeout=CURL_TIMEOUT):
    """(status, headers text, body bytes, seconds, curl exit code)."""
    run = curl(daemon.port, url, *extra, timeout=timeout)
    return run.status or 0, run.headers, run.body, run.elapsed, run.rc


def header(headers, name):
    m = re.search(r"^%s: *(.*?)\r?$" % re.escape(name), headers, re.M | re.I)
    return m.group(1) if m else None


def listing_names(body):
    """Names of the rows of a listing page, in order (the check boxes)."""
    return [html.unescape(n) for n in
            re.findall(r'name="filename" value="([^"]*)"', body.decode("utf-8", "replace"))]


class FtpGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = temp_dir("ftp")
        cls.anon = os.path.join(cls.tmp, "anon")
        cls.alice = os.path.join(cls.tmp, "alice")
        pub = os.path.join(cls.anon, "pub")
        os.makedirs(os.path.join(pub, "dir é"))
        os.makedirs(os.path.join(cls.alice, "rw"))
        cls.files = {"small.txt": b"hi\n", "a b.txt": b"a file with a space\n",
                     "<b>&.txt": b"escape me\n", "big.bin": os.urandom(300000),
                     "july.txt": b"dated in summer\n"}
        for name, data in cls.files.items():
            with open(os.path.join(pub, name), "wb") as f:
                f.write(data)
        with open(os.path.join(pub, "dir é", "inner.txt"), "wb") as f:
            f.write(b"inner\n")
        july = calendar.timegm((time.gmtime().tm_year - 1, 7, 15, 12, 0, 0))
        os.utime(os.path.join(pub, "july.txt"), (july, july))
        with open(os.path.join(cls.alice, "rw", "a.txt"), "wb") as f:
            f.write(b"alice's file\n")
        cls.ftplog = os.path.join(cls.tmp, "ftp.log")
        open(cls.ftplog, "w").close()
        cls.server, cls.fport = start_reporting(
            [PYTHON, os.path.join(TREE, "tests", "peers", "ftp_server.py"), cls.anon, cls.alice,
             cls.ftplog, "2"], os.path.join(cls.tmp, "ftp.err"))
        # the class's clean-ups run even when the rest of its set-up fails
        cls.addClassCleanup(stop, cls.server)
        cls.daemon = start_daemon(cls.tmp, "daemon")
        cls.addClassCleanup(cls.daemon.stop)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        stop(cls.server)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def url(self, path, user=""):
        return "ftp://%s127.0.0.1:%d%s" % (user, self.fport, path)

    def ftp_log(self):
        with open(self.ftplog, errors="replace") as f:
            return f.read()

    def get(self, path, *extra, user="", daemon=None):
        return fetch(daemon or self.daemon, self.url(path, user), *extra)

    # -- directories -------------------------------------------------------

    def test_listing_page(self):
        status, headers, body, _, _ = self.get("/pub/")
        self.assertEqual(status, 200, headers)
        self.assertIn("text/html", header(headers, "Content-Type") or "")
        text = body.decode("utf-8", "replace")
        self.assertIn("<title>Directory listing for ftp://127.0.0.1:%d/pub/</title>" % self.fport, text)
        names = listing_names(body)
        self.assertEqual(sorted(names), sorted(list(self.files) + ["dir é/"]))
        self.assertIn("&lt;b&gt;&amp;.txt", text)
        self.assertNotIn("<b>&.txt", text)
        self.assertIn('href="a%20b.txt"', text)
        self.assertIn('href="dir%20%C3%A9/"', text)
        self.assertIn('<form method="GET" action="/pub/"', text)
        pattern = re.compile(r" \S+/200 \d+ GET ftp://127\.0\.0\.1:%d/pub/ .* text/html$" % self.fport)
        self.assertTrue(any(pattern.search(l) for l in access_lines(self.daemon)),
                        access_lines(self.daemon))

    def test_directory_without_slash_redirects_at_once(self):
        status, headers, body, elapsed, _ = self.get("/pub")
        self.assertEqual(status, 302, headers)
        self.assertEqual(header(headers, "Location"), "/pub/")
        self.assertEqual(header(headers, "Content-Length"), "0")
        # Not after the server's time-out, as a transfer attempt would be.
        self.assertLess(elapsed, FTP_TIMEOUT)

    def test_sorting(self):
        sizes = {n: len(d) for n, d in self.files.items()}
        _, _, body, _, _ = self.get("/pub/?order=descending&field=size")
        files = [n for n in listing_names(body) if not n.endswith("/")]
        self.assertEqual(files, sorted(sizes, key=lambda n: -sizes[n]))
        self.assertEqual(listing_names(body)[-1], "dir é/")
        _, _, body, _, _ = self.get("/pub/?order=ascending&field=name")
        names = listing_names(body)
        self.assertEqual(names, sorted(names, key=str.lower))
        # an unknown field falls back to the section's ascending by name
        _, _, body2, _, _ = self.get("/pub/?order=descending&field=bogus")
        self.assertEqual(listing_names(body2), names)

    def test_raw_url_command_shows_the_listing_text(self):
        status, _, body, _, _ = fetch(self.daemon, "ftp://xx--raw.127.0.0.1:%d/pub/" % self.fport)
        self.assertEqual(status, 200)
        text = body.decode("utf-8", "replace")
        self.assertIn("small.txt", text)
        self.assertRegex(text, r"-rw-r--r-- +1 ")

    def test_encoded_names_open(self):
        status, _, body, _, _ = self.get("/pub/dir%20%C3%A9/")
        self.assertEqual(status, 200)
        self.assertEqual(listing_names(body), ["inner.txt"])
        status, headers, body, _, _ = self.get("/pub/a%20b.txt")
        self.assertEqual(status, 200)
        self.assertEqual(body, self.files["a b.txt"])
        self.assertEqual(header(headers, "Content-Length"), str(len(self.files["a b.txt"])))

    # -- files ---------------------------------------------------------------

    def test_file_bytes_length_and_last_modified(self):
        status, headers, body, _, _ = self.get("/pub/big.bin")
        self.assertEqual(status, 200, headers)
        self.assertEqual(body, self.files["big.bin"])
        self.assertEqual(header(headers, "Content-Length"), str(len(self.files["big.bin"])))
        mtime = os.stat(os.path.join(self.anon, "pub", "big.bin")).st_mtime
        expected = time.strftime("%a, %d %b %Y %H:%M:00 GMT", time.gmtime(mtime))
        self.assertEqual(header(headers, "Last-Modified"), expected)
        line = [l for l in access_lines(self.daemon) if l.endswith("text/plain") and "big.bin" in l][-1]
        self.assertIn("/200 %d GET " % len(self.files["big.bin"]), line)

    def test_head_gives_the_header_only(self):
        status, headers, body, _, _ = self.get("/pub/small.txt", "-I")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-Length"), "3")
        self.assertEqual(body.count(b"hi"), 0)

    def test_missing_files(self):
        before = len(access_lines(self.daemon))
        for path in ("/nodir/x.txt", "/pub/missing.txt"):
            status, _, _, elapsed, _ = self.get(path)
            self.assertEqual(status, 200, path)          # the "nofile" page
            self.assertLess(elapsed, FTP_TIMEOUT, path)
        lines = access_lines(self.daemon)[before:]
        self.assertEqual(len([l for l in lines if "/404 " in l]), 2, lines)

    # -- alice ---------------------------------------------------------------

    def test_alice_actions(self):
        alice = "alice:secret@"
        rw = os.path.join(self.alice, "rw")
        steps = [("action=mkdir&argument=d1", lambda: os.path.isdir(os.path.join(rw, "d1")), "MKD d1"),
                 ("action=rename&filename=a.txt&argument=b.txt",
                  lambda: os.path.exists(os.path.join(rw, "b.txt")), "RNTO b.txt"),
                 ("action=delete&filename=b.txt", lambda: not os.path.exists(os.path.join(rw, "b.txt")),
                  "DELE b.txt"),
                 ("action=rmdir&filename=d1", lambda: not os.path.exists(os.path.join(rw, "d1")), "RMD d1"),
                 ("action=raw&argument=NOOP", lambda: True, "NOOP"),
                 ]
        for query, check, command in steps:
            status, _, body, _, _ = self.get("/rw/?" + query, user=alice)
            self.assertEqual(status, 200, query)
            self.assertIn("Directory listing", body.decode("utf-8", "replace"))
            self.assertTrue(check(), query)
            self.assertIn("CMD " + command, self.ftp_log())
        with open(os.path.join(rw, "x1.txt"), "w") as f:
            f.write("x")
        _, _, body, _, _ = self.get("/rw/?action=rematch&argument=%5Ex", user=alice)
        self.assertEqual(listing_names(body), ["x1.txt"])

    def test_login_reuse_and_idle_close(self):
        alice = "alice:secret@"
        self.assertEqual(self.get("/rw/", user=alice)[0], 200)
        count = self.ftp_log().count("CMD USER alice")
        self.assertEqual(self.get("/rw/", user=alice)[0], 200)
        self.assertEqual(self.ftp_log().count("CMD USER alice"), count)
        time.sleep(2.6)     # the server closes the idle control connection
        self.assertEqual(self.get("/rw/", user=alice)[0], 200)
        self.assertEqual(self.ftp_log().count("CMD USER alice"), count + 1)

    def test_wrong_password(self):
        status, _, _, _, _ = self.get("/rw/", user="alice:wrong@")
        self.assertEqual(status, 401)
        self.assertIn("ftp: [IP:127.0.0.1] authentication failed for user: alice, reason: invalid password",
                      self.daemon.log())

    # -- cache ---------------------------------------------------------------

    def test_anonymous_copy_is_validated_not_fetched_again(self):
        for name in ("small.txt", "july.txt"):
            self.get("/pub/" + name)
            self.assertIn("create: ftp://127.0.0.1:%d/pub/%s" % (self.fport, name),
                          self.daemon.log())
            retr = self.ftp_log().count("CMD RETR /pub/" + name)
            # A fresh copy is a hit; a client's no-cache has it validated
            # against the listing. Neither fetches the file again.
            for extra, code in (((), "TCP_HIT/200"),
                                (("-H", "Cache-Control: no-cache"), "TCP_REFRESH_HIT/200")):
                status, headers, body, _, _ = self.get("/pub/" + name, *extra)
                self.assertEqual(body, self.files[name])
                self.assertEqual(self.ftp_log().count("CMD RETR /pub/" + name), retr, name)
                self.assertIn(" %s " % code, access_lines(self.daemon)[-1])
                self.assertLess(int(header(headers, "Age")), 60, headers)

    def test_alice_files_are_never_cached(self):
        alice = "alice:secret@"
        with open(os.path.join(self.alice, "rw", "c.txt"), "w") as f:
            f.write("c")
        self.get("/rw/c.txt", user=alice)
        self.get("/rw/c.txt", user=alice)
        self.assertEqual(self.ftp_log().count("CMD RETR /rw/c.txt"), 2)

    # -- control bytes ---------------------------------------------------------

    def raw_request(self, url):
        """Sends a request curl would refuse to make; the reply bytes."""
        s = socket.create_connection(("127.0.0.1", self.daemon.port), 5)
        s.settimeout(10)
        s.sendall(b"GET " + url.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        reply = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except OSError:
            pass
        s.close()
        return reply

    def test_control_bytes_never_reach_the_server(self):
        connects = self.ftp_log().count("CONNECT")
        for user in ("a%0d%0aDELE%20x:p@", "a:p%0d%0aDELE%20x@", "a%00b:p@", "a:p%00q@"):
            self.assertEqual(self.raw_request(self.url("/pub/", user)), b"", user)
        self.assertEqual(self.ftp_log().count("CONNECT"), connects)
        self.assertIn("malformatted request header", self.daemon.log())
        for path in ("/pub/a%0d%0aDELE%20b", "/pub/?action=mkdir&argument=x%0d%0aDELE%20y"):
            status, _, _, _, _ = self.get(path)
            self.assertEqual(status, 400, path)
        self.assertNotIn("CMD DELE b\n", self.ftp_log())
        self.assertNotIn("DELE y", self.ftp_log())
        self.assertNotIn("CMD CWD /pub/a\r", self.ftp_log())

    # -- active mode -----------------------------------------------------------

    def test_active_mode(self):
        daemon = start_daemon(self.tmp, "active", passive=False)
        try:
            status, _, body, _, _ = self.get("/pub/", daemon=daemon)
            self.assertEqual(status, 200)
            self.assertIn("small.txt", listing_names(body))
            status, _, body, _, _ = self.get("/pub/big.bin", daemon=daemon)
            self.assertEqual(body, self.files["big.bin"])
            status, _, _, elapsed, _ = self.get("/pub/missing.txt", daemon=daemon)
            self.assertLess(elapsed, FTP_TIMEOUT)
            self.assertIn("CMD PORT", self.ftp_log())
        finally:
            daemon.stop()


if __name__ == "__main__":
    unittest.main()
