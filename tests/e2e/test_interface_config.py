#!/usr/bin/python3
"""The web interface's section editor end to end: the selection list,
"global" posts, item actions through the pages' own links, form errors,
the search, long values, values the loader must accept again, and edits
racing "/xml" and "/save". One daemon for the module; 127.0.0.1 holds the
interface permission without a web login.
"""
import html
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    HTML_SECTION_ALLOWED, Daemon, access_section, curl, form_inputs, free_port, html_check,
    interface_name, url_filter_section)

NAME = interface_name()
REFERER = "http://%s/" % NAME
RULE = {"sources": "127.0.0.1", "permissions": "interface,proxy"}
DENY = [{"host": r"^one\.test$", "comment": "one"},
        {"host": r"^two\.test$", "comment": "two"},
        {"host": r"^three\.test$", "comment": "three"}]


def links(body, what):
    """The hrefs of the page holding what, unescaped."""
    return [html.unescape(h) for h in re.findall(r'href="(config\?[^"]*)"', body.decode("latin-1"))
            if what in html.unescape(h)]


class ConfigCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-")
        cls.daemon = Daemon(
            cls.tmp, "daemon",
            sections={"access": access_section(allow=[RULE]),
                      "url-filtering": url_filter_section(deny=DENY, enabled="false")})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def page(self, path, *opts, port=None):
        return curl(port or self.daemon.port, "http://%s/%s" % (NAME, path),
                    "-e", REFERER, *opts)

    def post(self, fields, port=None):
        args = []
        for name, value in fields.items():
            args += ["--data-urlencode", "%s=%s" % (name, value)]
        return self.page("config", *args, port=port)

    def xml(self, port=None):
        run = curl(port or self.daemon.port, "http://%s/xml" % NAME)
        return run, ET.fromstring(run.body)

    def deny_hosts(self):
        return [d.findtext("host") for d in self.xml()[1].find("url-filtering").findall("deny")]

    def global_fields(self, section):
        body = self.page("config?section=" + section).body
        return form_inputs(body, 'name="action" value="global"')

    def test_selection_list_in_map_order(self):
        run = self.page("config?section=general")
        body = run.body.decode("latin-1")
        values = re.findall(r'<option value="([^"]*)"', body.split('name="section"')[1].split("</select>")[0])
        self.assertEqual(values[0], "")
        self.assertEqual(values[1:], sorted(values[1:]))
        self.assertEqual(re.findall(r'<option value="([^"]*)" selected', body), ["general"])
        run = self.page("config?section=General")
        self.assertEqual(re.findall(r'<option value="([^"]*)" selected', run.body.decode()), [])
        self.assertNotIn(b'value="global"', run.body)
        html_check(run.body, HTML_SECTION_ALLOWED)

    def test_global_post_and_form_error(self):
        fields = self.global_fields("general")
        before_run, before = self.xml()
        fields["F2"] = "abc"
        run = self.post(fields)
        self.assertIn(b"must be an integer", run.body)
        html_check(run.body, HTML_SECTION_ALLOWED)
        self.assertEqual(self.xml()[1].findtext("general/linelength"),
                         before.findtext("general/linelength"))
        time.sleep(1.1)
        fields = self.global_fields("general")
        fields["F2"] = "77"
        run = self.post(fields)
        self.assertNotIn(b"<li>", run.body)
        after_run, after = self.xml()
        self.assertEqual(after.findtext("general/linelength"), "77")
        self.assertNotEqual(after_run.headers, before_run.headers)
        self.assertNotEqual(re.search(r"Last-Modified: (.*)", after_run.headers).group(1),
                            re.search(r"Last-Modified: (.*)", before_run.headers).group(1))

    def test_item_actions_through_the_pages_links(self):
        body = self.page("config?section=url-filtering").body
        html_check(body, HTML_SECTION_ALLOWED)
        add = links(body, "subsection=deny&dialog=show")
        add = [h for h in add if "id=" not in h][0]
        form = self.page(add).body
        html_check(form, HTML_SECTION_ALLOWED)
        fields = form_inputs(form, 'name="action" value="add"')
        fields["F4"] = r"^added\.test$"
        self.assertNotIn(b"<li>", self.post(fields).body)
        hosts = self.deny_hosts()
        self.assertIn(r"^added\.test$", hosts)

        body = self.page("config?section=url-filtering").body
        clone = links(body, "action=clone")[0]
        self.page(clone)
        self.assertEqual(len(self.deny_hosts()), len(hosts) + 1)
        body = self.page("config?section=url-filtering").body
        down = links(body, "direction=down")[0]
        first = self.deny_hosts()[0]
        self.page(down)
        self.assertEqual(self.deny_hosts()[1], first)
        body = self.page("config?section=url-filtering").body
        delete = [h for h in links(body, "action=delete")][-1]
        count = len(self.deny_hosts())
        self.page(delete)
        self.assertEqual(len(self.deny_hosts()), count - 1)

        body = self.page("config?section=url-filtering").body
        edit = links(body, "dialog=show&id=")[0]
        form = self.page(edit).body
        fields = form_inputs(form, 'name="action" value="edit"')
        fields["F1"] = "edited comment"
        self.post(fields)
        self.assertIn("edited comment", [d.findtext("comment") for d in
                                         self.xml()[1].find("url-filtering").findall("deny")])

    def test_search_and_unknown_section(self):
        run = self.page("config?matchname=host&matchvalue=two")
        html_check(run.body, HTML_SECTION_ALLOWED)
        self.assertIn(rb"^two\.test$", run.body)
        self.assertNotIn(rb"^one\.test$", run.body)
        self.assertNotIn(b'value="global"', run.body)
        run = self.page("config?section=nosuch&action=global&dialog=show")
        self.assertIn(b"Search entries", run.body)
        self.assertNotIn(b'value="global"', run.body)
        run = self.page("config?matchname=(")
        self.assertEqual(run.status, 200)

    def test_long_list_survives_its_edit_form(self):
        groups = ",".join("group%05d" % i for i in range(100000 // 11))
        body = self.page("config?section=url-filtering").body
        add = [h for h in links(body, "subsection=allow&dialog=show") if "id=" not in h][0]
        fields = form_inputs(self.page(add).body, 'name="action" value="add"')
        fields["F2"] = groups
        fields["F1"] = "long"
        self.post(fields)
        body = self.page("config?section=url-filtering").body
        ids = re.findall(r"subsection=allow&amp;dialog=show&amp;id=(\d+)", body.decode())
        self.assertTrue(ids)
        form = self.page("config?section=url-filtering&subsection=allow&dialog=show&id=" + ids[-1]).body
        fields = form_inputs(form, 'name="action" value="edit"')
        fields["F1"] = "long, edited"
        self.post(fields)
        allow = [a for a in self.xml()[1].find("url-filtering").findall("allow")
                 if a.findtext("comment") == "long, edited"]
        self.assertEqual(len(allow), 1)
        self.assertEqual(allow[0].findtext("groups"), groups)
        target = os.path.join(self.tmp, "long.xml")
        self.assertIn(b"File saved", self.page("save", "-d", "filename=" + target).body)
        saved = [a for a in ET.parse(target).getroot().find("url-filtering").findall("allow")
                 if a.findtext("comment") == "long, edited"]
        self.assertEqual(saved[0].findtext("groups"), groups)

    def test_saved_form_values_start_a_daemon(self):
        fields = self.global_fields("url-filtering")
        fields.pop("F0", None)
        self.post(fields)
        self.assertEqual(self.xml()[1].findtext("url-filtering/enabled"), "false")
        target = os.path.join(self.tmp, "restart.xml")
        self.assertIn(b"File saved", self.page("save", "-d", "filename=" + target).body)
        other = Daemon(self.tmp, "restart", sections={})
        try:
            other.stop()
            other.conf = target
            other.start()
            self.assertTrue(other.alive())
        finally:
            other.stop()

    def test_hostile_configuration_name_in_the_save_form(self):
        """The -c path fills the "/save" form escaped."""
        hostile = os.path.join(self.tmp, 'c"<b>.xml')
        shutil.copyfile(self.daemon.conf, hostile)
        other = Daemon(self.tmp, "hostile",
                       sections={"access": access_section(allow=[RULE])})
        try:
            other.stop()
            other.conf = hostile
            other.start()
            body = self.page("save", port=other.port).body
            self.assertIn(html.escape(hostile, quote=True).encode(), body)
            self.assertNotIn(b'c"<b>', body)
            html_check(body)
        finally:
            other.stop()

    def test_referer_names_the_proxy_with_a_port_it_listens_on(self):
        """A page of another server on the proxy's host (another local
        port, or port 80 where the proxy does not listen) cannot change the
        configuration, neither by a form post nor by a plain GET query."""
        port = self.daemon.port
        other = free_port()
        rows = [
            ("http://localhost:%d/" % other, False),
            ("http://localhost:%d/config" % port, True),
            ("http://LOCALHOST:%d/config?section=general" % port, True),
            ("http://localhost:%d" % port, True),
            ("http://localhost:%d?x" % port, True),
            ("http://localhost/", False),
            ("http://localhost", False),
            ("http://localhost:80/", False),
            ("http://localhost:/", False),
            ("http://localhost:%d0/" % port, False),
            ("http://localhost:%d@evil.test/" % port, False),
            ("http://localhost:%d.evil.test/" % port, False),
            ("http://localhost.evil:%d/" % port, False),
            ("http://localhost.evil/", False),
            ("http://localhostx:%d/" % port, False),
            ("http://localhost:+%d/" % port, False),
            ("http://localhost:99999999999999999999/", False),
            ("https://localhost:%d/" % port, False),
            ("http://%s:1/" % NAME, True),
        ]
        value = 300
        for referer, accepted in rows:
            for method in ("POST", "GET"):
                with self.subTest(referer=referer, method=method):
                    value += 1
                    fields = self.global_fields("general")
                    fields["F2"] = str(value)
                    if method == "POST":
                        args = []
                        for name, each in fields.items():
                            args += ["--data-urlencode", "%s=%s" % (name, each)]
                        run = curl(port, "http://%s/config" % NAME, "-e", referer, *args)
                    else:
                        run = curl(port, "http://%s/config?%s" % (NAME, urllib.parse.urlencode(fields)),
                                   "-e", referer)
                    self.assertEqual(run.status, 200)
                    changed = self.xml()[1].findtext("general/linelength") == str(value)
                    self.assertEqual(changed, accepted)

    def test_choice_outside_its_list_is_refused(self):
        """A value no option of a choice field names is refused on the
        form, with the field's label, and at load, where the whole file is
        refused; the configuration stays as it was."""
        huge = os.path.join(self.tmp, "huge-choice")
        with open(huge, "w") as f:
            f.write("a" * (8 << 20))
        before = ET.tostring(self.xml()[1])
        form_rows = [
            ("access", "F0", "sideways", "Rule order"),
            ("access", "F0", "ALLOW-FIRST", "Rule order"),
            ("access", "F0", "@" + huge, "Rule order"),
            ("url-filtering", "F1", "maybe", "Policy"),
        ]
        for section, field, value, label in form_rows:
            with self.subTest(section=section, value=value[:20]):
                fields = self.global_fields(section)
                fields.pop(field)
                args = []
                for name, each in fields.items():
                    args += ["--data-urlencode", "%s=%s" % (name, each)]
                args += ["--data-urlencode", field + ("" if value.startswith("@") else "=") + value]
                run = self.page("config", *args)
                self.assertEqual(run.status, 200)
                self.assertIn(("%s must be a string among these values" % label).encode(),
                              run.body)
                self.assertNotIn(b"aaaaaaaa", run.body)
                self.assertEqual(ET.tostring(self.xml()[1]), before)

        body = self.page("config?section=access").body
        add = [h for h in links(body, "subsection=allow&dialog=show") if "id=" not in h][0]
        fields = form_inputs(self.page(add).body, 'name="action" value="add"')
        fields["F6"] = "kerberos"
        run = self.post(fields)
        self.assertIn(b"Authentication must be a string among these values", run.body)
        self.assertEqual(ET.tostring(self.xml()[1]), before)

        with open(self.daemon.conf) as f:
            sample = f.read()
        file_rows = [
            ("order", "<order>allow-first</order>", "<order>sideways</order>"),
            ("8 MiB order", "<order>allow-first</order>",
             "<order>" + "a" * (8 << 20) + "</order>"),
            ("policy", "<policy>", "<policy>maybe"),
            ("permissions", "<permissions>interface,proxy</permissions>",
             "<permissions>interface,proxy,fly</permissions>"),
            ("authtype", "<authtype>local</authtype>", "<authtype>kerberos</authtype>"),
        ]
        for what, old, new in file_rows:
            with self.subTest(load=what):
                self.assertIn(old, sample)
                target = os.path.join(self.tmp, "bad-choice.xml")
                with open(target, "w") as f:
                    f.write(sample.replace(old, new, 1))
                mark = self.daemon.mark()
                run = self.page("load", "-d", "filename=" + target, "-d", "overwrite=yes")
                self.assertIn(b"Load failed", run.body)
                self.assertIn("failed to load configuration from %s: flawed value" % target,
                              self.daemon.log_since(mark))
                self.assertEqual(ET.tostring(self.xml()[1]), before)
        self.assertTrue(self.daemon.alive())

    def test_edits_race_xml_and_save(self):
        stop = time.time() + 20
        slow = []

        def loop(work):
            while time.time() < stop:
                start = time.time()
                work()
                if time.time() - start > 5:
                    slow.append(work.__name__)

        fields = self.global_fields("url-filtering")

        def edit():
            self.post(fields)

        def xml():
            self.xml()

        target = os.path.join(self.tmp, "race.xml")

        def save():
            self.page("save", "-d", "filename=" + target)

        threads = [threading.Thread(target=loop, args=(w,)) for w in (edit, xml, save)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(slow, [])
        self.xml()
        ET.parse(target)


if __name__ == "__main__":
    unittest.main()
