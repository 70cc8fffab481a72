// The FTP gateway against the misbehaving FTP stand-in
// (tests/peers/ftp_hostile.py): login replies, PASV replies, data
// connections in both modes, listings and files whose sizes lie, refused
// control bytes, the directory redirect, the file actions and the reuse of
// a logged-in control connection. protocol_ftp runs on a connection record
// whose server socket is connected to the stand-in and whose client socket
// is one end of a loopback pair the test reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "ftpsection.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "proto_ftp.h"
#include "../peers/scripted_peer.h"
#include "socket.h"
#include "test_cache.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_threads.h"
#include "test_util.h"
#include "timewin.h"
#include "xml.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stand-in for one scenario and its command log.
struct Hostile {
    explicit Hostile(const char *scenario)
    {
        char name[] = "/tmp/ftp_hostile_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        logfile = name;
        if (process.start({"/usr/bin/python3",
                           std::string(TALLOWFEN_SOURCE_DIR) + "/tests/peers/ftp_hostile.py",
                           scenario, logfile}))
            port = atoi(process.line().c_str());
    }
    ~Hostile()
    {
        process.stop();
        unlink(logfile.c_str());
    }
    std::string log() const { return read_file(logfile); }

    peers::Process process;
    std::string logfile;
    int port = 0;
};

