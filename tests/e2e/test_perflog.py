#!/usr/bin/python3
"""The performance log end to end.

The daemon runs with `-t 64 -r <tmp>/perf.log` against the scripted origin
(tests/origin/origin.py); curl is the client. The file gets the legend, an
empty line, then one row every 2 seconds; rows count what the proxy did;
a path that cannot be opened is logged for every row while the proxy goes
on serving; a second start appends to the same file without a second
legend.
"""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Daemon, Origin, curl, read_file, wait_until  # noqa: E402

LEGEND_START = "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , "
MIB = 1024 * 1024


def read_text(path):
    return read_file(path).decode("latin-1")


def rows(path):
    """The rows of a performance log, each a list of its fields."""
    lines = read_text(path).split("\n")
    return [line.split(",") for line in lines[2:] if line]


class PerformanceLog(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-")
        if not os.environ.get("TALLOWFEN_E2E_KEEP"):
            self.addCleanup(shutil.rmtree, self.tmp, True)
        self.origin = Origin(self.tmp)
        self.addCleanup(self.origin.stop)

    def start(self, name, path):
        daemon = Daemon(self.tmp, name, args=["-t", "64", "-r", path])
        self.addCleanup(daemon.stop)
        return daemon

    def fetch(self, daemon, path):
        """One curl run on its own connection; its exit code."""
        return curl(daemon.port, self.origin.url(path)).rc

    def test_rows_count_the_traffic_and_a_restart_appends(self):
        path = os.path.join(self.tmp, "perf.log")
        daemon = self.start("first", path)

        self.assertTrue(wait_until(lambda: len(rows(path)) >= 2, 5.0),
                        read_text(path))
        text = read_text(path)
        self.assertTrue(text.startswith(LEGEND_START))
        legend, empty = text.split("\n")[:2]
        self.assertEqual(len(legend.split(",")), 63)
        self.assertEqual(empty, "")
        self.assertFalse(text.endswith("\n"))
        first = rows(path)
        self.assertEqual(first[0][1], "0")
        self.assertGreaterEqual(int(first[1][1]), 1)
        for row in first:
            self.assertEqual(len(row), 63)
            self.assertEqual(sum(int(f) for f in row[6:11]), 64)

        for i in range(5):
            self.assertEqual(
                self.fetch(daemon, "perf%d/bytes=%d" % (i, MIB)), 0)
        written = len(rows(path))

        def counted():
            later = rows(path)[written:]
            return [r for r in later
                    if int(r[3]) >= 5 and int(r[4]) >= 5 and int(r[12]) >= 1
                    and int(r[17]) >= 5120]
        self.assertTrue(wait_until(counted, 6.0), rows(path)[written:])
        self.assertEqual(daemon.stop(), 0)

        before = len(rows(path))
        self.start("second", path)
        self.assertTrue(wait_until(lambda: len(rows(path)) > before, 5.0))
        text = read_text(path)
        self.assertEqual(text.count(LEGEND_START), 1)
        self.assertFalse(text.endswith("\n"))
        self.assertTrue(all(len(r) == 63 for r in rows(path)))

    def test_unopenable_path_is_logged_for_each_row(self):
        path = os.path.join(self.tmp, "absent", "perf.log")
        daemon = self.start("missing", path)
        line = "error: failed to open " + path
        self.assertTrue(wait_until(lambda: daemon.log().count(line) >= 2,
                                   5.0), daemon.log())
        self.assertEqual(self.fetch(daemon, "served/bytes=10"), 0)
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
