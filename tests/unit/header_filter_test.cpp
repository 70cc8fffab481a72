// The header filtering section: rule lists built by update(), the allow and
// deny policies, direction masks, groups and profiles, insert rules, the
// bypass bit, the log lines, and hostile patterns and values.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "headerio.h"
#include "headersection.h"
#include "log.h"
#include "mem.h"
#include "section.h"
#include "xml.h"

#include "test_sections.h"
#include "test_util.h"

namespace {

// One rule as the administrator enters it.
struct Rule {
    // Also used by add() as the index into section->subsections.
    int list;               // HEADER_RULES_ALLOW, _DENY or _INSERT
    const char *name;
    const char *value;
    // A bit mask as the table uses it: 1 acts on requests, 2 on responses, 3 on both and 0 on
    // neither.
    int direction = 3;
    // A rule with 0 stays in the built lists but takes no part in filtering or inserting.
    int enabled = 1;
    // Comma-separated group names, matched against connection.dirlist. An empty list applies to
    // every connection, and in the table a leading ! matches a connection that is not in that
    // group.
    const char *groups = "";
    // Comma-separated profile names, matched against connection.profiles.
    const char *profiles = "";
};

// One header line.
struct Line {
    // 0 marks a line the writer builds from a header field; filtered() tags such a line with (0).
    int pass;
    const char *name;
    const char *value;
};

// The section built from conf/section.xml, one connection and its request
// and response headers. Everything is made and freed per test.
class header_filter : public ::testing::Test {
protected:
    // Made fresh in SetUp and deleted in TearDown, so no rule list carries over from one case to
    // the next.
    HeaderSection *section = nullptr;
    CONNECTION_T connection;
    std::unique_ptr<HEADER> request{new HEADER};
    std::unique_ptr<HEADER> response{new HEADER};

    void SetUp() override
    {
        // Stops SetUp when loading the section configuration fails, before a section is built.
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        config_startup = false;
        section = new HeaderSection();
        section->enabled = 1;
        request.reset(new HEADER);
        response.reset(new HEADER);
        request->type = HEADER_PROXY_REQUEST;
        response->type = HEADER_RESPONSE;
        connection.request = request.get();
        connection.response = response.get();
    }

    void TearDown() override
    {
        // The connection is cleared first, so it never holds pointers to headers that SetUp or the
        // fixture later frees.
        connection.request = nullptr;
        connection.response = nullptr;
        delete section;
        sectionxml.reset();
    }

    void add(const Rule &rule)
    {
        // Fields are set by position, in the order of the configuration elements: enabled,
        // comment, groups, profiles, name, value, direction. Field 1, the comment, is left as it
        // is.
        Subsection &subsection = section->subsections[rule.list];
        Item item(subsection);
        item.fields[0].ivalue = rule.enabled;
        item.fields[2].strlist = StringList(rule.groups, ',');
        item.fields[3].strlist = StringList(rule.profiles, ',');
        item.fields[4].text = rule.name;
        item.fields[5].text = rule.value;
        item.fields[6].ivalue = rule.direction;
        subsection.items.push_back(item);
    }

    void rebuild()
    {
        // update() runs while the section's write lock is held.
        section->write_lock();
        section->update();
        section->unlock();
    }

    static void fill(HEADER *header, const std::vector<Line> &lines)
    {
        // Lines are appended, so several fill calls add to the same header.
        for (const Line &line : lines)
            header->lines.push_back(HTTP_HEADER{line.pass, line.name, line.value});
    }

    // "name: value" of every filtered line, with "(0)" after a pass-0 line.
    static std::vector<std::string> filtered(const HEADER *header)
    {
        std::vector<std::string> out;
        for (const HTTP_HEADER &line : header->filtered_lines)
            out.push_back(line.name + ": " + line.value + (line.pass ? "" : " (0)"));
        return out;
    }

