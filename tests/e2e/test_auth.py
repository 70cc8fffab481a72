"""Access rules and proxy logins, from outside: the daemon with a login
rule for 127.0.0.1 (verified by a pam_pwdfile service, tests/e2e/
pam_fixture.py) and a rule without login for 127.0.0.3, curl and raw
requests as clients, the scripted origin behind it. Each case proves what
the client got, what reached the origin, and what the logs say.

The PAM cases need root (they write /etc/pam.d); without it they are
reported as skipped with that reason."""
import base64
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import netns  # noqa: E402
from e2e_support import Daemon, curl, exchange_raw, split_reply, token  # noqa: E402
from pam_fixture import PamService  # noqa: E402

PEERS = {}


def rule_xml(list_name, sources, authtype="local", permissions="proxy", user="",
             password="", bypass=""):
    fields = [("enabled", "true"), ("comment", "e2e"), ("log", "false"),
              ("groups", ""), ("interfaces", ""), ("sources", sources),
              ("authtype", authtype), ("user", user), ("password", password),
              ("permissions", permissions), ("bypass", bypass), ("webuser", ""),
              ("webpassword", ""), ("profiles", "")]
    return "<%s>%s</%s>" % (list_name, e2e.items_xml(fields, {}), list_name)


def access_block(ntlm=False):
    """Allow first: a login rule for 127.0.0.1 (proxy and CONNECT) and a
    rule without login for 127.0.0.3 (proxy)."""
    return ("<access><order>allow-first</order><ntlm>%s</ntlm>" % ("true" if ntlm else "false")
            + rule_xml("allow", "127.0.0.1", "external", "proxy,connect")
            + rule_xml("allow", "127.0.0.3")
            + "</access>")


def split_replies(data):
    """[(status, headers, body)] of the responses one after another in
    data, each body cut at its Content-Length."""
    replies = []
    while data:
        status, headers, rest = split_reply(data)
        if status == 0:
            break
        lengths = [v for n, v in headers if n.lower() == "content-length"]
        length = int(lengths[-1]) if lengths else len(rest)
        replies.append((status, headers, rest[:length]))
        data = rest[length:]
    return replies


def basic(text):
    if isinstance(text, str):
        text = text.encode("latin-1")
    return "Basic " + base64.b64encode(text).decode()


def setUpModule():
    e2e.module_origin_start(PEERS, "auth")
    PEERS["pam"] = PamService(PEERS["tmp"])
    PEERS["skip"] = PEERS["pam"].start()


def tearDownModule():
    PEERS["pam"].stop()
    e2e.module_origin_stop(PEERS)


def daemon_for(name, ntlm=False, **more):
    """A daemon with the test's access block, started with -x naming the
    PAM service and -H proxy.test; uploads up to 4 KiB are held whole."""
    args = ["-x", PEERS["pam"].name, "-H", "proxy.test"] + more.pop("args", [])
    return Daemon(PEERS["tmp"], name, sections={"access": access_block(ntlm)}, args=args,
                  rule={"maxubuffer": "4096"}, **more)


class AuthCase(unittest.TestCase):
    NTLM = False

    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        cls.daemon = daemon_for(cls.__name__, cls.NTLM)

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop()
        assert status == 0, status

    def need_pam(self):
        if PEERS["skip"] is not None:
            self.skipTest(PEERS["skip"])

    def get(self, marker, *opts):
        """curl through the daemon for a new origin path holding marker."""
        return curl(self.daemon.port, self.origin.url("bytes=10/" + marker), *opts)

    def raw(self, lines, target=None, method="GET", body=b"", source=None, timeout=5.0):
        """One raw request with these header lines; (status, headers, body,
        closed)."""
        target = target or self.origin.url("bytes=10/" + token())
        head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, target, self.origin.host)
        data = head.encode("latin-1") + "".join(l + "\r\n" for l in lines).encode("latin-1")
        data += b"\r\n" + body
        out, closed = exchange_raw(self.daemon.port, data, timeout, source)
        status, headers, rest = split_reply(out)
        return status, headers, rest, closed

    def challenge_lines(self, headers, name="Proxy-Authenticate"):
        return [v for n, v in headers if n.lower() == name.lower()]

    def assert_challenge(self, run, lines=('Basic realm="proxy.test"',)):
        self.assertEqual(run.status, 407, run.trace)
        values = [line.partition(":")[2].strip() for line in run.headers.split("\r\n")
                  if line.lower().startswith("proxy-authenticate:")]
        self.assertEqual(values, list(lines))
        self.assertIn("Content-Length: 0", run.headers)

    def access_user(self, marker):
        found = e2e.wait_until(lambda: [r for r in self.daemon.access_records()
                                        if marker in r["url"]], 5.0)
        self.assertTrue(found, marker)
        records = [r for r in self.daemon.access_records() if marker in r["url"]]
        self.assertEqual(len(records), 1, records)
        return records[0]["user"]


