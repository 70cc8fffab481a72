// url_command_extract on connections built by hand: the commands of the
// Host line, of the first path segment and of an absolute host; the
// Referer's commands and the redirect that carries them, written to a
// socket pair standing in for the client.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "conn.h"
#include "connection.h"
#include "header.h"
#include "socket.h"
#include "test_net.h"
#include "test_url_commands.h"
#include "test_util.h"
#include "urlcommand.h"

namespace {

// Maps a null pointer to "(null)", so the tables can name a field that must stay unset and still
// compare it as a string with EXPECT_EQ.
std::string text_of(const char *s)
{
    return s != nullptr ? s : "(null)";
}

class url_command_extract_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With SIGPIPE ignored, a write to a socket whose peer is closed returns an error instead
        // of ending the whole test binary.
        signal(SIGPIPE, SIG_IGN);
        connection = connection_new();
        connection->ip = strdup("127.0.0.1");
        // The connection gets one end of the pair as its client, and the other end is left in
        // browser. pending_bytes reads from browser whatever the extraction wrote back.
        connection->client = socket_pair_new(&browser);
        ASSERT_NE(connection->client, nullptr);
    }
    void TearDown() override
    {
        connection_test_free(connection);
        close(browser);
    }

    // Parses the request head (lines joined with CRLF) into the connection
    // and runs the extraction.
    int extract(const std::string &head)
    {
        // Dropping the previous request first lets one test call extract several times on the same
        // connection, as the table loops do.
        http_header_free(connection->request);
        // The appended CRLF adds the empty line that ends the head, since each head string already
        // ends its last line with CRLF.
        connection->request = http_header_parse_request((head + "\r\n").c_str());
        EXPECT_NE(connection->request, nullptr) << head;
        // -1 matches neither 0 nor 1, the results the tests expect, so a head that fails to parse
        // also fails the caller's check.
        if (connection->request == nullptr)
            return -1;
        // The tests expect 1 when the request goes on and 0 when a redirect was written to the
        // client instead.
        return url_command_extract(connection);
    }

    CONNECTION_T *connection = nullptr;
    int browser = -1;
};

} // namespace

TEST_F(url_command_extract_test, RequestCommandsFromHostPathAndAbsoluteHost)
{
    // Request head; commands; then host, Host value, path and URL text
    // after the extraction.
    struct Case {
        const char *head;
        const char *commands;
        const char *host;
        const char *host_header;
        const char *path;
        // url stays null for origin-form requests. For an absolute one it is rebuilt without the
        // labels and always with a port, 80 when none is given.
        const char *url;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: xx--fresh.xx--template[blocked].127.0.0.1:8081\r\n",
         "fresh|template[blocked]", "(null)", "127.0.0.1:8081", "/a", "(null)"},
        {"GET /%78x--fresh./a/b HTTP/1.1\r\n", "fresh", "(null)", "(null)", "/a/b", "(null)"},
        {"GET /xx--fresh.xx--raw.rest/a HTTP/1.1\r\n", "fresh|raw", "(null)", "(null)", "/a",
         "(null)"},
        {"GET /xx--fresh./ HTTP/1.1\r\n", "fresh", "(null)", "(null)", "/", "(null)"},
        // No second "/": the first segment is not looked at.
        {"GET /xx--fresh. HTTP/1.1\r\n", "", "(null)", "(null)", "/xx--fresh.", "(null)"},
        {"GET /plain/a HTTP/1.1\r\n", "", "(null)", "(null)", "/plain/a", "(null)"},
        {"GET /xx--nodot/a HTTP/1.1\r\n", "", "(null)", "(null)", "/xx--nodot/a", "(null)"},
        {"GET http://xx--fresh.xx--template[blocked].example.com/p?q=1 HTTP/1.1\r\n",
         "fresh|template[blocked]", "example.com", "(null)", "/p?q=1",
         "http://example.com:80/p?q=1"},
        {"GET http://XX--Fresh.example.com:8080/ HTTP/1.1\r\n", "fresh", "example.com", "(null)",
         "/", "http://example.com:8080/"},
        {"GET http://example.com/ HTTP/1.1\r\n", "", "example.com", "(null)", "/",
         "http://example.com:80/"},
    };

    // The same connection serves every case, so a case expecting "" also shows that the commands
    // of the case before did not linger. In "/%78x--fresh./a/b" the first segment is decoded
    // before labels are looked for, and the path keeps "/a/b".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(extract(c.head), 1);
        HEADER *request = connection->request;
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(url_commands_text(connection->url_commands), c.commands);
        EXPECT_EQ(text_of(request->host), c.host);
        EXPECT_EQ(text_of(request->host_header), c.host_header);
        EXPECT_EQ(text_of(request->path), c.path);
        EXPECT_EQ(text_of(request->url), c.url);
    }
    EXPECT_EQ(pending_bytes(browser), "");
}