class FtpGateway : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        global_create();
        signal(SIGPIPE, SIG_IGN);
        if (ftp_section == nullptr) {
            ASSERT_NO_FATAL_FAILURE(sections_conf_load());
            ftp_section = new FtpSection;
        }
        ASSERT_NO_FATAL_FAILURE(memory_cache_none());
        set_passive(1);
        ftp_section->options[1].ivalue = 1;   // one-second waits
        log_capture.start();
        c = connection_new();
        c->ip = xstrdup("127.0.0.1");
        c->client = socket_pair_new(&browser, true);
        ASSERT_NE(c->client, nullptr);
    }

    void TearDown() override
    {
        if (c->cache_entry != nullptr)
            cache_section->cache_close(c->cache_entry, false);
        c->cache_entry = nullptr;
        memory_cache_remove();
        delete c->client;
        delete c->server;
        c->client = c->server = nullptr;
        http_header_free(c->request);
        c->request = nullptr;
        connection_free(c);
        close(browser);
        logbuffer_clear(log_ring());
    }

    void set_passive(int on) { ftp_section->options[0].ivalue = on; }

    // Connects the server side to the stand-in (a fresh control connection).
    void connect_server(const Hostile &h)
    {
        delete c->server;
        c->server = nullptr;
        int fd = net_connect("127.0.0.1", h.port, 5);
        ASSERT_GE(fd, 0);
        c->server = new Socket(fd);
        c->flags &= ~CONN_POOLED_SERVER;
        c->keepalive_server = 0;
    }

    // Runs the gateway for the URL (the host and port of the stand-in are
    // put in front of path).
    int run(const Hostile &h, const std::string &path, const char *method = "GET")
    {
        std::string text = std::string(method) + " ftp://127.0.0.1:" + std::to_string(h.port) + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        http_header_free(c->request);
        c->request = http_header_parse_request(text.c_str());
        EXPECT_NE(c->request, nullptr) << text;
        if (c->request == nullptr)
            return 0;
        if (strcmp(method, "HEAD") == 0)
            c->flags |= CONN_HEAD;
        // The pipeline's cache look-up, when the cache holds a copy.
        if (c->cache_entry == nullptr)
            c->cache_entry = cache_section->cache_open(c, c->request->url, nullptr, 0);
        c->logentry.Reset();
        c->server_bytes = 0;
        c->keepalive_client = 1;
        return protocol_ftp(c);
    }

    // What the client received so far.
    std::string client_bytes(int wait_ms = 300)
    {
        std::string out;
        char buffer[65536];
        struct pollfd p = {browser, POLLIN, 0};
        while (poll(&p, 1, wait_ms) == 1) {
            ssize_t n = recv(browser, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
            wait_ms = 50;
        }
        return out;
    }

    CONNECTION_T *c = nullptr;
    int browser = -1;
};

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(FtpGateway, FileComesWithLengthAndLastModifiedFromTheListing)
{
    Hostile h("normal");
    connect_server(h);
    EXPECT_EQ(run(h, "/pub/a.txt"), 1);
    std::string got = client_bytes();
    EXPECT_TRUE(has(got, "HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(has(got, "Content-Length: 10\r\n")) << got;
    EXPECT_TRUE(has(got, "Last-Modified: Thu, 05 Jan 2023 00:00:00 GMT\r\n")) << got;
    EXPECT_EQ(got.substr(got.size() - 10), "0123456789");
    EXPECT_EQ(c->logentry.status, 200);
    EXPECT_EQ(c->logentry.size, 10);
    EXPECT_STREQ(c->logentry.mime, "text/plain");
    EXPECT_EQ(c->keepalive_client, 1);
    EXPECT_EQ(c->keepalive_server, 1);
    EXPECT_TRUE(c->flags & CONN_POOLED_SERVER);
    std::string log = h.log();
    EXPECT_TRUE(has(log, "CMD USER anonymous\n")) << log;
    EXPECT_TRUE(has(log, "CMD PASS anonymous@\n")) << log;
    EXPECT_TRUE(has(log, "CMD TYPE I\n"));
    EXPECT_TRUE(has(log, "CMD CWD /pub/a.txt\n"));
    EXPECT_TRUE(has(log, "CMD CWD /pub/\n"));
    EXPECT_TRUE(has(log, "CMD RETR /pub/a.txt\n"));
}

TEST_F(FtpGateway, HeadSendsTheHeaderOnly)
{
    Hostile h("normal");
    connect_server(h);
    EXPECT_EQ(run(h, "/pub/a.txt", "HEAD"), 1);
    std::string got = client_bytes();
    EXPECT_TRUE(has(got, "Content-Length: 10\r\n")) << got;
    EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");
    EXPECT_FALSE(has(h.log(), "RETR"));
}

TEST_F(FtpGateway, LoginRepliesTable)
{
    struct Case {
        const char *scenario;
        int result;
        int status;       // log status on failure
        const char *line; // a log line expected
    };
    const Case cases[] = {
        {"multiline_greeting", 1, 200, nullptr},
        {"long_line", 1, 200, nullptr},
        {"user_230", 1, 200, nullptr},
        {"pass_332", 1, 200, nullptr},
        {"no_cr", 1, 200, nullptr},
        {"close_421", -1, 401, "authentication failed for user: anonymous, reason: invalid password"},
        {"silent", -1, 503, "connection failed to GET"},
        {"endless_220", -1, 503, "reply of more than 1000 lines refused"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.scenario);
        Hostile h(k.scenario);
        connect_server(h);
        auto start = Clock::now();
        EXPECT_EQ(run(h, "/pub/a.txt"), k.result);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
        EXPECT_EQ(c->logentry.status, k.status);
        if (k.line != nullptr) {
            EXPECT_EQ(ring_lines_with(k.line), 1);
        }
        if (k.result == -1) {
            EXPECT_EQ(c->keepalive_server, 0);
        }
        client_bytes(50);
    }
}

TEST_F(FtpGateway, PasvRepliesThatAreRefused)
{
    for (const char *scenario : {"pasv_silent", "pasv_noparen", "pasv_five", "pasv_seven",
                                 "pasv_300", "pasv_port0", "pasv_long"}) {
        SCOPED_TRACE(scenario);
        Hostile h(scenario);
        connect_server(h);
        EXPECT_EQ(run(h, "/pub/a.txt"), -1);
        EXPECT_EQ(c->logentry.status, 404);
        EXPECT_EQ(ring_lines_with("failed to LIST GET"), 1);
        EXPECT_FALSE(has(h.log(), "CMD LIST")) << h.log();
        logbuffer_clear(log_ring());
    }
}

TEST_F(FtpGateway, PasvAddressIsIgnoredForTheControlPeer)
{
    Hostile h("canary");
    connect_server(h);
    EXPECT_EQ(run(h, "/pub/a.txt"), 1);
    std::string got = client_bytes();
    EXPECT_EQ(got.substr(got.size() - 10), "0123456789");
    usleep(200000);
    EXPECT_FALSE(has(h.log(), "canary reached"));
}

TEST_F(FtpGateway, ActiveModeTakesOnlyTheControlPeer)
{
    set_passive(0);
    for (const char *scenario : {"normal", "third_party"}) {
        SCOPED_TRACE(scenario);
        Hostile h(scenario);
        connect_server(h);
        EXPECT_EQ(run(h, "/pub/a.txt"), 1);
        std::string got = client_bytes();
        EXPECT_FALSE(has(got, "EVIL"));
        EXPECT_EQ(got.substr(got.size() - 10), "0123456789");
        EXPECT_TRUE(has(h.log(), "CMD PORT 127,0,0,1,"));
        if (strcmp(scenario, "third_party") == 0) {
            EXPECT_TRUE(has(h.log(), "EVENT third party connected"));
            EXPECT_GE(ring_lines_with("data connection from 127.0.0.2 refused"), 1);
        }
    }
}

TEST_F(FtpGateway, MissingFileIsNofileAtOnceInBothModes)
{
    // Waits of ten seconds: an exchange that waited for a data connection
    // stands out from a slow one on a busy machine.
    ftp_section->options[1].ivalue = 10;
    for (int passive : {1, 0}) {
        SCOPED_TRACE(passive);
        set_passive(passive);
        Hostile h("retr_550");
        connect_server(h);
        auto start = Clock::now();
        EXPECT_EQ(run(h, "/pub/a.txt"), -1);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(c->logentry.status, 404);
        EXPECT_EQ(ring_lines_with("failed to retrieve FTP file GET"), 1);
        logbuffer_clear(log_ring());
    }
}

TEST_F(FtpGateway, LengthsThatAreNotAnnounced)
{
    struct Case {
        const char *scenario;
        const char *path;
    };
    for (const Case &k : {Case{"link", "/pub/l.txt"}, Case{"huge_size", "/pub/big.bin"},
                          Case{"normal", "/pub/unlisted.txt"}}) {
        SCOPED_TRACE(k.scenario);
        Hostile h(k.scenario);
        connect_server(h);
        EXPECT_EQ(run(h, k.path), 1);
        std::string got = client_bytes();
        EXPECT_FALSE(has(got, "Content-Length")) << got;
        EXPECT_TRUE(has(got, "Proxy-Connection: close")) << got;
        EXPECT_EQ(c->keepalive_client, 0);
    }
}

TEST_F(FtpGateway, BodyLongerOrShorterThanListedClosesTheClient)
{
    for (const char *scenario : {"retr_longer", "retr_shorter"}) {
        SCOPED_TRACE(scenario);
        Hostile h(scenario);
        connect_server(h);
        c->flags &= ~CONN_FAILED;
        EXPECT_EQ(run(h, "/pub/a.txt"), 1);
        EXPECT_EQ(c->keepalive_client, 0);
        EXPECT_TRUE(c->flags & CONN_FAILED);
        client_bytes(100);
    }
}

TEST_F(FtpGateway, ListingThatNeverEndsOrIsHuge)
{
    {
        // The listing read until the time-out is used.
        Hostile h("list_hold");
        connect_server(h);
        auto start = Clock::now();
        EXPECT_EQ(run(h, "/pub/"), 1);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    {
        // A listing past the bound is not read to its end: the bound is
        // lowered so that it is reached with little data under sanitizers.
        int saved = ftp_listing_max;
        ftp_listing_max = 1024 * 1024;
        Hostile h("list_huge");
        connect_server(h);
        EXPECT_EQ(run(h, "/pub/"), 1);
        ftp_listing_max = saved;
        std::string log;
        size_t at = std::string::npos;
        for (int i = 0; i < 100 && at == std::string::npos; i++) {
            usleep(100000);
            log = h.log();
            at = log.find("EVENT data sent ");
        }
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_LT(atol(log.c_str() + at + 16), 16L * 1024 * 1024);
    }
}

TEST_F(FtpGateway, ControlBytesNeverReachTheServer)
{
    Hostile h("normal");
    for (const char *path : {"/pub/a%0d%0aDELE%20b", "/pub/a%00b", "/pub/?action=mkdir&argument=x%0d%0aDELE%20y",
                             "/pub/?action=delete&filename=a%0aDELE", "/pub/?order=%7f",
                             "/pub/?action=mkdir&argument=x%aZDELE%20y"}) {
        SCOPED_TRACE(path);
        connect_server(h);
        EXPECT_EQ(run(h, path), -1);
        EXPECT_EQ(c->logentry.status, 400);
    }
    // The last guard on the login values, the section's defaults included.
    connect_server(h);
    std::string text = "GET ftp://127.0.0.1:" + std::to_string(h.port) + "/pub/ HTTP/1.1\r\n\r\n";
    http_header_free(c->request);
    c->request = http_header_parse_request(text.c_str());
    ASSERT_NE(c->request, nullptr);
    c->request->url_user = xstrdup("a\r\nDELE x");
    c->request->url_password = xstrdup("p");
    EXPECT_EQ(protocol_ftp(c), -1);
    EXPECT_EQ(c->logentry.status, 401);
    usleep(100000);
    EXPECT_FALSE(has(h.log(), "CMD ")) << h.log();
}

TEST_F(FtpGateway, PercentEncodedPathIsSentDecoded)
{
    Hostile h("normal");
    connect_server(h);
    EXPECT_EQ(run(h, "/pub/a%20b%2Bc.txt"), 1);
    client_bytes();
    std::string log = h.log();
    EXPECT_TRUE(has(log, "CMD CWD /pub/a b+c.txt\n")) << log;
    EXPECT_TRUE(has(log, "CMD RETR /pub/a b+c.txt\n")) << log;
}

TEST_F(FtpGateway, DirectoryWithoutSlashRedirects)
{
    Hostile h("normal");
    connect_server(h);
    EXPECT_EQ(run(h, "/pub"), 1);
    std::string got = client_bytes();
    EXPECT_TRUE(has(got, "HTTP/1.1 302 ")) << got;
    EXPECT_TRUE(has(got, "Location: /pub/\r\n")) << got;
    EXPECT_TRUE(has(got, "Content-Length: 0\r\n")) << got;
    EXPECT_EQ(c->logentry.status, 200);
}

TEST_F(FtpGateway, ActionsAreWrittenBeforeTheListing)
{
    struct Case {
        const char *query;
        const char *commands;   // expected in the log, in order
    };
    const Case cases[] = {
        {"action=mkdir&argument=d1", "CMD MKD d1\n"},
        {"action=mkdir", ""},
        {"action=rename&filename=a.txt&argument=b.txt", "CMD RNFR a.txt\nCMD RNTO b.txt\n"},
        {"action=delete&filename=b.txt", "CMD DELE b.txt\n"},
        {"action=rmdir&filename=d1", "CMD RMD d1\n"},
        {"action=raw&argument=NOOP", "CMD NOOP\n"},
        // the path ends at the first "?"; later ones belong to the arguments
        {"action=mkdir&argument=x?y", "CMD MKD x?y\n"},
    };
    Hostile h("normal");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.query);
        connect_server(h);
        size_t before = h.log().size();
        EXPECT_EQ(run(h, std::string("/pub/?") + k.query), 1);
        std::string log = h.log().substr(before);
        size_t cwd = log.find("CMD CWD /pub/\n");
        ASSERT_NE(cwd, std::string::npos) << log;
        std::string after = log.substr(cwd + 14);
        EXPECT_EQ(after.find(k.commands), 0u) << log;
        EXPECT_TRUE(has(log, "CMD LIST"));
    }
}

TEST_F(FtpGateway, LoggedInConnectionIsReusedWithoutUser)
{
    Hostile h("normal");
    connect_server(h);
    EXPECT_EQ(run(h, "/pub/a.txt"), 1);
    client_bytes();
    ASSERT_TRUE(c->flags & CONN_POOLED_SERVER);
    EXPECT_EQ(run(h, "/pub/a.txt"), 1);
    std::string got = client_bytes();
    EXPECT_EQ(got.substr(got.size() - 10), "0123456789");
    std::string log = h.log();
    size_t first = log.find("CMD USER");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("CMD USER", first + 1), std::string::npos) << log;
}

