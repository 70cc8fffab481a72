// The web interface's entry: which requests it takes, the Referer check
// and its security lines, the proxy host name, the permission refusal's
// log entry, the login token and xatoi.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "base64.h"
#include "connection.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "interface.h"
#include "listen.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "section.h"
#include "socket.h"

#include "test_net.h"
#include "test_util.h"

namespace {

// A request record with the given type, path, host and Host line.
HEADER *request_new(int type, const char *path, const char *host, const char *host_line)
{
    HEADER *request = header_new();
    request->type = type;
    request->method = xstrdup("GET");
    request->path = path != nullptr ? xstrdup(path) : nullptr;
    request->host = host != nullptr ? xstrdup(host) : nullptr;
    request->host_header = host_line != nullptr ? xstrdup(host_line) : nullptr;
    return request;
}

TEST(interface, RequestForms)
{
    const std::string name = INTERFACE_HOSTNAME;
    struct {
        const char *label;
        int type;
        std::string path;
        const char *host;
        const char *host_line;
        bool taken;
        int type_after;
    } cases[] = {
        {"path form", HEADER_DIRECT_REQUEST, "/" + name + "/config", nullptr, nullptr, true,
         HEADER_DIRECT_REQUEST},
        {"path form, name alone", HEADER_DIRECT_REQUEST, "/" + name, nullptr, nullptr, true,
         HEADER_DIRECT_REQUEST},
        {"path form prefix over N characters", HEADER_DIRECT_REQUEST, "/" + name + "x", nullptr,
         nullptr, true, HEADER_DIRECT_REQUEST},
        {"path form any case", HEADER_DIRECT_REQUEST, "/TALLOWFEN.Proxy/", nullptr, nullptr, true,
         HEADER_DIRECT_REQUEST},
        {"part of the name", HEADER_DIRECT_REQUEST, "/" + name.substr(0, 5), nullptr, nullptr,
         false, HEADER_DIRECT_REQUEST},
        {"Host line any case", HEADER_DIRECT_REQUEST, "/config", nullptr, "Tallowfen.PROXY", true,
         HEADER_PROXY_REQUEST},
        {"Host line with port", HEADER_DIRECT_REQUEST, "/config", nullptr, "tallowfen.proxy:80",
         false, HEADER_DIRECT_REQUEST},
        {"Host line with a dot", HEADER_DIRECT_REQUEST, "/config", nullptr, "tallowfen.proxy.",
         false, HEADER_DIRECT_REQUEST},
        {"absolute host", HEADER_PROXY_REQUEST, "/config", "tallowfen.proxy", nullptr, true,
         HEADER_PROXY_REQUEST},
        {"other absolute host", HEADER_PROXY_REQUEST, "/tallowfen.proxy/", "example.test", nullptr,
         false, HEADER_PROXY_REQUEST},
        {"never CONNECT", HEADER_CONNECT, "", "tallowfen.proxy", "tallowfen.proxy", false,
         HEADER_CONNECT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CONNECTION_T *connection = connection_new();
        connection->request = request_new(c.type, c.path.c_str(), c.host, c.host_line);
        EXPECT_EQ(interface_request(connection), c.taken);
        EXPECT_EQ(connection->request->type, c.type_after);
        http_header_free(connection->request);
        connection->request = nullptr;
        connection_free(connection);
    }
}

TEST(interface, RefererCheckAndItsSecurityLines)
{
    LogCapture capture;
    capture.start(LOG_SECURITY);
    snprintf(proxyhost, sizeof(proxyhost), "%s", "gate.test");
    std::string long_referer = "http://" + std::string(4000, 'x');
    // The proxy listens on 8080; the rows marked so on 80 too.
    const socklist_t saved[2] = {socklist[0], socklist[1]};
    socklist[0] = socklist_t{1, -1, 8080, nullptr};
    struct {
        const char *label;
        const char *referer;
        int accepted;
        const char *line;
        bool listens_on_80 = false;
    } cases[] = {
        {"absent", nullptr, 0, "web interface request without referer"},
        {"interface", "http://tallowfen.proxy/", 1, nullptr},
        {"interface any case with port", "HTTP://TALLOWFEN.PROXY:8080/x", 1, nullptr},
        {"proxy host name and its port", "http://gate.test:8080/config", 1, nullptr},
        {"proxy host name any case, port alone", "HTTP://GATE.TEST:8080", 1, nullptr},
        {"proxy port then query", "http://gate.test:8080?a=1", 1, nullptr},
        {"proxy port then fragment", "http://gate.test:8080#a", 1, nullptr},
        {"another port of the host", "http://gate.test:3000/config", 0,
         "web interface request from invalid referer (http://gate.test:3000/config)"},
        {"no port, nothing on 80", "http://gate.test/config", 0, nullptr},
        {"no port, no path, nothing on 80", "http://gate.test", 0, nullptr},
        {"port 80 when nothing listens there", "http://gate.test:80/", 0, nullptr},
        {"no port, listening on 80", "http://gate.test/config", 1, nullptr, true},
        {"port 80, listening on 80", "http://gate.test:80/", 1, nullptr, true},
        {"empty port", "http://gate.test:/", 0, nullptr, true},
        {"port with a sign", "http://gate.test:+8080/", 0, nullptr},
        {"port with a blank", "http://gate.test: 8080/", 0, nullptr},
        {"port that overflows", "http://gate.test:18446744073709559696/", 0, nullptr},
        {"port beyond 65535", "http://gate.test:73616/", 0, nullptr},
        {"port then a host", "http://gate.test:8080@evil.test/", 0, nullptr},
        {"port then more name", "http://gate.test:8080.evil.test/", 0, nullptr},
        {"look-alike host", "http://gate.test.evil:8080/", 0, nullptr},
        {"look-alike host, no port", "http://gate.test.evil/", 0, nullptr, true},
        {"longer host", "http://tallowfen.proxy.evil/", 0,
         "web interface request from invalid referer (http://tallowfen.proxy.evil/)"},
        {"name without slash", "http://tallowfen.proxy", 0,
         "web interface request from invalid referer (http://tallowfen.proxy)"},
        {"scheme alone", "http://", 0, "web interface request from invalid referer (http://)"},
        {"4 KB", long_referer.c_str(), 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        socklist[1] = c.listens_on_80 ? socklist_t{1, -1, 80, nullptr} : saved[1];
        CONNECTION_T *connection = connection_new();
        connection->request = request_new(HEADER_PROXY_REQUEST, "/", "tallowfen.proxy", nullptr);
        if (c.referer != nullptr)
            connection->request->referer = xstrdup(c.referer);
        logbuffer_clear(log_ring());
        EXPECT_EQ(interface_check_referer(connection), c.accepted);
        if (c.line != nullptr) {
            EXPECT_EQ(ring_lines_with(c.line), 1);
        }
        EXPECT_EQ(ring_lines_with("web interface request"), c.accepted ? 0 : 1);
        http_header_free(connection->request);
        connection->request = nullptr;
        connection_free(connection);
    }
    socklist[0] = saved[0];
    socklist[1] = saved[1];
    proxyhost[0] = '\0';
}

TEST(interface, ProxyHostnameFromOptionThenSection)
{
    GeneralSection *saved = general_section;
    general_section = nullptr;
    proxyhost[0] = '\0';
    EXPECT_EQ(proxy_hostname(), "");

    general_section = new GeneralSection();
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<tallowfen><general><hostname>proxy.test</hostname><tempdir>/tmp</tempdir>"
                        "<linelength>80</linelength><poolsize>20</poolsize>"
                        "<pooltimeout>60</pooltimeout></general></tallowfen>"),
              tinyxml2::XML_SUCCESS);
    general_section->load(&doc, 1);
    EXPECT_EQ(proxy_hostname(), "proxy.test");
    snprintf(proxyhost, sizeof(proxyhost), "%s", "option.test");
    EXPECT_EQ(proxy_hostname(), "option.test");
    proxyhost[0] = '\0';
    general_section = saved;
}

TEST(interface, RefusalWithoutPermissionFillsTheEntryOnly)
{
    int peer = -1;
    CONNECTION_T *connection = connection_new();
    connection->client = socket_pair_new(&peer);
    ASSERT_NE(connection->client, nullptr);
    connection->ip = strdup("127.0.0.2");
    connection->request = request_new(HEADER_PROXY_REQUEST, "/config", "tallowfen.proxy", nullptr);
    connection->permissions = PERMIT_PROXY;

    interface_handle_request(connection);
    EXPECT_EQ(connection->logentry.cache_code, 9);
    EXPECT_EQ(connection->logentry.peer_code, 1);
    EXPECT_STREQ(connection->logentry.peer, "tallowfen");
    EXPECT_EQ(connection->logentry.status, 403);

    connection_test_free(connection);
    close(peer);
}

TEST(interface, LoginTokenIsAPureFunctionOfTheCredentials)
{
    std::string token = interface_login_token("admin", "s3cret");
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(interface_login_token("admin", "s3cret"), token);
    EXPECT_NE(interface_login_token("admin", "s3creT"), token);
    EXPECT_NE(interface_login_token("admim", "s3cret"), token);
    EXPECT_EQ(token.find_first_of(";, =\r\n"), std::string::npos);

    std::vector<std::thread> threads;
    std::vector<int> same(8, 0);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&same, &token, t] {
            for (int i = 0; i < 200; i++)
                same[t] += interface_login_token("admin", "s3cret") == token;
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(same[t], 200) << t;
    // Credentials past the text bound still give a token.
    EXPECT_FALSE(interface_login_token(std::string(2000, 'u'), "p").empty());
}

// "/xml" and "/ldapcache" take the web login as the cookie or as Basic
// credentials; nothing else, and no credentials bigger than the login text.
TEST(interface, LoginPresentByCookieOrBasic)
{
    const std::string long_password(1021, 'p');   // "u:" and it fill 1023 bytes
    auto basic = [](const std::string &credentials) {
        std::vector<char> out((credentials.size() + 2) / 3 * 4 + 1);
        to64frombits(out.data(), credentials.data(), static_cast<int>(credentials.size()));
        return "Basic " + std::string(out.data());
    };
    struct {
        const char *label;
        std::string user, password;
        std::string authorization;   // empty: none
        std::string cookie;          // empty: none
        bool present;
    } cases[] = {
        {"no web login", "", "", "", "", true},
        {"user alone is no web login", "admin", "", "", "", true},
        {"nothing sent", "admin", "s3cret", "", "", false},
        {"Basic", "admin", "s3cret", basic("admin:s3cret"), "", true},
        {"Basic, scheme in other case", "admin", "s3cret", "bASIC YWRtaW46czNjcmV0", "", true},
        {"Basic, wrong password", "admin", "s3cret", basic("admin:s3cre"), "", false},
        {"Basic, password with more", "admin", "s3cret", basic("admin:s3cret\n"), "", false},
        {"Basic, NUL inside", "admin", "s3cret", basic(std::string("admin:s3cret\0x", 14)), "",
         false},
        {"Basic, user only", "admin", "s3cret", basic("admin"), "", false},
        {"Basic, broken", "admin", "s3cret", "Basic YWRtaW46czNjcmV0!", "", false},
        {"Basic, empty", "admin", "s3cret", "Basic ", "", false},
        {"another scheme", "admin", "s3cret", "Digest YWRtaW46czNjcmV0", "", false},
        {"cookie", "admin", "s3cret", "", "login=" + interface_login_token("admin", "s3cret"), true},
        {"cookie of another login", "admin", "s3cret", "",
         "login=" + interface_login_token("admin", "other"), false},
        {"longest Basic that fits", "u", long_password, basic("u:" + long_password), "", true},
        {"Basic one byte over", "u", long_password + "p", basic("u:" + long_password + "p"), "",
         false},
        {"Basic of 64 KiB", "admin", "s3cret", basic(std::string(65536, 'a')), "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CONNECTION_T *connection = connection_new();
        connection->request = request_new(HEADER_PROXY_REQUEST, "/xml", "tallowfen.proxy", nullptr);
        connection->interface_user = c.user;
        connection->interface_password = c.password;
        if (!c.authorization.empty())
            connection->request->authorization = xstrdup(c.authorization.c_str());
        if (!c.cookie.empty())
            connection->request->lines.push_back(HTTP_HEADER{1, "Cookie", c.cookie});
        EXPECT_EQ(interface_login_present(connection), c.present);
        http_header_free(connection->request);
        connection->request = nullptr;
        connection_free(connection);
    }
}

TEST(interface, Xatoi)
{
    struct {
        const char *text;
        int value;
    } cases[] = {
        {"", -1}, {"12x", 12}, {"x", 0}, {"-3", -3}, {" 7", 7},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"2147483648", INT_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xatoi(c.text), c.value) << c.text;
}

} // namespace
