#!/usr/bin/python3
"""The daemon chained to upstream peers, end to end.

Each test starts a daemon whose forward section holds the rules it needs,
the project's origin (tests/origin/origin.py) and the peers it talks to:
openssl s_server, tinyproxy, squid with basic_ncsa_auth, microsocks,
danted and the NTLM stand-in (tests/peers/ntlm_peer.py). Every peer runs
privately on a free loopback port with its configuration, pid and log files
in the test's temporary directory, and is stopped by its pid. A test whose
peer program is missing on the machine is skipped.

curl is the client; a raw socket stands in where a case needs to see every
byte the daemon writes. The daemon, the origin and curl come from
e2e_support.py.
"""
import base64
import collections
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import PYTHON, Daemon, Origin, Peer  # noqa: E402

NTLM_PEER = os.path.join(e2e.SOURCE_DIR, "tests", "peers", "ntlm_peer.py")
OPENSSL = "/usr/bin/openssl"
TINYPROXY = e2e.TINYPROXY
SQUID = "/usr/sbin/squid"
NCSA_AUTH = "/usr/lib/squid/basic_ncsa_auth"
MICROSOCKS = "/usr/bin/microsocks"
DANTED = "/usr/sbin/danted"

# The forward rule's fields in definition order, with their defaults.
FORWARD_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""),
    ("profiles", ""), ("host", "127.0.0.1"), ("user", ""),
    ("password", ""), ("domain", ""), ("port", "-1"), ("icpmode", "none"),
    ("icpport", "3130"), ("type", "http"), ("protocols", "http,ftp"),
]


def need(*programs):
    """Skips the test when a peer program is missing."""
    for program in programs:
        if not os.access(program, os.X_OK):
            raise unittest.SkipTest("%s is not installed" % program)


def read_text(path):
    return e2e.read_file(path).decode("latin-1")


def start_daemon(tmp, name, rules, carpmode="icp", args=(), icpport=0):
    """The daemon from the sample configuration with the forward section
    enabled and holding these rules (dicts over FORWARD_RULE), URL commands
    allowed, its ICP server on icpport (0: none) and args on its command
    line."""
    block = ("<forward><enabled>true</enabled><carpmode>%s</carpmode>"
             "<carpmodulus>0</carpmodulus>" % carpmode)
    block += "".join("<rule>" + e2e.items_xml(FORWARD_RULE, r) + "</rule>"
                     for r in rules)
    block += "</forward>"
    return Daemon(tmp, name, permissions=e2e.PERMISSIONS + ",urlcommands",
                  sections={"forward": block},
                  options={"cache/icpport": str(icpport)}, args=args)