TEST_F(FtpGateway, ListingPageEscapesNamesAndEncodesLinks)
{
    Hostile h("names");
    connect_server(h);
    EXPECT_EQ(run(h, "/pub/"), 1);
    std::string got = client_bytes();
    EXPECT_TRUE(has(got, "Content-Type: text/html")) << got;
    EXPECT_TRUE(has(got, "<title>Directory listing for ftp://127.0.0.1:" + std::to_string(h.port) +
                             "/pub/</title>"))
        << got;
    EXPECT_TRUE(has(got, "value=\"&lt;b&gt;&amp;.txt\"><"));
    EXPECT_TRUE(has(got, "<a href=\"%3Cb%3E%26.txt\">&lt;b&gt;&amp;.txt</a>"));
    EXPECT_FALSE(has(got, "<b>&"));
    EXPECT_TRUE(has(got, "<a href=\"a%20b.txt\">a b.txt</a>"));
    EXPECT_TRUE(has(got, "<a href=\"dir%20%C3%A9/\">dir \xc3\xa9/</a></td><td>DIR</td>"));
    EXPECT_TRUE(has(got, "<td>10.0 B</td><td>Thu, 05 Jan 2023 00:00:00 GMT</td>"));
    for (const char *link : {"?order=descending&amp;field=name", "?order=ascending&amp;field=name",
                             "?order=descending&amp;field=size", "?order=ascending&amp;field=size",
                             "?order=descending&amp;field=date", "?order=ascending&amp;field=date"})
        EXPECT_TRUE(has(got, link)) << link;
    EXPECT_TRUE(has(got, "<form method=\"GET\" action=\"/pub/\">"));
    for (const char *action : {"delete", "rename", "mkdir", "rmdir", "rematch", "raw"})
        EXPECT_TRUE(has(got, std::string("name=\"action\" value=\"") + action + "\"")) << action;
    EXPECT_TRUE(has(got, "name=\"argument\" size=\"80\""));
    EXPECT_EQ(c->logentry.status, 200);
    EXPECT_STREQ(c->logentry.mime, "text/html");
}

