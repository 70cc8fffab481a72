#!/usr/bin/python3
"""A real FTP server (pyftpdlib) for the FTP gateway's end-to-end tests.

Usage: ftp_server.py ANON_ROOT ALICE_ROOT LOGFILE [IDLE_SECONDS]

Listens on 127.0.0.1 at a free port with a passive port range of its own
and prints the port on the first line of standard output. The anonymous
user reads ANON_ROOT; user "alice" (password "secret") reads and writes
ALICE_ROOT. Every connection and every command line is appended to LOGFILE
("CONNECT" and "CMD <command> <argument>"). The control connection is
closed after IDLE_SECONDS (default 300) without a command.
"""
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def free_ports(count):
    """A run of count free loopback ports for the passive range."""
    for _ in range(50):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        base = probe.getsockname()[1]
        probe.close()
        if base + count > 65535:
            continue
        held = []
        try:
            for port in range(base, base + count):
                s = socket.socket()
                s.bind(("127.0.0.1", port))
                held.append(s)
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
        return range(base, base + count)
    raise SystemExit("no free passive port range")


def main():
    anon_root, alice_root, logfile = sys.argv[1:4]
    idle = int(sys.argv[4]) if len(sys.argv) > 4 else 300

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(anon_root)
    authorizer.add_user("alice", "secret", alice_root, perm="elradfmwMT")

    class LoggingHandler(FTPHandler):
        def on_connect(self):
            with open(logfile, "a") as f:
                f.write("CONNECT\n")

        def pre_process_command(self, line, cmd, arg):
            with open(logfile, "a") as f:
                f.write("CMD %s %s\n" % (cmd, arg if arg is not None else ""))
            return super().pre_process_command(line, cmd, arg)

    LoggingHandler.authorizer = authorizer
    LoggingHandler.timeout = idle
    LoggingHandler.auth_failed_timeout = 0
    LoggingHandler.passive_ports = free_ports(20)
    LoggingHandler.permit_foreign_addresses = False

    server = FTPServer(("127.0.0.1", 0), LoggingHandler)
    print(server.socket.getsockname()[1], flush=True)
    # A bounded poll, so that the idle timers run on time.
    server.serve_forever(timeout=0.5, handle_exit=True)


if __name__ == "__main__":
    import logging
    logging.disable(logging.CRITICAL)
    main()
