#!/usr/bin/python3
"""External programs end to end: programs that answer in the proxy's
place at the login and request stages, rewrite a request, name the user
and add profiles, refuse later logins on a connection, and rewrite a held
response; what a program receives; and what a missing or switched-off
program leaves alone.

One daemon serves most cases: a general rule whose maxdbuffer and
maxubuffer are "1M", a URL-filter deny rule for the profile "a", and two
program rules running tests/fixtures/external/dispatch.py: an ordinary
parser on requests and responses with both raw heads in front of its
input, then an authentication program. The program answers by the
request path's "x-ACTION" segment and records every run (token, role,
stage, input, environment) in a side file the tests read. A second
daemon, started the way the README shows (with its pid file), has a rule
with an empty command line and one naming a missing program.
"""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import Daemon, Origin, curl, token, wait_until  # noqa: E402

PEERS = {}
DISPATCH = os.path.join(e2e.SOURCE_DIR, "tests", "fixtures", "external",
                        "dispatch.py")
GENERAL = {"maxdbuffer": "1M", "maxubuffer": "1M"}


def setUpModule():
    tmp = PEERS["tmp"] = tempfile.mkdtemp(prefix="tallowfen-e2e-external-")
    PEERS["side"] = os.path.join(tmp, "runs.jsonl")
    PEERS["origin"] = Origin(tmp)
    PEERS["daemon"] = Daemon(
        tmp, "external", rule=GENERAL,
        permissions=e2e.PERMISSIONS + ",bypass,urlcommands",
        sections={
            "external": e2e.external_section([
                {"comment": "parser", "command": DISPATCH + " " + PEERS["side"],
                 "stages": "request,response", "headers": "request,response"},
                {"comment": "login", "type": "auth", "stages": "auth",
                 "command": DISPATCH + " " + PEERS["side"] + " auth"},
            ]),
            "url-filtering": e2e.url_filter_section(deny=[
                {"comment": "profile-a", "profiles": "a"}]),
        })
    PEERS["spare"] = Daemon(
        tmp, "spare", rule=GENERAL, detach=True,
        sections={"external": e2e.external_section([
            {"comment": "empty", "command": "", "stages": "request,response"},
            {"comment": "missing", "stages": "request",
             "command": os.path.join(tmp, "no-such-program")},
        ])})


def tearDownModule():
    for name in ("daemon", "spare"):
        if name in PEERS:
            PEERS[name].stop()
    PEERS["origin"].stop()
    if not os.environ.get("TALLOWFEN_E2E_KEEP"):
        shutil.rmtree(PEERS["tmp"], ignore_errors=True)


def runs(marker, role=None, stage=None):
    """The program runs recorded for a token."""
    try:
        with open(PEERS["side"]) as f:
            records = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [r for r in records if r["token"] == marker
            and (role is None or r["role"] == role)
            and (stage is None or r["stage"] == stage)]


class ExternalCase(unittest.TestCase):

    def setUp(self):
        self.daemon = PEERS["daemon"]
        self.origin = PEERS["origin"]

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin.port, path)

    def records_for(self, marker, count=1):
        wait_until(lambda: sum(marker in r["url"] for r in
                               self.daemon.access_records()) >= count)
        access = [r for r in self.daemon.access_records() if marker in r["url"]]
        extended = [r for r in self.daemon.extended_records()
                    if r["url"] is not None and marker in r["url"]]
        return access, extended

    def assertAnswered(self, marker, status):
        """One record in each log for a request a program answered."""
        access, extended = self.records_for(marker)
        self.assertEqual(len(access), 1, access)
        self.assertEqual(len(extended), 1, extended)
        self.assertEqual((access[0]["code"], access[0]["status"]),
                         ("TCP_DENIED", status))
        self.assertEqual(access[0]["peer"], "DIRECT/tallowfen")
        self.assertEqual(extended[0]["filter"].split(" ")[0], "external")