    // The ring lines of the header category written after the mark line,
    // oldest first.
    static std::vector<std::string> header_lines_since(const std::string &mark)
    {
        std::vector<std::string> out;
        // ring_texts lists the newest line first. The walk therefore stops at the mark, and
        // inserting at the front turns the collected lines into oldest-first order.
        for (const std::string &text : ring_texts()) {
            if (text == mark)
                break;
            // Keeps only lines that start with the eight characters "header: ".
            if (text.compare(0, 8, "header: ") == 0)
                out.insert(out.begin(), text);
        }
        return out;
    }

    // Writes a mark line into the ring and returns its text.
    static std::string ring_mark()
    {
        // The counter makes each mark unique, so header_lines_since never stops at a mark left by
        // an earlier test.
        static int count;
        putlog(LOG_WARNING, "header filter test mark %d", ++count);
        // The ring stores the level word before the message, so this is the text ring_texts will
        // show for the mark.
        return "warning: header filter test mark " + std::to_string(count);
    }
};

// A browser request: the Host and User-Agent lines are written from their
// fields (pass 0), the rest as they came.
const std::vector<Line> REQUEST = {
    {0, "Host", "www.example.com"},
    {0, "User-Agent", "Mozilla/5.0"},
    {1, "Accept", "text/html"},
    {1, "Cookie", "a=1"},
    {1, "X-Trace", "t1"},
};

// All three lines have pass 1, so none is written from a field.
const std::vector<Line> RESPONSE = {
    {1, "Server", "demo"},
    {1, "Set-Cookie", "s=2"},
    {1, "X-Trace", "t2"},
};

// Every rule set of the table runs against REQUEST (direction 1) and
// RESPONSE (direction 2).
struct Case {
    // Passed to SCOPED_TRACE, so a failure names its case.
    const char *what;
    // With 0, a line passes unless a deny rule removes it; with any other value, only allowed
    // lines pass.
    int policy;
    std::vector<Rule> rules;
    std::vector<std::string> request;   // filtered lines expected
    std::vector<std::string> response;
};

TEST_F(header_filter, RuleTable)
{
    // Every line of REQUEST and RESPONSE in its original order, the result expected when no rule
    // applies.
    const std::vector<std::string> ALL_REQUEST = {
        "Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Accept: text/html",
        "Cookie: a=1", "X-Trace: t1"};
    const std::vector<std::string> ALL_RESPONSE = {"Server: demo", "Set-Cookie: s=2",
                                                   "X-Trace: t2"};
    // An empty name or value pattern matches every line, which is how the catch-all deny and allow
    // rules in these cases work.
    const std::vector<Case> cases = {
        {"no rules, pass unless denied", 0, {}, ALL_REQUEST, ALL_RESPONSE},
        {"no rules, allowed only: every listed line goes", 1, {}, {}, {}},
        {"deny exactly Cookie: only the Cookie line goes", 0,
         {{HEADER_RULES_DENY, "^Cookie$", ""}},
         {"Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Accept: text/html",
          "X-Trace: t1"},
         ALL_RESPONSE},
        {"no allow rule, allowed only: inserts are still added", 1,
         {{HEADER_RULES_INSERT, "X-A", "b"}},
         {"X-A: b"}, {"X-A: b"}},
        {"deny User-Agent: the pass-0 line leaves the filtered list", 0,
         {{HEADER_RULES_DENY, "^User-Agent$", ""}},
         {"Host: www.example.com (0)", "Accept: text/html", "Cookie: a=1", "X-Trace: t1"},
         ALL_RESPONSE},
        {"direction 1 touches requests only", 0,
         {{HEADER_RULES_DENY, "^X-Trace$", "", 1}},
         {"Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Accept: text/html",
          "Cookie: a=1"},
         ALL_RESPONSE},
        {"direction 2 touches responses only", 0,
         {{HEADER_RULES_DENY, "^X-Trace$", "", 2}},
         ALL_REQUEST, {"Server: demo", "Set-Cookie: s=2"}},
        {"direction 3 touches both", 0,
         {{HEADER_RULES_DENY, "^X-Trace$", "", 3}},
         {"Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Accept: text/html",
          "Cookie: a=1"},
         {"Server: demo", "Set-Cookie: s=2"}},
        {"direction 0 touches nothing", 0,
         {{HEADER_RULES_DENY, "", "", 0}, {HEADER_RULES_INSERT, "X-A", "b", 0}},
         ALL_REQUEST, ALL_RESPONSE},
        {"a name pattern that does not compile matches every name", 0,
         {{HEADER_RULES_DENY, "(", ""}},
         {}, {}},
        {"a value pattern that does not compile matches every value", 0,
         {{HEADER_RULES_DENY, "^Cookie$", "[z-a]"}},
         {"Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Accept: text/html",
          "X-Trace: t1"},
         ALL_RESPONSE},
        {"names and values match without regard to case", 0,
         {{HEADER_RULES_DENY, "^COOKIE$", "A=1"}, {HEADER_RULES_DENY, "^x-trace$", "T2"}},
         {"Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Accept: text/html",
          "X-Trace: t1"},
         {"Server: demo", "Set-Cookie: s=2"}},
        {"patterns match anywhere in the text", 0,
         {{HEADER_RULES_DENY, "ook", ""}},
         {"Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Accept: text/html",
          "X-Trace: t1"},
         {"Server: demo", "X-Trace: t2"}},
        {"name and value must both match", 0,
         {{HEADER_RULES_DENY, "^X-Trace$", "^t2$"}},
         ALL_REQUEST, {"Server: demo", "Set-Cookie: s=2"}},
        {"pass unless denied: an allow rule saves a denied line", 0,
         {{HEADER_RULES_DENY, "", ""}, {HEADER_RULES_ALLOW, "^Accept$", ""}},
         {"Accept: text/html"}, {}},
        {"pass unless denied: an allow rule alone changes nothing", 0,
         {{HEADER_RULES_ALLOW, "^Accept$", ""}},
         ALL_REQUEST, ALL_RESPONSE},
        {"allowed only: an allowed line passes", 1,
         {{HEADER_RULES_ALLOW, "^(Accept|Server)$", ""}},
         {"Accept: text/html"}, {"Server: demo"}},
        {"allowed only: a deny rule removes an allowed line", 1,
         {{HEADER_RULES_ALLOW, "", ""}, {HEADER_RULES_DENY, "cookie", ""}},
         {"Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Accept: text/html",
          "X-Trace: t1"},
         {"Server: demo", "X-Trace: t2"}},
        {"any non-zero policy is allowed only", 7,
         {{HEADER_RULES_ALLOW, "^Accept$", ""}},
         {"Accept: text/html"}, {}},
        {"a disabled rule does not take part", 0,
         {{HEADER_RULES_DENY, "", "", 3, 0}, {HEADER_RULES_INSERT, "X-A", "b", 3, 0}},
         ALL_REQUEST, ALL_RESPONSE},
        {"an insert rule without value or name adds nothing", 0,
         {{HEADER_RULES_INSERT, "X-A", ""}, {HEADER_RULES_INSERT, "", "b"}},
         ALL_REQUEST, ALL_RESPONSE},
        {"an insert rule holding CR or LF adds nothing", 0,
         {{HEADER_RULES_INSERT, "X-A", "a\r\nX-Evil: 1"},
          {HEADER_RULES_INSERT, "X-B", "a\rb"},
          {HEADER_RULES_INSERT, "X-C\nX-Evil", "1"},
          {HEADER_RULES_INSERT, "X-D", "d"}},
         {"Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Accept: text/html",
          "Cookie: a=1", "X-Trace: t1", "X-D: d"},
         {"Server: demo", "Set-Cookie: s=2", "X-Trace: t2", "X-D: d"}},
        {"inserts follow the passed lines in rule order, per direction", 0,
         {{HEADER_RULES_INSERT, "X-1", "one", 1}, {HEADER_RULES_INSERT, "X-2", "two", 3},
          {HEADER_RULES_INSERT, "X-3", "three", 2}},
         {"Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Accept: text/html",
          "Cookie: a=1", "X-Trace: t1", "X-1: one", "X-2: two"},
         {"Server: demo", "Set-Cookie: s=2", "X-Trace: t2", "X-2: two", "X-3: three"}},
        {"the profiles of a rule must match the connection's", 0,
         {{HEADER_RULES_DENY, "^Accept$", "", 3, 1, "", "kids"},
          {HEADER_RULES_DENY, "^Cookie$", "", 3, 1, "", "adults"},
          {HEADER_RULES_DENY, "^Server$", "", 3, 1, "staff", ""},
          {HEADER_RULES_DENY, "^X-Trace$", "", 3, 1, "!guests", ""}},
         {"Host: www.example.com (0)", "User-Agent: Mozilla/5.0 (0)", "Cookie: a=1"},
         {"Set-Cookie: s=2"}},
    };

    // TearDown followed by SetUp gives each case a new section and new headers within one test;
    // gtest runs the final TearDown itself.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Set for each case because SetUp leaves them alone. The profiles case relies on kids and
        // staff being present here and guests being absent.
        connection.profiles = StringList("kids", ',');
        connection.dirlist = StringList("cn=x,staff", ',');
        section->policy = c.policy;
        for (const Rule &rule : c.rules)
            add(rule);
        // add() only changes the subsection items; the rules reach the allow, deny and insert
        // lists when update() builds them.
        rebuild();
        fill(request.get(), REQUEST);
        fill(response.get(), RESPONSE);

        // Both directions run in every case, so each case shows how the direction mask applies to
        // both sides.
        section->filter(&connection, HEADER_DIRECTION_REQUEST);
        section->filter(&connection, HEADER_DIRECTION_RESPONSE);

        EXPECT_EQ(filtered(request.get()), c.request);
        EXPECT_EQ(filtered(response.get()), c.response);
        // After filtering, the flag is the only bit set on each header, even when every line was
        // removed.
        EXPECT_EQ(request->flags, (uint32_t)HEADER_FILTERED);
        EXPECT_EQ(response->flags, (uint32_t)HEADER_FILTERED);
        // The line list itself is never changed.
        EXPECT_EQ(request->lines.size(), REQUEST.size());
        EXPECT_EQ(response->lines.size(), RESPONSE.size());
    }
}

