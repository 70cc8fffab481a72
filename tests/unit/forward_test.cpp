// Forwarding rules: which rule's peer forward_do writes into the
// connection, for one table of rule lists and requests on hand-built
// connections (no rule here uses ICP on the network, so nothing is sent),
// the peer login carried into the connection, the peer codes and the
// share of each peer among equals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "conn.h"
#include "connection.h"
#include "forward.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "section.h"
#include "xml.h"

#include "test_forward.h"
#include "test_sections.h"
#include "test_util.h"

namespace {

// One rule as the administrator enters it.
struct Rule {
    const char *host;
    int type = FORWARD_HTTP_PROXY;
    int protocols = FORWARD_PROTOCOL_HTTP | FORWARD_PROTOCOL_FTP | FORWARD_PROTOCOL_CONNECT;
    // The port -1 makes forward_do pick the port by peer type: the table expects 3128 for HTTP and
    // SOCKS 5 peers and 443 for CONNECT peers.
    int port = 8080;
    int icpmode = FORWARD_ICP_NONE;
    const char *profiles = "";
    const char *user = "";
    const char *password = "";
    const char *domain = "";
    int enabled = 1;
};

// What a request looks like to forward_do.
struct Request {
    const char *scheme = "http";    // "connect" makes a CONNECT request
    const char *host = "www.example.com";
    int port = 80;
    const char *path = "/";
};

// The section and the general section built from conf/section.xml, and
// one connection record. Everything is made and freed per test.
class forward : public ForwardTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(forward_setup(""));
        general_section = new GeneralSection();
        request({});
    }

    // general_section is not a member (the static hostname() reads it), so it is nulled after
    // deletion to leave no dangling pointer for the next test.
    void TearDown() override
    {
        forward_teardown();
        delete general_section;
        general_section = nullptr;
        sectionxml.reset();
    }

    // Replaces the items of subsection 0 with one item per rule, each field by position in the
    // order the configuration gives them: 0 enabled, 3 profiles, 4 host, 5 user, 6 password, 7
    // domain, 8 port, 9 icpmode, 11 type, 12 protocols. Groups (2), comment and icpport keep the
    // Item's defaults.
    void rules(const std::vector<Rule> &list)
    {
        Subsection &subsection = section->subsections[0];
        subsection.items.clear();
        for (const Rule &rule : list) {
            Item item(subsection);
            item.fields[0].ivalue = rule.enabled;
            item.fields[3].strlist = StringList(rule.profiles, ',');
            item.fields[4].text = rule.host;
            item.fields[5].text = rule.user;
            item.fields[6].text = rule.password;
            item.fields[7].text = rule.domain;
            item.fields[8].ivalue = rule.port;
            item.fields[9].ivalue = rule.icpmode;
            item.fields[11].ivalue = rule.type;
            item.fields[12].ivalue = rule.protocols;
            subsection.items.push_back(item);
        }
        // update() rebuilds section->rules from the items, and with them every down time, always
        // here between write_lock and unlock.
        section->write_lock();
        section->update();
        section->unlock();
    }

    // Only the scheme "connect" makes a CONNECT header; every other scheme, "HTTP" and "gopher"
    // included, makes a GET proxy request.
    void request(const Request &r)
    {
        HEADER *header = header_new();
        bool connect = strcmp(r.scheme, "connect") == 0;
        header->type = connect ? HEADER_CONNECT : HEADER_PROXY_REQUEST;
        header->method = xstrdup(connect ? "CONNECT" : "GET");
        header->scheme = xstrdup(r.scheme);
        header->host = xstrdup(r.host);
        header->port = r.port;
        header->path = xstrdup(r.path);
        // header_complete runs before the header goes onto the connection; the CARP test later
        // reads the request's url from it.
        header_complete(header);
        // The connection owns its request, so the previous header is freed before the new one
        // takes its place.
        http_header_free(connection->request);
        connection->request = header;
    }

    // The table shows -H (proxyhost) wins over this name when set: with -H "self" and hostname
    // "peer-a", rule A is still chosen.
    static void hostname(const char *name)
    {
        general_section->options[GENERAL_OPTION_HOSTNAME].text = name;
    }

    // A new request on the connection, as the pipeline opens it: direct,
    // the peer of the last request forgotten.
    void reset()
    {
        // forward_host belongs to the connection and is freed here; a previous choice's flags
        // (such as CONN_CARP) and log entry are dropped, so the next call's results stand alone.
        connection->forward_type = FORWARD_DIRECT;
        free(connection->forward_host);
        connection->forward_host = nullptr;
        connection->forward_port = 0;
        connection->flags = 0;
        connection->logentry.Reset();
    }

    // forward_do on a fresh request; "host:port" of the peer, or "direct".
    std::string choose()
    {
        // The result is "direct" when forward_type stays FORWARD_DIRECT, else e.g. "peer-a:8080".
        reset();
        section->forward_do(connection);
        if (connection->forward_type == FORWARD_DIRECT)
            return "direct";
        return std::string(connection->forward_host) + ":" +
               std::to_string(connection->forward_port);
    }
};

