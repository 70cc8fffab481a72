"""A private slapd for the LDAP tests: tests/fixtures/slapd/slapd.conf.in
filled in under a directory of the test's own, slapd on a free port of
127.0.0.1 with its stats output (-d 256) in DIR/slapd.log, seeded with
tests/fixtures/slapd/seed.ldif through ldapadd. Started once per test
module or unit binary, never per case.

    slapd = Slapd(directory, sizelimit=500)
    slapd.start()                  # raises RuntimeError when it cannot start
    slapd.port, slapd.pid, slapd.url
    mark = slapd.mark(); ...; slapd.lines_since(mark, "BIND")
    slapd.stop(); slapd.start()    # the same port and database again

The unit tests reach it through the command line, which starts slapd,
seeds it (unless a PORT is given: a restart), prints "PORT PID" and stays
until slapd ends; SIGTERM stops both:

    slapd_fixture.py run DIRECTORY SIZELIMIT [PORT]
"""
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures", "slapd")
SLAPD = "/usr/sbin/slapd"
LDAPADD = "/usr/bin/ldapadd"
ROOT_DN = "cn=admin,dc=example"
ROOT_PW = "adminpw"
START_WAIT = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Slapd:
    def __init__(self, directory, sizelimit=500, port=None):
        self.dir = directory
        self.sizelimit = sizelimit
        self.port = port or free_port()
        self.pid = None
        self.proc = None
        self.conf = os.path.join(directory, "slapd.conf")
        self.log = os.path.join(directory, "slapd.log")
        self.seeded = False

    @property
    def url(self):
        return "ldap://127.0.0.1:%d/" % self.port

    def _write_conf(self):
        os.makedirs(os.path.join(self.dir, "db"), exist_ok=True)
        with open(os.path.join(FIXTURES, "slapd.conf.in")) as f:
            text = f.read()
        text = text.replace("@DIR@", self.dir).replace("@SIZELIMIT@", str(self.sizelimit))
        with open(self.conf, "w") as f:
            f.write(text)

    def _wait_port(self):
        deadline = time.time() + START_WAIT
        while time.time() < deadline:
            if self.proc is not None and self.proc.poll() is not None:
                raise RuntimeError("slapd exited with %s" % self.proc.returncode)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("slapd did not listen on %d" % self.port)

    def start(self):
        """Starts slapd (and seeds it the first time)."""
        if not os.path.exists(self.conf):
            self._write_conf()
        log = open(self.log, "ab")
        self.proc = subprocess.Popen(
            [SLAPD, "-f", self.conf, "-h", self.url, "-d", "256"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, close_fds=True)
        log.close()
        self.pid = self.proc.pid
        self._wait_port()
        if not self.seeded:
            run = subprocess.run(
                [LDAPADD, "-x", "-H", self.url, "-D", ROOT_DN, "-w", ROOT_PW,
                 "-f", os.path.join(FIXTURES, "seed.ldif")],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
            if run.returncode != 0:
                self.stop()
                raise RuntimeError("ldapadd: %s" % run.stdout.decode(errors="replace"))
            self.seeded = True

    def add(self, ldif):
        """Adds entries (LDIF text) as the root DN."""
        subprocess.run([LDAPADD, "-x", "-H", self.url, "-D", ROOT_DN, "-w", ROOT_PW],
                       input=ldif.encode(), check=True, stdout=subprocess.DEVNULL,
                       timeout=30)

    def stop(self):
        if self.proc is None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        self.pid = None

    def mark(self):
        try:
            return os.path.getsize(self.log)
        except OSError:
            return 0

    def text_since(self, mark):
        with open(self.log, "rb") as f:
            f.seek(mark)
            return f.read().decode(errors="replace")

    def lines_since(self, mark, word):
        """The stats lines since mark holding word (" ACCEPT ", " BIND ",
        " SRCH ")."""
        return [line for line in self.text_since(mark).splitlines() if word in line]


def main(argv):
    if len(argv) < 4 or argv[1] != "run":
        sys.stderr.write("usage: slapd_fixture.py run DIRECTORY SIZELIMIT [PORT]\n")
        return 2
    port = int(argv[4]) if len(argv) > 4 else None
    slapd = Slapd(argv[2], int(argv[3]), port)
    # A restart on a known port finds the database seeded.
    slapd.seeded = port is not None
    try:
        slapd.start()
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        sys.stderr.write("slapd_fixture: %s\n" % error)
        return 1

    # SIGTERM is passed on to slapd; the wait below then ends.
    signal.signal(signal.SIGTERM, lambda signum, frame: os.kill(slapd.pid, signal.SIGTERM))
    os.write(1, b"%d %d\n" % (slapd.port, slapd.pid))
    slapd.proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