// The removal and the insertion are logged in the header category with
// the side, name and value.
TEST_F(header_filter, LogLines)
{
    add({HEADER_RULES_DENY, "^Cookie$", ""});
    // Direction 2, so only response filtering adds this line, after request filtering has removed
    // Cookie; the expected log lines come in that order.
    add({HEADER_RULES_INSERT, "X-A", "b", 2});
    rebuild();
    fill(request.get(), {{1, "Accept", "*/*"}, {1, "Cookie", "a=1"}});

    // The mark limits the check to lines written by the two filter calls below.
    std::string mark = ring_mark();
    section->filter(&connection, HEADER_DIRECTION_REQUEST);
    section->filter(&connection, HEADER_DIRECTION_RESPONSE);

    EXPECT_EQ(header_lines_since(mark),
              (std::vector<std::string>{"header: removed: from client: Cookie: a=1",
                                        "header: added: to server: X-A: b"}));
}

// The User-Agent line is written from its field, so a rule that removes it
// from the list is logged but leaves the field for the writer.
TEST_F(header_filter, RegeneratedLineIsLoggedButKeptInItsField)
{
    add({HEADER_RULES_DENY, "^User-Agent$", ""});
    rebuild();
    fill(request.get(), REQUEST);
    // The field is set by hand because fill() only adds list lines.
    request->user_agent = xstrdup("Mozilla/5.0");

    std::string mark = ring_mark();
    section->filter(&connection, HEADER_DIRECTION_REQUEST);

    EXPECT_EQ(header_lines_since(mark),
              (std::vector<std::string>{"header: removed: from client: User-Agent: Mozilla/5.0"}));
    // The deny rule leaves the field intact. The test frees the field and clears the pointer
    // itself afterwards.
    EXPECT_STREQ(request->user_agent, "Mozilla/5.0");
    free(request->user_agent);
    request->user_agent = nullptr;
}

