// An origin server and a proxied connection in the test process, for the
// tests of the protocol core and the HTTP exchange.
//
// TestOrigin listens on 127.0.0.1 (port 0) and runs the test's handler for
// every connection it accepts, each in a thread of its own; it records
// every request it read. ProxiedExchange builds a connection record whose
// client socket is one end of a loopback pair (the test holds the other,
// "browser") and runs protocol_http while the browser end is drained.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "proto_http.h"
#include "protocol.h"
#include "socket.h"
#include "templates.h"
#include "test_cache.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_threads.h"
#include "test_util.h"
#include "xml.h"

namespace origin {

// Reads until the peer closes, or nothing came for quiet_ms.
inline std::string read_all(int fd, int quiet_ms = 10000)
{
    std::string out;
    char buffer[65536];
    for (;;) {
        struct pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, quiet_ms) != 1)
            break;
        ssize_t r = recv(fd, buffer, sizeof(buffer), 0);
        if (r <= 0)
            break;
        out.append(buffer, static_cast<size_t>(r));
    }
    return out;
}

// One accepted connection: its descriptor and the bytes read ahead.
struct Peer {
    int fd;
    std::string pending;

    // Reads more; false at the end or after timeout_ms of silence.
    bool fill(int timeout_ms = 5000)
    {
        char buffer[65536];
        struct pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, timeout_ms) != 1)
            return false;
        ssize_t r = recv(fd, buffer, sizeof(buffer), 0);
        if (r <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(r));
        return true;
    }

    bool line(std::string *text)
    {
        size_t lf;
        while ((lf = pending.find('\n')) == std::string::npos)
            if (!fill())
                return false;
        *text = pending.substr(0, lf + 1);
        pending.erase(0, lf + 1);
        return true;
    }

    bool bytes(size_t n, std::string *out)
    {
        while (pending.size() < n)
            if (!fill())
                return false;
        out->append(pending, 0, n);
        pending.erase(0, n);
        return true;
    }

    // One request: its header block and its body (Content-Length or
    // chunked, decoded). False when none came.
    bool request(std::string *head, std::string *body)
    {
        size_t end;
        head->clear();
        body->clear();
        while ((end = pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return false;
        *head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        std::string lower = *head;
        for (char &ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        size_t at = lower.find("\ncontent-length:");
        if (lower.find("\ntransfer-encoding: chunked") != std::string::npos) {
            std::string size_line, crlf;
            for (;;) {
                if (!line(&size_line))
                    return false;
                size_t size = strtoul(size_line.c_str(), nullptr, 16);
                if (size == 0)
                    return line(&crlf);
                if (!bytes(size, body) || !line(&crlf))
                    return false;
            }
        }
        if (at != std::string::npos)
            return bytes(strtoul(lower.c_str() + at + 16, nullptr, 10), body);
        return true;
    }
};

// The origin: handler(peer, index) serves one connection (index counts
// connections from 0); the connection is closed when it returns.
class TestOrigin {
public:
    using Handler = std::function<void(Peer &peer, int index)>;

    explicit TestOrigin(Handler handler) : handler(std::move(handler))
    {
        struct sockaddr_in addr;
        socklen_t len = sizeof(addr);
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
        listen(listener, 16);
        getsockname(listener, reinterpret_cast<struct sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
    }

    ~TestOrigin()
    {
        stop = true;
        acceptor.join();
        {
            std::lock_guard<std::mutex> hold(lock);
            for (int fd : open_fds)
                shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &t : workers)
            t.join();
        close(listener);
    }

    TestOrigin(const TestOrigin &) = delete;
    TestOrigin &operator=(const TestOrigin &) = delete;

    void record(const std::string &head, const std::string &body)
    {
        std::lock_guard<std::mutex> hold(lock);
        heads.push_back(head);
        bodies.push_back(body);
    }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> hold(lock);
        return heads;
    }

    std::vector<std::string> request_bodies()
    {
        std::lock_guard<std::mutex> hold(lock);
        return bodies;
    }

    int port = 0;
    std::atomic<int> accepted{0};

private:
    void accept_loop()
    {
        while (!stop) {
            struct pollfd p = { listener, POLLIN, 0 };
            if (poll(&p, 1, 50) != 1)
                continue;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int index = accepted++;
            std::lock_guard<std::mutex> hold(lock);
            open_fds.push_back(fd);
            workers.emplace_back([this, fd, index] {
                Peer peer{fd, ""};
                handler(peer, index);
                std::lock_guard<std::mutex> guard(lock);
                for (int &open : open_fds)
                    if (open == fd)
                        open = -1;
                close(fd);
            });
        }
    }

    Handler handler;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::mutex lock;
    std::vector<std::thread> workers;
    std::vector<int> open_fds;
    std::vector<std::string> heads;
    std::vector<std::string> bodies;
};

// A handler that answers every request of the connection with reply
// (after recording it), until the connection ends.
inline TestOrigin::Handler serve_always(TestOrigin **self, const std::string &reply)
{
    return [self, reply](Peer &peer, int) {
        std::string head, body;
        while (peer.request(&head, &body)) {
            (*self)->record(head, body);
            send_all(peer.fd, reply);
        }
    };
}

// A handler that answers a conditional request (one with If-Modified-Since)
// with not_modified and any other with reply, recording each request.
inline TestOrigin::Handler serve_conditional(TestOrigin **self, const std::string &not_modified,
                                             const std::string &reply)
{
    return [self, not_modified, reply](Peer &peer, int) {
        std::string head, body;
        while (peer.request(&head, &body)) {
            (*self)->record(head, body);
            bool ims = head.find("If-Modified-Since:") != std::string::npos;
            send_all(peer.fd, ims ? not_modified : reply);
        }
    };
}

// A connection record as the request road leaves it for the exchange:
// client socket on a loopback pair, request parsed, log entry filled,
// CONN_PROCESSING set.
struct ProxiedExchange {
    explicit ProxiedExchange(const std::string &request_text)
    {
        c = connection_new();
        c->ip = xstrdup("127.0.0.1");
        c->clientid = 7;
        c->client = socket_pair_new(&browser, true);
        c->request = http_header_parse_request(request_text.c_str());
        if (c->request != nullptr) {
            header_complete(c->request);
            logentry_set(&c->logentry.url, c->request->url);
            logentry_set(&c->logentry.method, c->request->method);
            if (strcasecmp(c->request->method, "HEAD") == 0)
                c->flags |= CONN_HEAD;
        }
        logentry_set(&c->logentry.client, "127.0.0.1");
        c->body = new Filebuf();
        c->flags |= CONN_PROCESSING;
        keepalive_check_client(c);
    }

    ~ProxiedExchange()
    {
        connection_test_free(c);
        if (browser >= 0)
            close(browser);
    }

    ProxiedExchange(const ProxiedExchange &) = delete;
    ProxiedExchange &operator=(const ProxiedExchange &) = delete;

    // Runs fn (protocol_http by default) in a thread while the browser end
    // is read; the client socket is shut for writing after it, so the
    // bytes read are exactly what the exchange wrote. The result of fn.
    int run(std::function<int(CONNECTION_T *)> fn = protocol_http)
    {
        int result = 0;
        std::thread t([&] {
            ThreadSlot slot;
            result = fn(c);
            if (c->client != nullptr) {
                c->client->Flush();
                shutdown(c->client->fd, SHUT_WR);
            }
        });
        received = read_all(browser);
        t.join();
        return result;
    }

    // The body of the reply the browser received, after its header block.
    std::string reply_body() const
    {
        size_t end = received.find("\r\n\r\n");
        return end == std::string::npos ? "" : received.substr(end + 4);
    }

    CONNECTION_T *c = nullptr;
    int browser = -1;
    std::string received;
};

// A request text for the origin on port.
inline std::string request_for(int port, const std::string &path, const std::string &extra = "",
                               const char *method = "GET", const char *version = "HTTP/1.1")
{
    return std::string(method) + " http://127.0.0.1:" + std::to_string(port) + path + " " +
           version + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nProxy-Connection: keep-alive\r\n" + extra + "\r\n";
}

// The set-up the exchange tests share: the process records, the in-memory
// cache, every log category, and the native, access and extended logs in
// a temporary directory.
class ExchangeTest : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        global_create();
        signal(SIGPIPE, SIG_IGN);
        ASSERT_NO_FATAL_FAILURE(memory_cache_install());
        if (template_section == nullptr) {
            template_section = new TemplateSection();
            own_templates = true;
        }
        log_capture.start(268435455);
        char tmpl[] = "/tmp/exchange_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        close_logs();
        snprintf(logfile, sizeof(logfile), "%s/native.log", dir.c_str());
        snprintf(slogfile, sizeof(slogfile), "%s/access.log", dir.c_str());
        snprintf(elogfile, sizeof(elogfile), "%s/extended.log", dir.c_str());
    }

    void TearDown() override
    {
        if (own_general) {
            delete general_section;
            general_section = nullptr;
            own_general = false;
        }
        if (own_templates) {
            delete template_section;
            template_section = nullptr;
            own_templates = false;
        }
        memory_cache_remove();
        close_logs();
        logfile[0] = '\0';
        slogfile[0] = '\0';
        elogfile[0] = '\0';
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    static void close_logs()
    {
        test_native_log_close();
        test_records_close();
        logsize = 0;
        slogsize = elogsize = 0;
    }

    std::string log_text(const char *name) { return read_file(dir + "/" + name); }

    // Makes the templates section hold one file page rule.
    void template_rule(const std::string &name, const std::string &file, const std::string &mime,
                       int status, bool parse)
    {
        std::string xml = "<tallowfen><templates><directory></directory><page><enabled>true</enabled>"
                          "<comment></comment><groups></groups><profiles></profiles><name>" + name +
                          "</name><file>" + file + "</file><mimetype>" + mime + "</mimetype><status>" +
                          std::to_string(status) + "</status><type>file</type><parse>" +
                          (parse ? "true" : "false") + "</parse></page></templates></tallowfen>";
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
        template_section->load(&doc, 1);
    }

    // Makes general_section hold one rule: the values of a new rule with
    // the changes given.
    void general_rule(const std::map<std::string, std::string> &changes)
    {
        std::string xml = "<tallowfen><general><hostname>proxy.test</hostname><tempdir>/tmp</tempdir>"
                          "<linelength>80</linelength><poolsize>20</poolsize><pooltimeout>60</pooltimeout>"
                          + general_rule_xml(changes) + "</general></tallowfen>";
        if (general_section == nullptr) {
            general_section = new GeneralSection();
            own_general = true;
        }
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
        general_section->load(&doc, 1);
    }

    // Native log lines holding text.
    int native_count(const std::string &text)
    {
        std::string all = log_text("native.log");
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            n++;
        return n;
    }

    // The records of the access or extended log, legend skipped.
    std::vector<std::string> records(const char *name)
    {
        std::vector<std::string> out;
        std::string text = log_text(name);
        size_t at = 0;
        while (at < text.size()) {
            size_t lf = text.find('\n', at);
            std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
            if (!line.empty() && line[0] != '#')
                out.push_back(line);
            if (lf == std::string::npos)
                break;
            at = lf + 1;
        }
        return out;
    }

    std::string dir;
    bool own_general = false;
    bool own_templates = false;
};

} // namespace origin