class UpstreamCase(unittest.TestCase):
    """A temporary directory and an origin per test; the peers and the
    daemon the test starts are stopped at its end."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tallowfen-peers-")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(self.cleanup)
        self.origin = Origin(self.tmp)
        self.addCleanup(self.origin.stop)

    def cleanup(self):
        if not os.environ.get("TALLOWFEN_E2E_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)

    def daemon(self, rules, **options):
        daemon = start_daemon(self.tmp, "daemon-%d" % next(e2e.TOKENS),
                              rules, **options)
        self.addCleanup(daemon.stop)
        return daemon

    def peer(self, argv, port, name):
        peer = Peer(argv, port, os.path.join(self.tmp, name))
        self.addCleanup(peer.stop)
        return peer

    # -- peers -------------------------------------------------------------

    def s_server(self):
        need(OPENSSL)
        key = os.path.join(self.tmp, "key.pem")
        cert = os.path.join(self.tmp, "cert.pem")
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048",
                        "-nodes", "-subj", "/CN=localhost", "-days", "1",
                        "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        port = e2e.free_port()
        self.peer([OPENSSL, "s_server", "-accept", "127.0.0.1:%d" % port,
                   "-cert", cert, "-key", key, "-www", "-quiet"],
                  port, "s_server.log")
        return port

    def tinyproxy(self, name="tinyproxy", extra=""):
        port, peer = e2e.tinyproxy(self.tmp, name, extra)
        self.addCleanup(peer.stop)
        return port, peer

    def squid(self, user, password):
        need(SQUID, NCSA_AUTH, OPENSSL)
        port = e2e.free_port()
        home = os.path.join(self.tmp, "squid")
        os.makedirs(home)
        crypted = subprocess.run([OPENSSL, "passwd", "-apr1", password],
                                 check=True, capture_output=True,
                                 text=True).stdout.strip()
        with open(os.path.join(home, "passwd"), "w") as f:
            f.write("%s:%s\n" % (user, crypted))
        conf = os.path.join(home, "squid.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "http_port 127.0.0.1:%d" % port,
                "pid_filename %s/squid.pid" % home,
                "cache_log %s/cache.log" % home,
                "access_log stdio:%s/access.log" % home,
                "coredump_dir %s" % home,
                "cache deny all",
                "cache_mem 8 MB",
                "netdb_filename none",
                "pinger_enable off",
                "shutdown_lifetime 0 seconds",
                "cache_effective_user proxy",
                "auth_param basic program %s %s/passwd" % (NCSA_AUTH, home),
                "auth_param basic realm e2e",
                "acl authed proxy_auth REQUIRED",
                "http_access allow authed",
                "http_access deny all",
                ""]))
        # squid works as user proxy: its directory must be writable.
        subprocess.run(["chown", "-R", "proxy", home], check=True)
        peer = self.peer([SQUID, "-N", "-f", conf], port,
                         "squid/access.log")
        return port, peer

    def ntlm(self, mode):
        port_line = os.path.join(self.tmp, "ntlm-%s.log" % mode)
        proc, port = e2e.start_reporting([PYTHON, NTLM_PEER, port_line, mode, "user",
                                          "PEERDOM", "secret"])

        def stop():
            proc.kill()
            proc.wait()
            proc.stdout.close()
        self.addCleanup(stop)
        return port, port_line

    # -- clients -----------------------------------------------------------

    def curl(self, daemon, url, *opts, timeout=e2e.CURL_TIMEOUT, then=()):
        """curl through the daemon: (exit code, the bodies, stderr)."""
        run = e2e.curl(daemon.port, url, *opts, timeout=timeout, then=then)
        return (run.rc, "".join(r.body.decode("latin-1") for r in run.replies),
                run.trace)

    def raw(self, daemon, request, timeout=5.0):
        """Every byte the daemon writes for one raw request, until it
        closes or is quiet for the time-out."""
        s = socket.create_connection(("127.0.0.1", daemon.port), 5)
        s.settimeout(timeout)
        s.sendall(request.encode())
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        s.close()
        return data.decode("latin-1")

    def fetch_bytes(self, daemon, size=100):
        """Fetches a fresh origin page of size pattern bytes through the
        daemon: (path, curl's status, body, trace)."""
        path = "bytes=%d/%s" % (size, e2e.token())
        rc, out, err = self.curl(daemon, self.origin.url(path))
        return path, rc, out, err

    def fetch_pattern(self, daemon):
        """fetch_bytes that must bring the whole 100-byte page, which the
        origin must have served: (path, curl's trace, the origin's
        request)."""
        path, rc, out, err = self.fetch_bytes(daemon)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, e2e.pattern(100).decode())
        return path, err, self.origin.request(path)


def status_lines(text):
    return re.findall(r"(?m)^HTTP/1\.[01] \d{3}", text)


class ConnectTest(UpstreamCase):
    """CONNECT to openssl s_server, directly and through peers."""

    def test_connect_direct(self):
        tls = self.s_server()
        daemon = self.daemon([])
        rc, out, err = self.curl(daemon, "https://127.0.0.1:%d/" % tls)
        self.assertEqual(rc, 0, err)
        self.assertIn("s_server", out)
        self.assertEqual(err.count("200 Connection Established"), 1, err)
        record = e2e.wait_until(lambda: [r for r in daemon.access_records()
                                        if r["method"] == "CONNECT"], 3.0)
        self.assertTrue(record, daemon.access_records())

    def test_connect_through_tinyproxy(self):
        tls = self.s_server()
        port, tiny = self.tinyproxy()
        daemon = self.daemon([{"port": str(port), "type": "http",
                               "protocols": "connect"}])
        rc, out, err = self.curl(daemon, "https://127.0.0.1:%d/" % tls)
        self.assertEqual(rc, 0, err)
        self.assertIn("s_server", out)
        # The client sees the daemon's own 200, never the peer's.
        self.assertEqual(err.count("200 Connection Established"), 1, err)
        self.assertNotIn("Connection established", err)
        self.assertTrue(e2e.wait_until(
            lambda: "CONNECT 127.0.0.1:%d" % tls in tiny.text(), 3.0),
            tiny.text())


