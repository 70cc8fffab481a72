"""A PAM service for the login tests: a pam_pwdfile password file in the
test's temporary directory and a service file /etc/pam.d/tallowfen-test-PID
that checks it.

    service = PamService(tmp)        # nothing written yet
    reason = service.start()         # None, or why the PAM cases are skipped
    ... Daemon(..., args=["-x", service.name, ...]) ...
    with service.hidden():           # the password file moved away
        ...
    service.stop()                   # removes the service file

The password file holds openssl passwd -6 hashes of USERS. The service
reads "auth required pam_pwdfile.so pwdfile=FILE nodelay" (nodelay: no
failure delay) and "account required pam_permit.so"; start() proves it
with pamtester. Writing /etc/pam.d needs root: without it start() writes
nothing and answers the reason, for the cases to report as skipped.
"""
import contextlib
import os
import subprocess

USERS = {"alice": "Secret9", "bob": "hunter2"}

PAM_DIR = "/etc/pam.d"
PAMTESTER = "/usr/bin/pamtester"
OPENSSL = "/usr/bin/openssl"


def pamtester(service, user, password):
    """pamtester's exit status for one login (0: accepted)."""
    run = subprocess.run([PAMTESTER, service, user, "authenticate", "acct_mgmt"],
                         input=(password + "\n").encode(), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=20)
    return run.returncode


class PamService:
    def __init__(self, tmp):
        self.name = "tallowfen-test-%d" % os.getpid()
        self.path = os.path.join(PAM_DIR, self.name)
        self.pwdfile = os.path.join(tmp, "pam-passwd")
        self.written = False

    def start(self):
        """Writes both files and checks them; None when the service works,
        else the reason the PAM cases are skipped. A service that does not
        work once written is an error, not a skip."""
        if os.geteuid() != 0:
            return "writing %s needs root" % PAM_DIR
        for tool in (PAMTESTER, OPENSSL):
            if not os.access(tool, os.X_OK):
                return "%s is not installed" % tool
        lines = []
        for user, password in USERS.items():
            hashed = subprocess.run([OPENSSL, "passwd", "-6", password],
                                    stdout=subprocess.PIPE, check=True).stdout
            lines.append("%s:%s\n" % (user, hashed.decode().strip()))
        with open(self.pwdfile, "w") as f:
            f.writelines(lines)
        with open(self.path, "w") as f:
            f.write("auth required pam_pwdfile.so pwdfile=%s nodelay\n"
                    "account required pam_permit.so\n" % self.pwdfile)
        self.written = True
        if pamtester(self.name, "alice", USERS["alice"]) != 0:
            raise RuntimeError("the PAM service %s refuses alice" % self.name)
        if pamtester(self.name, "alice", "wrong") == 0:
            raise RuntimeError("the PAM service %s accepts a wrong password" % self.name)
        return None

    def stop(self):
        """Removes the service file (the password file goes with the
        temporary directory)."""
        if self.written:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path)
            self.written = False

    @contextlib.contextmanager
    def hidden(self):
        """The password file moved away for the block, put back after it
        whatever happens."""
        away = self.pwdfile + ".away"
        os.rename(self.pwdfile, away)
        try:
            yield
        finally:
            os.rename(away, self.pwdfile)