class Answers(ExternalCase):

    def test_login_program_answers_at_stage_7(self):
        t = token()
        run = curl(self.daemon.port, self.url("/x-auth403/" + t))
        self.assertEqual(run.status, 403)
        self.assertEqual(run.body, b"<p>refused at login</p>")
        self.assertEqual(run.replies[0].header("content-length"), "23")
        self.assertEqual(self.origin.requests(t), [])
        self.assertEqual(len(runs(t, "auth")), 1)
        # Stage 1 never ran: the parser ran once, at stage 7.
        self.assertEqual(len(runs(t, "parser")), 1)
        self.assertAnswered(t, 403)

    def test_parser_answers_at_stage_1(self):
        t = token()
        run = curl(self.daemon.port, self.url("/x-stage1/" + t))
        self.assertEqual(run.status, 403)
        self.assertEqual(run.body, b"<p>refused at the request stage</p>")
        self.assertEqual(self.origin.requests(t), [])
        self.assertEqual(len(runs(t, "parser", "request")), 2)
        self.assertAnswered(t, 403)

    def test_bare_head_never_echoes_the_upload(self):
        t = token()
        run = curl(self.daemon.port, self.url("/x-bare403/" + t),
                   "--data-binary", "SECRET")
        self.assertEqual(run.status, 403)
        self.assertEqual(run.replies[0].header("content-length"), "0")
        self.assertNotIn(b"SECRET", run.body)
        self.assertNotIn("SECRET", run.headers)
        self.assertEqual(run.body, b"")
        self.assertEqual(self.origin.requests(t), [])


class Rewrites(ExternalCase):

    def test_request_head_and_body_rewritten(self):
        t = token()
        run = curl(self.daemon.port, self.url("/x-rewrite/" + t))
        self.assertEqual(run.status, 200, run.trace)
        seen = self.origin.requests_of(t)
        self.assertEqual(len(seen), 1, seen)
        self.assertEqual(seen[0]["method"], "POST")
        self.assertEqual(seen[0]["target"], "/rewritten/" + t)
        self.assertEqual(e2e.header_of(seen[0], "Content-Length"), "5")
        self.assertEqual(seen[0]["body_len"], 5)
        self.assertEqual(seen[0]["body_sha256"],
                         hashlib.sha256(b"hello").hexdigest())

    def test_head_only_output_keeps_the_body(self):
        t = token()
        run = curl(self.daemon.port, self.url("/x-headonly/" + t),
                   "--data-binary", "ORIGINAL")
        self.assertEqual(run.status, 200, run.trace)
        seen = self.origin.requests_of(t)
        self.assertEqual(len(seen), 1, seen)
        self.assertEqual(seen[0]["target"], "/headonly-seen/" + t)
        self.assertEqual(seen[0]["body_len"], 8)
        self.assertEqual(e2e.header_of(seen[0], "Content-Length"), "8")

    def test_names_apply_with_exit_1_and_profiles_reach_the_filter(self):
        t = token()
        run = curl(self.daemon.port, self.url("/x-names/" + t))
        self.assertEqual(run.status, 200)
        self.assertIn(b"Page Blocked", run.body)
        self.assertEqual(self.origin.requests(t), [])
        access, extended = self.records_for(t)
        self.assertEqual(access[0]["user"], "alice")
        self.assertEqual(extended[0]["filter"].split(" ")[0], "url-filter")

    def test_response_rewritten_from_the_raw_head_and_body(self):
        t = token()
        run = curl(self.daemon.port, self.url("/x-respmod/bytes=20/" + t))
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(run.body, b"replaced body")
        self.assertEqual(run.replies[0].header("x-replaced"), "yes")
        seen = runs(t, "parser", "response")
        self.assertEqual(len(seen), 1)
        text = seen[0]["input"]
        # the request head, then the response head as received, then the body
        self.assertTrue(text.startswith("GET /x-respmod/bytes=20/" + t)
                        or text.startswith("GET http://"), text[:80])
        head_at = text.find("HTTP/1.1 200")
        self.assertGreater(head_at, 0, text)
        self.assertTrue(text.endswith("\r\n\r\n" + origin_body(20)), text)
        # both records carry the size of the body the client got
        access, extended = self.records_for(t)
        self.assertEqual((access[0]["size"], extended[0]["size"]), (len(b"replaced body"),) * 2)


def origin_body(n):
    pattern = ("0123456789abcdefghijklmnopqrstuvwxyz"
               "ABCDEFGHIJKLMNOPQRSTUVWXYZ-\n")
    return "".join(pattern[i % 64] for i in range(n))


