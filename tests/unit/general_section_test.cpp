// The general section's rules and options, and the FTP section's options,
// loaded from configuration documents over the definitions of
// conf/section.xml.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "conn.h"
#include "connection.h"
#include "ftpsection.h"
#include "general.h"
#include "global.h"
#include "mem.h"
#include "regexp.h"
#include "test_sections.h"
#include "xml.h"

namespace {

void load_definitions()
{
    if (sectionxml == nullptr)
        sections_conf_load();
}

// The values of one rule that differ from a new rule's.
typedef std::map<std::string, std::string> Fields;

// Replaces the section's options and rules by a document's.
void load_general(GeneralSection *section, const std::vector<Fields> &rules, int linelength = 80)
{
    std::string xml = "<tallowfen><general><hostname>proxy.test</hostname><tempdir>/tmp</tempdir>"
                      "<linelength>" + std::to_string(linelength) + "</linelength>"
                      "<poolsize>20</poolsize><pooltimeout>60</pooltimeout>";
    for (const Fields &rule : rules)
        xml += general_rule_xml(rule);
    xml += "</general></tallowfen>";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    section->load(&doc, 1);
}

class GeneralSectionTest : public testing::Test {
protected:
    void SetUp() override
    {
        global_create();
        ASSERT_NO_FATAL_FAILURE(load_definitions());
        section = new GeneralSection();
        c = connection_new();
        c->ip = xstrdup("10.0.0.1");
    }

    void TearDown() override
    {
        connection_free(c);
        delete section;
    }

