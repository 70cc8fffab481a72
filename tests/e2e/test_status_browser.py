#!/usr/bin/python3
"""The status pages in a real browser: after a request to the host
x<b>y.test through the proxy, headless Chromium loads "/stats",
"/connections", "/dnscache" and "/cache"; the hostile name must render as
text and no probe may become an element inside the lists. A screenshot of
"/dnscache" is saved as $TALLOWFEN_BUILD/test-artifacts/stats.png.
"""
import datetime
import os
import shutil
import socket
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    SOURCE_DIR, STATUS_HOSTILE_HOSTS, WAIT_DEFAULT, Daemon, Origin, access_section,
    browser_missing, browser_start, cache_section, interface_name,
    private_resolver, split_reply)

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.expected_conditions import staleness_of
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover
    By = None

NAME = interface_name()
HOSTILE = STATUS_HOSTILE_HOSTS[0]
RULES = [{"sources": "127.0.0.1", "permissions": "interface", "comment": "browser"},
         {"sources": "127.0.0.2", "permissions": "proxy,urlcommands", "comment": "proxy"}]
# Labels of lists whose own markup writes a "b" element.
OWN_BOLD = {"Client pool"}


def cache_bounds(now):
    """The "/cache" arguments that list objects stored and used within ten
    minutes of now (the daemon's local time, UTC here)."""
    def fields(prefix, when):
        return {prefix + "month": when.strftime("%B"), prefix + "day": str(when.day),
                prefix + "year": str(when.year), prefix + "hour": str(when.hour),
                prefix + "minute": str(when.minute)}
    low, high = now - datetime.timedelta(minutes=10), now + datetime.timedelta(minutes=10)
    arguments = {"show": "yes", "pattern": "status-browser"}
    for prefix, when in (("ma", low), ("mb", high), ("aa", low), ("ab", high)):
        arguments.update(fields(prefix, when))
    return "&".join("%s=%s" % item for item in arguments.items())


@unittest.skipIf(browser_missing() is not None, browser_missing() or "")
class StatusBrowserCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-")
        cls.wrap = private_resolver(cls.tmp, [NAME] + list(STATUS_HOSTILE_HOSTS))
        if cls.wrap is None:
            raise unittest.SkipTest("no mount namespace for the private resolver")
        cls.origin = Origin(cls.tmp)
        store = os.path.join(cls.tmp, "store")
        os.makedirs(store)
        cls.daemon = Daemon(cls.tmp, "browser",
                            sections={"access": access_section(allow=RULES),
                                      "cache": cache_section(store)},
                            env={"TZ": "UTC"}, wrap=cls.wrap)
        cls.driver = None
        cls.hostile_get()
        cls.driver = browser_start(cls.tmp, cls.daemon.port)

    @classmethod
    def tearDownClass(cls):
        if cls.driver is not None:
            cls.driver.quit()
        cls.daemon.stop()
        cls.origin.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def hostile_get(cls):
        """A cacheable GET of http://x<b>y.test:O/ from 127.0.0.2."""
        request = ("GET http://%s:%d/header=Cache-Control%%3Amax-age%%3D600/status-browser HTTP/1.1\r\n"
                   "Host: %s:%d\r\nConnection: close\r\n\r\n"
                   % (HOSTILE, cls.origin.port, HOSTILE, cls.origin.port))
        with socket.create_connection(("127.0.0.1", cls.daemon.port), timeout=10,
                                      source_address=("127.0.0.2", 0)) as s:
            s.sendall(request.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        if split_reply(data)[0] != 200:
            raise AssertionError("the hostile request failed: %r" % data[:200])

    def load(self, path):
        """Loads an interface page and returns its rendered text. A path
        with arguments is followed from the page without them, as a link
        would be: the interface reads arguments only from its own pages."""
        page, question, _ = path.partition("?")
        self.driver.get("http://%s%s" % (NAME, page))
        if question:
            body = self.driver.find_element(By.TAG_NAME, "body")
            self.driver.execute_script("window.location.href = arguments[0];",
                                       "http://%s%s" % (NAME, path))
            WebDriverWait(self.driver, WAIT_DEFAULT).until(staleness_of(body))
        return self.driver.find_element(By.TAG_NAME, "body").text

    def artifact(self, name):
        directory = os.path.join(os.environ.get("TALLOWFEN_BUILD", self.tmp), "test-artifacts")
        os.makedirs(directory, exist_ok=True)
        return os.path.join(directory, name)

    def assert_no_bold_in_lists(self, path):
        found = [b.text for b in self.driver.find_elements(By.CSS_SELECTOR, "table.list b")
                 if b.text not in OWN_BOLD]
        self.assertEqual(found, [], path)

    def test_status_pages_render_the_hostile_host_as_text(self):
        text = self.load("/stats")
        self.assertIn(HOSTILE, text)
        self.assert_no_bold_in_lists("/stats")

        text = self.load("/connections")
        self.assertIn("Transferring", text)
        self.assertIn("Client pool", text)
        self.assert_no_bold_in_lists("/connections")

        text = self.load("/dnscache")
        self.assertIn("DNS cache", text)
        self.assertIn("Hostname", text)
        rows = [line for line in text.splitlines() if line.startswith(HOSTILE)]
        self.assertEqual(len(rows), 1, text)
        self.assertIn("127.0.0.1", rows[0])
        self.assert_no_bold_in_lists("/dnscache")
        self.assertTrue(self.driver.save_screenshot(self.artifact("stats.png")))

    @unittest.skipIf(not os.path.exists(os.path.join(SOURCE_DIR, "src", "cachepage.cpp")),
                     "the cache page is not in this tree")
    def test_cache_page_renders_the_hostile_url_as_text(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        text = self.load("/cache?" + cache_bounds(now))
        self.assertIn("Cache information", text)
        self.assertIn("Memory cache", text)
        self.assertIn(HOSTILE, text)
        self.assert_no_bold_in_lists("/cache")


if __name__ == "__main__":
    unittest.main()
