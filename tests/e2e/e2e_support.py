"""What the end-to-end tests share: where the source tree, the daemon and
curl are, and free loopback ports.

Environment: TALLOWFEN_BIN (the daemon; default build/tallowfen, or
build-dbg/tallowfen when only that exists) and TALLOWFEN_SOURCE_DIR
(default: two directories up from this file).
"""
import os
import socket

SOURCE_DIR = os.environ.get("TALLOWFEN_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CURL = "/usr/bin/curl"


def daemon_binary():
    if os.environ.get("TALLOWFEN_BIN"):
        return os.environ["TALLOWFEN_BIN"]
    for build in ("build", "build-dbg"):
        path = os.path.join(SOURCE_DIR, build, "tallowfen")
        if os.path.exists(path):
            return path
    return os.path.join(SOURCE_DIR, "build", "tallowfen")


def free_port():
    """A TCP port on 127.0.0.1 that is free right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