    GeneralSection *section = nullptr;
    CONNECTION_T *c = nullptr;
};

// Every getter's answer for one connection.
struct Answers {
    int ctimeout, timeout, keeptimeout;
    uint32_t maxdbuffer, maxubuffer;
    int bufferwait, port443, port8443, encode_html, compressout, compressin, xff, via;
};

Answers answers(GeneralSection *section, CONNECTION_T *c)
{
    return Answers{
        section->ctimeout_get(c), section->timeout_get(c), section->keeptimeout_get(c),
        section->maxdbuffer_get(c), section->maxubuffer_get(c), section->bufferwait_get(c),
        section->cportrange_check(c, 443), section->cportrange_check(c, 8443),
        section->encodemime_check(c, "text/html"), section->compressout_get(c),
        section->compressin_get(c), section->xforwardedfor_get(c), section->via_get(c),
    };
}

const Answers defaults = { 60, 60, 60, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0 };

struct RuleCase {
    const char *name;
    std::vector<Fields> rules;
    std::vector<std::string> profiles;   // the connection's active profiles
    Answers expected;
};

void expect_answers(const Answers &got, const Answers &want, const char *name)
{
    SCOPED_TRACE(name);
    EXPECT_EQ(got.ctimeout, want.ctimeout);
    EXPECT_EQ(got.timeout, want.timeout);
    EXPECT_EQ(got.keeptimeout, want.keeptimeout);
    EXPECT_EQ(got.maxdbuffer, want.maxdbuffer);
    EXPECT_EQ(got.maxubuffer, want.maxubuffer);
    EXPECT_EQ(got.bufferwait, want.bufferwait);
    EXPECT_EQ(got.port443, want.port443);
    EXPECT_EQ(got.port8443, want.port8443);
    EXPECT_EQ(got.encode_html, want.encode_html);
    EXPECT_EQ(got.compressout, want.compressout);
    EXPECT_EQ(got.compressin, want.compressin);
    EXPECT_EQ(got.xff, want.xff);
    EXPECT_EQ(got.via, want.via);
}

const Fields full = {
    { "ctimeout", "5" }, { "timeout", "30" }, { "keeptimeout", "7" }, { "maxdbuffer", "1M" },
    { "maxubuffer", "3g" }, { "bufferwait", "9" }, { "cportrange", "443" },
    { "encodemime", "^text/" }, { "compressout", "true" }, { "compressin", "true" },
    { "xforwardedfor", "true" }, { "via", "true" },
};
const Answers full_answers = { 5, 30, 7, 1048576, 3221225472u, 9, 1, 0, 1, 1, 1, 1, 1 };

TEST_F(GeneralSectionTest, RuleGettersTable)
{
    Fields disabled = full;
    disabled["enabled"] = "false";
    Fields vip = full;
    vip["profiles"] = "vip";
    Fields second = { { "timeout", "45" }, { "via", "true" } };
    Fields bad_pattern = { { "encodemime", "(" }, { "compressout", "true" } };
    Fields empty_pattern = { { "compressout", "true" } };
    Fields caseless = { { "encodemime", "^TEXT/HTML" } };
    Fields not_vip = { { "profiles", "!vip" }, { "ctimeout", "11" } };

    Answers second_answers = defaults;
    second_answers.timeout = 45;
    second_answers.via = 1;
    Answers compress_only = defaults;
    compress_only.compressout = 1;
    Answers caseless_answers = defaults;
    caseless_answers.encode_html = 1;
    Answers not_vip_answers = defaults;
    not_vip_answers.ctimeout = 11;

    const std::vector<RuleCase> cases = {
        { "no rules", {}, {}, defaults },
        { "only a disabled rule", { disabled }, {}, defaults },
        { "one rule, every field", { full }, {}, full_answers },
        { "first of two matching rules decides", { full, second }, {}, full_answers },
        { "disabled rule skipped for the next", { disabled, second }, {}, second_answers },
        { "profile rule skipped without the profile", { vip, second }, {}, second_answers },
        { "profile rule taken with the profile", { vip, second }, { "vip" }, full_answers },
        { "negated profile matches others", { not_vip }, { "guest" }, not_vip_answers },
        { "negated profile refuses its own", { not_vip }, { "vip" }, defaults },
        { "invalid encodemime never matches", { bad_pattern }, {}, compress_only },
        { "empty encodemime never holds", { empty_pattern }, {}, compress_only },
        { "encodemime without regard to case", { caseless }, {}, caseless_answers },
    };
    for (const RuleCase &row : cases) {
        ASSERT_NO_FATAL_FAILURE(load_general(section, row.rules));
        c->profiles.clear();
        for (const std::string &p : row.profiles)
            c->profiles.append(p);
        expect_answers(answers(section, c), row.expected, row.name);
    }
}

// The answers of the free getters the engine reads, through
// general_section.
Answers engine_answers(CONNECTION_T *c)
{
    return Answers{
        general_ctimeout(c), general_timeout(c), general_keeptimeout(c),
        general_maxdbuffer(c), general_maxubuffer(c), general_bufferwait(c),
        general_cportrange_check(c, 443), general_cportrange_check(c, 8443),
        general_encodemime_check(c, "text/html"), general_compressout(c),
        general_compressin(c), general_xforwardedfor(c), general_via(c),
    };
}

// Each free getter with the section absent, present without a rule,
// present with a rule, and present with the options at their edges.
TEST_F(GeneralSectionTest, EngineGettersAnswerTheDefaultsThemselves)
{
    const Fields edges = {
        { "ctimeout", "0" }, { "timeout", "0" }, { "keeptimeout", "2147483647" },
        { "maxdbuffer", "4294967295" }, { "maxubuffer", "0" }, { "bufferwait", "0" },
        { "cportrange", "1-65535" },
    };
    const Answers edge_answers = { 0, 0, 2147483647, 4294967295u, 0, 0, 1, 1, 0, 0, 0, 0, 0 };
    struct Row {
        const char *name;
        bool present;
        std::vector<Fields> rules;
        Answers expected;
    } rows[] = {
        { "absent", false, {}, defaults },
        { "present, no rule", true, {}, defaults },
        { "present, every field", true, { full }, full_answers },
        { "present, edge values", true, { edges }, edge_answers },
    };

    GeneralSection *saved = general_section;
    for (const Row &row : rows) {
        ASSERT_NO_FATAL_FAILURE(load_general(section, row.rules));
        general_section = row.present ? section : nullptr;
        c->timeout = -1;
        c->keeptimeout = -1;
        expect_answers(engine_answers(c), row.expected, row.name);
        // The two time-outs are left in the connection either way.
        EXPECT_EQ(c->timeout, row.expected.timeout) << row.name;
        EXPECT_EQ(c->keeptimeout, row.expected.keeptimeout) << row.name;
        EXPECT_EQ(general_timeout(nullptr), row.rules.empty() ? 60 : row.expected.timeout)
            << row.name;
    }
    general_section = saved;
}

TEST_F(GeneralSectionTest, PortRangesAndTimeoutsStoredInConnection)
{
    ASSERT_NO_FATAL_FAILURE(load_general(section, { { { "cportrange", "443" } } }));
    EXPECT_EQ(section->cportrange_check(c, 443), 1);
    EXPECT_EQ(section->cportrange_check(c, 8443), 0);

    ASSERT_NO_FATAL_FAILURE(load_general(section, { { { "cportrange", "" } } }));
    EXPECT_EQ(section->cportrange_check(c, 8443), 1);
    EXPECT_EQ(section->cportrange_check(c, 1), 1);

    ASSERT_NO_FATAL_FAILURE(load_general(section, { { { "timeout", "30" }, { "keeptimeout", "20" } } }));
    EXPECT_EQ(section->timeout_get(c), 30);
    EXPECT_EQ(c->timeout, 30);
    EXPECT_EQ(section->keeptimeout_get(c), 20);
    EXPECT_EQ(c->keeptimeout, 20);

    ASSERT_NO_FATAL_FAILURE(load_general(section, {}));
    EXPECT_EQ(section->timeout_get(c), 60);
    EXPECT_EQ(c->timeout, 60);
    EXPECT_EQ(section->keeptimeout_get(c), 60);
    EXPECT_EQ(c->keeptimeout, 60);
    // A connection-less caller gets the defaults.
    EXPECT_EQ(section->timeout_get(nullptr), 60);
}

TEST_F(GeneralSectionTest, OptionsAndLineLength)
{
    ASSERT_NO_FATAL_FAILURE(load_general(section, {}, 72));
    EXPECT_EQ(section->hostname_get(), "proxy.test");
    EXPECT_EQ(section->tempdir_get(), "/tmp");
    EXPECT_EQ(section->linelength_get(), 72);
    EXPECT_EQ(section->poolsize_get(), 20);
    EXPECT_EQ(section->pooltimeout_get(), 60);
}

// The line length is read while another thread holds the write lock: it
// answers at once with the value of the last update().
TEST_F(GeneralSectionTest, LineLengthReadsWithoutTheLock)
{
    ASSERT_NO_FATAL_FAILURE(load_general(section, {}, 64));

    std::promise<void> locked, release;
    std::future<void> released = release.get_future();
    std::thread writer([&] {
        section->write_lock();
        // A value written but not yet published by update().
        section->options[GENERAL_OPTION_LINELENGTH].ivalue = 99;
        locked.set_value();
        released.wait();
        section->update();
        section->unlock();
    });
    locked.get_future().wait();

    std::future<int> reader = std::async(std::launch::async, [&] { return section->linelength_get(); });
    bool answered = reader.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    release.set_value();
    writer.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(reader.get(), 64);
    EXPECT_EQ(section->linelength_get(), 99);
}

// A copied rule compiles its own pattern: it still matches after the
// original is gone.
TEST_F(GeneralSectionTest, CopiedRuleRecompilesItsPattern)
{
    ASSERT_NO_FATAL_FAILURE(load_general(section, { { { "encodemime", "^text/" } } }));
    General *copy = nullptr;
    {
        Subsection &rules = section->subsections[0];
        ASSERT_EQ(rules.items.size(), 1u);
        General original(rules.items.front());
        copy = new General(original);
        EXPECT_NE(copy->encodemime_regex, original.encodemime_regex);
        General assigned(original);
        assigned = original;
        EXPECT_EQ(reg_exec(assigned.encodemime_regex, "Text/Plain"), 0);
    }
    ASSERT_NE(copy->encodemime_regex, nullptr);
    EXPECT_EQ(reg_exec(copy->encodemime_regex, "text/plain"), 0);
    EXPECT_NE(reg_exec(copy->encodemime_regex, "image/gif"), 0);
    delete copy;
}

TEST(FtpSectionTest, Getters)
{
    global_create();
    ASSERT_NO_FATAL_FAILURE(load_definitions());
    FtpSection section;

    // The definitions' values.
    EXPECT_EQ(section.passive_get(), 1);
    EXPECT_EQ(section.timeout_get(), 120);
    EXPECT_EQ(section.user_get(), "anonymous");
    EXPECT_EQ(section.password_get(), "anonymous@");
    EXPECT_EQ(section.sortorder_get(), 0);
    EXPECT_EQ(section.sortfield_get(), 0);

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<tallowfen><ftp><passive>false</passive><timeout>30</timeout>"
                        "<user>joe</user><password>s3cret</password>"
                        "<sortorder>descending</sortorder><sortfield>size</sortfield>"
                        "</ftp></tallowfen>"),
              tinyxml2::XML_SUCCESS);
    section.load(&doc, 1);
    EXPECT_EQ(section.passive_get(), 0);
    EXPECT_EQ(section.timeout_get(), 30);
    EXPECT_EQ(section.user_get(), "joe");
    EXPECT_EQ(section.password_get(), "s3cret");
    EXPECT_EQ(section.sortorder_get(), 1);
    EXPECT_EQ(section.sortfield_get(), 2);
}

