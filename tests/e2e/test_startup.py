"""Start-up as an administrator meets it: the daemon started the README's
way (without -f, relative paths, a pid file) serves and stops; a start that
cannot serve says so with status 1 and leaves neither a process nor a pid
file behind."""
import os
import shutil
import socket
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (Daemon, Origin, curl, daemons_running, free_port,  # noqa: E402
                         read_file, token, wait_until)

# A listen item of the network section, enabled, on port.
LISTEN_ITEM = ("<listen><enabled>true</enabled><comment>e2e</comment>"
               "<port>%d</port><address>127.0.0.1</address></listen>")


def network(port):
    return "<network>" + LISTEN_ITEM % port + "</network>"


class DaemonMode(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-startup-")
        self.origin = Origin(self.tmp)

    def tearDown(self):
        self.origin.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_readme_start_serves_logs_and_stops_on_term(self):
        # A plain directory, and one whose path is long and holds blanks.
        long_name = "a dir with blanks " + "x" * 100
        for name in ("tree", os.path.join(long_name, "top of tree")):
            with self.subTest(directory=name):
                daemon = Daemon(self.tmp, name, detach=True)
                self.addCleanup(daemon.stop)
                self.assertEqual(daemon.start_status, 0, daemon.start_err)
                self.assertEqual(daemon.start_err, "")
                self.assertTrue(daemon.alive())
                self.assertEqual(os.readlink("/proc/%d/cwd" % daemon.pid), "/")
                # the way back to the start command is closed once it served
                for fd in (0, 1, 2):
                    self.assertEqual(os.readlink("/proc/%d/fd/%d" % (daemon.pid, fd)),
                                     "/dev/null")

                marker = token()
                run = curl(daemon.port, self.origin.url("bytes=10/" + marker))
                self.assertEqual(run.status, 200, run.trace)
                self.origin.request(marker)
                # the logs are where the command line said, relative to
                # the directory the command ran in
                self.assertTrue(wait_until(lambda: daemon.access_records()))
                self.assertIn(marker, daemon.access_records()[-1]["url"])
                self.assertIn(marker, daemon.extended_records()[-1]["url"])
                self.assertIn("listening on 127.0.0.1:%d" % daemon.port, daemon.log())
                # the configuration's relative store directory is below the
                # start directory too, though the daemon works from "/"
                journal = os.path.join(daemon.dir, "var", "cache", "journal")
                self.assertTrue(wait_until(lambda: os.path.exists(journal)), journal)

                self.assertEqual(daemon.stop(), 0)
                self.assertFalse(os.path.exists(daemon.pidfile))
                self.assertIn("Recieved TERM Signal to EXIT", daemon.log())


class StartFailures(unittest.TestCase):
    """Every start that cannot serve: status 1, a line on standard error
    that says what is wrong, nothing left running, no pid file."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-startfail-")
        self.taken = socket.socket()
        self.taken.bind(("127.0.0.1", 0))
        self.taken.listen(1)
        self.taken_port = self.taken.getsockname()[1]

    def tearDown(self):
        self.taken.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, name, args=(), **edits):
        daemon = Daemon(self.tmp, name, detach=True, must_start=False,
                        args=args, **edits)
        self.addCleanup(daemon.stop)
        return daemon

    def test_table(self):
        broken = os.path.join(self.tmp, "broken.xml")
        with open(broken, "w") as f:
            f.write("<tallowfen><general>")
        unreadable = os.path.join(self.tmp, "section.xml")
        os.makedirs(unreadable)
        taken = "127.0.0.1:%d" % self.taken_port
        rows = [
            ("broken XML", ["-c", broken], {},
             "error: failed to load configuration from %s: " % broken),
            ("bad value", [], {"options": {"cache/icpport": "abc"}},
             "error: flawed XML file, section cache, element : icpport must be "
             "an integer, but it is given value abc"),
            ("unreadable section file", ["-s", unreadable], {},
             "error: Error when parsing section.xml: "),
            ("the only port taken", ["-L", taken], {},
             "error: network: [system: bind:98:Address already in use], in "
             "net_listen, no listener on %s" % taken),
            ("port out of range", ["-L", "127.0.0.1:70000"], {},
             "error: network: port out of range (0-65535), in net_listen, no "
             "listener on 127.0.0.1:70000"),
            ("pid file in a missing directory", ["-p", "var/missing/t.pid"], {},
             "unable to write the pid file "),
        ]
        for label, args, edits, line in rows:
            with self.subTest(label):
                daemon = self.start(label.replace(" ", "-"), args, **edits)
                self.assertEqual(daemon.start_status, 1, daemon.start_err)
                self.assertIn(line, daemon.start_err)
                self.assertIn("tallowfen: the daemon did not start; see the native "
                              "log %s\n" % daemon.native, daemon.start_err)
                self.assertFalse(os.path.exists(daemon.pidfile))
                self.assertEqual(wait_until(lambda: not daemons_running(), 5.0), True)
                if not line.startswith("unable to write the pid file"):
                    self.assertIn(line, daemon.log())

    def test_pid_file_of_a_live_process(self):
        # this test's own process is alive
        first = self.start("live")
        self.assertEqual(first.start_status, 0, first.start_err)
        second = self.start("second", ["-p", first.pidfile])
        self.assertEqual(second.start_status, 1)
        self.assertIn("the pid file %s names the running process %d\n"
                      % (first.pidfile, first.pid), second.start_err)
        self.assertEqual(read_file(first.pidfile), b"%d\n" % first.pid)
        self.assertEqual(daemons_running(), [first.pid])
        self.assertEqual(first.stop(), 0)

    def test_one_of_two_ports_taken_starts_on_the_other(self):
        other = free_port()
        daemon = self.start("two", ["-L", "127.0.0.1:%d" % self.taken_port],
                            sections={"network": network(other)})
        self.assertEqual(daemon.start_status, 0, daemon.start_err)
        # what failed is told, the start goes on
        self.assertIn("no listener on 127.0.0.1:%d" % self.taken_port, daemon.start_err)
        log = daemon.log()
        failed = "network: error: failed to bind to 127.0.0.1:%d\n" % self.taken_port
        self.assertIn(failed, log)
        reason = log[log.index(failed) + len(failed):].split("\n", 1)[0]
        self.assertTrue(reason.endswith(
            "error: network: [system: bind:98:Address already in use], in net_listen, "
            "no listener on 127.0.0.1:%d" % self.taken_port), reason)
        self.assertIn("listening on 127.0.0.1:%d" % other, log)
        origin = Origin(self.tmp)
        try:
            run = curl(other, origin.url("bytes=5/" + token()))
            self.assertEqual(run.status, 200, run.trace)
        finally:
            origin.stop()
        self.assertEqual(daemon.stop(), 0)
        self.assertFalse(os.path.exists(daemon.pidfile))


if __name__ == "__main__":
    unittest.main(verbosity=2)