class HttpPeerTest(UpstreamCase):
    """GET through tinyproxy as an HTTP peer and as a CONNECT peer."""

    def test_get_through_http_peer(self):
        port, tiny = self.tinyproxy()
        daemon = self.daemon([{"port": str(port), "type": "http",
                               "protocols": "http"}])
        path, err, _ = self.fetch_pattern(daemon)
        self.assertTrue(e2e.wait_until(lambda: path in tiny.text(), 3.0),
                        tiny.text())

    def test_get_through_connect_peer(self):
        port, tiny = self.tinyproxy()
        daemon = self.daemon([{"port": str(port), "type": "connect",
                               "protocols": "http"}])
        path, err, _ = self.fetch_pattern(daemon)
        self.assertTrue(e2e.wait_until(
            lambda: "CONNECT 127.0.0.1:%d" % self.origin.port in tiny.text(),
            3.0), tiny.text())

    def test_https_command_through_connect_peer(self):
        tls = self.s_server()
        port, tiny = self.tinyproxy()
        daemon = self.daemon([{"port": str(port), "type": "connect",
                               "protocols": "http"}])
        # s_server ends its page with a TLS close and waits for the
        # client's: the daemon does not see the end of the body yet, so
        # curl's time-out ends the transfer after the page came whole.
        rc, out, err = self.curl(daemon,
                                 "http://xx--https.127.0.0.1:%d/" % tls,
                                 timeout=3)
        self.assertIn(rc, (0, 28), err)
        self.assertIn("< HTTP/1.1 200", err)
        self.assertIn("s_server", out)
        self.assertIn("</BODY></HTML>", out)
        self.assertTrue(e2e.wait_until(
            lambda: "CONNECT 127.0.0.1:%d" % tls in tiny.text(), 3.0),
            tiny.text())

    def test_connect_refused_by_peer_gets_503(self):
        port, tiny = self.tinyproxy(extra="ConnectPort 443\n")
        daemon = self.daemon([{"port": str(port), "type": "http",
                               "protocols": "connect"}])
        rc, out, err = self.curl(daemon,
                                 "https://127.0.0.1:%d/" % self.origin.port)
        self.assertNotEqual(rc, 0)
        self.assertIn("503", err)
        self.assertNotIn("Connection Established", err)
        self.assertEqual(self.origin.requests(""), [])