// The free getters of the FTP options: the defaults while the section is
// absent, the options while present, and a time-out not above 0 as the
// default.
TEST(FtpSectionTest, GatewayGettersAnswerTheDefaultsThemselves)
{
    global_create();
    ASSERT_NO_FATAL_FAILURE(load_definitions());
    FtpSection section;
    FtpSection *saved = ftp_section;
    struct Row {
        const char *name;
        const char *xml;   // the options; null: the section is absent
        int passive, timeout, sortorder, sortfield, login;
        const char *user;
    } rows[] = {
        { "absent", nullptr, 1, 120, 0, 0, 0, "(untouched)" },
        { "present", "<passive>false</passive><timeout>30</timeout><user>joe</user>"
                     "<password>pw</password><sortorder>descending</sortorder>"
                     "<sortfield>size</sortfield>", 0, 30, 1, 2, 1, "joe" },
        { "time-out 0", "<passive>true</passive><timeout>0</timeout><user></user>"
                        "<password></password><sortorder>ascending</sortorder>"
                        "<sortfield>none</sortfield>", 1, 120, 0, 0, 1, "" },
        { "time-out 1", "<passive>true</passive><timeout>1</timeout><user>a</user>"
                        "<password></password><sortorder>ascending</sortorder>"
                        "<sortfield>none</sortfield>", 1, 1, 0, 0, 1, "a" },
        { "time-out -5", "<passive>true</passive><timeout>-5</timeout><user>a</user>"
                         "<password></password><sortorder>ascending</sortorder>"
                         "<sortfield>none</sortfield>", 1, 120, 0, 0, 1, "a" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ftp_section = nullptr;
        if (row.xml != nullptr) {
            std::string text = std::string("<tallowfen><ftp>") + row.xml + "</ftp></tallowfen>";
            tinyxml2::XMLDocument doc;
            ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
            section.load(&doc, 1);
            ftp_section = &section;
        }
        std::string user = "(untouched)", password;
        EXPECT_EQ(ftpsection_passive(), row.passive);
        EXPECT_EQ(ftpsection_timeout(), row.timeout);
        EXPECT_EQ(ftpsection_sortorder(), row.sortorder);
        EXPECT_EQ(ftpsection_sortfield(), row.sortfield);
        EXPECT_EQ(ftpsection_login(&user, &password), row.login);
        EXPECT_EQ(user, row.user);
    }
    ftp_section = saved;
}

} // namespace
