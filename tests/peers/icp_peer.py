#!/usr/bin/python3
"""A scripted ICP (RFC 2186) peer over UDP for the tests.

Usage: icp_peer.py ACTION...

Binds 127.0.0.1 at a free UDP port and prints the port on the first line
of standard output. For every datagram it receives it prints "Q <hex of the
datagram>" and then runs the actions in order:

  hit, miss       reply HIT or MISS: the query's header with the opcode
                  changed, the length 4 less and the payload after the
                  requester address
  invalid         reply with the query's header, opcode 0, length 20
  sleep:MS        wait MS milliseconds
  short:N         send a datagram of N bytes (0x01 each)
  garbage         send 40 bytes of 0xAB
  oversize        send a 65507-byte datagram declaring length 0xFFFF
  longer          send a HIT declaring 8 bytes more than it brings
  number:N        the next reply carries request number N instead
  otherport       the next reply is sent from another UDP port
  flood:MS        for MS milliseconds send garbage every 5 ms

No action: the peer stays silent. It runs until it is killed.
"""
import socket
import struct
import sys
import time


def reply(query, opcode, number=None):
    """A HIT or MISS reply to a query, or an INVALID one (opcode 0)."""
    if number is None:
        number = struct.unpack("!I", query[4:8])[0]
    if opcode == 0:
        return bytes([0, query[1]]) + struct.pack("!HI", 20, number) + query[8:20]
    payload = query[24:]
    return (bytes([opcode, query[1]]) + struct.pack("!HI", 20 + len(payload), number)
            + query[8:20] + payload)


def main():
    actions = sys.argv[1:]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    sock.bind(("127.0.0.1", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    while True:
        query, sender = sock.recvfrom(70000)
        if len(query) >= 24:
            answer(sock, other, query, sender, actions)
        # Printed after answering: a long line may fill the pipe until the
        # test reads it, which it does once its wait is over.
        print("Q " + query.hex(), flush=True)


def answer(sock, other, query, sender, actions):
    """Runs the actions for one query."""
    number = None
    via = sock
    for action in actions:
        name, _, arg = action.partition(":")
        if name in ("hit", "miss", "invalid"):
            opcode = {"hit": 2, "miss": 3, "invalid": 0}[name]
            via.sendto(reply(query, opcode, number), sender)
            number = None
            via = sock
        elif name == "sleep":
            time.sleep(int(arg) / 1000.0)
        elif name == "short":
            sock.sendto(b"\x01" * int(arg), sender)
        elif name == "garbage":
            sock.sendto(b"\xab" * 40, sender)
        elif name == "oversize":
            big = bytes([2, 2]) + struct.pack("!H", 0xFFFF) + query[4:8]
            sock.sendto(big + b"\x00" * (65507 - len(big)), sender)
        elif name == "longer":
            data = bytearray(reply(query, 2, number))
            struct.pack_into("!H", data, 2, len(data) + 8)
            sock.sendto(bytes(data), sender)
        elif name == "number":
            number = int(arg)
        elif name == "otherport":
            via = other
        elif name == "flood":
            end = time.monotonic() + int(arg) / 1000.0
            while time.monotonic() < end:
                sock.sendto(b"\xab" * 40, sender)
                time.sleep(0.005)


if __name__ == "__main__":
    main()