class SocksTest(UpstreamCase):
    """SOCKS 5 with a login through microsocks, SOCKS 4 through danted."""

    def microsocks(self):
        need(MICROSOCKS)
        port = e2e.free_port()
        peer = self.peer([MICROSOCKS, "-i", "127.0.0.1", "-p", str(port),
                          "-u", "u", "-P", "p"], port, "microsocks.log")
        return port, peer

    def danted(self):
        need(DANTED)
        port = e2e.free_port()
        log = os.path.join(self.tmp, "danted.log")
        conf = os.path.join(self.tmp, "danted.conf")
        with open(conf, "w") as f:
            f.write("logoutput: %s\n"
                    "internal: 127.0.0.1 port = %d\n"
                    "external: 127.0.0.1\n"
                    "clientmethod: none\n"
                    "socksmethod: none\n"
                    "user.privileged: root\n"
                    "user.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                    "log: connect }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                    "log: connect }\n" % (log, port))
        peer = self.peer([DANTED, "-f", conf, "-p",
                          os.path.join(self.tmp, "danted.pid")],
                         port, "danted.log")
        return port, peer

    def test_socks5_with_login(self):
        port, _ = self.microsocks()
        daemon = self.daemon([{"port": str(port), "type": "socks5",
                               "protocols": "http", "user": "u",
                               "password": "p"}])
        path, err, _ = self.fetch_pattern(daemon)

    def test_socks5_wrong_password_fails(self):
        port, _ = self.microsocks()
        daemon = self.daemon([{"port": str(port), "type": "socks5",
                               "protocols": "http", "user": "u",
                               "password": "wrong"}])
        path, rc, out, err = self.fetch_bytes(daemon)
        self.assertIn("< HTTP/1.1 503", err)
        self.assertEqual(self.origin.requests(path), [])

    # A failed SOCKS handshake is a failed connection of its own kind: the
    # "unknown" page with status 503, and the native log shows the route
    # taken and where it failed.
    def test_socks5_wrong_password_page_and_route(self):
        port, _ = self.microsocks()
        daemon = self.daemon([{"port": str(port), "type": "socks5",
                               "protocols": "http", "user": "u",
                               "password": "wrong"}])
        rc, out, err = self.curl(daemon, self.origin.url("x/" + e2e.token()))
        self.assertIn("< HTTP/1.1 503", err)
        self.assertIn("<title>Error</title>", out)
        log = daemon.log()
        self.assertIn("forwarding to 127.0.0.1:%d" % port, log)
        self.assertIn("connection to socks5 server failed", log)
        self.assertIn("network: connection failed host: 127.0.0.1", log)

    def test_socks4(self):
        port, dante = self.danted()
        daemon = self.daemon([{"port": str(port), "type": "socks4",
                               "protocols": "http"}])
        path, err, _ = self.fetch_pattern(daemon)
        self.assertTrue(e2e.wait_until(
            lambda: "127.0.0.1.%d" % self.origin.port in dante.text(), 3.0),
            dante.text())

    def test_rule_for_other_protocols_is_not_used(self):
        port, _ = self.microsocks()
        # A rule for ftp only: http requests go direct.
        daemon = self.daemon([{"port": str(port), "type": "socks5",
                               "protocols": "ftp", "user": "u",
                               "password": "wrong"}])
        path, rc, out, err = self.fetch_bytes(daemon, 10)
        self.assertEqual(rc, 0, err)
        self.origin.request(path)


class SquidLoginTest(UpstreamCase):
    """Basic login to squid with basic_ncsa_auth."""

    def rule(self, port, password, protocols="http"):
        return {"port": str(port), "type": "http", "protocols": protocols,
                "user": "alice", "password": password}

    def test_basic_login(self):
        port, squid = self.squid("alice", "s3cret")
        daemon = self.daemon([self.rule(port, "s3cret")])
        path, err, _ = self.fetch_pattern(daemon)
        self.assertIn("< HTTP/1.1 200", err)
        self.assertTrue(e2e.wait_until(
            lambda: re.search(r"/200 \d+ GET \S*%s alice " % re.escape(path),
                              squid.text()), 5.0), squid.text())

    def test_wrong_password_passes_the_second_407(self):
        port, _ = self.squid("alice", "s3cret")
        daemon = self.daemon([self.rule(port, "wrong")])
        path, rc, out, err = self.fetch_bytes(daemon)
        self.assertIn("< HTTP/1.1 407", err)
        self.assertIn("< Proxy-Authenticate: Basic", err)
        self.assertEqual(self.origin.requests(path), [])

    def test_no_credentials_passes_the_407(self):
        port, _ = self.squid("alice", "s3cret")
        daemon = self.daemon([{"port": str(port), "type": "http",
                               "protocols": "http"}])
        path, rc, out, err = self.fetch_bytes(daemon)
        self.assertIn("< HTTP/1.1 407", err)
        self.assertIn("< Proxy-Authenticate: Basic", err)
        self.assertEqual(self.origin.requests(path), [])

    def test_connect_with_login(self):
        tls = self.s_server()
        port, _ = self.squid("alice", "s3cret")
        daemon = self.daemon([self.rule(port, "s3cret", "connect")])
        rc, out, err = self.curl(daemon, "https://127.0.0.1:%d/" % tls)
        self.assertEqual(rc, 0, err)
        self.assertIn("s_server", out)
        self.assertEqual(err.count("200 Connection Established"), 1, err)