// A case of the table: rules, request, connection state and own names, and
// the one answer forward_do must give every time.
struct Case {
    const char *name;
    std::vector<Rule> rules;
    Request request;
    uint32_t flags = 0;
    // Bypass bits; only BYPASS_FORWARD sends the request direct, as the "other bypass bits" case
    // shows.
    uint32_t bypass = 0;
    int enabled = 1;
    const char *minus_h = "";       // -H
    // The own name is compared case for case: "PEER-A" does not match "peer-a", so that rule is
    // still chosen.
    const char *hostname = "self";  // the general section's host name
    const char *expect;
};

// Rules keep every default: HTTP proxy, all three protocol bits, port 8080, no ICP, enabled.
const Rule A = {"peer-a"};
const Rule B = {"peer-b"};
// An empty host stops the walk: rules after it are not considered, and if it comes first the
// request goes direct. Only when the own name is itself empty is such a rule skipped instead.
const Rule EMPTY = {""};
// Takes the rule by value, so A and B stay unchanged for the other cases.
Rule with(Rule rule, int type, int protocols, int port = 8080, int icpmode = FORWARD_ICP_NONE)
{
    rule.type = type;
    rule.protocols = protocols;
    rule.port = port;
    rule.icpmode = icpmode;
    return rule;
}

const Request GET = {};
const Request FTP = {"ftp", "ftp.example.com", 21, "/pub/"};
const Request GOPHER = {"gopher", "gopher.example.com", 70, "/"};
const Request CONNECT = {"connect", "secure.example.com", 443, ""};
// An upper-case scheme still counts as HTTP for the HTTP bit.
const Request UPPER_HTTP = {"HTTP", "www.example.com", 80, "/"};

// A rule with the HTTP bit serves any scheme but ftp and CONNECT. A rule with no bits serves only
// schemes that are neither HTTP nor ftp.
const int HTTP = FORWARD_PROTOCOL_HTTP;
const int FTPBIT = FORWARD_PROTOCOL_FTP;
const int CONNECTBIT = FORWARD_PROTOCOL_CONNECT;

