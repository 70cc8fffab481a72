// What the tests of the access section and the login share: rule items as
// the configuration writes them, an access section loaded from a small
// document, hand-built client connections, and the access and extended
// logs pointed at a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "access.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "logentry.h"
#include "mem.h"
#include "processors.h"
#include "xml.h"
#include "test_sections.h"
#include "test_util.h"

// One access rule's values; the defaults are a new rule of conf/section.xml
// that grants "proxy".
struct RuleSpec {
    const char *comment = "";
    const char *interfaces = "";
    const char *sources = "";
    const char *authtype = "local";
    const char *user = "";
    const char *password = "";
    const char *groups = "";
    const char *permissions = "proxy";
    const char *bypass = "";
    const char *profiles = "";
    const char *log = "false";
    const char *enabled = "true";
    const char *webuser = "";
    const char *webpassword = "";
};

// The item element of one rule of the "allow" or "deny" subsection.
inline std::string access_rule_xml(const char *list, const RuleSpec &r)
{
    std::string xml = std::string("<") + list + ">";
    auto add = [&xml](const char *name, const char *value) {
        xml += std::string("<") + name + ">" + value + "</" + name + ">";
    };
    add("enabled", r.enabled);
    add("comment", r.comment);
    add("log", r.log);
    add("groups", r.groups);
    add("interfaces", r.interfaces);
    add("sources", r.sources);
    add("authtype", r.authtype);
    add("user", r.user);
    add("password", r.password);
    add("permissions", r.permissions);
    add("bypass", r.bypass);
    add("webuser", r.webuser);
    add("webpassword", r.webpassword);
    add("profiles", r.profiles);
    return xml + "</" + list + ">";
}

// Replaces the section's options and rules: order "allow-first" or
// "deny-first", the NTLM switch, then the rules.
inline void access_load(AccessSection &access, const char *order,
                        const std::vector<RuleSpec> &allow, const std::vector<RuleSpec> &deny,
                        bool ntlm = false)
{
    std::string text = std::string("<tallowfen><access><order>") + order + "</order><ntlm>" +
                       (ntlm ? "true" : "false") + "</ntlm>";
    for (const RuleSpec &r : allow)
        text += access_rule_xml("allow", r);
    for (const RuleSpec &r : deny)
        text += access_rule_xml("deny", r);
    text += "</access></tallowfen>";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    access.load(&doc, 1);
}

// A client connection as the accept path and the request parser leave it.
struct ClientSpec {
    const char *ip = "127.0.0.1";
    const char *interface = "127.0.0.1";
    int port = 8080;
    const char *forwarded = nullptr;   // X-Forwarded-For value
};

// Owns a hand-built connection and its request header; frees both.
struct TestConnection {
    CONNECTION_T *c;

    explicit TestConnection(const ClientSpec &spec = ClientSpec())
    {
        c = connection_new();
        c->ip = xstrdup(spec.ip);
        c->interface = spec.interface != nullptr ? xstrdup(spec.interface) : nullptr;
        c->port = spec.port;
        c->request = header_new();
        c->request->type = HEADER_PROXY_REQUEST;
        if (spec.forwarded != nullptr)
            c->request->x_forwarded_for = xstrdup(spec.forwarded);
        c->body = new Filebuf();
    }
    ~TestConnection()
    {
        http_header_free(c->request);
        http_header_free(c->response);
        delete c->body;
        c->request = c->response = nullptr;
        c->body = nullptr;
        connection_free(c);
    }
    TestConnection(const TestConnection &) = delete;
    TestConnection &operator=(const TestConnection &) = delete;

    CONNECTION_T *operator->() { return c; }
    std::string user() const { return c->user != nullptr ? c->user : "(null)"; }
};

// Points the access and extended logs at files of a temporary directory
// for the object's life.
class LogFiles {
public:
    LogFiles()
    {
        test_records_close();
        snprintf(slogfile, sizeof(slogfile), "%s", dir.file("access").c_str());
        snprintf(elogfile, sizeof(elogfile), "%s", dir.file("extended").c_str());
    }
    ~LogFiles()
    {
        test_records_close();
        slogfile[0] = '\0';
        elogfile[0] = '\0';
    }

    // Records of a log, the "#" legend skipped.
    std::vector<std::string> records(const char *name)
    {
        std::vector<std::string> lines;
        for (const std::string &line : text_lines(read_file(dir.file(name))))
            if (!line.empty() && line[0] != '#')
                lines.push_back(line);
        return lines;
    }

    TempDir dir{ "access" };
};

// The base of the access fixtures: conf/section.xml's definitions, one
// access section in access_section, every log category captured.
class AccessTest : public testing::Test {
protected:
    LogCapture log_capture;
    AccessSection *access = nullptr;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        access = new AccessSection();
        access_section = access;
        log_capture.start(0xFFFFFFFFu);
    }

    void TearDown() override
    {
        access_section = nullptr;
        processors.Remove(access_auth);
        delete access;
        sectionxml.reset();
    }
};