// What the writer makes of a filtered request: the lines written from
// fields (Host, User-Agent, Content-Type) survive any rule, removed listed
// lines are gone and inserted lines follow the passed ones.
TEST_F(header_filter, WriterKeepsRegeneratedLines)
{
    const char *text = "GET http://www.example.com/a HTTP/1.1\r\n"
                       "Host: www.example.com\r\n"
                       "User-Agent: Mozilla/5.0\r\n"
                       "Content-Type: text/plain\r\n"
                       "Accept: */*\r\n"
                       "X-Custom: 1\r\n"
                       "\r\n";
    struct Row {
        const char *what;
        int policy;
        std::vector<Rule> rules;
        // Each string is searched for in the written text; the CRLF on both sides makes it match a
        // whole line.
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } rows[] = {
        {"allowed only without allow rules", 1, {{HEADER_RULES_INSERT, "X-A", "b", 1}},
         {"\r\nHost: www.example.com\r\n", "\r\nUser-Agent: Mozilla/5.0\r\n",
          "\r\nContent-Type: text/plain\r\n", "\r\nX-A: b\r\n"},
         {"Accept:", "X-Custom:"}},
        {"User-Agent denied", 0, {{HEADER_RULES_DENY, "^User-Agent$", ""}},
         {"\r\nUser-Agent: Mozilla/5.0\r\n", "\r\nAccept: */*\r\n", "\r\nX-Custom: 1\r\n"},
         {}},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        section->policy = row.policy;
        for (const Rule &rule : row.rules)
            add(rule);
        rebuild();
        // A parsed header replaces the fixture's request, so the writer sees the fields the parser
        // filled in.
        HEADER *header = http_header_parse_request(text);
        ASSERT_NE(header, nullptr);
        connection.request = header;

        section->filter(&connection, HEADER_DIRECTION_REQUEST);
        Filebuf out;
        // With the flag set by filter, the writer works from the filtered lines plus the lines it
        // builds from fields.
        header_send_filebuf(&out, header, &connection, SEND_ORIGIN_REQUEST);
        // data can be null when nothing was written, in which case the empty text is used.
        std::string written(out.data ? out.data : "", out.size);
        // The connection is detached before the parsed header is freed.
        connection.request = nullptr;
        http_header_free(header);

        for (const std::string &line : row.present)
            EXPECT_NE(written.find(line), std::string::npos) << line << " in\n" << written;
        for (const std::string &line : row.absent)
            EXPECT_EQ(written.find(line), std::string::npos) << line << " in\n" << written;
    }
}

