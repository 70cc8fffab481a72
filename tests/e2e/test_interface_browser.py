#!/usr/bin/python3
"""The web interface in a real browser: headless Chromium, driven by
Selenium, logs in through the proxy, edits the general section and the URL
filter, saves, reloads, loads a second file, and meets the proxy's own
refusal page with its logo. The daemon runs in New York time behind a
private resolver that knows only the interface's name; the browser's
client address holds the interface permission alone.
"""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    WAIT_DEFAULT, Daemon, access_section, browser_missing, browser_start, interface_name,
    private_resolver)

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.expected_conditions import staleness_of
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:  # pragma: no cover
    By = None

NAME = interface_name()
RULE = {"sources": "127.0.0.1", "permissions": "interface",
        "webuser": "admin", "webpassword": "s3cret"}


@unittest.skipIf(browser_missing() is not None, browser_missing() or "")
class BrowserCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-")
        cls.wrap = private_resolver(cls.tmp, [NAME])
        if cls.wrap is None:
            raise unittest.SkipTest("no mount namespace for the private resolver")
        cls.daemon = Daemon(cls.tmp, "browser",
                            sections={"access": access_section(allow=[RULE])},
                            env={"TZ": "America/New_York"}, wrap=cls.wrap)
        with open(cls.daemon.conf) as f:
            text = f.read()
        cls.second = os.path.join(cls.tmp, "second.xml")
        with open(cls.second, "w") as f:
            f.write(re.sub(r"<hostname>[^<]*</hostname>",
                           "<hostname>gate-8.test</hostname>", text, count=1))
        cls.driver = browser_start(cls.tmp, cls.daemon.port)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.daemon.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def step(self, label, check):
        """Runs one step; on failure saves a screenshot and fails."""
        try:
            check()
        except Exception:
            directory = os.path.join(os.environ.get("TALLOWFEN_BUILD", self.tmp),
                                     "test-artifacts")
            os.makedirs(directory, exist_ok=True)
            self.driver.save_screenshot(os.path.join(directory, "interface-%s.png" % label))
            raise

    def source(self):
        return self.driver.page_source

    def submit_in(self, element):
        """Clicks the submit button of the element's form (the section
        editor opens its forms between table rows, so the button need not
        be inside the form element) and waits for the next page."""
        self.driver.execute_script(
            "var f = arguments[0].form;"
            "for (var i = 0; i < f.elements.length; i++)"
            "  if (f.elements[i].type == 'submit') { f.elements[i].click(); return; }"
            "f.submit();", element)
        WebDriverWait(self.driver, WAIT_DEFAULT).until(staleness_of(element))

    def option_input(self, name):
        return self.driver.find_element(By.CSS_SELECTOR, "input[name=%s]" % name)

    def select_section(self, section):
        select = Select(self.driver.find_element(By.NAME, "section"))
        select.select_by_value(section)
        self.submit_in(self.driver.find_element(By.NAME, "section"))

    def test_login_edit_save_load(self):
        d = self.driver

        def login_form():
            d.get("http://%s/" % NAME)
            self.assertIn("Web interface login", self.source())

        def login():
            d.find_element(By.NAME, "username").send_keys("admin")
            d.find_element(By.NAME, "password").send_keys("s3cret")
            self.submit_in(d.find_element(By.NAME, "password"))
            self.assertIn("Top Menu", self.source())
            cookies = [c for c in d.get_cookies() if c["name"] == "login"]
            self.assertEqual(len(cookies), 1)
            self.assertLess(abs(cookies[0]["expiry"] - (time.time() + 3600)), 60)

        def general():
            d.find_element(By.LINK_TEXT, "Config").click()
            self.select_section("general")
            self.assertIn("general section", self.source())
            self.assertTrue(d.find_elements(By.CSS_SELECTOR, "input[name=F0]"))

        def hostname():
            field = self.option_input("F0")
            field.clear()
            field.send_keys("gate-7.test")
            self.submit_in(field)
            self.assertNotIn("<li>", self.source())
            self.assertTrue(d.title.endswith("web interface for gate-7.test"), d.title)

        def deny_item():
            self.select_section("url-filtering")
            links = [a for a in d.find_elements(By.TAG_NAME, "a")
                     if "subsection=deny" in (a.get_attribute("href") or "")
                     and "id=" not in (a.get_attribute("href") or "")]
            self.assertTrue(links)
            links[0].click()
            field = self.option_input("F4")
            field.send_keys(r"^blocked\.test$")
            self.submit_in(field)
            self.assertIn(r"^blocked\.test$", self.source())

        def save():
            d.find_element(By.LINK_TEXT, "Save settings").click()
            field = d.find_element(By.NAME, "filename")
            self.assertEqual(field.get_attribute("value"), self.daemon.conf)
            self.submit_in(field)
            self.assertIn("File saved", self.source())

        def again():
            d.get("http://%s/config?section=general" % NAME)
            self.assertNotIn("Web interface login", self.source())
            d.find_element(By.LINK_TEXT, "Config").click()
            self.select_section("general")
            self.assertEqual(self.option_input("F0").get_attribute("value"), "gate-7.test")
            self.select_section("url-filtering")
            self.assertIn(r"^blocked\.test$", self.source())

        def load():
            d.find_element(By.LINK_TEXT, "Load settings").click()
            field = d.find_element(By.NAME, "filename")
            field.clear()
            field.send_keys(self.second)
            d.find_element(By.CSS_SELECTOR, "input[name=overwrite][value=yes]").click()
            self.submit_in(field)
            self.assertIn("File loaded", self.source())
            d.find_element(By.LINK_TEXT, "Config").click()
            self.select_section("general")
            self.assertEqual(self.option_input("F0").get_attribute("value"), "gate-8.test")

        def refusal_logo():
            d.get("http://nosuch.invalid/")
            self.assertIn("template/logo", self.source())
            width = d.execute_script(
                "var i = document.querySelector('img[src=\"/template/logo\"]');"
                "return i && i.complete ? i.naturalWidth : 0;")
            self.assertEqual(width, 195)

        for label, check in (("1-login-form", login_form), ("2-login", login),
                             ("3-general", general), ("4-hostname", hostname),
                             ("5-deny-item", deny_item), ("6-save", save),
                             ("7-again", again), ("8-load", load),
                             ("9-refusal-logo", refusal_logo)):
            self.step(label, check)

        saved = ET.parse(self.daemon.conf).getroot()
        self.assertEqual(saved.find("general/hostname").text, "gate-7.test")
        self.assertIn(r"^blocked\.test$", ET.tostring(saved.find("url-filtering"),
                                                       encoding="unicode"))
        log = "\n".join(line for line in self.daemon.log().splitlines()
                        if "nosuch.invalid" not in line)
        self.assertNotIn("outbound connection", log)
        self.assertNotIn("DNS: failed", log)


if __name__ == "__main__":
    unittest.main()
