"""README.md's examples, run as written against the bundled configuration:
the proxy examples of "Using the proxy" and "URL commands" with
conf/tallowfen.xml as shipped and the daemon started the README's way, the
log kept by the daemon line's -j 1, and the XML snippets of
"Administration" loaded into the sample (a site blocked, a LAN served,
users logging in). The commands' ports 8080 and 8000 become the daemon's
and the origin's free ports; the snippets' LAN address is added to the
loopback of a network namespace of the module's own, which needs root."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
from e2e_support import (SAMPLE_PERMISSIONS, SOURCE_DIR, Daemon, Origin,  # noqa: E402
                         curl, read_file, replace_section, token, wait_until)
from pam_fixture import USERS, PamService  # noqa: E402

README = os.path.join(SOURCE_DIR, "README.md")
SAMPLE = os.path.join(SOURCE_DIR, "conf", "tallowfen.xml")

# The sites the snippets name, mapped to 127.0.0.1 inside the namespace,
# where nothing answers on their ports.
SITES = ["ads.example.com", "www.ads.example.com"]
LAN_ADDRESS = "192.168.0.1"
OTHER_ADDRESS = "192.168.1.5"


def readme_section(title):
    """The text of README.md's section or subsection headed title, up to
    the next heading of its level or above."""
    with open(README) as f:
        text = f.read()
    found = re.search(r"(?m)^(#+) %s\n" % re.escape(title), text)
    assert found is not None, title
    level = len(found.group(1))
    end = re.compile(r"(?m)^#{1,%d} " % level).search(text, found.end())
    return text[found.end():end.start() if end else len(text)]


def readme_commands(title):
    """The `curl ...` commands of a section, as written."""
    return re.findall(r"`(curl [^`]+)`", readme_section(title))


def readme_snippets(title):
    """The ```xml blocks of a section, as written."""
    return re.findall(r"```xml\n(.*?)```", readme_section(title), re.S)


def run_command(command, proxy_port, origin_port):
    """stdout of a README command with its ports made the test's own."""
    command = command.replace(":8080", ":%d" % proxy_port)
    command = command.replace(":8000", ":%d" % origin_port)
    run = subprocess.run(shlex.split(command), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=30)
    return run.stdout.decode("latin-1")


def sample_section(name):
    """The sample's top-level section <name> as it is in the file."""
    with open(SAMPLE) as f:
        text = f.read()
    return re.search(r"(?ms)^    <%s>.*?^    </%s>" % (name, name),
                     text).group(0).strip()


def records_of(daemon, url):
    return [r for r in daemon.access_records() if r["url"] == url]


class ProxyExamples(unittest.TestCase):
    """The bundled configuration, unchanged, started the README's way."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-readme-")
        cls.origin = Origin(cls.tmp)
        cls.daemon = Daemon(cls.tmp, "readme", detach=True,
                            permissions=SAMPLE_PERMISSIONS)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.origin.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_configuration_is_the_bundled_one(self):
        self.assertEqual(read_file(self.daemon.conf), read_file(SAMPLE))

    def test_proxy_examples(self):
        commands = readme_commands("Using the proxy")
        origin = "http://%s/index.html" % self.origin.host
        # which command, what it prints, the URL and status of its record
        rows = [
            ("explicit proxy", "-x 127.0.0.1:8080 http://127.0.0.1:8000/", None, origin, 200),
            ("transparent", "'Host: 127.0.0.1:8000'", None, origin, 200),
            ("own port", "'Host: 127.0.0.1:8080'", "File not found", "-", 404),
        ]
        self.assertEqual(len(commands), len(rows), commands)
        for label, part, printed, url, status in rows:
            with self.subTest(label):
                command = [c for c in commands if part in c]
                self.assertEqual(len(command), 1, commands)
                before = len(records_of(self.daemon, url))
                out = run_command(command[0], self.daemon.port, self.origin.port)
                self.assertFalse("Access denied" in out, out[-400:])
                if printed is not None:
                    self.assertIn(printed, out)
                self.assertTrue(wait_until(
                    lambda: len(records_of(self.daemon, url)) > before), url)
                record = records_of(self.daemon, url)[-1]
                self.assertEqual(record["status"], status, record["line"])
                self.assertNotEqual(record["code"], "TCP_DENIED", record["line"])
        self.assertTrue(self.origin.requests_of("index.html"))

    def test_pages_leave_no_record(self):
        pages = [("web interface", "http://tallowfen.proxy/"),
                 ("URL command", "http://xx--cache.%s/index.html" % self.origin.host)]
        for label, url in pages:
            with self.subTest(label):
                before = self.daemon.counts()
                run = curl(self.daemon.port, url)
                self.assertEqual(run.status, 200, run.trace)
                # a request after it: its record is the only one added
                marker = self.origin.url("bytes=1/" + token())
                curl(self.daemon.port, marker)
                self.assertTrue(wait_until(lambda: records_of(self.daemon, marker)))
                self.assertEqual(self.daemon.counts(), (before[0] + 1, before[1] + 1))

    def test_url_command_on_localhost(self):
        commands = [c for c in readme_commands("URL commands")
                    if "xx--fresh.localhost" in c]
        self.assertEqual(len(commands), 1, commands)
        before = len(self.origin.requests_of("index.html"))
        out = run_command(commands[0], self.daemon.port, self.origin.port)
        self.assertIn("X-Cache: MISS", out)
        self.assertTrue(wait_until(
            lambda: len(self.origin.requests_of("index.html")) > before))
        seen = self.origin.requests_of("index.html")[-1]
        self.assertIn(["Host", "localhost:%d" % self.origin.port], seen["headers"])

    def test_full_access_log_is_moved_aside_not_deleted(self):
        # the daemon line's -j 1, with a limit that a few records reach
        daemon = Daemon(self.tmp, "rotate", detach=True,
                        permissions=SAMPLE_PERMISSIONS, args=["-J", "2000"])
        self.addCleanup(daemon.stop)
        var = os.path.join(daemon.dir, "var")
        for _ in range(20):
            curl(daemon.port, self.origin.url("bytes=1/" + token()))

        def moved():
            return [n for n in os.listdir(var)
                    if re.fullmatch(r"\d{14}-access\.log(\.\d+)?", n)]
        self.assertTrue(wait_until(moved), os.listdir(var))
        with open(os.path.join(var, moved()[0]), "rb") as f:
            self.assertIn(b"\n", f.read())


@unittest.skipUnless(netns.INSIDE, "needs root for a network namespace")
class Snippets(unittest.TestCase):
    """The snippets of "Administration" in the sample, one daemon each."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-snippets-")
        cls.origin = Origin(cls.tmp)
        for address in (LAN_ADDRESS, OTHER_ADDRESS):
            subprocess.run([netns.IP, "addr", "add", address + "/32", "dev", "lo"],
                           check=True)

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start(self, name, sections, args=()):
        daemon = Daemon(self.tmp, name, detach=True,
                        permissions=SAMPLE_PERMISSIONS, sections=sections,
                        args=args)
        self.addCleanup(daemon.stop)
        return daemon

    def test_blocking_a_site(self):
        snippet, = readme_snippets("Blocking a site")
        daemon = self.start("block", {"url-filtering": snippet})
        command, = readme_commands("Blocking a site")
        out = run_command(command, daemon.port, self.origin.port)
        self.assertTrue(out.startswith("HTTP/1.1 200 "), out[:200])
        self.assertIn("Page Blocked", out)
        tunnel = curl(daemon.port, "https://ads.example.com/", "-p")
        self.assertNotEqual(tunnel.rc, 0, tunnel.trace)
        run = curl(daemon.port, "http://www.ads.example.com/")
        self.assertIn(b"Page Blocked", run.body)

        urls = ["http://ads.example.com:80/banner.gif",
                "connect://ads.example.com:443/", "http://www.ads.example.com:80/"]
        self.assertTrue(wait_until(lambda: len(daemon.access_records()) == 3))
        self.assertEqual([(r["url"], r["code"], r["status"])
                          for r in daemon.access_records()],
                         [(url, "TCP_DENIED", 403) for url in urls])
        self.assertEqual([(r["status"], r["filter"].split(" ")[0])
                          for r in daemon.extended_records()],
                         [(403, "url-filter")] * 3)

    def lan_daemon(self, name, rules, args=()):
        """The sample with the README's listen item and the given access
        rules after its rule for 127.0.0.1."""
        listen, = readme_snippets("Serving a LAN")[:1]
        network = re.sub(r"(?s)<listen>.*?</listen>", lambda _: listen.strip(),
                         sample_section("network"), count=1)
        access = sample_section("access")
        end = access.index("</allow>") + len("</allow>")
        access = access[:end] + "\n" + rules + access[end:]
        return self.start(name, {"network": network, "access": access}, args)

    def lan_curl(self, source, *opts):
        """A request through the LAN listener from source."""
        return curl(0, self.origin.url("bytes=3/" + token()), "--interface", source,
                    "-x", "%s:8080" % LAN_ADDRESS, *opts, proxy=False)

    def test_serving_a_lan(self):
        rule = readme_snippets("Serving a LAN")[1]
        daemon = self.lan_daemon("lan", rule)
        self.assertIn("listening on %s:8080" % LAN_ADDRESS, daemon.log())
        run = self.lan_curl(LAN_ADDRESS)
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(run.body, b"012")
        run = self.lan_curl(OTHER_ADDRESS)
        self.assertNotEqual(run.body, b"012")
        clients = [(r["client"], r["code"]) for r in daemon.access_records()]
        self.assertEqual(clients, [(LAN_ADDRESS, "TCP_MISS"), (OTHER_ADDRESS, "TCP_DENIED")])

    def test_adding_users(self):
        service = PamService(self.tmp)
        reason = service.start()
        if reason is not None:
            self.skipTest(reason)
        self.addCleanup(service.stop)
        rules, = readme_snippets("Adding users")
        daemon = self.lan_daemon("users", rules, ["-x", service.name])
        pam_user = "bob"
        rows = [
            ("no login", (), 407, None),
            ("local rule", ("-U", "carol:Tallow7"), 200, "carol"),
            ("local rule, wrong password", ("-U", "carol:wrong"), 407, None),
            ("PAM", ("-U", "%s:%s" % (pam_user, USERS[pam_user])), 200, pam_user),
            ("PAM, wrong password", ("-U", pam_user + ":wrong"), 407, None),
        ]
        for label, opts, status, user in rows:
            with self.subTest(label):
                before = daemon.counts()
                run = self.lan_curl(LAN_ADDRESS, *opts)
                self.assertEqual(run.status, status, run.trace)
                if user is None:
                    # a login challenge leaves no record in either log
                    self.assertEqual(daemon.counts(), before)
                    continue
                self.assertTrue(wait_until(lambda: daemon.counts() != before))
                self.assertEqual(daemon.access_records()[-1]["user"],
                                 "%s@%s" % (user, LAN_ADDRESS))
        # the two logins that passed, and nothing for the challenges
        self.assertEqual(daemon.counts(), (2, 2))


if __name__ == "__main__":
    netns.run_inside(SITES)
    unittest.main(verbosity=2)