class NtlmLoginTest(UpstreamCase):
    """NTLM login to the stand-in peer, which checks the messages with
    libntlm."""

    def rule(self, port, kind="http", protocols="http"):
        return {"port": str(port), "type": kind, "protocols": protocols,
                "user": "user", "password": "secret", "domain": "DOMAIN"}

    def peer_log(self, path):
        return read_text(path)

    def test_get(self):
        port, log = self.ntlm("normal")
        daemon = self.daemon([self.rule(port)])
        rc, out, err = self.curl(daemon, self.origin.url("ntlm/" + e2e.token()))
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("ntlm ok GET 0"), out)
        self.assertIn("auth=type3 user=user domain=PEERDOM nt=ok",
                      self.peer_log(log))

    def test_post_goes_last_with_its_body(self):
        port, log = self.ntlm("normal")
        daemon = self.daemon([self.rule(port)])
        # A GET first: the first POST on a new client connection is
        # streamed (the login credentials are not known yet when the body
        # is read), and a streamed body is not sent twice.
        rc, out, err = self.curl(daemon, self.origin.url("ntlm/" + e2e.token()),
                                 then=[(self.origin.url("ntlm/" + e2e.token()),
                                        ["--data-binary", "hello"])])
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.endswith("ntlm ok POST 5 hello"), out)
        self.assertEqual(self.peer_log(log).splitlines()[-3:], [
            "POST cl=5 auth=none", "GET cl=- auth=type1",
            "POST cl=5 auth=type3 user=user domain=PEERDOM nt=ok"])

    def test_lower_case_ntlm_is_not_answered(self):
        port, log = self.ntlm("lower")
        daemon = self.daemon([self.rule(port)])
        rc, out, err = self.curl(daemon, self.origin.url("ntlm/" + e2e.token()))
        self.assertIn("< HTTP/1.1 407", err)
        self.assertEqual(self.peer_log(log).splitlines(),
                         ["GET cl=- auth=none"])

    def test_basic_then_ntlm_line_is_answered_in_ntlm(self):
        port, log = self.ntlm("basicfirst")
        daemon = self.daemon([self.rule(port)])
        rc, out, err = self.curl(daemon, self.origin.url("ntlm/" + e2e.token()))
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("ntlm ok GET 0"), out)

    def test_refused_challenges(self):
        for mode in ("nochallenge", "big", "bang", "badoffset"):
            with self.subTest(mode=mode):
                port, log = self.ntlm(mode)
                daemon = self.daemon([self.rule(port)])
                mark = daemon.mark()
                rc, out, err = self.curl(
                    daemon, self.origin.url("ntlm/" + e2e.token()))
                # The peer's second 407 goes on whole, as the only response.
                self.assertEqual(rc, 0, err)
                self.assertEqual(err.count("< HTTP/1.1 "), 1, err)
                self.assertIn("< HTTP/1.1 407", err)
                self.assertEqual(out, "challenge")
                self.assertTrue(daemon.wait_log(mark, "error in NTLM forwarding"))
                self.assertNotIn("type3", self.peer_log(log))
                daemon.stop()

    def test_overlong_user_is_refused(self):
        port, log = self.ntlm("normal")
        rule = self.rule(port)
        rule["user"] = "u" * 4000
        daemon = self.daemon([rule])
        mark = daemon.mark()
        rc, out, err = self.curl(daemon, self.origin.url("ntlm/" + e2e.token()))
        # The peer's first 407 goes on whole, body included.
        self.assertEqual(rc, 0, err)
        self.assertIn("< HTTP/1.1 407", err)
        self.assertEqual(out, "login first")
        self.assertTrue(daemon.wait_log(mark, "error in NTLM forwarding"))
        self.assertEqual(self.peer_log(log).splitlines(), ["GET cl=- auth=none"])

    def test_peer_lost_during_handshake_answers_once(self):
        cases = [
            ("GET through an HTTP peer", "http", "http",
             "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"),
            ("CONNECT through an HTTP peer", "http", "connect",
             "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n"),
            ("GET through a CONNECT peer", "connect", "http",
             "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"),
        ]
        for name, kind, protocols, request in cases:
            with self.subTest(case=name):
                port, log = self.ntlm("close1")
                daemon = self.daemon([self.rule(port, kind, protocols)])
                target = (self.origin.host if protocols == "connect"
                          else self.origin.url("lost/" + e2e.token()))
                text = self.raw(daemon, request % (target, self.origin.host))
                self.assertEqual(len(status_lines(text)), 1, text)
                if protocols == "connect":
                    self.assertTrue(text.startswith("HTTP/1.1 503 "), text)
                self.assertIn("auth=type1", self.peer_log(log))
                daemon.stop()