// Each case leaves just one candidate peer, so all draws agree. Under CONN_HTTPS, HTTP proxy peers
// are skipped while CONNECT and SOCKS peers stay. Under CONN_REVALIDATE, only HTTP peers with an
// ICP mode are skipped. A disabled rule or one named like the proxy itself is passed over and the
// walk goes on.
const std::vector<Case> CASES = {
    {"no rules", {}, GET, 0, 0, 1, "", "self", "direct"},
    {"option 0 off", {A}, GET, 0, 0, 0, "", "self", "direct"},
    {"bypass letter p", {A}, GET, 0, BYPASS_FORWARD, 1, "", "self", "direct"},
    {"other bypass bits", {A}, GET, 0, BYPASS_URLFILTER, 1, "", "self", "peer-a:8080"},
    {"disabled rule", {Rule{"peer-a", 0, 7, 8080, 0, "", "", "", "", 0}, B}, GET, 0, 0, 1, "",
     "self", "peer-b:8080"},
    {"empty host ends the walk", {A, EMPTY, B}, GET, 0, 0, 1, "", "self", "peer-a:8080"},
    {"empty host first", {EMPTY, A}, GET, 0, 0, 1, "", "self", "direct"},
    {"own name from -H", {A, EMPTY}, GET, 0, 0, 1, "peer-a", "self", "direct"},
    {"-H before hostname", {A}, GET, 0, 0, 1, "self", "peer-a", "peer-a:8080"},
    {"own name from hostname", {A, B}, GET, 0, 0, 1, "", "peer-a", "peer-b:8080"},
    {"own name exact", {A}, GET, 0, 0, 1, "", "PEER-A", "peer-a:8080"},
    {"empty own name skips empty host", {EMPTY, B}, GET, 0, 0, 1, "", "", "peer-b:8080"},
    {"http bit, http", {with(A, 0, HTTP)}, GET, 0, 0, 1, "", "self", "peer-a:8080"},
    {"http bit, HTTP", {with(A, 0, HTTP)}, UPPER_HTTP, 0, 0, 1, "", "self", "peer-a:8080"},
    {"http bit, ftp", {with(A, 0, HTTP)}, FTP, 0, 0, 1, "", "self", "direct"},
    {"http bit, other scheme", {with(A, 0, HTTP)}, GOPHER, 0, 0, 1, "", "self", "peer-a:8080"},
    {"http bit, CONNECT", {with(A, FORWARD_CONNECT_PROXY, HTTP)}, CONNECT, 0, 0, 1, "", "self",
     "direct"},
    {"ftp bit, ftp", {with(A, 0, FTPBIT)}, FTP, 0, 0, 1, "", "self", "peer-a:8080"},
    {"ftp bit, http", {with(A, 0, FTPBIT)}, GET, 0, 0, 1, "", "self", "direct"},
    {"connect bit, CONNECT", {with(A, FORWARD_CONNECT_PROXY, CONNECTBIT)}, CONNECT, 0, 0, 1, "",
     "self", "peer-a:8080"},
    {"connect bit, http", {with(A, FORWARD_CONNECT_PROXY, CONNECTBIT)}, GET, 0, 0, 1, "", "self",
     "direct"},
    {"no bits, other scheme", {with(A, 0, 0)}, GOPHER, 0, 0, 1, "", "self", "peer-a:8080"},
    {"no bits, http", {with(A, 0, 0)}, GET, 0, 0, 1, "", "self", "direct"},
    {"https skips HTTP peers", {with(A, FORWARD_HTTP_PROXY, HTTP)}, GET, CONN_HTTPS, 0, 1, "",
     "self", "direct"},
    {"https takes CONNECT peers", {with(A, FORWARD_HTTP_PROXY, HTTP),
                                   with(B, FORWARD_CONNECT_PROXY, HTTP, -1)},
     GET, CONN_HTTPS, 0, 1, "", "self", "peer-b:443"},
    {"https takes SOCKS peers", {with(A, FORWARD_SOCKS5, HTTP)}, GET, CONN_HTTPS, 0, 1, "",
     "self", "peer-a:8080"},
    {"revalidation skips ICP HTTP peers",
     {with(A, FORWARD_HTTP_PROXY, HTTP, 8080, FORWARD_ICP_PARENT), B}, GET, CONN_REVALIDATE, 0, 1,
     "", "self", "peer-b:8080"},
    {"revalidation keeps plain HTTP peers", {A}, GET, CONN_REVALIDATE, 0, 1, "", "self",
     "peer-a:8080"},
    {"port -1, HTTP peer", {with(A, FORWARD_HTTP_PROXY, HTTP, -1)}, GET, 0, 0, 1, "", "self",
     "peer-a:3128"},
    {"port -1, SOCKS 5 peer", {with(A, FORWARD_SOCKS5, HTTP, -1)}, GET, 0, 0, 1, "", "self",
     "peer-a:3128"},
    {"port -1, CONNECT peer", {with(A, FORWARD_CONNECT_PROXY, HTTP, -1)}, GET, 0, 0, 1, "",
     "self", "peer-a:443"},
    {"port -1, CONNECT peer for CONNECT", {with(A, FORWARD_CONNECT_PROXY, CONNECTBIT, -1)},
     CONNECT, 0, 0, 1, "", "self", "peer-a:443"},
};

