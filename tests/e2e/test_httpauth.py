#!/usr/bin/python3
"""End to end: NTLM and Negotiate logins relayed to the outside
authentication service.

The module runs inside its own network namespace (netns.py), so that port
8080 is its own and the service's host name (TALLOWFEN_AUTHSERVICE_HOST in
the build tree's CMake cache) resolves through the private /etc/hosts to
127.0.0.1, where tests/peers/authsvc.py plays the service. One daemon,
with the NTLM switch on, serves every case: a login rule for 127.0.0.1, and
one for 127.0.0.3 that admits the group "admins" only, and one for
127.0.0.4 that needs no login. LDAP is on, with a
private slapd (tests/peers/slapd_fixture.py) as its directory, so the
names and groups the service returns reach the rules through the
directory-name cache. curl and raw requests are the clients, the scripted
origin is behind it.
"""
import hashlib
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "peers"))
import netns  # noqa: E402
import e2e_support as e2e  # noqa: E402
from e2e_support import Daemon, curl, split_reply, token  # noqa: E402
from slapd_fixture import Slapd  # noqa: E402

HOST = e2e.build_setting("TALLOWFEN_AUTHSERVICE_HOST")
AUTHSVC = os.path.join(e2e.SOURCE_DIR, "tests", "peers", "authsvc.py")
# The service's fixed port.
PORT = 8080
# Every type-1 message curl sends starts so; the relay passes it as given.
TYPE1 = "NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA="
# Clients from this address meet the rule that admits "admins" only.
GROUPS_SOURCE = "127.0.0.3"
# Clients from this address meet a rule without login.
OPEN_SOURCE = "127.0.0.4"
PEERS = {}


class AuthService:
    """One run of tests/peers/authsvc.py on 127.0.0.1:8080."""

    def __init__(self, tmp):
        self.record = os.path.join(tmp, "authsvc.jsonl")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([e2e.PYTHON, AUTHSVC, self.record, str(PORT)],
                                     stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == b"ready"

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def mode(self, name):
        with open(self.record + ".mode", "w") as f:
            f.write(name)

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]


def rule_xml(sources, groups="", authtype="external"):
    fields = [("enabled", "true"), ("comment", "e2e"), ("log", "false"),
              ("groups", groups), ("interfaces", ""), ("sources", sources),
              ("authtype", authtype), ("user", ""), ("password", ""),
              ("permissions", "proxy"), ("bypass", ""), ("webuser", ""),
              ("webpassword", ""), ("profiles", "")]
    return "<allow>%s</allow>" % e2e.items_xml(fields, {})


def ldap_block(port):
    fields = [("enabled", "true"), ("comment", "e2e"), ("proxyhost", ""),
              ("server", "127.0.0.1"), ("port", str(port)), ("connection", "plain"),
              ("ldapmethod", "0"), ("sizelimit", "1024"), ("reserved", ""), ("binddn", ""),
              ("bindpassword", ""), ("basedn", "dc=example"), ("userattribute", "uid"),
              ("groupattribute", "businessCategory")]
    return "<ldap><enabled>true</enabled><server>%s</server></ldap>" % e2e.items_xml(fields, {})


def setUpModule():
    if not netns.INSIDE:
        raise unittest.SkipTest("needs its own network namespace (root)")
    e2e.module_origin_start(PEERS, "httpauth")
    PEERS["authsvc"] = AuthService(PEERS["tmp"])
    slapd_dir = os.path.join(PEERS["tmp"], "slapd")
    os.makedirs(slapd_dir)
    PEERS["slapd"] = Slapd(slapd_dir)
    PEERS["slapd"].start()
    access = ("<access><order>allow-first</order><ntlm>true</ntlm>"
              + rule_xml("127.0.0.1") + rule_xml(GROUPS_SOURCE, "admins")
              + rule_xml(OPEN_SOURCE, authtype="local") + "</access>")
    # Bodies up to 2 MiB are held whole; a silent service or client is
    # given up after 3 s.
    PEERS["daemon"] = Daemon(PEERS["tmp"], "relay",
                             sections={"access": access,
                                       "ldap": ldap_block(PEERS["slapd"].port)},
                             args=["-H", "proxy.test"],
                             rule={"maxubuffer": str(2 << 20), "timeout": "3",
                                   "keeptimeout": "3"})