// A header without lines still gets the flag and the inserted lines.
TEST_F(header_filter, EmptyLineListGetsFlagAndInserts)
{
    add({HEADER_RULES_INSERT, "X-A", "b"});
    rebuild();

    // The response header has no lines; the insert rule has direction 3, so it still applies to
    // the response.
    section->filter(&connection, HEADER_DIRECTION_RESPONSE);

    EXPECT_EQ(response->flags, (uint32_t)HEADER_FILTERED);
    EXPECT_EQ(filtered(response.get()), std::vector<std::string>{"X-A: b"});
    // Only the response was filtered, so the request keeps no flag.
    EXPECT_EQ(request->flags, 0u);
}

// Bypass "h" and a disabled section leave the header as it was: no flag,
// so the writer sends the full line list.
TEST_F(header_filter, BypassAndDisabledSectionLeaveTheHeader)
{
    add({HEADER_RULES_DENY, "", ""});
    add({HEADER_RULES_INSERT, "X-A", "b"});
    rebuild();
    fill(request.get(), REQUEST);

    // With the header filter bypass bit set, filter sets no flag and builds no filtered list.
    connection.bypass = BYPASS_HEADERFILTER;
    std::string mark = ring_mark();
    section->filter(&connection, HEADER_DIRECTION_REQUEST);
    EXPECT_EQ(request->flags, 0u);
    EXPECT_TRUE(request->filtered_lines.empty());

    // Other bypass bits combined with a disabled section also leave the header untouched.
    connection.bypass = BYPASS_URLFILTER | BYPASS_COOKIEFILTER;
    section->enabled = 0;
    section->filter(&connection, HEADER_DIRECTION_REQUEST);
    EXPECT_EQ(request->flags, 0u);
    EXPECT_TRUE(request->filtered_lines.empty());
    // Neither call wrote a header log line.
    EXPECT_TRUE(header_lines_since(mark).empty());

    // Another bypass bit does not stop an enabled section.
    section->enabled = 1;
    section->filter(&connection, HEADER_DIRECTION_REQUEST);
    // The catch-all deny removes all five lines, so only the inserted line remains.
    EXPECT_EQ(filtered(request.get()), std::vector<std::string>{"X-A: b"});
}