class Runs(ExternalCase):

    def test_request_rule_runs_at_stages_7_and_1_and_the_body_is_held(self):
        t = token()
        mark = self.daemon.mark()
        run = curl(self.daemon.port, self.url("/x-count/bytes=10/" + t))
        self.assertEqual(run.status, 200)
        self.assertEqual(len(runs(t, "parser", "request")), 2)
        self.assertEqual(len(runs(t, "parser", "response")), 1)
        self.assertEqual(len(runs(t, "auth")), 1)
        self.assertIn("buffer timeout", self.daemon.log_since(mark))
        self.assertIn("external: parsed with " + DISPATCH,
                      self.daemon.log_since(mark))

    def test_environment_holds_the_request_variables(self):
        t = token()
        curl(self.daemon.port, self.url("/x-count/" + t))
        env = runs(t, "parser", "request")[0]["env"]
        self.assertNotIn("PATH", env)
        self.assertEqual(env["HTTP_FILE"], "/x-count/" + t)
        self.assertEqual(env["CLIENT[host]"],
                         "127.0.0.1:%d" % self.origin.port)

    def assertLoginRefusedForTheConnection(self, action):
        first, second = token(), token()
        run = curl(self.daemon.port, self.url("/x-%s/%s" % (action, first)),
                   then=[(self.url("/x-count/" + second), [])])
        self.assertEqual(run.rc, 0, run.trace)
        self.assertIn("Re-using existing connection", run.trace)
        self.assertEqual(run.replies[1].status, 200)
        self.assertEqual(len(runs(first, "auth")), 1)
        self.assertEqual(runs(second, "auth"), [])
        self.assertEqual(len(runs(second, "parser", "request")), 2)

    def test_login_program_exiting_2_refuses_later_logins(self):
        self.assertLoginRefusedForTheConnection("authdeny")

    def test_crashed_login_program_counts_as_refusing(self):
        self.assertLoginRefusedForTheConnection("authcrash")

    def test_large_and_format_like_heads_reach_the_program_whole(self):
        t = token()
        # The engine takes request heads of up to 16381 characters: a
        # Cookie line that fills most of one.
        cookie = "c=" + "k" * 15000
        run = curl(self.daemon.port, self.url("/x-count/" + t),
                   "-H", "Cookie: " + cookie, "-H", "X-Fmt: %s%n%x")
        self.assertEqual(run.status, 200, run.trace)
        text = runs(t, "parser", "request")[0]["input"]
        self.assertIn("\r\nCookie: " + cookie + "\r\n", text)
        self.assertIn("\r\nX-Fmt: %s%n%x\r\n", text)
        self.assertTrue(text.endswith("\r\n\r\n"), text[-40:])

    def test_bypass_e_runs_nothing_on_the_response_and_holds_nothing(self):
        t = token()
        mark = self.daemon.mark()
        # curl refuses the brackets in a host name: the target is sent as
        # it stands.
        plain = self.url("/x-count/bytes=10/" + t)
        target = "http://xx--bypass[e].127.0.0.1:%d/x-count/bytes=10/%s" % (
            self.origin.port, t)
        run = curl(self.daemon.port, plain, "--request-target", target)
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(run.body, origin_body(10).encode())
        self.assertEqual(runs(t, "parser", "response"), [])
        self.assertNotIn("buffer timeout", self.daemon.log_since(mark))


class Spare(unittest.TestCase):

    def test_missing_program_and_empty_command_line(self):
        spare = PEERS["spare"]
        origin = PEERS["origin"]
        t = token()
        before = e2e.read_file(spare.native)
        run = curl(spare.port, "http://127.0.0.1:%d/bytes=10/%s"
                   % (origin.port, t))
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(run.body, origin_body(10).encode())
        self.assertEqual(len(origin.requests(t)), 1)
        spare.logs_settled()
        log = e2e.read_file(spare.native)[len(before):].decode("latin-1")
        self.assertIn("external: error: external parser sent null or invalid "
                      "request headers", log)
        self.assertIn("external: parsed with " + os.path.join(
            PEERS["tmp"], "no-such-program"), log)
        # the empty command line never runs and asks for no holding
        self.assertNotIn("parsed with \n", log)
        self.assertTrue(os.path.exists(spare.pidfile))
        self.assertTrue(spare.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
