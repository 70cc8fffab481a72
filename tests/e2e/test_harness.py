#!/usr/bin/python3
"""The harness's own clean-up: a test module that starts the origin, a
peer and the daemon and then fails (in its module set-up, in a class
set-up, in a test and its tear-down, or by a SIGTERM in the middle of a
test) leaves no process and no temporary directory behind; a peer that
prints no port is given up after its deadline and stopped.

Each case runs a small module (MODULE below) in a python3 of its own, as
ctest runs a module; it notes the pids and directories it made in a file
before it fails.
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

# The module each case runs; HARNESS_CASE names the case, HARNESS_RECORD
# the file that takes its notes.
MODULE = r'''
import json, os, sys, time, unittest
sys.dont_write_bytecode = True
sys.path.insert(0, %(here)r)
import e2e_support as e2e

CASE = os.environ["HARNESS_CASE"]
PEERS = {}


def note(**values):
    with open(os.environ["HARNESS_RECORD"], "a") as f:
        f.write(json.dumps(values) + "\n")


def start_all():
    e2e.module_origin_start(PEERS, "harness")
    note(pid=PEERS["origin"].proc.pid, dir=PEERS["tmp"])
    peer, _ = e2e.start_reporting([e2e.PYTHON, e2e.ORIGIN, os.path.join(PEERS["tmp"], "peer")])
    note(pid=peer.pid)
    daemon = e2e.Daemon(PEERS["tmp"], "daemon")
    note(pid=daemon.pid)
    own = e2e.temp_dir("harness-own")
    note(dir=own)


def setUpModule():
    start_all()
    if CASE == "module set-up":
        raise RuntimeError("module set-up fails")


def tearDownModule():
    if CASE == "test and tear-down":
        raise RuntimeError("tear-down fails")
    e2e.module_origin_stop(PEERS)


class Store(e2e.StoreDaemonCase):
    PEERS = PEERS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        note(pid=cls.daemon.pid)
        if CASE == "class set-up":
            raise RuntimeError("class set-up fails after its daemon started")

    def test_case(self):
        if CASE == "SIGTERM":
            note(ready=True)
            time.sleep(60)
        if CASE == "peer without a port":
            start = time.monotonic()
            with self.assertRaises(RuntimeError):
                e2e.start_reporting([e2e.PYTHON, "-c", "import time; time.sleep(60)"],
                                    timeout=2)
            note(gave_up=time.monotonic() - start)
        self.assertNotEqual(CASE, "test and tear-down")


if __name__ == "__main__":
    unittest.main()
'''

CASES = ("module set-up", "class set-up", "test and tear-down", "SIGTERM",
         "peer without a port")


def running(pid):
    """Whether pid is a process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Harness(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.temp_dir("harness")
        self.module = os.path.join(self.tmp, "module.py")
        with open(self.module, "w") as f:
            f.write(MODULE % {"here": os.path.dirname(os.path.abspath(__file__))})

    def run_case(self, case):
        record = os.path.join(self.tmp, "record-%s" % case.replace(" ", "-"))
        env = dict(os.environ, HARNESS_CASE=case, HARNESS_RECORD=record)
        env.pop("TALLOWFEN_E2E_KEEP", None)
        child = subprocess.Popen([e2e.PYTHON, self.module], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if case == "SIGTERM":
            e2e.wait_until(lambda: "ready" in e2e.read_file(record).decode(),
                           e2e.START_DEADLINE)
            child.send_signal(signal.SIGTERM)
        out = child.communicate(timeout=240)[0].decode("latin-1")
        notes = [json.loads(line) for line in e2e.read_file(record).decode().splitlines()]
        return child.returncode, out, notes

    def test_a_failing_module_leaves_no_process_and_no_directory(self):
        for case in CASES:
            with self.subTest(case=case):
                status, out, notes = self.run_case(case)
                if case == "peer without a port":
                    self.assertEqual(status, 0, out)
                    gave_up = [n["gave_up"] for n in notes if "gave_up" in n]
                    self.assertTrue(gave_up and gave_up[0] < 20, out)
                else:
                    self.assertNotEqual(status, 0, out)
                pids = [n["pid"] for n in notes if "pid" in n]
                dirs = [n["dir"] for n in notes if "dir" in n]
                self.assertGreaterEqual(len(pids), 3, out)
                self.assertEqual(len(dirs), 2, out)
                # an orphan is reaped by init a moment after its end
                self.assertTrue(e2e.wait_until(
                    lambda: not [p for p in pids if running(p)], 5.0),
                    "still running: %r\n%s" % ([p for p in pids if running(p)], out))
                self.assertEqual([d for d in dirs if os.path.exists(d)], [], out)


if __name__ == "__main__":
    unittest.main()
