"""Logins through an LDAP directory, from outside: a private slapd
(tests/peers/slapd_fixture.py, seeded with tests/fixtures/slapd/seed.ldif),
the daemon with an "ldap" item for it and a login rule for 127.0.0.1 that
admits the groups "web" and "long", curl as the client and the scripted
origin behind it. slapd's stats log shows what the daemon asked of it.
A second port of the daemon serves its directory-name cache dump, without a
login, to a second daemon that copies it instead of searching. Daemons with
a PAM service (tests/e2e/pam_fixture.py) beside the directory verify the
users the directory does not know."""
import os
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "peers"))
import e2e_support as e2e  # noqa: E402
from e2e_support import Daemon, curl, token, wait_until  # noqa: E402
from slapd_fixture import Slapd  # noqa: E402
from pam_fixture import OPENSSL, PamService  # noqa: E402

PEERS = {}
BOB_DN = "uid=bob,ou=staff,dc=example"


def access_block(groups="web,long", dump_port=None):
    """Logins from 127.0.0.1 for groups; the web interface, without a
    login, from 127.0.0.2 and, when dump_port is given, to whoever connects
    to that port of the daemon."""
    fields = [("enabled", "true"), ("comment", "e2e"), ("log", "false"),
              ("groups", groups), ("interfaces", ""), ("sources", "127.0.0.1"),
              ("authtype", "external"), ("user", ""), ("password", ""),
              ("permissions", "proxy"), ("bypass", ""), ("webuser", ""),
              ("webpassword", ""), ("profiles", "")]
    interface = dict(fields, groups="", sources="127.0.0.2", authtype="local",
                     permissions="interface")
    rules = [dict(fields), interface]
    if dump_port is not None:
        rules.insert(0, dict(interface, sources="", interfaces="*:%d" % dump_port))
    return ("<access><order>allow-first</order><ntlm>false</ntlm>%s</access>"
            % "".join("<allow>%s</allow>" % e2e.items_xml(list(rule.items()), {})
                      for rule in rules))


def ldap_item(server, port, ldapmethod="0", basedn="dc=example", userattribute="uid"):
    fields = [("enabled", "true"), ("comment", "e2e"), ("proxyhost", ""),
              ("server", server), ("port", str(port)), ("connection", "plain"),
              ("ldapmethod", ldapmethod), ("sizelimit", "1024"), ("reserved", ""),
              ("binddn", ""), ("bindpassword", ""), ("basedn", basedn),
              ("userattribute", userattribute), ("groupattribute", "businessCategory")]
    return e2e.items_xml(fields, {})


def ldap_block(*items):
    return "<ldap><enabled>true</enabled>%s</ldap>" % "".join(
        "<server>%s</server>" % item for item in items)


def network_block(port):
    """A second listener of the daemon, on port."""
    return ("<network><listen><enabled>true</enabled><comment>e2e</comment>"
            "<port>%d</port><address>127.0.0.1</address></listen></network>" % port)


def setUpModule():
    e2e.module_origin_start(PEERS, "ldap")
    slapd_dir = os.path.join(PEERS["tmp"], "slapd")
    os.makedirs(slapd_dir)
    PEERS["slapd"] = Slapd(slapd_dir)
    PEERS["slapd"].start()
    PEERS["dump_port"] = e2e.free_port()
    PEERS["daemon"] = Daemon(PEERS["tmp"], "ldap",
                             sections={"access": access_block(dump_port=PEERS["dump_port"]),
                                       "network": network_block(PEERS["dump_port"]),
                                       "ldap": ldap_block(ldap_item("127.0.0.1",
                                                                    PEERS["slapd"].port))},
                             args=["-H", "proxy.test"])
    PEERS["listening"] = time.time()


def tearDownModule():
    status = PEERS["daemon"].stop()
    PEERS["slapd"].stop()
    e2e.module_origin_stop(PEERS)
    assert status == 0, status


def login(user_password):
    url = PEERS["origin"].url("ldap/" + token())
    return curl(PEERS["daemon"].port, url, "--proxy-user", user_password), url


def interface_page(path, *opts):
    name = e2e.interface_name()
    return curl(PEERS["daemon"].port, "http://%s/%s" % (name, path),
                "-e", "http://%s/" % name, "--interface", "127.0.0.2", *opts)