// Each case sets its own state at once, so nothing from the previous case (enabled, -H, hostname,
// bypass) carries over.
TEST_F(forward, rule_table)
{
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        rules(c.rules);
        request(c.request);
        *section->enabled = c.enabled;
        // snprintf copies -H into the fixed proxyhost buffer, cutting it to the buffer's size.
        snprintf(proxyhost, sizeof(proxyhost), "%s", c.minus_h);
        hostname(c.hostname);
        connection->bypass = c.bypass;
        // Ties are drawn at random: the one expected answer must come every
        // time.
        for (int i = 0; i < 20; i++) {
            reset();
            // The flags go on after reset(), which zeroes them.
            connection->flags = c.flags;
            section->forward_do(connection);
            std::string got = connection->forward_type == FORWARD_DIRECT
                                  ? "direct"
                                  : std::string(connection->forward_host) + ":" +
                                        std::to_string(connection->forward_port);
            ASSERT_EQ(got, c.expect) << "draw " << i;
        }
    }
}

// A SOCKS 4 rule on port 1080: the chosen rule's type becomes forward_type, one log line names the
// client and the peer, and a plain choice gives peer code 16 without CONN_CARP.
TEST_F(forward, choice_sets_kind_host_port_and_logs)
{
    rules({with(Rule{"peer-log"}, FORWARD_SOCKS4, HTTP, 1080)});
    EXPECT_EQ(choose(), "peer-log:1080");
    EXPECT_EQ(connection->forward_type, FORWARD_SOCKS4);
    EXPECT_EQ(ring_count("forwarding: [IP:10.1.2.3] forwarding to peer-log:1080"), 1);
    EXPECT_EQ(connection->logentry.peer_code, 16);
    EXPECT_EQ(connection->flags & CONN_CARP, 0u);

    // Going direct logs nothing and leaves the connection alone.
    std::string newest = ring_texts().front();
    *section->enabled = 0;
    // Direct because forwarding is off; the next choose() is direct because there are no rules.
    // Neither logs or sets a host or peer code.
    EXPECT_EQ(choose(), "direct");
    rules({});
    *section->enabled = 1;
    EXPECT_EQ(choose(), "direct");
    EXPECT_EQ(connection->forward_host, nullptr);
    EXPECT_EQ(connection->logentry.peer_code, 0);
    EXPECT_EQ(ring_texts().front(), newest);
}

// Under CARP the peer code is NONE and the connection carries CONN_CARP.
TEST_F(forward, carp_choice_peer_code)
{
    // The proxy's own name is "self", and CARP weighs it against each peer for the request URL.
    snprintf(proxyhost, sizeof(proxyhost), "self");
    *section->carpmode = 1;
    // A peer whose hash beats the proxy's own for the request URL.
    std::string url = connection->request->url;
    uint32_t own = section->carp_hash(url.c_str(), "self");
    std::string winner;
    // Tries peer-0 to peer-99 until one hashes above "self". With the URL fixed, the search gives
    // the same winner every run.
    for (int i = 0; winner.empty() && i < 100; i++) {
        std::string host = "peer-" + std::to_string(i);
        if (section->carp_hash(url.c_str(), host.c_str()) > own)
            winner = host;
    }
    ASSERT_FALSE(winner.empty());
    rules({Rule{winner.c_str()}});
    // Under CARP the chosen peer gets peer code 20 and the connection carries CONN_CARP.
    EXPECT_EQ(choose(), winner + ":8080");
    EXPECT_EQ(connection->logentry.peer_code, 20);
    EXPECT_NE(connection->flags & CONN_CARP, 0u);
}

