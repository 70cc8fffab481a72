"""Runs an end-to-end test module inside a network namespace of its own, so
that it can serve DNS on 127.0.0.1:53 and name its test sites without
touching the machine.

A module that needs it calls, before unittest.main():

    import netns
    netns.run_inside(["news.example.test", ...])

Outside the namespace this re-runs the module (same interpreter and
arguments) under `unshare -mn`, with the loopback interface up, a private
/etc/hosts that maps every given site to 127.0.0.1, and a private
/etc/resolv.conf that names only "nameserver 127.0.0.1"; it then exits
with the inner run's status. Inside (TALLOWFEN_NETNS set) it returns at
once. The private files are bind mounts in the new mount namespace, which
ends with the run; nothing outside changes. It needs root (or the right to
make both namespaces): without it the module's tests are skipped.

INSIDE tells a module whether it runs in the namespace.

resolver_wrap(directory) gives a single daemon the private /etc/hosts
instead, in a mount namespace of its own and with files as the only source
of host names: a name the file does not hold resolves to nothing, whatever
the machine's resolver says of it.
"""
import os
import shutil
import subprocess
import sys
import tempfile

UNSHARE = "/usr/bin/unshare"
IP = "/usr/sbin/ip"
ENV = "TALLOWFEN_NETNS"

INSIDE = os.environ.get(ENV) == "1"

# Inside the namespace: the loopback interface up, then the two private
# files bound over the system's (a symlink is followed to its target), then
# the module again.
_SETUP = """set -e
%(ip)s link set lo up
mount --bind "$1" /etc/hosts
mount --bind "$2" /etc/resolv.conf
shift 2
exec "$@"
"""


def available():
    """True when this process may make the two namespaces."""
    if not (os.path.exists(UNSHARE) and os.path.exists(IP)):
        return False
    run = subprocess.run([UNSHARE, "-mn", "true"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    return run.returncode == 0


# The daemon's mount namespace: the two private files bound over the
# system's, then the daemon.
_RESOLVER = """set -e
mount --bind "$1" /etc/hosts
mount --bind "$2" /etc/nsswitch.conf
shift 2
exec "$@"
"""


def resolver_wrap(directory, sites=()):
    """The wrap of a Daemon (e2e_support.py) that runs it in a mount
    namespace of its own, where host names come from a private /etc/hosts
    alone (localhost and sites, at 127.0.0.1) and every other name resolves
    to nothing. The two files are written in directory. None when this
    process may not make the namespace."""
    if not available():
        return None
    hosts = os.path.join(directory, "resolver-hosts")
    nsswitch = os.path.join(directory, "resolver-nsswitch.conf")
    with open(hosts, "w") as f:
        f.write(hosts_text(sites))
    with open("/etc/nsswitch.conf") as f:
        lines = [l for l in f.read().splitlines() if not l.startswith("hosts:")]
    with open(nsswitch, "w") as f:
        f.write("\n".join(lines + ["hosts: files"]) + "\n")
    return [UNSHARE, "-m", "--propagation", "private", "/bin/sh", "-c", _RESOLVER,
            "resolver", hosts, nsswitch]


def hosts_text(sites):
    return "127.0.0.1 localhost\n" + "".join(
        "127.0.0.1 %s\n" % site for site in sites)


def run_inside(sites):
    """Re-runs the calling module inside the namespace and exits with its
    status; returns at once when already inside, or when the namespaces
    cannot be made (the caller's tests then skip themselves, see
    INSIDE)."""
    if INSIDE or not available():
        return
    tmp = tempfile.mkdtemp(prefix="tallowfen-netns-")
    hosts = os.path.join(tmp, "hosts")
    resolv = os.path.join(tmp, "resolv.conf")
    with open(hosts, "w") as f:
        f.write(hosts_text(sites))
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\n")
    try:
        run = subprocess.run(
            [UNSHARE, "-mn", "--propagation", "private", "/bin/sh", "-c",
             _SETUP % {"ip": IP}, "netns", hosts, resolv,
             sys.executable] + sys.argv,
            env=dict(os.environ, **{ENV: "1"}))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(run.returncode)