class StandIn:
    """A peer played in a thread of the test: "reply" answers every
    request header on a connection; "echo" sends every byte back. What
    came in is kept in received."""

    def __init__(self, reply=None):
        self.reply = reply
        self.received = b""
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,),
                             daemon=True).start()

    def serve(self, conn):
        pending = b""
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                with self.lock:
                    self.received += data
                if self.reply is None:
                    conn.sendall(data)
                    continue
                pending += data
                while b"\r\n\r\n" in pending:
                    _, _, pending = pending.partition(b"\r\n\r\n")
                    conn.sendall(self.reply)
        except OSError:
            pass
        conn.close()

    def text(self):
        with self.lock:
            return self.received.decode("latin-1")

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()


class TunnelTest(UpstreamCase):
    """Tunnel sizes, refusals, and credentials kept to their own peer."""

    def stand_in(self, reply=None):
        peer = StandIn(reply)
        self.addCleanup(peer.stop)
        return peer

    def test_tunnel_size_counts_both_directions(self):
        echo = self.stand_in()
        daemon = self.daemon([])
        s = socket.create_connection(("127.0.0.1", daemon.port), 5)
        s.settimeout(5)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n"
                  b"Host: 127.0.0.1:%d\r\n\r\n" % (echo.port, echo.port))
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 Connection Established"),
                        head)
        payload = bytes(i % 251 for i in range(12345))
        s.sendall(payload)
        back = b""
        while len(back) < len(payload):
            chunk = s.recv(65536)
            if not chunk:
                break
            back += chunk
        self.assertEqual(back, payload)
        s.close()
        records = e2e.wait_until(lambda: [r for r in daemon.access_records()
                                         if r["method"] == "CONNECT"], 5.0)
        self.assertTrue(records)
        self.assertEqual(records[0]["size"], 24690, records[0]["line"])

    def test_connection_closed_after_tunnel(self):
        # A server that says goodbye and hangs up ends the tunnel; the
        # daemon then closes the client connection rather than keeping it.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)

        def serve():
            conn, _ = listener.accept()
            conn.recv(64)
            conn.sendall(b"bye")
            conn.close()
        threading.Thread(target=serve, daemon=True).start()
        port = listener.getsockname()[1]
        daemon = self.daemon([])
        s = socket.create_connection(("127.0.0.1", daemon.port), 5)
        self.addCleanup(s.close)
        s.settimeout(5)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n"
                  b"Host: 127.0.0.1:%d\r\n\r\n" % (port, port))
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 Connection Established"),
                        head)
        s.sendall(b"hello")
        data = b""
        while True:
            chunk = s.recv(65536)     # a time-out fails the test
            if not chunk:
                break
            data += chunk
        self.assertEqual(data, b"bye")
        records = e2e.wait_until(lambda: [r for r in daemon.access_records()
                                         if r["method"] == "CONNECT"], 5.0)
        self.assertTrue(records)
        self.assertEqual(records[0]["size"], 8, records[0]["line"])

    def test_peer_refusing_connect_gives_503(self):
        peer = self.stand_in(b"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n")
        daemon = self.daemon([{"port": str(peer.port), "type": "http",
                               "protocols": "connect"}])
        rc, out, err = self.curl(daemon,
                                 "https://127.0.0.1:%d/" % self.origin.port)
        self.assertNotEqual(rc, 0)
        self.assertIn("CONNECT tunnel failed, response 503", err)
        records = e2e.wait_until(lambda: [r for r in daemon.access_records()
                                         if r["method"] == "CONNECT"], 5.0)
        self.assertTrue(records)
        self.assertEqual(records[0]["status"], 503)

    def test_connect_peer_refusal_gives_503(self):
        port, _ = self.tinyproxy(extra="ConnectPort 443\n")
        daemon = self.daemon([{"port": str(port), "type": "connect",
                               "protocols": "http"}])
        path, rc, out, err = self.fetch_bytes(daemon, 10)
        self.assertIn("< HTTP/1.1 503", err)
        self.assertNotIn("Connection Established", err)
        self.assertEqual(self.origin.requests(path), [])

    def test_credentials_stay_with_their_peer(self):
        port, squid = self.squid("alice", "s3cret")
        other = self.stand_in(b"HTTP/1.1 407 Login\r\n"
                              b"Proxy-Authenticate: Basic realm=\"b\"\r\n"
                              b"Content-Length: 0\r\n\r\n")
        daemon = self.daemon([
            {"port": str(port), "type": "http", "protocols": "http",
             "user": "alice", "password": "s3cret"},
            {"port": str(other.port), "type": "http",
             "protocols": "connect"}])
        path = "bytes=100/%s" % e2e.token()
        s = socket.create_connection(("127.0.0.1", daemon.port), 5)
        s.settimeout(5)
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n"
                   "Proxy-Connection: keep-alive\r\n\r\n"
                   % (self.origin.url(path), self.origin.host)).encode())
        data = b""
        while not data.endswith(e2e.pattern(100)):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data[:200])
        s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                   % (self.origin.host, self.origin.host)).encode())
        try:
            while s.recv(65536):
                pass
        except socket.timeout:
            pass
        s.close()
        self.assertTrue(e2e.wait_until(lambda: "CONNECT" in other.text(), 3.0))
        secret = base64.b64encode(b"alice:s3cret").decode()
        self.assertNotIn(secret, other.text())
        self.assertNotIn("alice", other.text())
        # The login to the second peer went with its own (empty) ones.
        self.assertIn("Proxy-Authorization: Basic Og==", other.text())
        self.assertTrue(re.search(r"/200 \d+ GET \S*%s alice " % re.escape(path),
                                  squid.text()), squid.text())