namespace {

// Runs body with TZ set to zone, then puts the zone back.
template <typename F> void in_zone(const char *zone, F body)
{
    const char *saved = getenv("TZ");
    std::string old = saved != nullptr ? saved : "";
    setenv("TZ", zone, 1);
    tzset();
    body();
    if (saved != nullptr)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace

TEST_F(FtpGateway, AnonymousCopyIsValidatedAgainstTheListing)
{
    memory_cache_install();
    in_zone("Europe/Berlin", [this] {
        struct Case {
            const char *scenario;
            const char *path;
        };
        for (const Case &k : {Case{"normal", "/pub/a.txt"}, Case{"july", "/pub/j.txt"}}) {
            SCOPED_TRACE(k.scenario);
            Hostile h(k.scenario);
            connect_server(h);
            EXPECT_EQ(run(h, k.path), 1);
            ASSERT_NE(c->cache_entry, nullptr);
            EXPECT_EQ(ring_lines_with(std::string("create: ftp://127.0.0.1:") + std::to_string(h.port)), 1);
            // the end of the request keeps the fetched copy
            cache_section->cache_close(c->cache_entry, true);
            c->cache_entry = nullptr;
            client_bytes();

            EXPECT_EQ(run(h, k.path), 1);
            EXPECT_EQ(c->logentry.cache_code, 3);   // TCP_REFRESH_HIT
            EXPECT_EQ(c->logentry.size, 10);        // the bytes sent from the copy
            EXPECT_TRUE(c->flags & CONN_VALIDATED);
            std::string got = client_bytes();
            EXPECT_TRUE(has(got, "Age: ")) << got;
            EXPECT_EQ(got.substr(got.size() - 10), "0123456789");
            std::string log = h.log();
            EXPECT_EQ(log.find("CMD RETR"), log.rfind("CMD RETR")) << log;
            cache_section->cache_close(c->cache_entry, false);
            c->cache_entry = nullptr;
            logbuffer_clear(log_ring());
        }
    });
}

// The Age of a copy is counted on the cache clock, whose stored times carry
// the zone's offset: west of Greenwich it is never the offset itself.
TEST_F(FtpGateway, CopyAgeIsCountedOnTheCacheClock)
{
    memory_cache_install();
    int saved_offset = gmtoffset;
    gmtoffset = 18000;   // America/New_York in winter
    in_zone("America/New_York", [this] {
        Hostile h("normal");
        connect_server(h);
        EXPECT_EQ(run(h, "/pub/a.txt"), 1);
        ASSERT_NE(c->cache_entry, nullptr);
        cache_section->cache_close(c->cache_entry, true);
        c->cache_entry = nullptr;
        client_bytes();

        EXPECT_EQ(run(h, "/pub/a.txt"), 1);
        EXPECT_EQ(c->logentry.cache_code, 3);   // TCP_REFRESH_HIT
        std::string got = client_bytes();
        size_t age = got.find("\r\nAge: ");
        ASSERT_NE(age, std::string::npos) << got;
        EXPECT_LT(strtoul(got.c_str() + age + 7, nullptr, 10), 60u) << got;
        cache_section->cache_close(c->cache_entry, false);
        c->cache_entry = nullptr;
    });
    gmtoffset = saved_offset;
}

// A held copy whose writer fails while the gateway waits for it is a
// failed transfer: the "badresponse" page, never an empty file.
TEST_F(FtpGateway, HeldCopyWhoseWriterFailsIsAFailedTransfer)
{
    memory_cache_install();
    Hostile h("normal");
    connect_server(h);
    // The header a fetch stores, with the listing's date; the copy goes.
    EXPECT_EQ(run(h, "/pub/a.txt"), 1);
    ASSERT_NE(c->cache_entry, nullptr);
    char *stored = cache_section->cachemap_headers(c->cache_entry);
    ASSERT_NE(stored, nullptr);
    std::string header = stored;
    free(stored);
    cache_section->invalidate(c->cache_entry);
    c->cache_entry = nullptr;
    client_bytes();

    connect_server(h);
    std::string url = "ftp://127.0.0.1:" + std::to_string(h.port) + "/pub/a.txt";
    CACHEMAP *writer = cache_section->cache_open(cache_test_connection(), url.c_str(), header.c_str(),
                                                 CACHE_WRITING);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(cache_section->add(writer, "01234", 5), 0);
    std::thread failing([writer] {
        ThreadSlot slot;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cache_section->invalidate(writer);
    });
    c->flags |= CONN_BUFFERING;
    run(h, "/pub/a.txt");
    failing.join();
    std::string got = client_bytes();
    EXPECT_FALSE(has(got, "01234")) << got;
    EXPECT_FALSE(has(got, "Content-Length: 0")) << got;
    EXPECT_TRUE(c->flags & CONN_FAILED);
    EXPECT_EQ(c->keepalive_client, 0);
    EXPECT_EQ(c->logentry.status, 503);
}

TEST_F(FtpGateway, CopyOfAnotherDateIsFetchedAgain)
{
    memory_cache_install();
    Hostile h("normal");
    connect_server(h);
    std::string url = "ftp://127.0.0.1:" + std::to_string(h.port) + "/pub/a.txt";
    memory_cache_put(url, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                          "Last-Modified: Wed, 04 Jan 2023 00:00:00 GMT\r\n\r\n", "old");
    EXPECT_EQ(run(h, "/pub/a.txt"), 1);
    EXPECT_EQ(c->logentry.cache_code, 5);   // TCP_REFRESH_MISS
    EXPECT_EQ(ring_lines_with("ftp: [IP:127.0.0.1] validation failed: " + url), 1);
    std::string got = client_bytes();
    EXPECT_EQ(got.substr(got.size() - 10), "0123456789");
    EXPECT_TRUE(has(h.log(), "CMD RETR /pub/a.txt"));
}

TEST_F(FtpGateway, OnlyAnonymousFilesAreStored)
{
    memory_cache_install();
    Hostile h("normal");
    connect_server(h);
    EXPECT_EQ(run(h, "/pub/a.txt"), 1);
    EXPECT_NE(c->cache_entry, nullptr);
    cache_section->cache_close(c->cache_entry, false);
    c->cache_entry = nullptr;
    client_bytes();

    connect_server(h);
    std::string text = "GET ftp://alice:secret@127.0.0.1:" + std::to_string(h.port) +
                       "/pub/a.txt HTTP/1.1\r\n\r\n";
    http_header_free(c->request);
    c->request = http_header_parse_request(text.c_str());
    ASSERT_NE(c->request, nullptr);
    EXPECT_EQ(protocol_ftp(c), 1);
    EXPECT_EQ(c->cache_entry, nullptr);
    EXPECT_TRUE(has(h.log(), "CMD USER alice"));
}

// The read callback counts each block against the download allowance; the
// unlimited allowance is never counted down, so no size of file ends it.
TEST(ftp_read_callback, AllowanceTable)
{
    struct Case {
        uint32_t allowance;
        int block;
        int result;
        uint32_t left;
        bool failed;
    } cases[] = {
        { CONNECTION_UNLIMITED, 1 << 20, 0, CONNECTION_UNLIMITED, false },
        { 100, 50, 0, 50, false },
        { 100, 100, -1, 0, true },
        { 100, 101, -1, 0, true },
    };
    for (const Case &c : cases) {
        CONNECTION_T *connection = connection_new();
        std::string block(static_cast<size_t>(c.block), 'b');
        connection->download_allowance = c.allowance;
        EXPECT_EQ(protocol_ftp_read_callback(connection, c.block, block.data()), c.result)
            << c.allowance << " " << c.block;
        EXPECT_EQ(connection->download_allowance, c.left);
        EXPECT_EQ(connection->server_bytes, static_cast<uint32_t>(c.block));
        EXPECT_EQ((connection->flags & CONN_FAILED) != 0, c.failed);
        connection_free(connection);
    }
}
