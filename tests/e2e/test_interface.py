#!/usr/bin/python3
"""The web interface end to end: recognition, permission, Referer, login,
"/xml", "/save" and "/load", well-formed pages and hostile input, through
one daemon started for the module (local time in New York, a proxy host
name that needs escaping). Rule A (127.0.0.1) holds the interface bit and
a web login; rule B (127.0.0.2) only the proxy bit.
"""
import base64
import calendar
import datetime
import email.utils
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zoneinfo

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    HTML_SECTION_ALLOWED, PYTHON, Daemon, access_section, curl,
    exchange_raw, free_port, html_check, interface_name, split_reply,
    wait_until)

NAME = interface_name()
PROXY_HOST = 'gw"<b>.test'
USER, PASSWORD = "admin", "s3cret"
RULE_A = {"sources": "127.0.0.1", "permissions": "interface,proxy",
          "webuser": USER, "webpassword": PASSWORD, "comment": "rule A"}
RULE_B = {"sources": "127.0.0.2", "permissions": "proxy",
          "comment": "rule B"}
RULE_C = {"sources": "127.0.0.3", "permissions": "interface,proxy",
          "comment": "rule C"}
REFERER = "http://%s/" % NAME


def header(run, name):
    """The value of the first header line called name of a curl run."""
    found = re.search(r"(?im)^%s: *([^\r\n]*)" % re.escape(name), run.headers)
    return found.group(1) if found else None


class InterfaceCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-")
        cls.daemon = Daemon(
            cls.tmp, "daemon",
            sections={"access": access_section(allow=[RULE_A, RULE_B, RULE_C])},
            args=["-H", PROXY_HOST], env={"TZ": "America/New_York"})
        run = cls.get("/", "-e", REFERER, "-d",
                      "username=%s&password=%s" % (USER, PASSWORD))
        cookie = header(run, "Set-Cookie")
        cls.token = re.match(r"login=([^;]*);", cookie).group(1)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def get(cls, path, *opts):
        return curl(cls.daemon.port, "http://%s%s" % (NAME, path), *opts)

    def page(self, path, *opts, referer=True):
        """A page with the login cookie (and the interface's Referer)."""
        extra = ["-b", "login=" + self.token]
        if referer:
            extra += ["-e", REFERER]
        return self.get(path, *(extra + list(opts)))

    def xml(self):
        run = self.get("/xml", "-b", "login=" + self.token)
        self.assertEqual(run.status, 200)
        return run, ET.fromstring(run.body)

    def raw(self, data, timeout=5.0, source=None):
        return exchange_raw(self.daemon.port, data, timeout, source)

    # -- 1. recognition ------------------------------------------------
    def test_recognition_forms_and_no_records(self):
        counts = self.daemon.counts()
        mark = self.daemon.mark()
        run = self.get("/")
        self.assertEqual(run.status, 200)
        self.assertIn(b"Web interface login", run.body)
        for path in ("/" + NAME, "/" + NAME + "x", "/" + NAME.swapcase()):
            data, _ = self.raw(("GET %s HTTP/1.1\r\nHost: localhost\r\n"
                                "Connection: close\r\n\r\n" % path).encode())
            status, lines, body = split_reply(data)
            self.assertEqual(status, 302, path)
            self.assertIn(("Location", NAME + "/"), lines)
            self.assertIn(("Content-Length", "0"), lines)
            self.assertEqual(body, b"")
        data, _ = self.raw(("GET /%s/config HTTP/1.1\r\nHost: localhost\r\n"
                            "Connection: close\r\n\r\n" % NAME).encode())
        self.assertEqual(split_reply(data)[0], 200)
        self.assertIn(b"Web interface login", data)
        run = curl(self.daemon.port, "http://127.0.0.1:%d/config"
                   % self.daemon.port, "-H", "Host: " + NAME, proxy=False)
        self.assertEqual(run.status, 200)
        self.assertIn(b"Web interface login", run.body)
        log = self.daemon.log_since(mark)
        self.assertEqual(log.count("request for web interface from 127.0.0.1"), 6)
        self.assertEqual(self.daemon.counts(), counts)

    def test_host_lines_that_are_not_the_interface(self):
        for host in (NAME + ":80", NAME + "."):
            data, _ = self.raw(("GET /config HTTP/1.1\r\nHost: %s\r\n"
                                "Connection: close\r\n\r\n" % host).encode())
            self.assertNotIn(b"Web interface login", data, host)

    # -- 2. rule B ------------------------------------------------------
    def test_templates_userstats_and_refusals_for_rule_b(self):
        b = ("--interface", "127.0.0.2")
        run = self.get("/template/logo", *b)
        self.assertEqual(run.status, 200)
        self.assertEqual(header(run, "Content-Type"), "image/gif")
        self.assertTrue(run.body.startswith(b"GIF8"))
        run = self.get("/TEMPLATE/tinygif", *b)
        self.assertEqual(run.status, 200)
        self.assertTrue(run.body.startswith(b"GIF8"))
        counts = self.daemon.counts()
        for path in ("/template", "/config", "/xml"):
            run = self.get(path, *b)
            self.assertEqual(run.status, 200, path)
            self.assertNotIn(b"Top Menu", run.body)
            self.assertNotIn(b"<tallowfen>", run.body)
        self.assertEqual(self.daemon.counts(), counts)
        run = self.get("/userstats", *b)
        self.assertEqual(run.status, 200)
        self.assertNotIn(b"Top Menu", run.body)
        self.assertNotIn(b"Web interface login", run.body)
        html_check(run.body)
        data, closed = self.raw(("GET /%s/template/nosuch HTTP/1.1\r\n"
                                 "Host: localhost\r\n\r\n" % NAME).encode(),
                                timeout=3.0, source="127.0.0.2")
        self.assertEqual(data, b"")
        self.assertTrue(closed)

    def test_template_paths_name_templates_only(self):
        for path in ("/template/../../etc/passwd", "/template/",
                     "/template/%2e%2e"):
            data, closed = self.raw(("GET http://%s%s HTTP/1.1\r\nHost: %s\r\n\r\n"
                                     % (NAME, path, NAME)).encode(), timeout=3.0)
            self.assertEqual(data, b"", path)
            self.assertTrue(closed, path)

    # -- 3. Referer -------------------------------------------------------
    def test_referer_decides_whether_arguments_count(self):
        mark = self.daemon.mark()
        run = self.page("/save?filename=" + os.path.join(self.tmp, "r1.xml"),
                        referer=False)
        self.assertIn(b"Save settings", run.body)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "r1.xml")))
        self.assertTrue(self.daemon.wait_log(
            mark, "web interface request without referer"))
        for referer, accepted in (("http://%s.evil/" % NAME, False),
                                  ("HTTP://%s:8080/x" % NAME.upper(), True),
                                  ("http://%s:%d/" % (PROXY_HOST, self.daemon.port), True),
                                  ("http://%s/" % PROXY_HOST, False),
                                  ("http://", False), ("http://" + "x" * 4000, False)):
            target = os.path.join(self.tmp, "r-%d.xml" % len(referer))
            mark = self.daemon.mark()
            run = self.get("/save?filename=" + target, "-b", "login=" + self.token,
                           "-e", referer)
            self.assertEqual(run.status, 200)
            self.assertEqual(os.path.exists(target), accepted, referer)
            self.assertEqual("cgi arguments: filename=" + target
                             in self.daemon.log_since(mark), accepted, referer)
            if not accepted and referer.endswith(".evil/"):
                self.assertTrue(self.daemon.wait_log(
                    mark, "web interface request from invalid referer (%s)" % referer))
        run = self.page("/c?x=1")
        self.assertIn(b"Top Menu", run.body)
        self.assertNotIn(b"Filename", run.body)

    def test_head_and_empty_post(self):
        run = self.page("/save")
        length = header(run, "Content-Length")
        self.assertNotIn("Cache-Control", run.headers)
        self.assertIsNotNone(header(run, "Date"))
        data, closed = self.raw(("HEAD http://%s/save HTTP/1.1\r\nHost: %s\r\n"
                                 "Cookie: login=%s\r\nConnection: close\r\n\r\n"
                                 % (NAME, NAME, self.token)).encode())
        status, lines, body = split_reply(data)
        self.assertEqual(status, 200)
        self.assertIn(("Content-Length", length), lines)
        self.assertEqual(body, b"")
        run = self.page("/save", "-X", "POST")
        self.assertIn(b"Save settings", run.body)

    # -- 4. login -------------------------------------------------------
    def test_login_cookie_and_renewal(self):
        run = self.get("/", "-e", REFERER, "-d",
                       "username=%s&password=%s" % (USER, PASSWORD))
        cookie = header(run, "Set-Cookie")
        self.assertRegex(cookie, r"^login=%s; (HttpOnly; SameSite=Strict; )?path=/; "
                         r"expires=\w{3}, \d\d-\w{3}-\d{4} \d\d:\d\d:\d\d GMT"
                         % re.escape(self.token))
        # Out of scripts' reach, and never sent with another site's request.
        self.assertEqual(sorted(set(cookie.split("; ")) & {"HttpOnly", "SameSite=Strict"}),
                         ["HttpOnly", "SameSite=Strict"])
        self.assertIn(b"Top Menu", run.body)
        # Sound: the expiry and the Date are GMT, whatever the local zone.
        expires = re.search(r"expires=([^;]*)", cookie).group(1)
        when = calendar.timegm(time.strptime(expires, "%a, %d-%b-%Y %H:%M:%S GMT"))
        self.assertLess(abs(when - (time.time() + 3600)), 5)
        date = email.utils.parsedate_tz(header(run, "Date"))
        self.assertLess(abs(email.utils.mktime_tz(date) - time.time()), 5)

        run = self.get("/", "-H", "Cookie: a=1; login=%s; b=2" % self.token)
        self.assertIn(b"Top Menu", run.body)
        renewed = header(run, "Set-Cookie")
        self.assertRegex(renewed, r"^a=1; login=%s; b=2; " % re.escape(self.token))
        self.assertEqual(sorted(set(renewed.split("; ")) & {"HttpOnly", "SameSite=Strict"}),
                         ["HttpOnly", "SameSite=Strict"])
        for opts in (("-e", REFERER, "-d", "username=admin&password=wrong"),
                     ("-H", "Cookie: a=1", "-H", "Cookie: login=" + self.token),
                     ("-H", "cookie: login=" + self.token),
                     ("-H", "Cookie: login=x; login=" + self.token),
                     ("-H", "Cookie: ;;;"),
                     ("-H", "Cookie: login=" + "x" * 10000)):
            run = self.get("/", *opts)
            self.assertIn(b"Web interface login", run.body, opts)
            self.assertIsNone(header(run, "Set-Cookie"), opts)

    # -- 6. save and load -----------------------------------------------
    def test_save_and_load(self):
        run = self.page("/save")
        html_check(run.body)
        self.assertIn(('value="%s"' % self.daemon.conf).encode(), run.body)
        target = os.path.join(self.tmp, "saved.xml")
        run = self.page("/save", "-d", "filename=" + target)
        self.assertIn(b"File saved", run.body)
        html_check(run.body)
        ET.parse(target)
        run = self.page("/save", "-d", "filename=" + self.tmp)
        self.assertIn(b"Saved failed", run.body)
        html_check(self.page("/load").body)

        _, before = self.xml()
        rules = len(before.find("access").findall("allow"))
        for opts, loaded, count in ((("-d", "filename=%s&overwrite=no" % target), True, 2 * rules),
                                    (("-d", "filename=%s&overwrite=yes" % target), True, rules),
                                    (("-d", "filename=/nonexistent.xml"), False, rules)):
            run = self.page("/load", *opts)
            self.assertIn(b"File loaded" if loaded else b"Load failed", run.body, opts)
            html_check(run.body)
            run, after = self.xml()
            self.assertEqual(len(after.find("access").findall("allow")), count, opts)
            if loaded:
                # Slaves read Last-Modified back as local time: New York's.
                stamp = datetime.datetime.strptime(header(run, "Last-Modified"),
                                                   "%a, %d %b %Y %H:%M:%S GMT")
                stamp = stamp.replace(tzinfo=zoneinfo.ZoneInfo("America/New_York"))
                # Minutes apart on a busy machine at most; a wrong zone
                # is hours apart.
                self.assertLess(abs(stamp.timestamp() - time.time()), 600)

    def test_load_from_url_and_bad_files(self):
        served = os.path.join(self.tmp, "served")
        os.makedirs(served, exist_ok=True)
        target = os.path.join(served, "conf.xml")
        self.page("/save", "-d", "filename=" + target)
        bad = os.path.join(self.tmp, "bad.xml")
        with open(bad, "w") as f:
            f.write("not xml <")
        port = free_port()
        server = subprocess.Popen([PYTHON, "-m", "http.server", "--bind", "127.0.0.1",
                                   str(port)], cwd=served, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            def up():
                with socket.socket() as s:
                    return s.connect_ex(("127.0.0.1", port)) == 0
            self.assertTrue(wait_until(up, 10))
            before = self.xml()[0].body
            for location, loaded in (("http://127.0.0.1:%d/conf.xml" % port, True),
                                     ("http://127.0.0.1:%d/nosuch.xml" % port, False),
                                     (bad, False), (self.tmp, False)):
                run = self.page("/load", "-d", "filename=%s&overwrite=yes" % location)
                self.assertIn(b"File loaded" if loaded else b"Load failed", run.body,
                              location)
                if not loaded:
                    self.assertEqual(self.xml()[0].body, before, location)
        finally:
            server.terminate()
            server.wait()

    # -- 7. /xml --------------------------------------------------------
    def test_xml_for_slaves(self):
        run, root = self.xml()
        self.assertEqual(header(run, "Content-Type"), "text/xml")
        self.assertEqual(header(run, "Cache-Control"), "no-cache")
        self.assertIsNotNone(header(run, "Last-Modified"))
        self.assertIsNone(header(run, "Content-Length"))
        self.assertEqual(header(run, "Proxy-Connection"), "close")
        self.assertEqual(root.tag, "tallowfen")
        self.assertIn("access", [child.tag for child in root])
        self.assertIn("general", [child.tag for child in root])

    def test_xml_and_ldapcache_need_the_web_login(self):
        """The two pages peers fetch hold the passwords: with a web login
        on the rule they need it, as the cookie or as Basic credentials."""
        basic = "Authorization: Basic " + base64.b64encode(
            ("%s:%s" % (USER, PASSWORD)).encode()).decode()
        rows = [
            ("nothing", (), False),
            ("wrong password", ("-u", USER + ":wrong"), False),
            ("wrong user", ("-u", "root:" + PASSWORD), False),
            ("password alone", ("-u", ":" + PASSWORD), False),
            ("longer password", ("-u", "%s:%sx" % (USER, PASSWORD)), False),
            ("wrong cookie", ("-b", "login=x" + self.token), False),
            ("not Basic", ("-H", "Authorization: Bearer " + self.token), False),
            ("broken base64", ("-H", "Authorization: Basic ###"), False),
            ("long Basic", ("-H", "Authorization: Basic " + "QUFB" * 400), False),
            ("form fields", ("-e", REFERER, "-d", "username=%s&password=%s"
                             % (USER, PASSWORD)), False),
            ("cookie", ("-b", "login=" + self.token), True),
            ("Basic", ("-u", "%s:%s" % (USER, PASSWORD)), True),
            ("Basic by hand", ("-H", basic), True),
        ]
        for path in ("/xml", "/ldapcache"):
            for what, opts, served in rows:
                with self.subTest(path=path, row=what):
                    run = self.get(path, *opts)
                    self.assertEqual(run.status, 200 if served else 401)
                    self.assertEqual(header(run, "Content-Type") == "text/xml", served)
                    if path == "/xml":
                        self.assertEqual(b"<tallowfen>" in run.body, served)
                    if not served:
                        self.assertNotIn(PASSWORD.encode(), run.body)
                        self.assertIn(b"Authorization failed", run.body)
                        self.assertIsNone(header(run, "Set-Cookie"))
        # Without a web login on the rule, nothing is asked.
        run = curl(self.daemon.port, "http://%s/xml" % NAME, "--interface", "127.0.0.3")
        self.assertEqual(run.status, 200)
        self.assertIn(b"<tallowfen>", run.body)

    def test_xml_client_that_never_reads_blocks_no_save(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.daemon.port))
        try:
            s.sendall(("GET http://%s/xml HTTP/1.1\r\nHost: %s\r\nCookie: login=%s\r\n\r\n"
                       % (NAME, NAME, self.token)).encode())
            time.sleep(0.3)
            start = time.time()
            run = self.page("/save", "-d", "filename=" + os.path.join(self.tmp, "s8.xml"))
            self.assertIn(b"File saved", run.body)
            # A save held by the reader would wait for its time-out.
            self.assertLess(time.time() - start, 10)
        finally:
            s.close()

    # -- 8. well-formed pages and escaping ------------------------------
    def test_pages_are_well_formed(self):
        html_check(self.get("/").body)
        menu = self.page("/")
        tree = html_check(menu.body)
        links = [a.get("href") for a in tree.iter("a")]
        self.assertEqual(links[:4], ["connections", "stats", "dnscache", "headers"])
        self.assertIn("zonetag", links)
        title = tree.find(".//title").text
        self.assertEqual(title, "Tallowfen 1.0.0 web interface for " + PROXY_HOST)
        html_check(self.page("/config").body, HTML_SECTION_ALLOWED)

    def test_hostile_path_is_escaped_in_the_login_form(self):
        data, _ = self.raw(('GET /"><script>x</script> HTTP/1.1\r\nHost: %s\r\n'
                            'Connection: close\r\n\r\n' % NAME).encode())
        status, _, body = split_reply(data)
        self.assertEqual(status, 200)
        self.assertIn(b"&quot;&gt;&lt;script&gt;", body)
        tree = html_check(body)
        self.assertNotIn("x", [e.text for e in tree.iter("script")])
        run = self.page('/config?section=<i>&matchname="><b>')
        tree = html_check(run.body, HTML_SECTION_ALLOWED)
        self.assertEqual(list(tree.iter("i")), [])
        self.assertIn(b'value="&quot;&gt;&lt;b&gt;"', run.body)

    def test_form_bodies_chunked_unsized_and_with_nul(self):
        def post(head, body):
            data, _ = self.raw(("POST http://%s/save HTTP/1.1\r\nHost: %s\r\nReferer: %s\r\n"
                                "Cookie: login=%s\r\nConnection: close\r\n%s\r\n"
                                % (NAME, NAME, REFERER, self.token, head)).encode() + body)
            return split_reply(data)
        chunked = os.path.join(self.tmp, "chunked.xml")
        form = ("filename=" + chunked).encode()
        status, _, body = post("Transfer-Encoding: chunked\r\n",
                               b"%x\r\n%s\r\n0\r\n\r\n" % (len(form), form))
        self.assertEqual(status, 200)
        self.assertIn(b"File saved", body)
        self.assertTrue(os.path.exists(chunked))
        status, _, body = post("", b"")
        self.assertIn(b"Save settings", body)
        cut = os.path.join(self.tmp, "cut.xml")
        form = ("filename=%s\0x&filename=/nonexistent/other.xml" % cut).encode()
        status, _, body = post("Content-Length: %d\r\n" % len(form), form)
        self.assertIn(b"File saved", body)
        self.assertTrue(os.path.exists(cut))

    def test_userstats_only_by_host_name(self):
        b = ("--interface", "127.0.0.2")
        data, _ = self.raw(("GET /%s/userstats HTTP/1.1\r\nHost: localhost\r\n"
                            "Connection: close\r\n\r\n" % NAME).encode(),
                           source="127.0.0.2")
        status, _, body = split_reply(data)
        self.assertEqual(status, 200)
        self.assertNotIn(b"Top Menu", body)
        run = self.get("/userstats", *b)
        self.assertNotEqual(run.body, body)

    # -- Sound: a form body that did not arrive whole -------------------
    def test_short_form_body_gives_no_arguments(self):
        target = os.path.join(self.tmp, "short.xml")
        body = ("filename=%s&" % target).ljust(2000, "x").encode()
        s = socket.create_connection(("127.0.0.1", self.daemon.port))
        try:
            s.sendall(("POST http://%s/save HTTP/1.1\r\nHost: %s\r\nReferer: %s\r\n"
                       "Cookie: login=%s\r\nContent-Length: 4000\r\n\r\n"
                       % (NAME, NAME, REFERER, self.token)).encode() + body)
            s.shutdown(socket.SHUT_WR)
            s.settimeout(10)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        self.assertIn(b"Save settings", data)
        self.assertFalse(os.path.exists(target))
        target = os.path.join(self.tmp, "long.xml")
        form = "filename=%s&pad=%s" % (target, "y" * (1 << 20))
        form_file = os.path.join(self.tmp, "form.txt")
        with open(form_file, "w") as f:
            f.write(form)
        run = self.page("/save", "--data-binary", "@" + form_file)
        self.assertIn(b"File saved", run.body)


if __name__ == "__main__":
    unittest.main()