// The login of one peer never reaches another: forward_do drops the
// connection's peer login first, and a chosen rule sets all three values,
// an empty one as absent.
TEST_F(forward, peer_login_per_request)
{
    // a has a full login, b none, and c a user only. The profiles on the connection select which
    // rule applies.
    Rule a = A;
    a.profiles = "a";
    a.user = "alice";
    a.password = "secret";
    a.domain = "CORP";
    Rule b = B;
    b.profiles = "b";
    Rule c = {"peer-c"};
    c.profiles = "c";
    c.user = "carol";
    rules({a, b, c});

    connection->profiles = StringList("a", ',');
    ASSERT_EQ(choose(), "peer-a:8080");
    ASSERT_NE(connection->proxy_user, nullptr);
    EXPECT_STREQ(connection->proxy_user, "alice");
    EXPECT_STREQ(connection->proxy_password, "secret");
    EXPECT_STREQ(connection->proxy_domain, "CORP");

    connection->profiles = StringList("b", ',');
    ASSERT_EQ(choose(), "peer-b:8080");
    // b's empty login fields come out as null, and a's login from the choice before is gone.
    EXPECT_EQ(connection->proxy_user, nullptr);
    EXPECT_EQ(connection->proxy_password, nullptr);
    EXPECT_EQ(connection->proxy_domain, nullptr);

    connection->profiles = StringList("a", ',');
    ASSERT_EQ(choose(), "peer-a:8080");
    // From a straight to c: c's user is set, while a's password and domain do not survive into c's
    // empty ones.
    connection->profiles = StringList("c", ',');
    ASSERT_EQ(choose(), "peer-c:8080");
    EXPECT_STREQ(connection->proxy_user, "carol");
    EXPECT_EQ(connection->proxy_password, nullptr);
    EXPECT_EQ(connection->proxy_domain, nullptr);

    // Early returns drop it too: bypass, forwarding off, no rule applies.
    const char *ways[] = {"bypass", "off", "none"};
    // Each way starts from a choice of peer-a so that a login is present, then checks that the
    // early return still clears it.
    for (const char *way : ways) {
        SCOPED_TRACE(way);
        connection->profiles = StringList("a", ',');
        ASSERT_EQ(choose(), "peer-a:8080");
        ASSERT_NE(connection->proxy_user, nullptr);
        if (strcmp(way, "bypass") == 0)
            connection->bypass = BYPASS_FORWARD;
        else if (strcmp(way, "off") == 0)
            *section->enabled = 0;
        else
            connection->profiles = StringList("z", ',');
        EXPECT_EQ(choose(), "direct");
        EXPECT_EQ(connection->proxy_user, nullptr);
        EXPECT_EQ(connection->proxy_password, nullptr);
        EXPECT_EQ(connection->proxy_domain, nullptr);
        // Bypass and enabled are restored so that the next way starts from a choice of peer-a.
        connection->bypass = 0;
        *section->enabled = 1;
    }
}

// Profile and group lists of a rule.
TEST_F(forward, groups_and_profiles)
{
    // The profile "!guests" keeps rule a away from connections in the guests profile.
    Rule a = A;
    a.profiles = "!guests";
    rules({a, B});
    Subsection &subsection = section->subsections[0];
    // Rule has no groups field, so rule a's groups (field 2) are set on its item directly, and
    // update() runs again to take them in.
    subsection.items.front().fields[2].strlist = StringList("staff", ',');
    section->write_lock();
    section->update();
    section->unlock();

    // In group staff but in profile guests: a is excluded, so B is chosen every time.
    connection->dirlist = StringList("staff", ',');
    connection->profiles = StringList("guests", ',');
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(choose(), "peer-b:8080");
    // With no profile, a and B tie and are drawn at random; 50 draws should show a at least once.
    connection->profiles = StringList("", ',');
    std::map<std::string, int> seen;
    for (int i = 0; i < 50; i++)
        seen[choose()]++;
    EXPECT_GT(seen["peer-a:8080"], 0);
    // Outside the staff group, a no longer applies.
    connection->dirlist = StringList("visitors", ',');
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(choose(), "peer-b:8080");
}

// Three equal peers share the requests.
TEST_F(forward, tie_shares)
{
    rules({A, B, Rule{"peer-c"}});
    std::map<std::string, int> seen;
    // With 10000 draws each share should be near 3333; the checks accept 2800 to 3800 per peer.
    const int draws = 10000;
    for (int i = 0; i < draws; i++)
        seen[choose()]++;
    ASSERT_EQ(seen.size(), 3u);
    for (const auto &entry : seen) {
        SCOPED_TRACE(entry.first);
        EXPECT_GE(entry.second, draws * 28 / 100);
        EXPECT_LE(entry.second, draws * 38 / 100);
    }
}