class TinyproxyLoginTest(UpstreamCase):
    """Basic login to tinyproxy with BasicAuth, a second Basic peer."""

    def tinyproxy_auth(self):
        need(TINYPROXY)
        if b"basicauth" not in e2e.read_file(TINYPROXY).lower():
            raise unittest.SkipTest("tinyproxy here has no BasicAuth")
        return self.tinyproxy(extra="BasicAuth bob t1ny\n")

    def rule(self, port, password):
        return {"port": str(port), "type": "http", "protocols": "http",
                "user": "bob", "password": password}

    # tinyproxy closes the connection after its 407: the login goes out on
    # a new connection.
    def test_basic_login(self):
        port, tiny = self.tinyproxy_auth()
        daemon = self.daemon([self.rule(port, "t1ny")])
        path, err, seen = self.fetch_pattern(daemon)
        self.assertEqual(err.count("< HTTP/1.1 "), 1, err)
        self.assertIn("< HTTP/1.1 200", err)
        self.assertIsNone(e2e.header_of(seen, "Proxy-Authorization"))

    # tinyproxy refuses bad credentials with a 401 of its own: that reply
    # to the login reaches the client unchanged, as the only answer.
    def test_wrong_password_passes_the_refusal(self):
        port, tiny = self.tinyproxy_auth()
        daemon = self.daemon([self.rule(port, "wrong")])
        path, rc, out, err = self.fetch_bytes(daemon)
        self.assertEqual(err.count("< HTTP/1.1 "), 1, err)
        self.assertIn("< HTTP/1.1 401", err)
        self.assertIn("< Server: tinyproxy", err)
        self.assertEqual(self.origin.requests(path), [])
        # The daemon tried once more, on a new connection, after the 407.
        self.assertTrue(e2e.wait_until(
            lambda: tiny.text().count("Request (file descriptor") == 2, 3.0),
            tiny.text())