// update() keeps disabled items, in item order, and replaces what an
// earlier update() built; a copy of a rule compiles its own patterns.
TEST_F(header_filter, UpdateRebuildsEveryListWithDisabledRules)
{
    add({HEADER_RULES_ALLOW, "a1", "", 3, 0});
    add({HEADER_RULES_DENY, "d1", ""});
    add({HEADER_RULES_DENY, "", "", 3, 0});
    add({HEADER_RULES_INSERT, "i1", "v"});
    rebuild();
    // The second update replaces the lists the first one built, as the sizes below show, instead
    // of appending to them.
    rebuild();

    ASSERT_EQ(section->allow_list.size(), 1u);
    ASSERT_EQ(section->deny_list.size(), 2u);
    ASSERT_EQ(section->insert_list.size(), 1u);
    // The disabled allow rule is still in the list, with enabled 0.
    EXPECT_EQ(section->allow_list.front().enabled, 0);
    EXPECT_EQ(section->deny_list.front().name, "d1");
    EXPECT_NE(section->deny_list.front().name_regex, nullptr);
    // An empty value pattern, and the empty name of the disabled deny rule below, leave their
    // regex null.
    EXPECT_EQ(section->deny_list.front().value_regex, nullptr);
    EXPECT_EQ(section->deny_list.back().name_regex, nullptr);

    // The copy holds a compiled pattern of its own, not the same pointer as the source rule.
    Header copy(section->deny_list.front());
    EXPECT_NE(copy.name_regex, nullptr);
    EXPECT_NE(copy.name_regex, section->deny_list.front().name_regex);
    // Assigning from another rule replaces the name with that rule's name.
    copy = section->insert_list.front();
    EXPECT_EQ(copy.name, "i1");

    // Clearing one subsection and updating empties only the matching list.
    section->subsections[HEADER_RULES_DENY].items.clear();
    rebuild();
    EXPECT_TRUE(section->deny_list.empty());
    EXPECT_EQ(section->allow_list.size(), 1u);
}

// A pattern that does not compile is logged once per compile and the rule
// then matches every line: a broken deny rule removes everything.
TEST_F(header_filter, UncompilablePatternIsLoggedAndMatchesAll)
{
    add({HEADER_RULES_DENY, "(", ""});
    std::string mark = ring_mark();
    // The rebuild logs exactly one line: the newest ring text is the error, and the text after it
    // is the mark.
    rebuild();
    std::vector<std::string> texts = ring_texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "error: failed to compile regular expression: (");
    EXPECT_EQ(texts[1], mark);
    // The failed compile leaves the regex null, and filter then treats the pattern as matching
    // every name.
    EXPECT_EQ(section->deny_list.front().name_regex, nullptr);

    fill(request.get(), {{1, "Accept", "*/*"}, {1, "X-Any", "1"}});
    section->filter(&connection, HEADER_DIRECTION_REQUEST);
    // The broken deny rule removes both lines.
    EXPECT_TRUE(request->filtered_lines.empty());
}