class LdapPages(unittest.TestCase):
    def test_ldap_page_looks_users_up(self):
        run = interface_page("ldap?upn=bob,,nobody")
        self.assertEqual(run.status, 200, run.trace)
        self.assertIn(BOB_DN.encode(), run.body)
        self.assertIn(b"nobody", run.body)
        e2e.html_check(run.body, e2e.HTML_SECTION_ALLOWED)

    def test_password_page_encrypts_with_the_key(self):
        run = interface_page("password")
        self.assertEqual(run.status, 200, run.trace)
        self.assertIn(b'name="active"', run.body)
        run = interface_page("password", "-d", "active=otherkey",
                             "-d", "scode=s3cret", "-d", "scode1=wrong")
        self.assertIn(b"do not match", run.body)
        run = interface_page("password", "-d", "active=otherkey",
                             "-d", "scode=s3cret", "-d", "scode1=s3cret")
        self.assertIn(b'<tr class="listeven"><td align="center" width="25%">', run.body)
        self.assertNotIn(b"s3cret", run.body)


class LdapLogin(unittest.TestCase):
    def setUp(self):
        self.daemon = PEERS["daemon"]
        self.slapd = PEERS["slapd"]

    def test_start_up_prefill_caches_every_person(self):
        self.assertIn("advice: ldap: cache: entries returned [6] refreshed [6]",
                      self.daemon.log())

    def test_basic_login_binds_as_the_dn_and_a_second_request_asks_nothing(self):
        mark = self.slapd.mark()
        run, _ = login("bob:secret")
        self.assertEqual(run.status, 200, run.trace)
        binds = self.slapd.lines_since(mark, ' BIND dn="%s"' % BOB_DN)
        self.assertTrue(binds, self.slapd.text_since(mark))
        # The prefill cached the DN: no search for bob.
        self.assertEqual(self.slapd.lines_since(mark, " SRCH "), [])
        mark = self.slapd.mark()
        run, _ = login("bob:secret")
        self.assertEqual(run.status, 200, run.trace)
        self.assertEqual(self.slapd.lines_since(mark, " SRCH "), [])
        self.assertEqual(self.slapd.lines_since(mark, " BIND "), [])

    def test_wrong_password_is_refused_and_masked(self):
        mark = self.daemon.mark()
        run, _ = login("bob:NotTheSecret")
        self.assertEqual(run.status, 407, run.trace)
        self.daemon.wait_log(mark, "[LDAP:49:Invalid credentials] warn: authentication failed "
                             "[%s:*****]" % BOB_DN)
        self.assertNotIn("NotTheSecret", self.daemon.log())

    def test_user_outside_the_groups_is_refused(self):
        run, _ = login("alice:alicepw")
        self.assertEqual(run.status, 407, run.trace)

    def test_slapd_stopped_then_restarted(self):
        self.slapd.stop()
        try:
            run, _ = login("longdn:longpw")
            self.assertEqual(run.status, 407, run.trace)
            self.assertTrue(self.daemon.alive())
        finally:
            self.slapd.start()
        run, _ = login("longdn:longpw")
        self.assertEqual(run.status, 200, run.trace)


# Users PAM knows and the directory does not.
PAM_ONLY = {"Dora": "Dora5pw", "erin": "erin5pw"}


def pam_add(service, users):
    """Adds users to the PAM service's password file."""
    with open(service.pwdfile, "a") as f:
        for user, password in users.items():
            hashed = subprocess.run([OPENSSL, "passwd", "-6", password],
                                        stdout=subprocess.PIPE, check=True).stdout
            f.write("%s:%s\n" % (user, hashed.decode().strip()))


def pam_ldap_daemon(name):
    """A daemon whose login rule admits any verified user, no group asked,
    with the LDAP section on and the module's PAM service: a user the
    directory knows is verified by it, any other by PAM."""
    return Daemon(PEERS["tmp"], name,
                  sections={"access": access_block(groups=""),
                            "ldap": ldap_block(ldap_item("127.0.0.1", PEERS["slapd"].port))},
                  args=["-x", PEERS["pam"].name, "-H", "proxy.test"])


def proxied(daemon, user_password):
    return curl(daemon.port, PEERS["origin"].url("ldap/" + token()),
                "--proxy-user", user_password)