// Rebuilding the rules brings every down time back to 0.
TEST_F(forward, update_resets_down_times)
{
    rules({A});
    // set_status(…, 1) marks the rule down (get_status non-zero); 0 brings it back up.
    section->set_status(&section->rules.front(), 1);
    EXPECT_NE(section->get_status(&section->rules.front()), 0);
    section->set_status(&section->rules.front(), 0);
    EXPECT_EQ(section->get_status(&section->rules.front()), 0);
    section->set_status(&section->rules.front(), 1);
    section->write_lock();
    section->update();
    section->unlock();
    // After update(), the rule marked down above reads 0 again.
    EXPECT_EQ(section->get_status(&section->rules.front()), 0);
}

// Rules and options as a configuration file gives them, field by position.
TEST_F(forward, rules_from_a_configuration_document)
{
    auto doc = xml_document_new();
    ASSERT_EQ(doc->Parse("<tallowfen><forward>"
                         "<enabled>true</enabled><carpmode>carp</carpmode>"
                         "<carpmodulus>4000000000</carpmodulus>"
                         "<rule><enabled>true</enabled><comment>c</comment><groups>g1,g2</groups>"
                         "<profiles>p</profiles><host>10.0.0.7</host><user>u</user>"
                         "<password>pw</password><domain>D</domain><port>-1</port>"
                         "<icpmode>sibling</icpmode><icpport>4827</icpport><type>connect</type>"
                         "<protocols>ftp,connect</protocols></rule>"
                         "<rule><enabled>false</enabled><comment/><groups/><profiles/>"
                         "<host>h</host><user/><password/><domain/><port>8080</port>"
                         "<icpmode>parent</icpmode><icpport>3130</icpport><type>socks5</type>"
                         "<protocols>http</protocols></rule>"
                         "</forward></tallowfen>"),
              tinyxml2::XML_SUCCESS);
    *section->enabled = 0;
    // enabled was set to 0 just before, so reading 1 afterwards shows load() took it from the
    // document.
    section->load(doc.get(), 1);

    EXPECT_EQ(*section->enabled, 1);
    EXPECT_EQ(*section->carpmode, 1);
    // 4000000000 is above the signed 32-bit range but is kept whole as an unsigned value.
    EXPECT_EQ(*section->carpmodulus, 4000000000u);
    ASSERT_EQ(section->rules.size(), 2u);
    const Forward &a = section->rules.front();
    EXPECT_EQ(a.enabled, 1);
    EXPECT_EQ(a.comment, "c");
    EXPECT_EQ(a.groups, StringList("g1,g2", ','));
    EXPECT_EQ(a.profiles, StringList("p", ','));
    EXPECT_EQ(a.host, "10.0.0.7");
    EXPECT_EQ(a.user, "u");
    EXPECT_EQ(a.password, "pw");
    EXPECT_EQ(a.domain, "D");
    // The rule keeps port -1 as read; the port is chosen by type only when forward_do picks the
    // rule.
    EXPECT_EQ(a.port, -1);
    EXPECT_EQ(a.icpmode, FORWARD_ICP_SIBLING);
    EXPECT_EQ(a.icpport, 4827);
    EXPECT_EQ(a.type, FORWARD_CONNECT_PROXY);
    // The list "ftp,connect" becomes the OR of the two protocol bits.
    EXPECT_EQ(a.protocols, FORWARD_PROTOCOL_FTP | FORWARD_PROTOCOL_CONNECT);
    EXPECT_EQ(a.downtime, 0);
    const Forward &b = section->rules.back();
    EXPECT_EQ(b.enabled, 0);
    EXPECT_EQ(b.icpmode, FORWARD_ICP_PARENT);
    EXPECT_EQ(b.type, FORWARD_SOCKS5);
    EXPECT_EQ(b.protocols, FORWARD_PROTOCOL_HTTP);
}

} // namespace
