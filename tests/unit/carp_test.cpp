// CARP: the hash against values worked out by hand, and peer selection by
// hash (the same URL always the same choice, the proxy's own hash sending
// requests direct).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conn.h"
#include "connection.h"
#include "forward.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "mem.h"
#include "section.h"
#include "xml.h"
#include "test_forward.h"
#include "test_sections.h"

namespace {

class carp : public ForwardTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(forward_setup("self.example.net"));
        *section->carpmode = 1;
    }

    void TearDown() override
    {
        forward_teardown();
        sectionxml.reset();
    }

    void peers(const std::vector<std::string> &hosts)
    {
        Subsection &subsection = section->subsections[0];
        subsection.items.clear();
        for (const std::string &host : hosts) {
            Item item(subsection);
            item.fields[0].ivalue = 1;
            item.fields[4].text = host;
            item.fields[8].ivalue = 3128;
            item.fields[11].ivalue = FORWARD_HTTP_PROXY;
            item.fields[12].ivalue = FORWARD_PROTOCOL_HTTP | FORWARD_PROTOCOL_CONNECT;
            subsection.items.push_back(item);
        }
        section->write_lock();
        section->update();
        section->unlock();
    }

    // forward_do for a GET of the URL (or a CONNECT to host:443): the
    // chosen host, or "direct".
    std::string choose(const char *host, const char *path, bool connect = false)
    {
        HEADER *header = header_new();
        header->type = connect ? HEADER_CONNECT : HEADER_PROXY_REQUEST;
        header->scheme = xstrdup(connect ? "connect" : "http");
        header->host = xstrdup(host);
        header->port = connect ? 443 : 80;
        header->path = xstrdup(path);
        header_complete(header);
        http_header_free(connection->request);
        connection->request = header;
        connection->forward_type = FORWARD_DIRECT;
        connection->flags = 0;
        connection->logentry.Reset();
        section->forward_do(connection);
        if (connection->forward_type == FORWARD_DIRECT)
            return "direct";
        return connection->forward_host;
    }
};

struct HashCase {
    const char *url;
    const char *member;
    uint32_t modulus;
    uint32_t expect;
};

TEST_F(carp, hash_values)
{
    const HashCase cases[] = {
        {"http://www.example.com/", "proxy1.example.net", 0, 3838641542u},
        {"http://www.example.com/", "proxy2.example.net", 0, 3208725860u},
        {"http://www.example.com/", "", 0, 1939294836u},
        {"http://www.example.com/", "proxy1.example.net", 1000, 542u},
        // Bytes count as signed: unsigned ones would give 4287227486.
        {"http://\xe9.example/", "proxy1.example.net", 0, 651782734u},
        {"http://www.example.com/", "proxy1.example.net", 1, 0u},
    };
    for (const HashCase &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.member);
        *section->carpmodulus = c.modulus;
        EXPECT_EQ(section->carp_hash(c.url, c.member), c.expect);
    }
}

// The peer with the highest hash wins when it beats the proxy's own hash,
// for every URL, every time; else the request goes direct. CONN_CARP marks
// a choice made this way.
TEST_F(carp, choice_follows_the_hash)
{
    const std::vector<std::string> hosts = {"127.0.0.1", "localhost", "peer3.example.net"};
    peers(hosts);
    int direct = 0, forwarded = 0;
    for (int i = 0; i < 40; i++) {
        std::string path = "/object/" + std::to_string(i);
        std::string url = "http://www.example.com:80" + path;
        uint32_t best = 0;
        std::string expect = "direct";
        for (const std::string &host : hosts) {
            uint32_t score = section->carp_hash(url.c_str(), host.c_str());
            if (score > best) {
                best = score;
                expect = host;
            }
        }
        if (section->carp_hash(url.c_str(), proxyhost) >= best)
            expect = "direct";
        SCOPED_TRACE(url);
        for (int round = 0; round < 3; round++) {
            ASSERT_EQ(choose("www.example.com", path.c_str()), expect);
            EXPECT_EQ((connection->flags & CONN_CARP) != 0, expect != "direct");
        }
        (expect == "direct" ? direct : forwarded)++;
    }
    // Both outcomes occur among 40 URLs.
    EXPECT_GT(direct, 0);
    EXPECT_GT(forwarded, 0);
}

// CONNECT requests are not scored: under CARP they always go direct.
TEST_F(carp, connect_goes_direct)
{
    peers({"127.0.0.1", "localhost"});
    for (int i = 0; i < 20; i++) {
        std::string host = "host" + std::to_string(i) + ".example.com";
        EXPECT_EQ(choose(host.c_str(), "", true), "direct");
        EXPECT_EQ(connection->flags & CONN_CARP, 0u);
    }
}

// A modulus of 1 makes every hash 0: the proxy's own 0 is never beaten.
TEST_F(carp, modulus_one_goes_direct)
{
    peers({"127.0.0.1", "localhost"});
    *section->carpmodulus = 1;
    for (int i = 0; i < 20; i++) {
        std::string path = "/";
        path += std::to_string(i);
        EXPECT_EQ(choose("www.example.com", path.c_str()), "direct");
    }
}

} // namespace
