// A small, fast HTTP origin for bench/proxy_load.sh: it must outrun the
// proxy, so it does as little as it can. It listens on 127.0.0.1 (port 0
// unless one is given), prints the port on the first line of standard
// output and serves until killed, one thread per connection.
//
// Every request gets "200 OK" with a body of N bytes of 'x' and its
// Content-Length, N being the last number in the request path ("/1024",
// "http://127.0.0.1:8000/1048576"); a path without a number gets an empty
// body. A path beginning "/c/" ("/c/1024") also gets "Cache-Control:
// max-age=3600" and a fixed Last-Modified, so that a proxy's cached copy is
// served without revalidation for an hour; a path beginning "/s/" gets
// "Cache-Control: no-store"; every other path gets neither.
// The path "/links.html" gets a text/html page, cacheable as "/c/" paths
// are, with ORIGIN_LINKS <img src> elements that link "/c/link/K/1024" for
// K from 0: distinct cacheable 1 KiB objects of this origin (the page for
// the prefetch runs of proxy_load.sh).
// Connections stay open (HTTP/1.1 keep-alive) until the client says
// "Connection: close" or leaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Bodies by size, made once and never freed; guarded by origin_bodies_lock.
std::map<size_t, std::string> origin_bodies;
std::mutex origin_bodies_lock;

// Largest request header read; a longer one closes the connection.
const size_t ORIGIN_MAX_HEADER = 65536;

// The lines a "/c/" path adds: fresh for an hour, never modified since.
const char *const ORIGIN_CACHE_LINES = "Cache-Control: max-age=3600\r\n"
                                       "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n";

// The links of the "/links.html" page.
const int ORIGIN_LINKS = 200;

// The "/links.html" page, made once.
const std::string &origin_links_page()
{
    static const std::string page = [] {
        std::string text = "<html><body>\n";
        for (int k = 0; k < ORIGIN_LINKS; k++)
            text += "<img src=\"/c/link/" + std::to_string(k) + "/1024\">\n";
        return text + "</body></html>\n";
    }();
    return page;
}

const std::string &origin_body(size_t size)
{
    std::lock_guard<std::mutex> hold(origin_bodies_lock);
    auto it = origin_bodies.find(size);
    if (it == origin_bodies.end())
        it = origin_bodies.emplace(size, std::string(size, 'x')).first;
    return it->second;
}

// The request target of the header's first line, "" when it has none.
std::string origin_target(const std::string &head)
{
    size_t sp1 = head.find(' ');
    if (sp1 == std::string::npos)
        return "";
    size_t sp2 = head.find(' ', sp1 + 1);
    return head.substr(sp1 + 1, sp2 - sp1 - 1);
}

// The path of the target (an absolute target's host is passed by), ""
// when an absolute target has none.
std::string origin_path(const std::string &target)
{
    size_t scheme = target.find("://");
    if (scheme == std::string::npos)
        return target;
    size_t path = target.find('/', scheme + 3);
    return path == std::string::npos ? "" : target.substr(path);
}

bool origin_is_links_page(const std::string &target)
{
    return origin_path(target) == "/links.html";
}

// The line a "/s/" path adds.
const char *const ORIGIN_NOSTORE_LINE = "Cache-Control: no-store\r\n";

// True when the target's path begins "/s/".
bool origin_nostore(const std::string &target)
{
    return origin_path(target).compare(0, 3, "/s/") == 0;
}

// True when the target's path begins "/c/", or is the links page.
bool origin_cacheable(const std::string &target)
{
    return origin_path(target).compare(0, 3, "/c/") == 0 || origin_is_links_page(target);
}

// The last run of digits in the request target, or 0.
size_t origin_size(const std::string &target)
{
    size_t end = target.find_last_of("0123456789");
    if (end == std::string::npos)
        return 0;
    size_t start = target.find_last_not_of("0123456789", end);
    start = (start == std::string::npos) ? 0 : start + 1;
    if (end - start > 10)
        return 0;
    return strtoull(target.substr(start, end - start + 1).c_str(), nullptr, 10);
}

// True when the header holds a Connection line saying "close", or is an
// HTTP/1.0 request without one saying "keep-alive".
bool origin_wants_close(const std::string &head)
{
    size_t first = head.find("\r\n");
    bool http10 = first != std::string::npos && first >= 8 &&
                  head.compare(first - 8, 8, "HTTP/1.0") == 0;
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, "connection:", 11) != 0)
            continue;
        size_t end = head.find("\r\n", pos);
        std::string value = head.substr(pos + 11, end - pos - 11);
        for (char &c : value)
            c = (char)tolower((unsigned char)c);
        if (value.find("close") != std::string::npos)
            return true;
        return http10 && value.find("keep-alive") == std::string::npos;
    }
    return http10;
}

bool origin_send_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

// Reads the next request header into head (without its empty line), taking
// it from the front of buf; false when the client left or sent too much.
bool origin_read_header(int fd, std::string &buf, std::string &head)
{
    char block[16384];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > ORIGIN_MAX_HEADER)
            return false;
        ssize_t n = recv(fd, block, sizeof(block), 0);
        if (n <= 0)
            return false;
        buf.append(block, (size_t)n);
    }
    head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    return true;
}

// Serves one connection until it closes; owns and closes fd.
void origin_serve(int fd)
{
    std::string buf, head;
    while (origin_read_header(fd, buf, head)) {
        bool close_after = origin_wants_close(head);
        std::string target = origin_target(head);
        bool links = origin_is_links_page(target);
        const std::string &body = links ? origin_links_page() : origin_body(origin_size(target));
        char header[384];
        int len = snprintf(header, sizeof(header),
                           "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                           "Content-Length: %zu\r\n%sConnection: %s\r\n\r\n",
                           links ? "text/html" : "text/plain", body.size(),
                           origin_cacheable(target) ? ORIGIN_CACHE_LINES
                           : origin_nostore(target) ? ORIGIN_NOSTORE_LINE : "",
                           close_after ? "close" : "keep-alive");
        if (!origin_send_all(fd, header, (size_t)len))
            break;
        if (!origin_send_all(fd, body.data(), body.size()))
            break;
        if (close_after)
            break;
    }
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(argc > 1 ? (uint16_t)atoi(argv[1]) : 0);
    if (bind(listener, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(listener, 1024) != 0) {
        perror("bench_origin");
        return 1;
    }
    socklen_t alen = sizeof(addr);
    getsockname(listener, (sockaddr *)&addr, &alen);
    printf("%d\n", ntohs(addr.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::thread(origin_serve, fd).detach();
    }
}