// The rules read the values a configuration document gives: policy by its
// word, direction by its words, the rules of each subsection in order.
TEST_F(header_filter, RulesFromAConfigurationDocument)
{
    auto doc = xml_document_new();
    ASSERT_EQ(doc->Parse("<tallowfen><header-filtering>"
                         "<enabled>true</enabled><policy>allow-only</policy>"
                         "<allow><enabled>true</enabled><comment/><groups/><profiles/>"
                         "<name>^x-</name><value/><direction>request,response</direction></allow>"
                         "<deny><enabled>true</enabled><comment/><groups/><profiles/>"
                         "<name>^X-Secret$</name><value/><direction>response</direction></deny>"
                         "<insert><enabled>true</enabled><comment/><groups/><profiles/>"
                         "<name>X-Via</name><value>filter</value><direction>request</direction>"
                         "</insert>"
                         "</header-filtering></tallowfen>"),
              tinyxml2::XML_SUCCESS);
    // Set to 0 first, so the check below shows that load() reads the enabled element.
    section->enabled = 0;
    section->load(doc.get(), 1);

    EXPECT_EQ(section->enabled, 1);
    // The word allow-only gives policy 1.
    EXPECT_EQ(section->policy, 1);
    fill(request.get(), {{1, "Accept", "*/*"}, {1, "X-Secret", "1"}, {1, "X-Other", "2"}});
    fill(response.get(), {{1, "Server", "s"}, {1, "X-Secret", "1"}, {1, "X-Other", "2"}});
    section->filter(&connection, HEADER_DIRECTION_REQUEST);
    section->filter(&connection, HEADER_DIRECTION_RESPONSE);

    // ^x- matches X-Secret and X-Other without regard to case, and Accept has no allow rule. The
    // deny rule applies to responses only, and X-Via is added to the request only.
    EXPECT_EQ(filtered(request.get()),
              (std::vector<std::string>{"X-Secret: 1", "X-Other: 2", "X-Via: filter"}));
    // On the response, the deny rule removes X-Secret and Server has no allow rule, leaving
    // X-Other; the insert does not apply to this direction.
    EXPECT_EQ(filtered(response.get()), std::vector<std::string>{"X-Other: 2"});
}

// A nested quantifier against a 4095-character value ends within the
// match limit; a value that makes it backtrack without end counts as no
// match, so the line passes.
TEST_F(header_filter, CatastrophicPatternEnds)
{
    add({HEADER_RULES_DENY, "", "(a+)+$"});
    rebuild();
    // A value made only of a's matches the pattern quickly, so X-A is removed.
    std::string as(HEADER_LINE_MAX, 'a');
    std::string tail = std::string(HEADER_LINE_MAX - 1, 'a') + "!";
    fill(request.get(), {{1, "X-A", as.c_str()}, {1, "X-B", tail.c_str()}});

    auto start = std::chrono::steady_clock::now();
    section->filter(&connection, HEADER_DIRECTION_REQUEST);
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(filtered(request.get()), std::vector<std::string>{"X-B: " + tail});
    // Checks only that filtering returns within ten seconds.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// A missing header (no response yet) is left alone.
TEST_F(header_filter, MissingHeaderIsSkipped)
{
    add({HEADER_RULES_INSERT, "X-A", "b"});
    rebuild();
    // With no response yet, filter must return without acting on it.
    connection.response = nullptr;
    section->filter(&connection, HEADER_DIRECTION_RESPONSE);
    // A read lock can be taken right afterwards, so the early return left no lock held.
    EXPECT_EQ(section->read_lock(), 0);
    section->unlock();
}

}  // namespace