class LdapPamLogin(unittest.TestCase):
    """Logins of PAM users and directory users through one daemon with the
    LDAP section on."""

    @classmethod
    def setUpClass(cls):
        PEERS["pam"] = PamService(PEERS["tmp"])
        skip = PEERS["pam"].start()
        if skip is not None:
            raise unittest.SkipTest(skip)
        pam_add(PEERS["pam"], PAM_ONLY)
        cls.slapd = PEERS["slapd"]
        cls.daemon = pam_ldap_daemon("pamldap")

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop()
        PEERS["pam"].stop()
        assert status == 0, status

    def test_name_in_other_letter_case_is_asked_of_pam(self):
        """A cached login of Dora does not admit dOra: PAM, which knows
        only Dora, is asked and refuses. The first three spellings share
        Dora's bucket of the password cache."""
        run = proxied(self.daemon, "Dora:Dora5pw")
        self.assertEqual(run.status, 200, run.trace)
        for spelling in ("dOra", "doRa", "dorA", "dora", "DORA"):
            with self.subTest(spelling):
                mark = self.daemon.mark()
                run = proxied(self.daemon, spelling + ":Dora5pw")
                self.assertEqual(run.status, 407, run.trace)
                self.assertTrue(self.daemon.wait_log(mark, "security: system: [pam: "),
                                self.daemon.log_since(mark))
        run = proxied(self.daemon, "Dora:Dora5pw")
        self.assertEqual(run.status, 200, run.trace)

    def test_pam_user_costs_one_directory_search(self):
        """The directory's answer "no such person" is remembered: twenty
        requests of a PAM user make one search, not twenty."""
        mark = self.slapd.mark()
        for _ in range(20):
            run = proxied(self.daemon, "erin:erin5pw")
            self.assertEqual(run.status, 200, run.trace)
        wait_until(lambda: self.slapd.lines_since(mark, "(uid=erin)"), 3.0)
        time.sleep(0.2)
        self.assertEqual(len(self.slapd.lines_since(mark, "(uid=erin)")), 1,
                         self.slapd.text_since(mark))

    def test_login_while_the_directory_is_down_is_not_remembered(self):
        """A daemon started while slapd is down cannot learn bob's DN, so PAM
        (which knows another password for bob) refuses him. Once slapd is
        back the same credentials are verified by the directory at once, not
        refused from the password cache."""
        self.slapd.stop()
        try:
            daemon = pam_ldap_daemon("ldapdown")
        except BaseException:
            self.slapd.start()
            raise
        try:
            try:
                run = proxied(daemon, "bob:secret")
                self.assertEqual(run.status, 407, run.trace)
            finally:
                self.slapd.start()
            mark = daemon.mark()
            run = proxied(daemon, "bob:secret")
            self.assertEqual(run.status, 200, run.trace)
            self.assertIn("LDAP: authentication succeeded for bob", daemon.log_since(mark))
        finally:
            self.assertEqual(daemon.stop(), 0)


class LdapSync(unittest.TestCase):
    def test_second_daemon_copies_the_cache_and_admits_by_group(self):
        """B's first item names A as the source of its cache; its second is
        the directory, used for binds only. At start B takes A's dump
        instead of searching, then admits bob by his group "admins" without
        a search of its own."""
        slapd = PEERS["slapd"]
        # A stamps the dump with its refresh time, its start, in whole
        # seconds; B applies it only when it is older than its own start.
        wait_until(lambda: time.time() >= PEERS["listening"] + 1.0, 5.0)
        mark = slapd.mark()
        sync = ldap_item("127.0.0.1", PEERS["dump_port"], ldapmethod="1", basedn="",
                         userattribute="")
        directory = ldap_item("127.0.0.1", slapd.port)
        copy = Daemon(PEERS["tmp"], "copy",
                      sections={"access": access_block(groups="admins"),
                                "ldap": ldap_block(sync, directory)},
                      args=["-H", "copy.test"])
        try:
            log = copy.log()
            self.assertIn("advice: debug: ldap: syncing with proxy server", log)
            self.assertNotIn("Ldap: ", log)
            self.assertNotIn("ldap: cache: entries returned", log)
            self.assertEqual(slapd.lines_since(mark, " SRCH "), [])

            url = PEERS["origin"].url("ldap/" + token())
            run = curl(copy.port, url, "--proxy-user", "bob:secret")
            self.assertEqual(run.status, 200, run.trace)
            self.assertTrue(slapd.lines_since(mark, ' BIND dn="%s"' % BOB_DN),
                            slapd.text_since(mark))
            self.assertEqual(slapd.lines_since(mark, " SRCH "), [])
            # alice, copied with the group "staff" only, is refused.
            url = PEERS["origin"].url("ldap/" + token())
            run = curl(copy.port, url, "--proxy-user", "alice:alicepw")
            self.assertEqual(run.status, 407, run.trace)
            self.assertEqual(slapd.lines_since(mark, " SRCH "), [])
        finally:
            self.assertEqual(copy.stop(), 0)


if __name__ == "__main__":
    unittest.main()