TEST_F(url_command_extract_test, RunsTwiceAndFreesEarlierCommands)
{
    EXPECT_EQ(extract("GET http://xx--fresh.example.com/ HTTP/1.1\r\n"), 1);
    EXPECT_EQ(url_commands_text(connection->url_commands), "fresh");
    // The second run over the same request finds the labels gone.
    EXPECT_EQ(url_command_extract(connection), 1);
    // With no labels left, the second run sets url_commands to null, so the "fresh" array of the
    // first run is not kept.
    EXPECT_EQ(connection->url_commands, nullptr);
}

TEST_F(url_command_extract_test, AbsoluteUrlTextIsCut)
{
    std::string options(1000, 'o');
    // The options are 1000 characters and the path 5000, so the rebuilt URL text runs past the
    // limit while the command keeps its options whole.
    EXPECT_EQ(extract("GET http://xx--t[" + options + "].example.com/" + std::string(5000, 'p') +
                      " HTTP/1.1\r\n"),
              1);
    EXPECT_EQ(url_commands_text(connection->url_commands), "t[" + options + "]");
    EXPECT_EQ(std::string(connection->request->url),
              ("http://example.com:80/" + std::string(5000, 'p')).substr(0, 4095));
}

TEST_F(url_command_extract_test, RefererOnGetRedirects)
{
    // The request has no commands of its own and the Referer has one, so the extraction answers
    // the client itself and returns 0.
    EXPECT_EQ(extract("GET http://127.0.0.1:8081/page HTTP/1.1\r\n"
                      "Referer: http://xx--bypass.127.0.0.1:8081/\r\n"),
              0);
    EXPECT_EQ(connection->url_commands, nullptr);
    std::string reply = pending_bytes(browser);
    EXPECT_EQ(reply.rfind("HTTP/1.1 302 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nLocation: http://xx--bypass.127.0.0.1:8081/page\r\n"),
              std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
    // The head ends with its blank line and Content-Length is 0, so no body follows the redirect.
    EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
}

TEST_F(url_command_extract_test, RefererOnPostBecomesTheRequestsCommands)
{
    // A POST gets no redirect; instead, the Referer's commands, in their order, become the
    // request's own.
    EXPECT_EQ(extract("POST http://127.0.0.1:8081/form HTTP/1.1\r\n"
                      "Referer: http://xx--bypass[-f].xx--fresh.127.0.0.1:8081/\r\n"),
              1);
    EXPECT_EQ(url_commands_text(connection->url_commands), "bypass[-f]|fresh");
    EXPECT_EQ(text_of(connection->request->referer), "http://127.0.0.1%3a8081/");
    EXPECT_EQ(pending_bytes(browser), "");
}

TEST_F(url_command_extract_test, OwnCommandsWinOverTheReferers)
{
    // The request's own "raw" label is kept and the Referer's "bypass" is not added, yet the
    // Referer is still rewritten without its labels.
    EXPECT_EQ(extract("GET http://xx--raw.127.0.0.1:8081/page HTTP/1.1\r\n"
                      "Referer: http://xx--bypass.127.0.0.1:8081/\r\n"),
              1);
    EXPECT_EQ(url_commands_text(connection->url_commands), "raw");
    EXPECT_EQ(text_of(connection->request->referer), "http://127.0.0.1%3a8081/");
    EXPECT_EQ(pending_bytes(browser), "");
}

TEST_F(url_command_extract_test, RefererRewriteAndOddReferers)
{
    // Referer value; result; commands; the Referer afterwards.
    struct Case {
        std::string referer;
        const char *commands;
        std::string after;
    } cases[] = {
        {"http://xx--bypass.127.0.0.1:8081/?a=b&c", "bypass",
         "http://127.0.0.1%3a8081/%3fa%3db%26c"},
        // No "://": the whole value is looked at.
        {"xx--fresh.example.com/", "fresh", "http://example.com/"},
        {"http://example.com/", "", "http://example.com/"},
        {"http://xx--nodot", "", "http://xx--nodot"},
        {"http://%78x--fresh.example.com/", "fresh", "http://example.com/"},
        // Control bytes in a label: the Referer is left alone.
        {"http://xx--bypass%0d%0aX-Injected:%20y.127.0.0.1:8081/", "",
         "http://xx--bypass%0d%0aX-Injected:%20y.127.0.0.1:8081/"},
        {"http://" + std::string(8000, 'a'), "", "http://" + std::string(8000, 'a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.referer.substr(0, 80));
        // POST, so no redirect is sent.
        EXPECT_EQ(extract("POST http://127.0.0.1:8081/form HTTP/1.1\r\nReferer: " + c.referer +
                          "\r\n"),
                  1);
        EXPECT_EQ(url_commands_text(connection->url_commands), c.commands);
        // The header line parser keeps at most 4095 characters of a line.
        EXPECT_EQ(text_of(connection->request->referer), c.after.substr(0, 4095 - 9));
    }
    EXPECT_EQ(pending_bytes(browser), "");
}

TEST_F(url_command_extract_test, InjectedRefererOnGetSendsNothing)
{
    EXPECT_EQ(extract("GET http://127.0.0.1:8081/page HTTP/1.1\r\n"
                      "Referer: http://xx--bypass%0d%0aX-Injected:%20y.127.0.0.1:8081/\r\n"),
              1);
    // The Referer's only label holds control bytes once decoded, so there is nothing to carry: no
    // commands and no redirect.
    EXPECT_EQ(connection->url_commands, nullptr);
    EXPECT_EQ(pending_bytes(browser), "");
}

TEST_F(url_command_extract_test, OriginFormRedirectTakesPortFromHost)
{
    // In origin form, the redirect takes its host from the Host line, keeping the port as given.
    EXPECT_EQ(extract("GET /path HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n"
                      "Referer: http://xx--bypass.127.0.0.1:8081/\r\n"),
              0);
    std::string reply = pending_bytes(browser);
    EXPECT_NE(reply.find("\r\nLocation: http://xx--bypass.127.0.0.1:8081/path\r\n"),
              std::string::npos) << reply;

    // A Host without a port gets ":80" in the Location, as in "xx--fresh.example.com:80/path".
    EXPECT_EQ(extract("GET /path HTTP/1.1\r\nHost: example.com\r\n"
                      "Referer: http://xx--fresh.example.com/\r\n"),
              0);
    reply = pending_bytes(browser);
    EXPECT_NE(reply.find("\r\nLocation: http://xx--fresh.example.com:80/path\r\n"),
              std::string::npos) << reply;
}

TEST_F(url_command_extract_test, LongRedirectLocationIsCutAndClean)
{
    std::string options(3000, 'o');
    // Labels of 3015 characters, the host and a 3001-character path together exceed the
    // 4095-character Location value.
    EXPECT_EQ(extract("GET http://127.0.0.1:8081/" + std::string(3000, 'p') + " HTTP/1.1\r\n"
                      "Referer: http://xx--template[" + options + "].127.0.0.1:8081/\r\n"),
              0);
    std::string reply = pending_bytes(browser);
    size_t at = reply.find("\r\nLocation: ");
    ASSERT_NE(at, std::string::npos);
    size_t end = reply.find("\r\n", at + 2);
    // at points at the CRLF before "Location: ", 12 characters with it, so end - at - 12 is the
    // length of the value.
    EXPECT_EQ(end - at - 12, 4095u);
    // Stopping four bytes short keeps reply[i + 1] inside the string. Every CR must be followed by
    // LF, and no other control byte or DEL may appear, so the cut leaves no partial line break in
    // the head.
    for (size_t i = 0; i + 4 < reply.size(); i++) {
        unsigned char c = (unsigned char)reply[i];
        if (c == '\r') {
            EXPECT_EQ(reply[i + 1], '\n');
        } else if (c != '\n') {
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << i;
        }
    }
}
