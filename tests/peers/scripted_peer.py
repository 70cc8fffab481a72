#!/usr/bin/python3
"""A scripted TCP peer for the network tests.

Usage: scripted_peer.py OUTFILE STEP...

Listens on 127.0.0.1 at a free port and prints the port on the first line
of standard output. Accepts one connection and runs the steps in order:

  recv:N     read exactly N bytes (less when the other side closes)
  send:HEX   send the bytes given in hex
  sendn:N    send N bytes of 'x' in blocks, ignoring a reset
  sleep:MS   wait MS milliseconds
  hold       read until the other side closes
  close      close the connection (also done after the last step)
  reset      close with a reset (SO_LINGER 0)

Every byte received is written in hex to OUTFILE when the script ends.
"""
import socket
import struct
import sys
import time


def main():
    out, steps = sys.argv[1], sys.argv[2:]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    listener.close()
    received = bytearray()
    try:
        for step in steps:
            name, _, arg = step.partition(":")
            if name == "recv":
                want = int(arg)
                while want > 0:
                    data = conn.recv(want)
                    if not data:
                        break
                    received += data
                    want -= len(data)
            elif name == "send":
                conn.sendall(bytes.fromhex(arg))
            elif name == "sendn":
                left = int(arg)
                block = b"x" * 65536
                while left > 0:
                    n = min(left, len(block))
                    conn.sendall(block[:n])
                    left -= n
            elif name == "sleep":
                time.sleep(int(arg) / 1000.0)
            elif name == "hold":
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    received += data
            elif name == "close":
                break
            elif name == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                struct.pack("ii", 1, 0))
                break
    except OSError:
        pass
    conn.close()
    with open(out, "w") as f:
        f.write(received.hex())


if __name__ == "__main__":
    main()
