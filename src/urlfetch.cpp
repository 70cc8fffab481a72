// The fetch behind config_url_load: one blocking HTTP/1.0 GET.
#include "urlfetch.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "compat.h"
#include "misc.h"

// Milliseconds left until the deadline, at least 0.
static int urlfetch_left(const struct timespec *deadline)
{
    struct timespec now;
    long long ms;

    clock_gettime(CLOCK_MONOTONIC, &now);
    ms = (long long)(deadline->tv_sec - now.tv_sec) * 1000 +
         (deadline->tv_nsec - now.tv_nsec) / 1000000;
    if (ms < 0)
        return 0;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// Waits until fd is ready for events; 1 ready, 0 time-out or failure.
static int urlfetch_wait(int fd, short events, const struct timespec *deadline)
{
    struct pollfd pfd;
    int n;

    for (;;) {
        pfd.fd = fd;
        pfd.events = events;
        pfd.revents = 0;
        n = poll(&pfd, 1, urlfetch_left(deadline));
        if (n > 0)
            return 1;
        if (n == 0 || errno != EINTR)
            return 0;
    }
}

// A connected non-blocking socket to host:port, or -1.
static int urlfetch_connect(const char *host, int port, const struct timespec *deadline)
{
    struct addrinfo hints, *found = nullptr;
    char service[16];
    int fd, err = 0;
    socklen_t len = sizeof(err);

    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    snprintf(service, sizeof(service), "%d", port);
    if (getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr)
        return -1;

    fd = s_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        freeaddrinfo(found);
        return -1;
    }

    if (connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
        freeaddrinfo(found);
        return fd;
    }
    freeaddrinfo(found);

    if (errno != EINPROGRESS || !urlfetch_wait(fd, POLLOUT, deadline) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int urlfetch_send(int fd, const std::string &request, const struct timespec *deadline)
{
    size_t done = 0;
    ssize_t n;

    while (done < request.size()) {
        if (!urlfetch_wait(fd, POLLOUT, deadline))
            return 0;
        n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return 0;
        done += n;
    }
    return 1;
}

// Reads until the peer closes; 0 on time-out, failure or more than max bytes.
static int urlfetch_receive(int fd, std::string *reply, size_t max,
                            const struct timespec *deadline)
{
    char block[16384];
    ssize_t n;

    for (;;) {
        if (!urlfetch_wait(fd, POLLIN, deadline))
            return 0;
        n = recv(fd, block, sizeof(block), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return 0;
        if (n == 0)
            return 1;
        if (reply->size() + n > max)
            return 0;
        reply->append(block, n);
    }
}

// The value of a Content-Length line of the head, -1 when there is none,
// -2 when it is malformed.
static long long urlfetch_content_length(const std::string &head)
{
    static const char name[] = "content-length:";
    size_t pos = 0, end;
    const char *value;
    char *stop;
    long long length;

    while ((end = head.find('\n', pos)) != std::string::npos) {
        if (end - pos > sizeof(name) - 1 &&
            strncasecmp(head.c_str() + pos, name, sizeof(name) - 1) == 0) {
            value = head.c_str() + pos + sizeof(name) - 1;
            errno = 0;
            length = strtoll(value, &stop, 10);
            while (*stop == ' ' || *stop == '\t' || *stop == '\r')
                stop++;
            if (errno != 0 || length < 0 || stop == value || *stop != '\n')
                return -2;
            return length;
        }
        pos = end + 1;
    }
    return -1;
}

// Splits a whole reply into status and body; 0 when it is not a reply.
static int urlfetch_parse(const std::string &reply, int *status, std::string *body)
{
    size_t head_end, body_start;
    int major, minor, code, used = 0;
    long long length;

    head_end = reply.find("\r\n\r\n");
    body_start = head_end + 4;
    if (head_end == std::string::npos || reply.find("\n\n") < head_end) {
        head_end = reply.find("\n\n");
        body_start = head_end + 2;
    }
    if (head_end == std::string::npos || head_end > URLFETCH_HEAD_MAX)
        return 0;

    std::string head = reply.substr(0, head_end) + "\n";
    if (sscanf(head.c_str(), "HTTP/%d.%d %3d%n", &major, &minor, &code, &used) != 3 ||
        used != 12 || code < 100 || (head[12] != ' ' && head[12] != '\r' && head[12] != '\n'))
        return 0;

    length = urlfetch_content_length(head);
    if (length == -2)
        return 0;

    body->assign(reply, body_start, std::string::npos);
    if (length >= 0) {
        if ((unsigned long long)length > body->size())
            return 0;
        body->resize(length);
    }
    if (body->size() > URLFETCH_BODY_MAX)
        return 0;

    *status = code;
    return 1;
}

// Host and path go into the request line and the Host line as they are,
// so they must not hold blanks or control characters.
static int urlfetch_clean(const char *text)
{
    for (; *text; text++) {
        if ((unsigned char)*text <= 0x20 || *text == 0x7f)
            return 0;
    }
    return 1;
}

int urlfetch_get(const URL *url, int *status, std::string *body)
{
    struct timespec deadline;
    std::string request, reply;
    int fd, ok;

    if (url == nullptr || url->scheme == nullptr || url->host == nullptr ||
        url->path == nullptr || strcmp(url->scheme, "http") != 0 ||
        url->host[0] == '\0' || !urlfetch_clean(url->host) || !urlfetch_clean(url->path) ||
        url->port <= 0 || url->port > 65535)
        return 0;

    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += URLFETCH_TIMEOUT;

    fd = urlfetch_connect(url->host, url->port, &deadline);
    if (fd == -1)
        return 0;

    request = std::string("GET ") + url->path + " HTTP/1.0\r\nHost: " + url->host + ":" +
              std::to_string(url->port) + "\r\nConnection: close\r\n\r\n";
    ok = urlfetch_send(fd, request, &deadline) &&
         urlfetch_receive(fd, &reply, URLFETCH_HEAD_MAX + URLFETCH_BODY_MAX, &deadline);
    close(fd);
    if (!ok)
        return 0;

    return urlfetch_parse(reply, status, body);
}