class LoginTest(AuthCase):
    """The cases share one daemon and its password cache: the numbers in
    their names keep them in the order whose cache state each expects."""

    def test_1_challenge_without_credentials(self):
        marker = token()
        run = self.get(marker)
        self.assert_challenge(run)
        self.assertEqual(run.body, b"")
        time.sleep(0.1)
        self.assertEqual(self.origin.requests(marker), [])

    def test_2_pam_login_then_cache(self):
        self.need_pam()
        mark = self.daemon.mark()
        marker = token()
        run = self.get(marker, "--proxy-user", "alice:Secret9")
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(run.body, e2e.pattern(10))
        self.assertEqual(self.access_user(marker), "alice@127.0.0.1")
        self.assertTrue(self.daemon.wait_log(
            mark, "[IP:127.0.0.1] PAM: authentication succeeded for alice"))

        mark = self.daemon.mark()
        with PEERS["pam"].hidden():
            again = token()
            run = self.get(again, "--proxy-user", "alice:Secret9")
            self.assertEqual(run.status, 200, run.trace)
            self.assertEqual(self.access_user(again), "alice@127.0.0.1")
        self.assertNotIn("PAM:", self.daemon.log_since(mark))
        self.assertNotIn("security: system:", self.daemon.log_since(mark))

    def test_3_refusals_are_cached(self):
        self.need_pam()
        rows = [("alice:wrong", "[pam: 7: PAM_AUTH_ERR] Authentication failure", "alice"),
                ("carol:x", "[pam: 10: PAM_USER_UNKNOWN] User not known to the underlying "
                            "authenticaiton module", "carol")]
        for login, pam_line, user in rows:
            with self.subTest(login):
                mark = self.daemon.mark()
                marker = token()
                run = self.get(marker, "--proxy-user", login)
                self.assert_challenge(run)
                self.assertTrue(self.daemon.wait_log(mark, "security: system: " + pam_line))

                mark = self.daemon.mark()
                run = self.get(marker, "--proxy-user", login)
                self.assert_challenge(run)
                self.assertTrue(self.daemon.wait_log(
                    mark, "password cache: authentication failed for " + user))
                self.assertNotIn("security: system:", self.daemon.log_since(mark))
                self.assertEqual(self.origin.requests(marker), [])

    def test_4_letter_case(self):
        self.need_pam()
        run = self.get(token(), "--proxy-user", "alice:Secret9")
        self.assertEqual(run.status, 200, run.trace)
        for login in ("alice:SECRET9", "ALICE:Secret9"):
            with self.subTest(login):
                mark = self.daemon.mark()
                marker = token()
                run = self.get(marker, "--proxy-user", login)
                self.assert_challenge(run)
                self.assertTrue(self.daemon.wait_log(mark, "security: system: [pam: "))
                self.assertEqual(self.origin.requests(marker), [])

    def test_5_connect(self):
        marker = token()
        run = self.get(marker, "-p")
        self.assertNotEqual(run.rc, 0)
        self.assertIn("407", run.trace)
        self.assertEqual(self.origin.requests(marker), [])
        self.need_pam()
        run = self.get(marker, "-p", "--proxy-user", "alice:Secret9")
        self.assertEqual(run.rc, 0, run.trace)
        self.assertEqual(run.body, e2e.pattern(10))
        self.assertEqual(len(self.origin.requests(marker)), 1)

    def test_6_unverified_name_is_not_recorded(self):
        marker = token()
        run = self.get(marker, "--interface", "127.0.0.3", "--proxy-user", "mallory:x")
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(self.access_user(marker), "anonymous@127.0.0.3")

    # The challenge does not carry the client's upload back.
    def test_challenge_does_not_echo_the_body(self):
        upload = b"<script>x</script>" + b"y" * 82
        status, headers, body, _ = self.raw(
            ["Content-Length: %d" % len(upload), "Connection: close"], method="POST",
            body=upload)
        self.assertEqual(status, 407)
        self.assertIn(("Content-Length", "0"), headers)
        self.assertEqual(body, b"")

    # A body left unread ends the connection: it is never read as a request.
    def test_unread_body_is_never_read_as_a_request(self):
        smuggled = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n"
                    % self.origin.url("smuggled-" + token())).encode()
        bodies = {
            "longer than the upload buffer": (
                ["Content-Length: %d" % (len(smuggled) + 5000)], smuggled + b"z" * 5000),
            "chunked": (["Transfer-Encoding: chunked"],
                        b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n"),
        }
        # the same challenge without a body keeps the connection
        status, _, _, closed = self.raw(["Proxy-Connection: keep-alive"], timeout=2.0)
        self.assertEqual(status, 407)
        self.assertFalse(closed)
        for label, (lines, body) in bodies.items():
            with self.subTest(label):
                status, _, rest, closed = self.raw(lines + ["Proxy-Connection: keep-alive"],
                                                   method="POST", body=body)
                self.assertEqual(status, 407)
                self.assertTrue(closed, "the connection stayed open")
                self.assertNotIn(b"HTTP/1.1", rest)
        time.sleep(0.2)
        self.assertEqual(self.origin.requests("smuggled-"), [])

    # Control bytes in a user name forge no line of the native log.
    def test_control_bytes_forge_no_log_line(self):
        mark = self.daemon.mark()
        target = self.origin.url("bytes=10/" + token())
        first = ("GET %s HTTP/1.1\r\nHost: %s\r\nProxy-Connection: keep-alive\r\n\r\n"
                 % (target, self.origin.host))
        second = ("GET %s HTTP/1.1\r\nHost: %s\r\nProxy-Authorization: %s\r\n"
                  "Connection: close\r\n\r\n"
                  % (target, self.origin.host, basic("a\r\nforged line:pw")))
        out, closed = exchange_raw(self.daemon.port, (first + second).encode("latin-1"))
        # the first request is challenged, and so is the second on that
        # connection, its credentials being unusable
        self.assertTrue(closed)
        self.assertEqual(out.count(b"HTTP/1.1 407 "), 2, out)
        time.sleep(0.1)
        for line in self.daemon.log_since(mark).split("\n"):
            self.assertNotIn("forged line", line)
        self.assertTrue(self.daemon.alive())


class OriginFormTest(AuthCase):
    """Requests in origin form for the proxy's own name."""

    def origin_form(self, host, authorization=None):
        lines = ["Host: " + host, "Connection: close"]
        if authorization is not None:
            lines.append("Authorization: " + authorization)
        data = ("GET / HTTP/1.1\r\n" + "".join(l + "\r\n" for l in lines) + "\r\n").encode()
        out, _ = exchange_raw(self.daemon.port, data)
        return split_reply(out)

    def test_origin_form_challenge(self):
        status, headers, _ = self.origin_form("PROXY.TEST")
        self.assertEqual(status, 401)
        self.assertEqual(self.challenge_lines(headers, "WWW-Authenticate"),
                         ['Basic realm="proxy.test"'])
        self.assertIn(("Proxy-support", "Session-Based-Authentication"), headers)

        status, headers, _ = self.origin_form("other.test", basic("alice:Secret9"))
        self.assertEqual(status, 401)

        self.need_pam()
        status, headers, _ = self.origin_form("PROXY.TEST", basic("alice:Secret9"))
        self.assertNotEqual(status, 401)
        self.assertEqual(self.challenge_lines(headers, "WWW-Authenticate"), [])


class NtlmTest(AuthCase):
    NTLM = True
    THREE = ("Negotiate", "NTLM", 'Basic realm="proxy.test"')

    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        # The outside service's name resolves to nothing for this daemon,
        # whatever the machine's resolver says of it.
        cls.wrap = netns.resolver_wrap(PEERS["tmp"])
        cls.daemon = daemon_for(cls.__name__, cls.NTLM, wrap=cls.wrap or ())

    def test_challenge_offers_three_schemes(self):
        self.assert_challenge(self.get(token()), self.THREE)

    def test_ntlm_without_the_service(self):
        """The outside service's name does not resolve for the daemon:
        each NTLM or Negotiate line ends in the proxy's own challenge at
        once."""
        if self.wrap is None:
            self.skipTest("needs a mount namespace of its own (root)")
        mark = self.daemon.mark()
        start = time.time()
        run = self.get(token(), "--proxy-ntlm", "--proxy-user", "u:p")
        self.assertLess(time.time() - start, 5.0)
        self.assertEqual(run.status, 407, run.trace)
        self.assertIn('Proxy-Authenticate: Basic realm="proxy.test"', run.headers)
        for value in ("Negotiate abc", "NTLM TlRMTVNTUAAB"):
            with self.subTest(value):
                status, headers, body, _ = self.raw(["Proxy-Authorization: " + value,
                                                     "Connection: close"])
                self.assertEqual(status, 407)
                self.assertEqual(self.challenge_lines(headers), list(self.THREE))
                self.assertEqual(body, b"")
        self.assertIn("] connection failed to ", self.daemon.log_since(mark))


class BadInputTest(AuthCase):
    """The Proxy-Authorization rows, one connection after another; each
    ends with a challenge, or a refusal for want of permission (the
    "noaccess" page), or a login; never a crash or a hang."""

    CHALLENGE, REFUSED, LOGIN = "challenge", "refused", "login"

    def test_bad_input_rows(self):
        long_user = "u" * 510
        rows = [
            ("garbage", ["Basic !!!!"], self.REFUSED),
            ("garbage after a group", ["Basic YWxp!!!!"], self.REFUSED),
            ("padding first", ["Basic =QAA"], self.REFUSED),
            ("half a group", ["Basic YQ"], self.REFUSED),
            ("no colon", [basic("alice")], self.REFUSED),
            ("empty user", [basic(":pw")], self.CHALLENGE),
            ("empty password", [basic("alice:")], self.CHALLENGE),
            ("8 KiB value", [basic("a" * 3000 + ":" + "b" * 3000)], self.CHALLENGE),
            ("12 KiB value", [basic("a" * 5000 + ":" + "b" * 4000)], None),
            ("NUL in the text", [basic(b"alice\0:x")], self.REFUSED),
            ("CR in the user", [basic("a\rb:pw")], self.REFUSED),
            ("LF in the user", [basic("a\nb:pw")], self.REFUSED),
            ("TAB in the user", [basic("a\tb:pw")], self.REFUSED),
            ("DEL in the user", [basic("a\x7fb:pw")], self.REFUSED),
            ("format directives", [basic("%n%s%s:pw")], self.CHALLENGE),
            ("510-character user", [basic(long_user + ":pw")], self.CHALLENGE),
            ("511-character user", [basic(long_user + "u:pw")], self.CHALLENGE),
            ("Digest", ["Digest username=x"], self.REFUSED),
            ("Bearer", ["Bearer abc"], self.REFUSED),
            ("Basicx prefix", ["Basicx " + basic("alice:Secret9")[6:]], self.LOGIN),
            ("negotiate in lower case", ["negotiate abc"], self.REFUSED),
            ("long scheme word", ["AVeryLongScheme x"], self.REFUSED),
            ("no blank", ["Basic"], self.REFUSED),
            ("empty value", [""], None),
            ("leading blank", [" Basic x"], self.REFUSED),
            ("two lines, the last used", ["Basic !!!!", basic("alice:Secret9")], self.LOGIN),
        ]
        for label, values, outcome in rows:
            with self.subTest(label):
                if outcome in (self.LOGIN, self.CHALLENGE) and "alice" in str(values):
                    self.need_pam()
                marker = token()
                lines = ["Proxy-Authorization: " + v for v in values] + ["Connection: close"]
                status, headers, body, _ = self.raw(
                    lines, target=self.origin.url("bytes=10/" + marker))
                time.sleep(0.05)
                seen = self.origin.requests(marker)
                if outcome == self.LOGIN:
                    if PEERS["skip"] is not None:
                        continue
                    self.assertEqual(status, 200)
                    self.assertEqual(len(seen), 1)
                    continue
                self.assertEqual(seen, [])
                if outcome == self.CHALLENGE:
                    self.assertEqual(status, 407)
                elif outcome == self.REFUSED:
                    self.assertEqual(status, 200)
                    self.assertIn(b"Access denied", body)
                else:
                    self.assertIn(status, (0, 200, 400, 407, 413, 431))
        self.assertTrue(self.daemon.alive())
        self.need_pam()
        run = self.get(token(), "--proxy-user", "alice:Secret9")
        self.assertEqual(run.status, 200, run.trace)

    def test_forwarded_for_rows(self):
        rows = ["1.2.3.4, 5.6.7.8", " 1.2.3.4", "1.2.3.256", "1.2.3", "", "9" * 600]
        for value in rows:
            with self.subTest(value[:20]):
                marker = token()
                status, _, _, _ = self.raw(["X-Forwarded-For: " + value,
                                            "Proxy-Authorization: " + basic("mallory:x"),
                                            "Connection: close"],
                                           target=self.origin.url("bytes=10/" + marker),
                                           source="127.0.0.3")
                self.assertEqual(status, 200)
                # the records hold the client and the user as given, their
                # blanks written "%20" (an empty client "-"), so that the
                # access line keeps its ten fields
                self.daemon.logs_settled()
                records = [r for r in e2e.log_records(self.daemon.access)
                           if marker in r]
                self.assertEqual(len(records), 1)
                fields = records[0].split()
                self.assertEqual(len(fields), 10, records[0])
                expected = ("anonymous@" + value)[:511]
                self.assertEqual(fields[7], expected.replace(" ", "%20"), records[0])
        self.assertTrue(self.daemon.alive())


class DenyRuleTest(unittest.TestCase):
    """One deny rule and one allow rule, in both orders, against right,
    wrong, made-up and absent credentials. A deny rule without a user
    denies whatever credentials come; the allow rule decides which are
    checked; a name no rule verified is never the record's user."""

    LOGIN, CHALLENGE, REFUSED = "login", "challenge", "refused"

    # name: (order, deny rule, allow rule, right, wrong login); a rule is
    # rule_xml's (sources, authtype, permissions, user, password).
    CONFIGS = {
        "deny everyone, allow own user": (
            "deny-first", ("",), ("", "local", "proxy,interface", "bob", "hunter2"),
            "bob:hunter2", "bob:wrong"),
        "deny everyone, allow PAM logins": (
            "deny-first", ("",), ("", "external", "proxy,interface"),
            "alice:Secret9", "alice:wrong"),
        "allow own user, deny 127.0.0.1": (
            "allow-first", ("127.0.0.1",), ("", "local", "proxy", "bob", "hunter2"),
            "bob:hunter2", "bob:wrong"),
        "allow PAM logins, deny 127.0.0.1": (
            "allow-first", ("127.0.0.1",), ("", "external", "proxy"),
            "alice:Secret9", "alice:wrong"),
    }

    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        cls.daemons = {}
        for k, (name, (order, deny, allow, _, _)) in enumerate(cls.CONFIGS.items()):
            block = ("<access><order>%s</order><ntlm>false</ntlm>" % order
                     + rule_xml("allow", *allow) + rule_xml("deny", *deny) + "</access>")
            cls.daemons[name] = Daemon(
                PEERS["tmp"], "deny-rule-%d" % k, sections={"access": block},
                args=["-x", PEERS["pam"].name, "-H", "proxy.test"])

    @classmethod
    def tearDownClass(cls):
        for daemon in cls.daemons.values():
            assert daemon.stop() == 0

    def request(self, daemon, login, source, marker):
        """One request for a new origin path; (status, body)."""
        lines = ["Connection: close"]
        if login is not None:
            lines.append("Proxy-Authorization: " + basic(login))
        target = self.origin.url("bytes=10/" + marker)
        head = "GET %s HTTP/1.1\r\nHost: %s\r\n" % (target, self.origin.host)
        data = (head + "".join(l + "\r\n" for l in lines) + "\r\n").encode("latin-1")
        out, _ = exchange_raw(daemon.port, data, source=source)
        status, _, body = split_reply(out)
        return status, body

    def judge(self, daemon, login, source, expected):
        """One request; what reached the origin, the status and the access
        log's new records."""
        before = len(daemon.access_records())
        marker = token()
        status, body = self.request(daemon, login, source, marker)
        time.sleep(0.05)
        seen = self.origin.requests(marker)
        records = daemon.access_records()[before:]
        if expected == self.LOGIN:
            self.assertEqual((status, body), (200, e2e.pattern(10)))
            self.assertEqual(len(seen), 1)
            self.assertEqual([(r["user"], marker in r["url"]) for r in records],
                             [("%s@%s" % (login.partition(":")[0], source), True)])
            return
        self.assertEqual(seen, [])
        if expected == self.CHALLENGE:
            # a challenge writes no record
            self.assertEqual(status, 407)
            self.assertEqual(records, [])
            return
        self.assertEqual(status, 200)
        self.assertIn(b"Access denied", body)
        # the refusal's record names nobody the client claimed to be
        self.assertEqual([(r["code"], r["user"]) for r in records], [("TCP_DENIED", "-")])

    def test_credential_rows(self):
        for name, (order, _, allow, right, wrong) in self.CONFIGS.items():
            denied = order == "allow-first"
            rows = [("127.0.0.1", right, self.REFUSED if denied else self.LOGIN),
                    ("127.0.0.1", wrong, self.REFUSED if denied else self.CHALLENGE),
                    ("127.0.0.1", "mallory:x", self.REFUSED if denied else self.CHALLENGE),
                    ("127.0.0.1", None, self.REFUSED if denied else self.CHALLENGE)]
            if denied:
                rows += [("127.0.0.3", right, self.LOGIN), ("127.0.0.3", wrong, self.CHALLENGE),
                         ("127.0.0.3", "mallory:x", self.CHALLENGE),
                         ("127.0.0.3", None, self.CHALLENGE)]
            for source, login, expected in rows:
                with self.subTest(config=name, source=source, login=login):
                    if allow[1] == "external" and login is not None and \
                            not login.startswith("mallory"):
                        self.need_pam()
                    self.judge(self.daemons[name], login, source, expected)

    def test_config_page_needs_a_login(self):
        url = "http://%s/config" % e2e.interface_name()
        for name, (order, _, allow, right, _) in self.CONFIGS.items():
            if order != "deny-first":
                continue
            port = self.daemons[name].port
            for login, status in (("mallory:x", 407), (None, 407), (right, 200)):
                with self.subTest(config=name, login=login):
                    if login == right and allow[1] == "external":
                        self.need_pam()
                    opts = ["--proxy-user", login] if login else []
                    run = curl(port, url, *opts)
                    self.assertEqual(run.status, status, run.trace)
                    if status == 407:
                        self.assertNotIn(b"<form", run.body)

    def need_pam(self):
        if PEERS["skip"] is not None:
            self.skipTest(PEERS["skip"])


class BypassTest(unittest.TestCase):
    """Users on one kept-alive connection (a parent proxy, a terminal
    server): amy's rule bypasses the URL filter, ben's does not but lets
    him use the "bypass" URL command. The filter refuses "/filtered/"."""

    @classmethod
    def setUpClass(cls):
        cls.origin = PEERS["origin"]
        block = ("<access><order>allow-first</order><ntlm>false</ntlm>"
                 + rule_xml("allow", "", user="amy", password="a1", bypass="f")
                 + rule_xml("allow", "", permissions="proxy,bypass,urlcommands",
                            user="ben", password="b1")
                 + "</access>")
        cls.daemon = Daemon(PEERS["tmp"], "bypass", sections={
            "access": block,
            "url-filtering": e2e.url_filter_section(deny=[{"path": "^/filtered/"}])})

    @classmethod
    def tearDownClass(cls):
        assert cls.daemon.stop() == 0

    def run_connection(self, requests):
        """Sends (login, host, marker) requests on one connection, the last
        with "Connection: close"; the responses in order."""
        data = ""
        for k, (login, host, marker) in enumerate(requests):
            last = k == len(requests) - 1
            target = "http://%s:%d/filtered/bytes=10/%s" % (host, self.origin.port, marker)
            data += ("GET %s HTTP/1.1\r\nHost: %s\r\nProxy-Authorization: %s\r\n%s\r\n"
                     % (target, self.origin.host, basic(login),
                        "Connection: close\r\n" if last else
                        "Proxy-Connection: keep-alive\r\n"))
        out, closed = exchange_raw(self.daemon.port, data.encode("latin-1"))
        self.assertTrue(closed)
        time.sleep(0.05)
        return split_replies(out)

    def test_next_user_on_the_connection_gets_no_bypass(self):
        markers = [token() for _ in range(3)]
        replies = self.run_connection([("amy:a1", "127.0.0.1", markers[0]),
                                       ("ben:b1", "127.0.0.1", markers[1]),
                                       ("amy:a1", "127.0.0.1", markers[2])])
        self.assertEqual([r[0] for r in replies], [200, 200, 200])
        self.assertEqual(replies[0][2], e2e.pattern(10))
        self.assertNotEqual(replies[1][2], e2e.pattern(10))
        self.assertEqual(replies[2][2], e2e.pattern(10))
        self.assertEqual(len(self.origin.requests(markers[0])), 1)
        self.assertEqual(self.origin.requests(markers[1]), [])
        self.assertEqual(len(self.origin.requests(markers[2])), 1)
        users = {r["url"].rsplit("/", 1)[-1]: r["user"] for r in self.daemon.access_records()
                 if any(m in r["url"] for m in markers)}
        self.assertEqual(users[markers[1]], "ben@127.0.0.1")

    def test_bypass_command_serves_the_request_that_carries_it(self):
        markers = [token() for _ in range(3)]
        replies = self.run_connection([("ben:b1", "127.0.0.1", markers[0]),
                                       ("ben:b1", "xx--bypass[f].127.0.0.1", markers[1]),
                                       ("ben:b1", "127.0.0.1", markers[2])])
        self.assertEqual(len(replies), 3)
        self.assertEqual(self.origin.requests(markers[0]), [])
        self.assertEqual(len(self.origin.requests(markers[1])), 1)
        self.assertEqual(replies[1][2], e2e.pattern(10))
        self.assertEqual(self.origin.requests(markers[2]), [])


class NotAdmittedTest(unittest.TestCase):
    """The sample's access block: only 127.0.0.1."""

    def test_sample_refuses_other_clients(self):
        daemon = Daemon(PEERS["tmp"], "sample", permissions=e2e.SAMPLE_PERMISSIONS)
        try:
            marker = token()
            mark = daemon.mark()
            run = curl(daemon.port, PEERS["origin"].url("bytes=10/" + marker),
                       "--interface", "127.0.0.2")
            self.assertEqual(run.rc, 0, run.trace)
            self.assertIn(b"Access denied", run.body)
            self.assertTrue(daemon.wait_log(
                mark, "[IP:127.0.0.2] access policy has refused connection on port %d"
                % daemon.port))
            self.assertIn("[IP:127.0.0.2] Access Denied by Access Restrictions",
                          daemon.log_since(mark))
            time.sleep(0.1)
            self.assertEqual(PEERS["origin"].requests(marker), [])
            records = [r for r in daemon.access_records() if r["client"] == "127.0.0.2"]
            self.assertEqual(len(records), 1, records)
            self.assertEqual(records[0]["code"], "TCP_DENIED")

            run = curl(daemon.port, PEERS["origin"].url("bytes=10/" + token()))
            self.assertEqual(run.status, 200, run.trace)
        finally:
            self.assertEqual(daemon.stop(), 0)


class CacheSwitchTest(unittest.TestCase):
    """-P 0:0 consults no cache; -P 0:5 has no buckets: every login goes
    to PAM."""

    def test_logins_without_cache(self):
        if PEERS["skip"] is not None:
            self.skipTest(PEERS["skip"])
        for option in ("0:0", "0:5"):
            with self.subTest(option):
                daemon = daemon_for("cache-" + option.replace(":", "-"), args=["-P", option])
                try:
                    for _ in range(2):
                        mark = daemon.mark()
                        run = curl(daemon.port, PEERS["origin"].url("bytes=10/" + token()),
                                   "--proxy-user", "alice:Secret9")
                        self.assertEqual(run.status, 200, run.trace)
                        self.assertTrue(daemon.wait_log(mark, "PAM: authentication succeeded"))
                    with PEERS["pam"].hidden():
                        run = curl(daemon.port, PEERS["origin"].url("bytes=10/" + token()),
                                   "--proxy-user", "alice:Secret9")
                        self.assertEqual(run.status, 407, run.trace)
                finally:
                    self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
