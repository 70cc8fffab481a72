// Loopback sockets the unit tests share: a free TCP or UDP port, a client
// connection to a listener, a connected TCP pair, a Socket for the code under test with the test's end
// of its pair, whole sends and reads on a descriptor, and the release of a
// connection record a test built on such Sockets.
//
// Everything is on 127.0.0.1; the descriptors and Sockets returned belong
// to the caller, who closes or deletes them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "socket.h"
#include "urlcommand.h"

// A socket of the given type bound to a free port of 127.0.0.1, which
// *port receives.
inline int loopback_bound(int type, int *port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A port of the given socket type (SOCK_STREAM or SOCK_DGRAM) that is free
// on 127.0.0.1 right now (bound and released at once).
inline int loopback_free_port(int type = SOCK_STREAM)
{
    int port = 0;
    close(loopback_bound(type, &port));
    return port;
}

// A TCP socket listening on a free port of 127.0.0.1, which *port
// receives: a port that anything else fails to bind.
inline int loopback_listener(int *port)
{
    int fd = loopback_bound(SOCK_STREAM, port);
    listen(fd, 1);
    return fd;
}

// A TCP client connected to port on 127.0.0.1 (or on address, bound first
// to from when that is given); -1 when the connection is refused.
inline int loopback_connect(int port, const char *address = "127.0.0.1",
                            const char *from = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin;

    if (fd < 0)
        return -1;
    if (from != nullptr) {
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        inet_aton(from, &sin.sin_addr);
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0) {
            close(fd);
            return -1;
        }
    }
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_aton(address, &sin.sin_addr);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected TCP pair on 127.0.0.1: *a is the accepted side (the one the
// code under test uses), *b the connecting side (the test's end).
inline void tcp_pair(int *a, int *b)
{
    int port = 0;
    int l = loopback_listener(&port);

    *b = loopback_connect(port);
    *a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
}

// A Socket on one end of a fresh connected pair, for the code under test
// (a connection's client or server); the other end goes to *peer, the
// test's side. The pair is AF_UNIX, or TCP on 127.0.0.1 when tcp is set.
// Null, with *peer -1, when no pair could be made.
inline Socket *socket_pair_new(int *peer, bool tcp = false)
{
    int fds[2] = { -1, -1 };

    if (tcp)
        tcp_pair(&fds[0], &fds[1]);
    else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fds[0] = fds[1] = -1;
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0)
            close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
        *peer = -1;
        return nullptr;
    }
    *peer = fds[1];
    return new Socket(fds[0]);
}

// Sends all of bytes; stops quietly at the first failure.
inline void send_all(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t r = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r <= 0)
            return;
        sent += static_cast<size_t>(r);
    }
}

// Everything the other end sends until it closes or is quiet for
// quiet_ms.
inline std::string read_until_quiet(int fd, int quiet_ms)
{
    std::string text;
    char buffer[65536];
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) == 1) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Everything waiting on fd now, without blocking.
inline std::string pending_bytes(int fd)
{
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t r = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (r <= 0)
            return out;
        out.append(buffer, static_cast<size_t>(r));
    }
}

// Frees a connection record a test built, with what tests hang on it: the
// client and server Sockets, the request and response headers, the URL
// commands and the body. The test's ends of the pairs stay open.
inline void connection_test_free(CONNECTION_T *c)
{
    delete c->client;
    delete c->server;
    delete c->body;
    c->client = c->server = nullptr;
    c->body = nullptr;
    url_command_free(c->url_commands);
    c->url_commands = nullptr;
    http_header_free(c->request);
    http_header_free(c->response);
    c->request = c->response = nullptr;
    connection_free(c);
}
