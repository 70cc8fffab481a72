// What the filter tests share: a fixture with the templates section, one
// connection whose client end the test reads, its request and response
// headers, a section loaded from an XML fragment; and the one table of the
// allow/deny decision that every allow/deny filter runs against itself.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conn.h"
#include "connection.h"
#include "global.h"
#include "header.h"
#include "mem.h"
#include "section.h"
#include "templates.h"
#include "xml.h"

#include "test_net.h"
#include "test_sections.h"
#include "test_util.h"

// One rule of the decision table, by kind:
//   "match"    enabled, matches the request
//   "miss"     enabled, does not match
//   "off"      disabled, would match
//   "group"    matches, restricted to the connection's group "staff"
//   "!group"   matches, but its group list excludes "staff"
//   "profile"  matches, restricted to the active profile "web"
//   "!profile" matches, but its profile list excludes "web"
// Deny rule k carries the comment "deny<k>", allow rule k "allow<k>".
struct filter_decision_row {
    const char *name;
    int enabled;                   // option 0
    int policy;                    // 0 deny first, 1 allow first
    bool own_bypass;               // the filter's own bypass bit set
    uint32_t other_bypass;         // other bypass bits set
    std::vector<const char *> allow;
    std::vector<const char *> deny;
    const char *result;            // "pass", "default" or the refusing rule's comment
};

inline const std::vector<filter_decision_row> &filter_decision_rows()
{
    static const std::vector<filter_decision_row> rows = {
        { "allow first, no allow match: default rule", 1, 1, false, 0, { "miss" }, { "match" }, "default" },
        { "allow first, both match: the deny rule", 1, 1, false, 0, { "match" }, { "match" }, "deny0" },
        { "allow first, allow only: passes", 1, 1, false, 0, { "match" }, { "miss" }, "pass" },
        { "deny first, no deny match: passes", 1, 0, false, 0, { "match" }, { "miss" }, "pass" },
        { "deny first, both match: passes", 1, 0, false, 0, { "match" }, { "match" }, "pass" },
        { "deny first, deny only: the deny rule", 1, 0, false, 0, { "miss" }, { "match" }, "deny0" },
        { "switch off", 0, 0, false, 0, {}, { "match" }, "pass" },
        { "switch off, allow first", 0, 1, false, 0, {}, {}, "pass" },
        { "own bypass bit", 1, 0, true, 0, {}, { "match" }, "pass" },
        { "other bypass bits do nothing", 1, 0, false, 0x3FFF, {}, { "match" }, "deny0" },
        { "allow first, empty allow list", 1, 1, false, 0, {}, { "miss" }, "default" },
        { "deny first, empty deny list", 1, 0, false, 0, { "miss" }, {}, "pass" },
        { "allow first, disabled allow rule", 1, 1, false, 0, { "off" }, {}, "default" },
        { "disabled deny rule", 1, 0, false, 0, {}, { "off", "miss" }, "pass" },
        { "first deny match decides", 1, 0, false, 0, {}, { "miss", "match", "match" }, "deny1" },
        { "group held", 1, 0, false, 0, {}, { "group" }, "deny0" },
        { "group negated", 1, 0, false, 0, {}, { "!group", "match" }, "deny1" },
        { "profile held", 1, 0, false, 0, {}, { "profile" }, "deny0" },
        { "profile negated", 1, 0, false, 0, {}, { "!profile" }, "pass" },
        { "allow by group under allow first", 1, 1, false, 0, { "!group", "group" }, {}, "pass" },
    };
    return rows;
}

// The enabled, groups and profiles fields of a rule of that kind.
inline std::string filter_rule_head_xml(const std::string &kind, const std::string &comment)
{
    std::string groups, profiles;
    if (kind == "group")
        groups = "staff";
    else if (kind == "!group")
        groups = "!staff";
    else if (kind == "profile")
        profiles = "web";
    else if (kind == "!profile")
        profiles = "!web";
    return "<enabled>" + std::string(kind == "off" ? "false" : "true") + "</enabled><comment>" +
           comment + "</comment><groups>" + groups + "</groups><profiles>" + profiles +
           "</profiles>";
}

// A connection with a client end to read, request and response headers,
// the templates section (built-in pages) and the log ring.
class FilterTest : public testing::Test {
protected:
    LogCapture log_capture;
    TemplateSection *templates = nullptr;
    CONNECTION_T *c = nullptr;
    int browser = -1;

    void SetUp() override
    {
        global_create();
        signal(SIGPIPE, SIG_IGN);
        if (sectionxml == nullptr) {
            ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        }
        config_startup = false;
        section_lock_check = true;
        log_capture.start(0xFFFFFFFFu);
        templates = new TemplateSection();
        template_section = templates;

        c = connection_new();
        c->ip = xstrdup("10.0.0.1");
        c->keepalive_client = 1;
        c->client = socket_pair_new(&browser);
        ASSERT_NE(c->client, nullptr);
        c->dirlist = StringList("alice,staff", ',');
        c->profiles = StringList("web", ',');
        request("http", "match.test", "/index.html");
        c->response = header_new();
        c->response->type = HEADER_RESPONSE;
        c->response->status = 200;
    }

    void TearDown() override
    {
        template_section = nullptr;
        delete templates;
        connection_test_free(c);
        close(browser);
        logbuffer_clear(log_ring());
    }

    // A new request header for scheme://host/path (host null: origin form).
    void request(const char *scheme, const char *host, const char *path, int port = 80)
    {
        http_header_free(c->request);
        c->request = header_new();
        c->request->type = host != nullptr ? HEADER_PROXY_REQUEST : HEADER_DIRECT_REQUEST;
        c->request->method = xstrdup("GET");
        c->request->scheme = xstrdup(scheme);
        c->request->host = host != nullptr ? xstrdup(host) : nullptr;
        c->request->path = xstrdup(path);
        c->request->port = port;
        if (host != nullptr)
            header_complete(c->request);
    }

    // Loads "<tallowfen><NAME>body</NAME></tallowfen>" into section.
    void load(Section *section, const std::string &body)
    {
        std::string xml = "<tallowfen><" + section->name + ">" + body + "</" + section->name +
                          "></tallowfen>";
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
        section->load(&doc, 1);
    }

    // What reached the client so far.
    std::string sent() { return read_until_quiet(browser, 50); }

    bool has_variable(const char *name) { return c->variables.count(name) != 0; }
    std::string variable(const char *name)
    {
        auto it = c->variables.find(name);
        return it == c->variables.end() ? "(unset)" : it->second;
    }
};