class IcpServerTest(UpstreamCase):
    """The daemon's ICP server, asked by a Python client, answers HIT for
    what its cache holds and MISS for what it does not."""

    QUERY, HIT, MISS = 1, 2, 3

    def query(self, port, url, number):
        """One QUERY (version 2, request number, options, option data and
        sender address set) and the reply datagram."""
        head = bytes([self.QUERY, 2, 0, 0]) + number.to_bytes(4, "big")
        head += bytes([0, 0, 0, 1, 9, 8, 7, 6, 127, 0, 0, 1])
        body = bytes([127, 0, 0, 1]) + url.encode() + b"\0"
        datagram = bytearray(head + body)
        datagram[2:4] = len(datagram).to_bytes(2, "big")
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        try:
            s.sendto(bytes(datagram), ("127.0.0.1", port))
            reply = s.recv(70000)
        finally:
            s.close()
        self.assertEqual(len(reply), len(datagram) - 4)
        self.assertEqual(reply[1], datagram[1])
        self.assertEqual(reply[2:4], (len(datagram) - 4).to_bytes(2, "big"))
        self.assertEqual(reply[4:20], datagram[4:20])
        self.assertEqual(reply[20:], url.encode() + b"\0")
        return reply

    def test_hit_for_cached_url(self):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        icpport = udp.getsockname()[1]
        udp.close()
        daemon = self.daemon([], icpport=icpport)
        self.assertTrue(daemon.wait_log(
            0, "ICP: network: listening on port *:%d" % icpport),
            daemon.log())
        url = self.origin.url("bytes=5000/%s" % e2e.token())
        self.assertEqual(self.query(icpport, url, 0x1001)[0], self.MISS)
        rc, out, err = self.curl(daemon, url)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(out), 5000)
        numbers = iter(range(0x2000, 0x3000))
        self.assertTrue(e2e.wait_until(
            lambda: self.query(icpport, url, next(numbers))[0] == self.HIT,
            3.0), daemon.log())
        self.assertIn("ICP: hit: %s" % url, daemon.log())
        # Another URL of the same origin is still a miss.
        other = self.origin.url("bytes=5000/%s" % e2e.token())
        self.assertEqual(self.query(icpport, other, 0x3001)[0], self.MISS)


def rotl(value, bits):
    return ((value << bits) | (value >> (32 - bits))) & 0xFFFFFFFF


def carp_string_hash(text):
    h = 0
    for byte in text.encode("latin-1"):
        c = byte - 256 if byte > 127 else byte
        h = (h + rotl(h, 19) + c) & 0xFFFFFFFF
    return h


def carp_hash(url, member):
    """The reference CARP score of url for member (no modulus)."""
    member_hash = 0
    if member:
        member_hash = rotl((carp_string_hash(member) * 0x62531966)
                           & 0xFFFFFFFF, 21)
    return rotl(((carp_string_hash(url) ^ member_hash) * 0x62531966)
                & 0xFFFFFFFF, 21)


class CarpTest(UpstreamCase):
    """CARP between two tinyproxy peers and the proxy itself."""

    OWN = "e2e-own.example"

    def test_carp_choice(self):
        port1, tiny1 = self.tinyproxy("tiny1")
        port2, tiny2 = self.tinyproxy("tiny2")
        members = {"127.0.0.1": tiny1, "localhost": tiny2}
        daemon = self.daemon(
            [{"host": "127.0.0.1", "port": str(port1), "protocols": "http"},
             {"host": "localhost", "port": str(port2), "protocols": "http"}],
            carpmode="carp", args=["-H", self.OWN])
        chosen = collections.Counter()
        forwarded = set()
        for n in range(10):
            path = "carp%d/%s" % (n, e2e.token())
            url = self.origin.url(path)
            rc, out, err = self.curl(daemon, url)
            self.assertEqual(rc, 0, err)
            scores = {m: carp_hash(url, m) for m in members}
            best = max(scores, key=scores.get)
            expected = (None if carp_hash(url, self.OWN) >= scores[best]
                        else best)
            chosen[expected] += 1
            if expected is not None:
                forwarded.add(path)
            for member, peer in members.items():
                seen = e2e.wait_until(lambda: path in peer.text(), 1.0) \
                    if member == expected else path in peer.text()
                self.assertEqual(bool(seen), member == expected,
                                 (url, member, scores, expected))
            self.origin.request(path)
        records = e2e.wait_until(
            lambda: [r for r in daemon.access_records() if "carp" in r["url"]]
            if len([r for r in daemon.access_records()
                    if "carp" in r["url"]]) == 10 else None, 3.0)
        self.assertTrue(records)
        # A request forwarded under CARP names no peer code of its own.
        self.assertTrue(forwarded, chosen)
        for record in records:
            if any(path in record["url"] for path in forwarded):
                self.assertTrue(record["peer"].startswith("NONE/"),
                                record["line"])
            else:
                self.assertTrue(record["peer"].startswith("DIRECT/"),
                                record["line"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
