#!/usr/bin/python3
"""Scripted TLS peers for the socket tests.

Usage: tls_server.py MODE CERT KEY

Listens on 127.0.0.1 at a free port and prints "PORT <n>" on standard
output, then serves according to MODE:

  report    one TLS client; reads until it leaves and prints "LEFT
            close_notify" when it sent the alert, "LEFT ragged" when the
            connection just ended, then exits.
  close     one TCP client, closed at once (during the handshake).
  garbage   one TCP client, sent 100 bytes that are no TLS, then closed.
  silent    one TCP client, never answered; exits when the client goes.
  record    one TLS client, sent one 16384-byte record (bytes i % 251),
            then silence until the client goes.
  ragged    one TLS client, sent 100 bytes, then the TCP connection is
            shut down without close_notify.
  notify    one TLS client, sent 100 bytes, then a close_notify alert,
            then the TCP connection is kept open until the client goes.
  echo      TLS clients in threads, until killed; each line is sent back.
"""
import os
import socket
import ssl
import sys
import threading


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def drain(conn):
    try:
        while conn.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def serve_report(listener, context):
    raw, _ = listener.accept()
    conn = context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
    left = "ragged"
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                left = "close_notify"
                break
    except ssl.SSLEOFError:
        left = "ragged"
    except (OSError, ssl.SSLError):
        left = "ragged"
    say("LEFT " + left)


def serve_record(listener, context):
    raw, _ = listener.accept()
    conn = context.wrap_socket(raw, server_side=True)
    conn.sendall(bytes(i % 251 for i in range(16384)))
    drain(conn)


def echo_client(conn):
    try:
        buffered = b""
        while True:
            data = conn.recv(65536)
            if not data:
                break
            buffered += data
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                conn.sendall(line + b"\n")
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def serve_echo(listener, context):
    while True:
        raw, _ = listener.accept()

        def run(raw=raw):
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                return
            echo_client(conn)

        threading.Thread(target=run, daemon=True).start()


def main():
    mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    say("PORT %d" % listener.getsockname()[1])
    context = tls_context(cert, key)

    if mode == "report":
        serve_report(listener, context)
    elif mode == "close":
        raw, _ = listener.accept()
        raw.close()
    elif mode == "garbage":
        raw, _ = listener.accept()
        raw.sendall(bytes(range(100)))
        drain(raw)
    elif mode == "silent":
        raw, _ = listener.accept()
        drain(raw)
    elif mode == "record":
        serve_record(listener, context)
    elif mode == "ragged":
        raw, _ = listener.accept()
        conn = context.wrap_socket(raw, server_side=True)
        conn.sendall(b"r" * 100)
        conn.shutdown(socket.SHUT_RDWR)
        drain(raw)
    elif mode == "notify":
        raw, _ = listener.accept()
        conn = context.wrap_socket(raw, server_side=True)
        conn.sendall(b"n" * 100)
        try:
            conn.unwrap()
        except (OSError, ssl.SSLError):
            pass
        drain(raw)
    elif mode == "echo":
        serve_echo(listener, context)
    os._exit(0)


if __name__ == "__main__":
    main()