def tearDownModule():
    # The peers stop also when the daemon's stop fails (a sanitizer
    # report, an exit status).
    try:
        if "daemon" in PEERS:
            assert PEERS["daemon"].stop() == 0
    finally:
        if "authsvc" in PEERS:
            PEERS["authsvc"].stop()
        if "slapd" in PEERS:
            PEERS["slapd"].stop()
        if "origin" in PEERS:
            e2e.module_origin_stop(PEERS)


def read_reply(s, timeout):
    """Reads from s until one whole response head (and the Content-Length
    body) arrived, the peer closed or timeout seconds passed: (status,
    headers, body)."""
    start = time.time()
    out = b""
    while time.time() - start < timeout:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        out += chunk
        status, headers, body = split_reply(out)
        length = [int(v) for n, v in headers if n.lower() == "content-length"]
        if status and length and len(body) >= length[0]:
            break
    return split_reply(out)


def first_reply(port, data, timeout=5.0):
    """Sends data on a new connection and reads one reply: (status,
    headers, body, seconds taken)."""
    start = time.time()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        status, headers, body = read_reply(s, timeout)
    return status, headers, body, time.time() - start


def replies_in_turn(port, steps, source, timeout=5.0):
    """One kept-alive connection from source: each step is the bytes of a
    request, sent once the reply to the one before it arrived, or a
    callable run between two. The replies, (status, headers, body) each."""
    replies = []
    with socket.socket() as s:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        for step in steps:
            if callable(step):
                step()
                continue
            s.sendall(step)
            replies.append(read_reply(s, timeout))
    return replies


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = PEERS["daemon"]
        cls.origin = PEERS["origin"]
        cls.service = PEERS["authsvc"]

    def setUp(self):
        self.service.mode("ntlm")
        self.seen = len(self.service.requests())

    def new_requests(self):
        return self.service.requests()[self.seen:]

    def url(self, marker, size=10):
        return self.origin.url("bytes=%d/%s" % (size, marker))

    def users(self, marker):
        found = e2e.wait_until(lambda: [r for r in self.daemon.access_records()
                                        if marker in r["url"]], 5.0)
        self.assertTrue(found, marker)
        return [r["user"] for r in self.daemon.access_records() if marker in r["url"]]

    def raw_get(self, lines, marker):
        head = "GET %s HTTP/1.1\r\nHost: %s\r\n" % (self.url(marker), self.origin.host)
        data = head + "".join(l + "\r\n" for l in lines) + "Connection: close\r\n\r\n"
        return first_reply(self.daemon.port, data.encode("latin-1"))

    def test_ntlm_login_then_a_second_url_on_the_same_connection(self):
        first, second = token(), token()
        run = curl(self.daemon.port, self.url(first), "--proxy-ntlm", "-U", "bob:secret",
                   then=[(self.url(second), ["--proxy-ntlm", "-U", "bob:secret"])])
        self.assertEqual([r.status for r in run.replies], [200, 200], run.trace)
        self.assertEqual(run.replies[0].body, e2e.pattern(10))
        self.assertEqual(run.replies[1].body, e2e.pattern(10))
        seen = self.new_requests()
        # Two round trips on one service connection; the second URL needs none.
        self.assertEqual(len(seen), 2, seen)
        self.assertEqual(seen[0]["conn"], seen[1]["conn"])
        self.assertTrue(seen[0]["authorization"].startswith("NTLM TlRMTVNTUAAB"))
        self.assertIn("\r\nHost: %s\r\n" % HOST, seen[0]["raw"])
        self.assertTrue(seen[0]["raw"].startswith("GET http://%s/authenticate HTTP/1.1\r\n" % HOST))
        self.assertIn("\r\nX-Forwarded-For: 127.0.0.1\r\n", seen[0]["raw"])
        self.assertEqual(self.users(first), ["bob@127.0.0.1"])
        self.assertEqual(self.users(second), ["bob@127.0.0.1"])

    def test_large_post_arrives_whole(self):
        marker = token()
        body = os.urandom(1 << 20)
        path = os.path.join(PEERS["tmp"], "post.bin")
        with open(path, "wb") as f:
            f.write(body)
        run = curl(self.daemon.port, self.url(marker), "--proxy-ntlm", "-U", "bob:secret",
                   "--data-binary", "@" + path, "-H", "Expect:")
        self.assertEqual(run.status, 200, run.trace)
        seen = self.origin.request(marker)
        self.assertEqual(seen["body_len"], len(body))
        self.assertEqual(seen["body_sha256"], hashlib.sha256(body).hexdigest())

    def test_wrong_password_ends_in_a_challenge(self):
        marker = token()
        run = curl(self.daemon.port, self.url(marker), "--proxy-ntlm", "-U", "bob:wrong")
        self.assertEqual(run.status, 407, run.trace)
        self.assertIn("Proxy-Authenticate: NTLM", run.headers)
        time.sleep(0.1)
        self.assertEqual(self.origin.requests(marker), [])

    def test_service_modes(self):
        """One raw request per mode of the service; the client gets the
        origin's body, the relayed challenge, or the proxy's own."""
        rows = [
            ("accepted at once", "ok", 200, None),
            ("407 with a challenge", "ntlm", 407, "NTLM TlRMTVNTUAAC"),
            ("407 closing", "close407", 407, "Negotiate"),
            ("407 without a challenge", "nochallenge", 407, None),
            ("403", "forbid", 407, "Negotiate"),
            ("garbage", "garbage", 407, "Negotiate"),
            ("close mid-header", "midheader", 407, "Negotiate"),
            ("200 without a user", "nouser", 407, "Negotiate"),
        ]
        for label, mode, status, challenge in rows:
            with self.subTest(label):
                self.service.mode(mode)
                marker = token()
                got, headers, _, _ = self.raw_get(["Proxy-Authorization: " + TYPE1], marker)
                self.assertEqual(got, status)
                values = [v for n, v in headers if n.lower() == "proxy-authenticate"]
                if challenge is None and status == 407:
                    self.assertEqual(values, [])
                    self.assertIn(("Proxy-support", "Session-Based-Authentication"), headers)
                elif challenge is not None:
                    self.assertTrue(values and values[0].startswith(challenge), values)
                if status == 200:
                    self.assertEqual(self.users(marker), ["bob@127.0.0.1"])

    def test_group_rule_admits_admins_and_refuses_contractors(self):
        """The service's Location names the groups: bob's "admins,web"
        meet the rule, mallory's "contractors" do not. The rule still
        admits the client without a name, so mallory is asked to log in
        again and the origin sees nothing."""
        admitted = token()
        run = curl(self.daemon.port, self.url(admitted), "--proxy-ntlm", "-U", "bob:secret",
                   "--interface", GROUPS_SOURCE)
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(run.body, e2e.pattern(10))
        self.assertEqual(self.users(admitted), ["bob@" + GROUPS_SOURCE])

        refused = token()
        mark = self.daemon.mark()
        run = curl(self.daemon.port, self.url(refused), "--proxy-ntlm", "-U", "mallory:secret",
                   "--interface", GROUPS_SOURCE)
        self.assertEqual(run.status, 407, run.trace)
        self.assertIn("Proxy-Authenticate: NTLM", run.headers)
        self.assertTrue(self.daemon.wait_log(
            mark, "warn: [IP:%s] NTLM user [mallory] denied by access restrictions"
            % GROUPS_SOURCE))
        # The service accepted mallory and its Location filled the cache
        # (slapd knows no mallory): the refusal is the rule's.
        self.assertNotIn("DN not found for user mallory", self.daemon.log_since(mark))
        seen = self.new_requests()
        self.assertTrue([r for r in seen if r["authorization"].startswith("NTLM TlRMTVNTUAAD")],
                        seen)
        time.sleep(0.1)
        self.assertEqual(self.origin.requests(refused), [])

    def request(self, marker, lines, body=b""):
        """A proxy request for the origin path of marker with these header
        lines (and a POST body when given), kept alive."""
        method = "POST" if body else "GET"
        head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, self.url(marker),
                                                     self.origin.host)
        if body:
            lines = lines + ["Content-Length: %d" % len(body)]
        return (head + "".join(l + "\r\n" for l in lines) + "\r\n").encode("latin-1") + body

    def test_request_road_after_a_handshake_took_over_the_next_request(self):
        """Each round trip with the client frees the request that started
        the login and takes over the client's next one; the request road
        goes on with that one. Under a daemon built with the sanitizers a
        read or write through the freed request is a report, which fails
        the row; every build must send the later request, with its own
        body, to the origin."""
        post = b"body of the second request"
        rows = [
            # label, source, service modes in turn, requests in turn
            ("NTLM by curl", "127.0.0.1", None, None),
            ("Negotiate in two round trips", "127.0.0.1", ["nochallenge", "ok"],
             [["Proxy-Authorization: Negotiate TOKENONE"],
              ["Proxy-Authorization: Negotiate TOKENTWO"]]),
            ("type 1, then a plain request on a rule without login", OPEN_SOURCE,
             ["ntlm", "ntlm"], [["Proxy-Authorization: " + TYPE1], []]),
        ]
        for label, source, modes, requests in rows:
            with self.subTest(label):
                first, second = token(), token()
                if modes is None:
                    run = curl(self.daemon.port, self.url(first), "--proxy-ntlm",
                               "-U", "bob:secret", "--data-binary", post.decode(),
                               "-H", "Expect:")
                    self.assertEqual(run.status, 200, run.trace)
                    second = first
                else:
                    self.service.mode(modes[0])
                    steps = [self.request(first, requests[0]),
                             lambda: self.service.mode(modes[1]),
                             self.request(second, requests[1], post)]
                    replies = replies_in_turn(self.daemon.port, steps, source)
                    self.assertEqual([r[0] for r in replies], [407, 200], replies)
                    self.assertIn(("Proxy-support", "Session-Based-Authentication"),
                                  replies[0][1])
                    self.assertEqual(replies[1][2], e2e.pattern(10))
                self.assertTrue(self.daemon.alive())
                self.assertEqual(e2e.sanitizer_reports(self.daemon.dir), "")
                seen = self.origin.request(second)
                self.assertEqual(seen["body_len"], len(post))
                self.assertEqual(seen["body_sha256"], hashlib.sha256(post).hexdigest())
                if second != first:
                    self.assertEqual(self.origin.requests(first), [])

    def test_stalled_service_is_given_up_after_the_time_out(self):
        self.service.mode("stall")
        mark = self.daemon.mark()
        got, _, _, taken = self.raw_get(["Proxy-Authorization: " + TYPE1], token())
        self.assertEqual(got, 407)
        self.assertLess(taken, 4.5)
        self.assertTrue(self.daemon.wait_log(
            mark, "[IP:127.0.0.1] [NTLM:0] %s:socket read failed" % HOST))

    def test_long_tokens_travel_whole(self):
        token_value = "Negotiate " + "A" * 12000
        marker = token()
        got, _, body, taken = self.raw_get(["Proxy-Authorization: " + token_value], marker)
        self.assertEqual(got, 200)
        self.assertEqual(body, e2e.pattern(10))
        self.assertLess(taken, 1.0)
        self.assertEqual([r["authorization"] for r in self.new_requests()], [token_value])

        forwarded = "1" * 4000
        second = "Negotiate " + "B" * 6000
        got, _, _, _ = self.raw_get(["X-Forwarded-For: " + forwarded,
                                     "Proxy-Authorization: " + second], token())
        self.assertEqual(got, 200)
        last = self.new_requests()[-1]
        self.assertEqual(last["authorization"], second)
        self.assertIn("\r\nX-Forwarded-For: %s\r\n" % forwarded, last["raw"])

    def test_zz_service_down(self):
        """Runs last: the service is stopped and started again."""
        self.service.stop()
        try:
            mark = self.daemon.mark()
            run = curl(self.daemon.port, self.url(token()), "--proxy-ntlm", "-U", "bob:secret")
            self.assertEqual(run.status, 407, run.trace)
            self.assertIn("Proxy-Authenticate: NTLM", run.headers)
            self.assertTrue(self.daemon.wait_log(
                mark, "security: [IP:127.0.0.1] connection failed to %s:%d" % (HOST, PORT)))
            self.assertTrue(self.daemon.alive())
        finally:
            self.service.start()


if __name__ == "__main__":
    netns.run_inside([HOST])
    unittest.main()
