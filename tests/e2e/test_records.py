"""The access and extended records as the log analysers read them: ten
fields with a method in every access record, the status a standing tunnel
was answered with, the bytes a cache hit sent."""
import os
import shutil
import socket
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Daemon, Origin, curl, token, wait_until  # noqa: E402


def exchange(port, request):
    """Sends request to the proxy and reads its answer until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        reply = b""
        while True:
            data = s.recv(65536)
            if not data:
                return reply
            reply += data


class Records(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-records-")
        cls.origin = Origin(cls.tmp)
        cls.daemon = Daemon(cls.tmp, "daemon")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.origin.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def new_records(self, before, count):
        """The count records both logs gained since before (counts())."""
        daemon = self.daemon
        self.assertTrue(wait_until(lambda: daemon.counts()[0] >= before[0] + count
                                   and daemon.counts()[1] >= before[1] + count))
        return (daemon.access_records()[before[0]:],
                daemon.extended_records()[before[1]:])

    def test_refused_before_the_method_is_known_logs_a_dash(self):
        own = "Host: 127.0.0.1:%d\r\n" % self.daemon.port
        rows = [
            # label, request, status the client gets, record's code/status
            ("no Host line", b"GET / HTTP/1.0\r\n\r\n", 404, "TCP_DENIED", 403),
            ("the proxy's own port", ("GET / HTTP/1.0\r\n%s\r\n" % own).encode(), 404,
             "TCP_MISS", 404),
            ("a request line without a version", b"GET / HTTP/9.9\r\n\r\n", 404,
             "TCP_DENIED", 403),
        ]
        for label, request, answered, code, status in rows:
            with self.subTest(label):
                before = self.daemon.counts()
                reply = exchange(self.daemon.port, request)
                self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % answered), reply[:80])
                access, extended = self.new_records(before, 1)
                line = access[0]["line"]
                self.assertEqual(len(line.split()), 10, line)
                self.assertEqual(access[0]["method"], "-")
                self.assertEqual(access[0]["url"], "-")
                self.assertEqual((access[0]["code"], access[0]["status"]), (code, status))
                self.assertEqual((extended[0]["method"], extended[0]["url"]), ("-", "-"),
                                 extended[0]["line"])

    def test_a_request_line_of_control_bytes_is_closed_unrecorded(self):
        before = self.daemon.counts()
        self.assertEqual(exchange(self.daemon.port, b"\x01\x02 / HTTP/1.0\r\n\r\n"), b"")
        # A later request's record is the next one: nothing was written for it.
        exchange(self.daemon.port, b"GET / HTTP/1.0\r\n\r\n")
        access, _ = self.new_records(before, 1)
        self.assertEqual(len(access), 1, access)
        self.assertEqual(access[0]["status"], 403, access[0]["line"])

    def test_a_standing_tunnel_records_status_200(self):
        before = self.daemon.counts()
        marker = token()
        run = curl(self.daemon.port, self.origin.url("bytes=10/" + marker), "-p")
        self.assertEqual(run.status, 200, run.trace)
        access, extended = self.new_records(before, 1)
        self.assertEqual(access[0]["method"], "CONNECT")
        self.assertEqual(access[0]["status"], 200, access[0]["line"])
        self.assertGreater(access[0]["size"], 0)
        self.assertEqual(extended[0]["status"], 200, extended[0]["line"])

    def test_urls_carry_their_port(self):
        # What the host feed file reads from the access log: scheme, host,
        # ":", port and path, for a failed request as for any other.
        marker = token()
        before = self.daemon.counts()
        curl(self.daemon.port, "http://127.0.0.1/" + marker)
        access, _ = self.new_records(before, 1)
        self.assertEqual(access[0]["url"], "http://127.0.0.1:80/" + marker)

    def test_a_cache_hit_records_the_bytes_it_sent(self):
        url = self.origin.url("bytes=1024/header=Cache-Control:max-age%3D3600/" + token())
        before = self.daemon.counts()
        first = curl(self.daemon.port, url)
        second = curl(self.daemon.port, url)
        self.assertEqual((first.status, second.status), (200, 200))
        self.assertEqual(len(second.body), 1024)
        access, extended = self.new_records(before, 2)
        self.assertEqual([(r["code"], r["size"]) for r in access],
                         [("TCP_MISS", 1024), ("TCP_HIT", 1024)])
        self.assertEqual([r["size"] for r in extended], [1024, 1024])


if __name__ == "__main__":
    unittest.main(verbosity=2)
