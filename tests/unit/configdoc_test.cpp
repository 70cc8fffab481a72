// The configuration document: loading files and URLs into sections, the
// checks before anything changes, saving and building it back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "field.h"
#include "log.h"
#include "misc.h"
#include "section.h"
#include "urlfetch.h"
#include "xml.h"

#include "test_sections.h"
#include "test_util.h"

namespace {

// Scans every line held by the log ring for an exact match. SetUp clears the ring, so only this
// test's lines can match.
bool logged(const std::string &line)
{
    for (const std::string &l : ring_texts()) {
        if (l == line)
            return true;
    }
    return false;
}

// The logged lines that begin with prefix.
std::vector<std::string> logged_starting(const std::string &prefix)
{
    std::vector<std::string> found;
    // A line shorter than the prefix compares unequal here, so it is never counted.
    for (const std::string &l : ring_texts()) {
        if (l.compare(0, prefix.size(), prefix) == 0)
            found.push_back(l);
    }
    return found;
}

// Takes the first field's text of each item, in order, and an empty string for an item without
// fields, so a subsection can be compared with a vector literal.
std::vector<std::string> item_names(const Subsection &sub)
{
    std::vector<std::string> names;
    for (const Item &item : sub.items)
        names.push_back(item.fields.empty() ? "" : item.fields[0].text);
    return names;
}

// The sections alpha and beta of the fixture definitions, an empty current
// document, and run-time loads.
class ConfigDocTest : public ::testing::Test {
protected:
    // Resets every global these tests touch: the definitions, the start-up and slave flags, the
    // sync stamp, the current document and the log ring. A test then never sees state left by
    // another.
    void SetUp() override
    {
        // The threadsafe style re-runs the test binary for each death test rather than forking the
        // running process; the URL tests run a server thread.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Loaded again for each test, because PerTypeLoadAndSave replaces sectionxml with its own
        // per-row definitions.
        ASSERT_NO_FATAL_FAILURE(sections_definitions_load("section.xml"));
        config_startup = false;
        slave = 0;
        documentsynctime = 0;
        document.reset();
        logbuffer_clear(log_ring());
        // The sections are built only after the definitions above are in place.
        alpha = std::make_unique<TestSection>("alpha");
        beta = std::make_unique<TestSection>("beta");
    }
    void TearDown() override
    {
        // Drops the sections, the document and the definitions. slave goes back to 0 because
        // SlaveLoadDoesNotStamp sets it to 1.
        alpha.reset();
        beta.reset();
        document.reset();
        sectionxml.reset();
        slave = 0;
    }

    // What a save of the current configuration writes.
    std::string saved()
    {
        // The temporary directory goes away with dir, so the file is read back before returning. A
        // failed save shows as a failed expectation, and what was read is still returned.
        TempDir dir("configdoc");
        EXPECT_EQ(config_save(dir.file("out.xml")), 1);
        return read_file(dir.file("out.xml"));
    }

    // Built fresh by SetUp; tests that need untouched defaults rebuild one mid-test.
    std::unique_ptr<TestSection> alpha, beta;
};

// Both names share one fixture; the second keeps the URL tests apart under their own suite name.
typedef ConfigDocTest configdoc;
typedef ConfigDocTest configdoc_url;

}  // namespace

TEST_F(configdoc, LoadsAFileIntoEverySectionItNames)
{
    // Taken before the load, so the stamp the load sets must be at or after it.
    time_t before = time(nullptr);
    // A first argument of 1 replaces the items of each named section; ReplaceAgainstAppend shows
    // that 0 appends.
    ASSERT_EQ(config_load(1, sections_fixture("tallowfen.xml")), 1);

    // The comment inside the value and the one named like the section are
    // not taken for them.
    EXPECT_EQ(alpha->options[0].ivalue, 12);
    // Inactive motd keeps the text it was given.
    EXPECT_EQ(alpha->options[1].text, "bye");
    EXPECT_FALSE(alpha->options[1].active);
    // The file's 2M read as 2 × 1048576 = 2097152; a save writes it back as 2M.
    EXPECT_EQ(alpha->options[2].uvalue, 2097152u);
    EXPECT_EQ(alpha->options[3].ivalue, 1);
    EXPECT_EQ(item_names(alpha->subsections[0]), (std::vector<std::string>{"first", "second"}));
    // A disabled subsection loads like the others.
    EXPECT_EQ(item_names(alpha->subsections[1]), std::vector<std::string>{"hidden"});
    // updates counts section loads that went through: one config_load gives 1.
    EXPECT_EQ(alpha->updates, 1);

    // The item named second has hours 6,7, read into ivalue 6 and ivalue2 7.
    const Item &second = alpha->subsections[0].items.back();
    EXPECT_EQ(second.fields[1].ivalue, 6);
    EXPECT_EQ(second.fields[1].ivalue2, 7);
    // The level of this item is off: its text 8 is kept, but ivalue stays 7 and is not converted
    // from that text.
    EXPECT_FALSE(second.fields[2].active);
    EXPECT_EQ(second.fields[2].text, "8");
    EXPECT_EQ(second.fields[2].ivalue, 7);

    // A load builds an item and keeps a copy of it: odd identifiers at
    // start-up, and never 0.
    for (const Item &item : alpha->subsections[0].items)
        EXPECT_NE(item.id, 0);

    // beta is not named: untouched.
    EXPECT_EQ(beta->options[0].ivalue, 80);
    // A section that the file does not name keeps its default port 80 and records no load.
    EXPECT_EQ(beta->updates, 0);

    // A file load on the master stamps documentsynctime and keeps the parsed tree as the current
    // document, root tallowfen.
    EXPECT_GE(documentsynctime.load(), before);
    ASSERT_TRUE(document);
    EXPECT_NE(document->FirstChildElement("tallowfen"), nullptr);
}

TEST_F(configdoc, SlaveLoadDoesNotStamp)
{
    // With slave set, the values are still applied, but documentsynctime stays at its zero from
    // SetUp.
    slave = 1;
    ASSERT_EQ(config_load(1, sections_fixture("tallowfen.xml")), 1);
    EXPECT_EQ(documentsynctime.load(), 0);
    EXPECT_EQ(alpha->options[0].ivalue, 12);
}

TEST_F(configdoc, ReplaceAgainstAppend)
{
    TempDir dir("configdoc");
    std::string beta_only = dir.file("beta.xml");
    std::string alpha_empty = dir.file("alpha.xml");
    write_file(beta_only, "<tallowfen><beta><entry><value>b1</value><size>1</size></entry></beta></tallowfen>");
    write_file(alpha_empty, "<tallowfen><alpha><count>3</count><motd>m</motd><limit>1K</limit></alpha></tallowfen>");

    // beta is loaded first, so the later replace loads, which name only alpha, can show that
    // beta's item survives them.
    ASSERT_EQ(config_load(1, beta_only), 1);
    ASSERT_EQ(config_load(1, sections_fixture("tallowfen.xml")), 1);
    EXPECT_EQ(item_names(alpha->subsections[0]), (std::vector<std::string>{"first", "second"}));

    // An append adds the file's items after the two already held, giving four rule items;
    // subsection 1 goes from one item to two.
    ASSERT_EQ(config_load(0, sections_fixture("tallowfen.xml")), 1);
    EXPECT_EQ(item_names(alpha->subsections[0]),
              (std::vector<std::string>{"first", "second", "first", "second"}));
    EXPECT_EQ(alpha->subsections[1].items.size(), 2u);

    // Replacing again brings the subsection back to just the file's two items.
    ASSERT_EQ(config_load(1, sections_fixture("tallowfen.xml")), 1);
    EXPECT_EQ(item_names(alpha->subsections[0]), (std::vector<std::string>{"first", "second"}));

    // Named without item elements: the subsections end up empty; beta, not
    // named, keeps its item.
    ASSERT_EQ(config_load(1, alpha_empty), 1);
    EXPECT_TRUE(alpha->subsections[0].items.empty());
    EXPECT_TRUE(alpha->subsections[1].items.empty());
    EXPECT_EQ(alpha->options[0].ivalue, 3);
    EXPECT_EQ(item_names(beta->subsections[0]), std::vector<std::string>{"b1"});
}

TEST_F(configdoc, OptionalAndActiveOptions)
{
    // Element of the optional option motd (option 1 of 4); whether the
    // section's load goes through; its expected state afterwards.
    struct Case {
        // The element text is spliced between count and limit, so the test can tell which options
        // a failed load took.
        const char *motd;
        bool loads;
        bool active;
        const char *text;
    } cases[] = {
        {"<motd>on</motd>", true, true, "on"},
        {"<motd active=\"TRUE\">on</motd>", true, true, "on"},
        {"<motd active=\"False\">off</motd>", true, false, "off"},
        {"<motd active=\"no\">x</motd>", false, false, "x"},
        {"<motd active=\"\">y</motd>", false, false, "y"},
        {"", false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.motd);
        // A fresh section per case, so updates and the limit default of 10240 start over each
        // time.
        alpha = std::make_unique<TestSection>("alpha");
        tinyxml2::XMLDocument doc;
        // Order in the text: count 21, then motd, then limit 1K and one rule. A failure at motd
        // therefore leaves count taken and limit not.
        std::string text = std::string("<tallowfen><alpha><count>21</count>") + c.motd +
                           "<limit>1K</limit><rule><name>r</name><hours>1,1</hours></rule>"
                           "</alpha></tallowfen>";
        ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);

        if (c.loads) {
            // Accepted: a missing active attribute, TRUE and False; the attribute is matched
            // without regard to case.
            EXPECT_NO_THROW(alpha->load(&doc, 1));
            // 1K read as 1 × 1024.
            EXPECT_EQ(alpha->options[2].uvalue, 1024u);
            EXPECT_EQ(alpha->subsections[0].items.size(), 1u);
            EXPECT_EQ(alpha->updates, 1);
        } else {
            // Part-way: the option before it and its text are taken; the
            // later option, the items and the rules are not.
            try {
                // Attribute no, an empty attribute, or no motd element at all must throw a
                // ConfigError that is not a ConfigValueError.
                alpha->load(&doc, 1);
                ADD_FAILURE() << "the load went through";
            } catch (ConfigValueError &) {
                ADD_FAILURE() << "taken for a refused value";
            } catch (ConfigError &) {
            }
            // The limit default 10240 is still in place: the load stopped before reaching it.
            EXPECT_EQ(alpha->options[2].uvalue, 10240u);
            EXPECT_TRUE(alpha->subsections[0].items.empty());
            EXPECT_EQ(alpha->updates, 0);
            // The section stays usable.
            EXPECT_EQ(alpha->write_lock(), 0);
            EXPECT_EQ(alpha->unlock(), 0);
        }
        EXPECT_EQ(alpha->options[0].ivalue, 21);
        EXPECT_EQ(alpha->options[1].active, c.active);
        EXPECT_EQ(alpha->options[1].text, c.text);
    }

    // Through config_load the part-way section does not fail the load.
    TempDir dir("configdoc");
    // This file has no motd, so alpha stops part-way as above. config_load still returns 1, keeps
    // the count 4 taken before the stop, and applies beta.
    write_file(dir.file("c.xml"),
               "<tallowfen><alpha><count>4</count><limit>1K</limit></alpha>"
               "<beta><port>8080</port></beta></tallowfen>");
    EXPECT_EQ(config_load(1, dir.file("c.xml")), 1);
    EXPECT_EQ(alpha->options[0].ivalue, 4);
    EXPECT_EQ(beta->options[0].ivalue, 8080);
}

// Every type loaded from and saved to the document, through a one-option
// section "t" built for each row.
TEST_F(configdoc, PerTypeLoadAndSave)
{
    // REFUSED means a ConfigValueError was thrown, and OPTIONAL_FAILED any other ConfigError. The
    // catch below tests ConfigValueError first.
    enum Outcome { LOADED, REFUSED, OPTIONAL_FAILED };
    struct Case {
        const char *type;
        bool optional;
        const char *value;   // the definition's default or list name
        const char *first;   // loaded before, "" for none
        const char *element; // the element of the load under test, "" for none
        Outcome outcome;
        std::function<void(const Field &)> check;
        const char *saved;   // what a save writes after a loaded case
    };
    // Worked numbers: INT 99999999999 caps at 2147483647; UINT −1 and 5000000000 both give
    // 4294967295. FILE_SIZE 4g is 4 × 2^30 = 2^32, which reads 0, and −1k is 2^32 − 1024 =
    // 4294966272. In 5 kb extra only the 5 kb counts, 5 × 1024 = 5120. LONG_FILE_SIZE 5g is 5 ×
    // 1073741824 = 5368709120. A missing INT element loads as 0 and saves empty. A lead space is
    // taken, a trailing one refused.
    const Case cases[] = {
        {"BOOL", false, "false", "", "<v>TRUE</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.ivalue, 1); }, "<v>TRUE</v>"},
        {"BOOL", false, "true", "", "<v>false</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.ivalue, 0); }, "<v>false</v>"},
        {"BOOL", false, "false", "", "<v>True</v>", REFUSED, nullptr, ""},
        {"BOOL", false, "false", "", "<v>1</v>", REFUSED, nullptr, ""},
        {"BOOL", false, "false", "", "<v></v>", REFUSED, nullptr, ""},
        {"BOOL", false, "false", "", "", REFUSED, nullptr, ""},
        {"INT", false, "5", "", "", LOADED, [](const Field &f) { EXPECT_EQ(f.ivalue, 0); },
         "<v></v>"},
        {"INT", false, "5", "", "<v>99999999999</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.ivalue, 2147483647); }, "<v>99999999999</v>"},
        {"INT", false, "5", "", "<v> -42</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.ivalue, -42); }, "<v> -42</v>"},
        {"INT", false, "5", "", "<v>0x10</v>", REFUSED, nullptr, ""},
        {"INT", false, "5", "", "<v>42 </v>", REFUSED, nullptr, ""},
        {"INT", false, "5", "", "<v>4x</v>", REFUSED, nullptr, ""},
        {"UINT", false, "1", "", "<v>-1</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.uvalue, 4294967295u); }, "<v>-1</v>"},
        {"UINT", false, "1", "", "<v>5000000000</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.uvalue, 4294967295u); }, "<v>5000000000</v>"},
        {"FILE_SIZE", false, "1", "", "<v>10K</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.uvalue, 10240u); }, "<v>10K</v>"},
        {"FILE_SIZE", false, "1", "", "<v>4g</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.uvalue, 0u); }, "<v>4g</v>"},
        {"FILE_SIZE", false, "1", "", "<v>-1k</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.uvalue, 4294966272u); }, "<v>-1k</v>"},
        {"FILE_SIZE", false, "1", "", "<v>5 kb extra</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.uvalue, 5120u); }, "<v>5 kb extra</v>"},
        {"FILE_SIZE", false, "1", "", "", REFUSED, nullptr, ""},
        {"FILE_SIZE", false, "1", "", "<v>10.5M</v>", REFUSED, nullptr, ""},
        {"FILE_SIZE", false, "1", "", "<v>1 tb</v>", REFUSED, nullptr, ""},
        {"LONG_FILE_SIZE", false, "1", "", "<v>5g</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.lvalue, 5368709120ull); }, "<v>5g</v>"},
        {"DOUBLE", false, "0", "", "<v>1.5</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.dvalue, 1.5); }, "<v>1.5</v>"},
        {"DOUBLE", false, "0", "", "<v>1.5s</v>", REFUSED, nullptr, ""},
        {"STRING", false, "", "", "<v>a &amp; b</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.text, "a & b"); }, "<v>a &amp; b</v>"},
        {"STRING_LIST", false, "", "", "<v>a,,b,</v>", LOADED,
         [](const Field &f) {
             // Splits at commas: a,,b, gives a, an empty string, then b. The inner empty part is
             // kept and the trailing one dropped.
             EXPECT_EQ(std::vector<std::string>(f.strlist.begin(), f.strlist.end()),
                       (std::vector<std::string>{"a", "", "b"}));
         },
         "<v>a,,b,</v>"},
        // Optional: off keeps the converted value, and the text is saved.
        {"INT", true, "0", "<v>4</v>", "<v active=\"FALSE\">9</v>", LOADED,
         [](const Field &f) {
             // Turned off, the option keeps ivalue 4 from the earlier load, takes the text 9, and
             // saves active in lower case whatever case was read.
             EXPECT_FALSE(f.active);
             EXPECT_EQ(f.ivalue, 4);
             EXPECT_EQ(f.text, "9");
         },
         "<v active=\"false\">9</v>"},
        {"INT", true, "0", "", "<v>9</v>", LOADED,
         [](const Field &f) {
             // An optional option loaded without the attribute counts as on, and a save writes
             // active="true" explicitly.
             EXPECT_TRUE(f.active);
             EXPECT_EQ(f.ivalue, 9);
         },
         "<v active=\"true\">9</v>"},
        {"INT", true, "0", "", "<v active=\"no\">9</v>", OPTIONAL_FAILED, nullptr, ""},
        {"INT", true, "0", "", "", OPTIONAL_FAILED, nullptr, ""},
        // Choices: a text that names no option is refused, the empty one
        // chooses nothing and keeps the index; the last match wins.
        {"STRING_SELECT_ONE", false, "opts", "", "<v>deflate</v>", LOADED,
         [](const Field &f) {
             // deflate is entry 1 of opts (gzip 0, deflate 1), so ivalue is 1 and only that option
             // is marked selected.
             EXPECT_EQ(f.ivalue, 1);
             EXPECT_FALSE(f.options[0].selected);
             EXPECT_TRUE(f.options[1].selected);
         },
         "<v>deflate</v>"},
        {"STRING_SELECT_ONE", false, "opts", "<v>deflate</v>", "<v>Gzip</v>", REFUSED, nullptr, ""},
        {"STRING_SELECT_ONE", false, "opts", "<v>deflate</v>", "<v>br</v>", REFUSED, nullptr, ""},
        {"STRING_SELECT_ONE", false, "opts", "<v>deflate</v>", "", LOADED,
         [](const Field &f) {
             // An empty element after deflate keeps ivalue 1 from the earlier load but clears
             // every selected mark; it saves as an empty element.
             EXPECT_EQ(f.ivalue, 1);
             EXPECT_FALSE(f.options[0].selected);
             EXPECT_FALSE(f.options[1].selected);
         },
         "<v></v>"},
        {"STRING_SELECT_MANY", false, "abc", "<v>b</v>", "<v>a,z</v>", REFUSED, nullptr, ""},
        {"STRING_RANGE", false, "opts", "", "<v>GZIP,deflate</v>", LOADED,
         [](const Field &f) {
             // Each end names an option, matched without regard to case: GZIP is index 0 and
             // deflate index 1. A single name, or a name not in the list, is refused.
             EXPECT_EQ(f.ivalue, 0);
             EXPECT_EQ(f.ivalue2, 1);
         },
         "<v>GZIP,deflate</v>"},
        {"STRING_RANGE", false, "opts", "", "<v>gzip</v>", REFUSED, nullptr, ""},
        {"STRING_RANGE", false, "opts", "", "<v>gzip,br</v>", REFUSED, nullptr, ""},
        {"STRING_SELECT_MANY", false, "abc", "", "<v>a,c</v>", LOADED,
         [](const Field &f) {
             // Selections form a bit mask over abc: a is bit 0 (1) and c bit 2 (4), 1 + 4 = 5, and
             // strlist keeps the names in order.
             EXPECT_EQ(f.ivalue, 5);
             EXPECT_EQ(std::vector<std::string>(f.strlist.begin(), f.strlist.end()),
                       (std::vector<std::string>{"a", "c"}));
             EXPECT_TRUE(f.options[0].selected);
             EXPECT_FALSE(f.options[1].selected);
             EXPECT_TRUE(f.options[2].selected);
         },
         "<v>a,c</v>"},
        {"STRING_SELECT_MANY", false, "abc", "", "<v>a,c,z</v>", REFUSED, nullptr, ""},
        {"STRING_SELECT_MANY", false, "abc", "<v>a,c</v>", "<v>b</v>", LOADED,
         [](const Field &f) {
             // Loading b after a,c replaces the selection: mask 2 (bit 1), with a and c no longer
             // marked.
             EXPECT_EQ(f.ivalue, 2);
             EXPECT_FALSE(f.options[0].selected);
             EXPECT_TRUE(f.options[1].selected);
             EXPECT_FALSE(f.options[2].selected);
         },
         "<v>b</v>"},
        {"INT_RANGE", false, "1,10", "", "<v>3,5</v>", LOADED,
         [](const Field &f) {
             // The definition value 1,10 sets the allowed bounds; 3,5 lies inside them.
             EXPECT_EQ(f.ivalue, 3);
             EXPECT_EQ(f.ivalue2, 5);
         },
         "<v>3,5</v>"},
        {"INT_RANGE", false, "1,10", "", "<v>5,3</v>", LOADED,
         [](const Field &f) {
             // The two ends are kept as given; a lower second end is not swapped or refused.
             EXPECT_EQ(f.ivalue, 5);
             EXPECT_EQ(f.ivalue2, 3);
         },
         "<v>5,3</v>"},
        {"INT_RANGE", false, "1,10", "", "<v>3, 5</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.ivalue2, 5); }, "<v>3, 5</v>"},
        {"INT_RANGE", false, "0,10", "", "<v>,5</v>", LOADED,
         [](const Field &f) {
             // An empty first end reads 0, inside the bounds 0,10 of this row. An empty second end
             // (3,) is refused, and so is a space before the comma.
             EXPECT_EQ(f.ivalue, 0);
             EXPECT_EQ(f.ivalue2, 5);
         },
         "<v>,5</v>"},
        {"INT_RANGE", false, "1,10", "", "<v>1,10,</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.ivalue2, 10); }, "<v>1,10,</v>"},
        {"INT_RANGE", false, "1,10", "", "<v>0,5</v>", REFUSED, nullptr, ""},
        {"INT_RANGE", false, "1,10", "", "<v>3,11</v>", REFUSED, nullptr, ""},
        {"INT_RANGE", false, "1,10", "", "<v>3</v>", REFUSED, nullptr, ""},
        {"INT_RANGE", false, "1,10", "", "<v>3 ,5</v>", REFUSED, nullptr, ""},
        {"INT_RANGE", false, "1,10", "", "<v>1,2,3</v>", REFUSED, nullptr, ""},
        {"INT_RANGE", false, "1,10", "", "<v>3,</v>", REFUSED, nullptr, ""},
        {"IP_RANGE_LIST", false, "", "", "<v>1..2.3</v>", LOADED,
         [](const Field &f) { EXPECT_EQ(f.iprange.has("1.0.2.3"), 1); }, "<v>1..2.3</v>"},
        {"IP_RANGE_LIST", false, "", "", "<v>1.2.3.256</v>", REFUSED, nullptr, ""},
        {"IP_RANGE_LIST", false, "", "", "<v>1.2.3</v>", REFUSED, nullptr, ""},
        {"IP_RANGE_LIST", false, "", "", "<v>a.b.c.d</v>", REFUSED, nullptr, ""},
        {"IP_RANGE_LIST", false, "", "", "<v>10.0.0.1 -10.0.0.2</v>", REFUSED, nullptr, ""},
        {"PORT_RANGE_LIST", false, "", "", "<v>80,443</v>", LOADED,
         [](const Field &f) {
             // The list holds exactly the ports named: 443 is in and 8080 is out. Port 0, 65536,
             // empty parts and open-ended ranges are refused.
             EXPECT_EQ(f.portrange.has(443), 1);
             EXPECT_EQ(f.portrange.has(8080), 0);
         },
         "<v>80,443</v>"},
        {"PORT_RANGE_LIST", false, "", "", "<v>0</v>", REFUSED, nullptr, ""},
        {"PORT_RANGE_LIST", false, "", "", "<v>65536</v>", REFUSED, nullptr, ""},
        {"PORT_RANGE_LIST", false, "", "", "<v>80,,443</v>", REFUSED, nullptr, ""},
        {"PORT_RANGE_LIST", false, "", "", "<v>80-</v>", REFUSED, nullptr, ""},
        {"PORT_RANGE_LIST", false, "", "", "<v>-80</v>", REFUSED, nullptr, ""},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.first + " " + c.element);
        // Each row builds a section t with one global option v. Its value element carries the
        // row's default or list name. The select block defines the lists opts (gzip, deflate) and
        // abc (a, b, c) that the choice types refer to.
        std::string definitions =
            std::string("<section><t><comment>T</comment><desc>d</desc><select>"
                        "<opts><gzip/><deflate/></opts><abc><a/><b/><c/></abc></select>"
                        "<global><v n=\"0\"><comment>V</comment><value>") +
            c.value + "</value><type>" + c.type + "</type>" +
            (c.optional ? "<optional>true</optional>" : "") +
            "<desc/></v></global></t></section>";
        // Replaced before t is built, so t is made from this row's definitions.
        sectionxml = xml_document_new();
        ASSERT_EQ(sectionxml->Parse(definitions.c_str()), tinyxml2::XML_SUCCESS);
        TestSection t("t");

        // Rows with a first element load it before the load under test, which gives the earlier
        // state that refusals must keep and that some rows build on.
        if (c.first[0] != '\0') {
            tinyxml2::XMLDocument before;
            before.Parse((std::string("<tallowfen><t>") + c.first + "</t></tallowfen>").c_str());
            ASSERT_NO_THROW(t.load(&before, 1));
        }
        // A copy taken before the load under test, to show a refused load changed nothing.
        Field previous = t.options[0];

        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse((std::string("<tallowfen><t>") + c.element + "</t></tallowfen>").c_str()),
                  tinyxml2::XML_SUCCESS);
        // Cleared so that only the lines of this load are matched below.
        logbuffer_clear(log_ring());
        Outcome outcome = LOADED;
        try {
            t.load(&doc, 1);
        } catch (ConfigValueError &) {
            outcome = REFUSED;
        } catch (ConfigError &) {
            outcome = OPTIONAL_FAILED;
        }
        ASSERT_EQ(outcome, c.outcome);

        if (outcome == REFUSED) {
            // Untouched, and the line names the option with an empty
            // element name and the text it was given.
            EXPECT_EQ(t.options[0].text, previous.text);
            EXPECT_EQ(t.options[0].ivalue, previous.ivalue);
            std::vector<std::string> lines =
                logged_starting("error: flawed XML file, section t, element : v must be ");
            ASSERT_EQ(lines.size(), 1u);
            // The element is parsed again on its own, so the expected tail uses the same text the
            // parser handed the load, entity decoding and all; with no element the tail ends in an
            // empty value.
            tinyxml2::XMLDocument probe;
            probe.Parse((std::string("<x>") + c.element + "</x>").c_str());
            const char *given = probe.RootElement()->FirstChildElement("v")
                                    ? probe.RootElement()->FirstChildElement("v")->GetText()
                                    : nullptr;
            std::string tail = std::string(", but it is given value ") + (given ? given : "");
            // Only the end of the line is compared; the wording between the prefix and the given
            // value depends on the type.
            EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
            continue;
        }
        if (outcome == OPTIONAL_FAILED)
            continue;

        c.check(t.options[0]);
        tinyxml2::XMLDocument out;
        // A fresh document holding only the root, so the printed v shows just what this section's
        // save wrote.
        out.InsertEndChild(out.NewElement("tallowfen"));
        t.save(&out);
        // The second argument asks for compact output, so the printed element carries no
        // indentation or newline to strip.
        tinyxml2::XMLPrinter printer(nullptr, true);
        out.RootElement()->FirstChildElement("t")->FirstChildElement("v")->Accept(&printer);
        EXPECT_EQ(std::string(printer.CStr()), c.saved);
    }
}

TEST_F(configdoc, SaveRewritesRegisteredSectionsAndKeepsTheRest)
{
    // Registered here but absent from the file, so the save must append it as an empty element.
    TestSection zone("zoneTags");
    ASSERT_EQ(config_load(1, sections_fixture("tallowfen.xml")), 1);

    // Options in definition order, then the items of subsection 0, 1, ...;
    // comments and undefined elements dropped, attributes kept; unknown
    // sections untouched; missing sections appended in name order.
    const char *expected =
        "<?xml version=\"1.0\"?>\n"
        "<tallowfen>\n"
        "    <!--alpha-->\n"
        "    <gamma kind=\"plugin\">\n"
        "        <x>1</x>\n"
        "        <!--kept as read-->\n"
        "    </gamma>\n"
        "    <alpha mode=\"test\">\n"
        "        <count>12</count>\n"
        "        <motd active=\"false\">bye</motd>\n"
        "        <limit>2M</limit>\n"
        "        <coding>deflate</coding>\n"
        "        <rule>\n"
        "            <name>first</name>\n"
        "            <hours>1,2</hours>\n"
        "            <level active=\"true\">3</level>\n"
        "        </rule>\n"
        "        <rule>\n"
        "            <name>second</name>\n"
        "            <hours>6,7</hours>\n"
        "            <level active=\"false\">8</level>\n"
        "        </rule>\n"
        "        <other>\n"
        "            <name>hidden</name>\n"
        "            <hours>4,5</hours>\n"
        "            <level active=\"false\"></level>\n"
        "        </other>\n"
        "    </alpha>\n"
        "    <beta>\n"
        "        <port>80</port>\n"
        "        <title></title>\n"
        "        <note></note>\n"
        "    </beta>\n"
        "    <zoneTags/>\n"
        "</tallowfen>\n";
    EXPECT_EQ(saved(), expected);
}

// Texts carrying all five XML special characters, non-ASCII bytes, newlines and a tab, set
// straight into beta and then saved, loaded and saved again.
TEST_F(configdoc, SaveLoadSaveIsByteIdentical)
{
    const std::string title = "quote \" apostrophe ' less < amp & gt > \xc3\xa9\xe2\x82\xac";
    const std::string note = "line one\nline two < & \" '\n\ttabbed \xe6\x97\xa5\xe6\x9c\xac";
    // Fields are changed only between write_lock and unlock.
    ASSERT_EQ(beta->write_lock(), 0);
    beta->options[1].text = title;
    beta->options[2].text = note;
    // One item is added to subsection 0, so item fields go round the same trip as options do.
    beta->subsections[0].items.push_back(Item(beta->subsections[0]));
    beta->subsections[0].items.back().fields[0].text = note;
    beta->unlock();

    TempDir dir("configdoc");
    ASSERT_EQ(config_save(dir.file("a.xml")), 1);
    std::string first = read_file(dir.file("a.xml"));
    // In element text only < and & need escapes: the quote and apostrophe are written as they are.
    EXPECT_NE(first.find("quote \" apostrophe ' less &lt; amp &amp;"), std::string::npos) << first;
    EXPECT_NE(first.find("line one\nline two"), std::string::npos) << first;

    // A fresh beta, so every value checked next can only have come from the saved file.
    beta = std::make_unique<TestSection>("beta");
    ASSERT_EQ(config_load(1, dir.file("a.xml")), 1);
    EXPECT_EQ(beta->options[1].text, title);
    EXPECT_EQ(beta->options[2].text, note);
    ASSERT_EQ(beta->subsections[0].items.size(), 1u);
    EXPECT_EQ(beta->subsections[0].items.front().fields[0].text, note);

    ASSERT_EQ(config_save(dir.file("b.xml")), 1);
    // The second save must match the first byte for byte, so nothing is lost or changed in
    // escaping.
    EXPECT_EQ(read_file(dir.file("b.xml")), first);
}

// A file whose second section in name order holds a malformed value.
TEST_F(configdoc, MalformedValueAtRunTimeChangesNothing)
{
    // The test below expects that every section is checked before any section changes.
    ASSERT_EQ(config_load(1, sections_fixture("tallowfen.xml")), 1);
    tinyxml2::XMLDocument *current = document.get();
    // A stamp the test can spot: a load that went through would overwrite 1000.
    documentsynctime = 1000;
    int alpha_updates = alpha->updates;
    logbuffer_clear(log_ring());

    // beta's port holds 4x. The load returns 0 and logs the refused value, then one line naming
    // the location.
    EXPECT_EQ(config_load(1, sections_fixture("flawed.xml")), 0);
    EXPECT_TRUE(logged("error: flawed XML file, section beta, element : port must be an "
                       "integer, but it is given value 4x"));
    EXPECT_EQ(logged_starting("error: failed to load configuration from " +
                              sections_fixture("flawed.xml")).size(), 1u);
    // The first section is unchanged too.
    EXPECT_EQ(alpha->options[0].ivalue, 12);
    EXPECT_EQ(item_names(alpha->subsections[0]), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(alpha->updates, alpha_updates);
    EXPECT_EQ(beta->options[0].ivalue, 80);
    EXPECT_EQ(beta->options[0].text, "80");
    // The current document is not replaced, and the stamp stays 1000.
    EXPECT_EQ(document.get(), current);
    EXPECT_EQ(documentsynctime.load(), 1000);

    // A refused item value does the same.
    EXPECT_EQ(config_load(1, sections_fixture("flawed-item.xml")), 0);
    EXPECT_TRUE(logged("error: flawed XML file, section beta, element entry: size must be a "
                       "file size (for example 120, 10K, 1M), but it is given value 10.5M"));
    EXPECT_EQ(alpha->options[0].ivalue, 12);
    EXPECT_EQ(beta->options[0].ivalue, 80);
    EXPECT_EQ(document.get(), current);

    // The sync path: Section::load throws with the section untouched.
    tinyxml2::XMLDocument flawed;
    ASSERT_EQ(flawed.LoadFile(sections_fixture("flawed.xml").c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_THROW(beta->load(&flawed, 1), ConfigValueError);
    EXPECT_EQ(beta->updates, 0);
    EXPECT_EQ(beta->options[0].text, "80");
}

TEST_F(configdoc, MalformedValueAtStartUpStops)
{
    // At start-up a refused value is fatal. The child must log the value line, then an assertion
    // raised from error_log, and exit with code 1.
    EXPECT_EXIT(
        {
            die_loudly();
            config_startup = true;
            config_load(1, sections_fixture("flawed.xml"));
        },
        ::testing::ExitedWithCode(1),
        "error: flawed XML file, section beta, element : port must be an integer, but it is "
        "given value 4x(.|\n)*ASSERTION: src/section:[0-9]+ in function error_log");
}

TEST_F(configdoc, FailedFileLoadKeepsTheDocument)
{
    ASSERT_EQ(config_load(1, sections_fixture("tallowfen.xml")), 1);
    tinyxml2::XMLDocument *current = document.get();
    documentsynctime = 1000;

    TempDir dir("configdoc");
    // 100000 nested open elements, never closed.
    std::string deep = "<tallowfen>";
    for (int i = 0; i < 100000; i++)
        deep += "<a>";
    struct Case {
        std::string name;
        // missing.xml is never written; every other name is written with its text, even when that
        // text is empty.
        std::string text;  // written to the file unless empty name
    } cases[] = {
        {"missing.xml", ""},
        {"rootless.xml", read_file(sections_fixture("rootless.xml"))},
        {"junk.xml", "this is not XML"},
        {"empty.xml", ""},
        {"unclosed.xml", "<tallowfen><alpha><count>1</count>"},
        {"nul.xml", std::string("<tallowfen><alpha><count>1") + '\0' + "2</count></alpha></tallowfen>"},
        {"deep.xml", deep},
        // Text the parser lets through after the root, which would print
        // back in a form it refuses.
        {"text-after.xml", "<tallowfen><alpha><count>1</count></alpha></tallowfen>></n>"},
        {"text-after-comment.xml", "<tallowfen><alpha><count>1</count></alpha></tallowfen><!---->x</n>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name.c_str());
        if (c.name != "missing.xml")
            write_file(path, c.text);
        logbuffer_clear(log_ring());
        // Each case returns 0 and logs exactly one line naming the path and a reason after the
        // colon.
        EXPECT_EQ(config_load(1, path), 0);
        EXPECT_EQ(logged_starting("error: failed to load configuration from " + path + ": ").size(),
                  1u);
        EXPECT_EQ(document.get(), current);
        EXPECT_EQ(documentsynctime.load(), 1000);
        EXPECT_EQ(alpha->options[0].ivalue, 12);
        EXPECT_EQ(alpha->subsections[0].items.size(), 2u);
    }

    // The document kept is still whole: it builds and saves.
    EXPECT_NE(saved().find("<count>12</count>"), std::string::npos);
}

TEST_F(configdoc, FailedStartUpFileLoadStops)
{
    // A path beginning with / is used as it stands; other names are fixture files.
    const char *cases[] = {"/nonexistent/tallowfen.xml", "rootless.xml"};
    for (const char *c : cases) {
        std::string path = c[0] == '/' ? std::string(c) : sections_fixture(c);
        // At start-up a failed file load ends the process with code 1, through an assertion in
        // config_load after the logged reason.
        EXPECT_EXIT(
            {
                die_loudly();
                config_startup = true;
                config_load(1, path);
            },
            ::testing::ExitedWithCode(1),
            "error: failed to load configuration from " + path +
                "(.|\n)*ASSERTION: src/main:[0-9]+ in function config_load");
    }
}

TEST_F(configdoc, LocationsSplitAtColons)
{
    // Location; whether it is taken for a URL. Every one fails here; the
    // reason in the line tells which way it went.
    struct Case {
        std::string location;
        bool url;
    } cases[] = {
        {"/nonexistent/file.xml", false},
        {":a", false},
        {"a:", false},
        {"::", false},
        {"a:b", true},
        {"a::b", true},
        {"http://127.0.0.1:1/x", true},
    };
    // The cases fit this rule: a location is fetched as a URL when text stands both before its
    // first colon and after its last colon. Otherwise it is opened as a file.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        logbuffer_clear(log_ring());
        EXPECT_EQ(config_load(1, c.location), 0);
        std::vector<std::string> lines =
            logged_starting("error: failed to load configuration from " + c.location + ": ");
        ASSERT_EQ(lines.size(), 1u);
        // Only a file load fails with XML_ERROR_FILE_NOT_FOUND for these locations; a URL fails
        // with some other reason.
        bool file = lines[0].find("XML_ERROR_FILE_NOT_FOUND") != std::string::npos;
        EXPECT_EQ(file, !c.url) << lines[0];
    }

    // A URL is cut to 254 characters before it is parsed.
    std::string longurl = "http://127.0.0.1:1/" + std::string(300, 'a');
    logbuffer_clear(log_ring());
    EXPECT_EQ(config_load(1, longurl), 0);
    EXPECT_EQ(logged_starting("error: failed to load configuration from " + longurl.substr(0, 254) +
                              ": no reply").size(),
              1u);
}

TEST_F(configdoc, BadDocumentsNeverCrash)
{
    // Document text; whether it loads; the beta title afterwards.
    struct Case {
        const char *text;
        int result;
        const char *title;
    } cases[] = {
        {"<!DOCTYPE tallowfen [<!ENTITY x \"EXPANDED\">]>"
         "<tallowfen><beta><title>&x;</title></beta></tallowfen>",
         1, "&x;"},
        {"<tallowfen><beta><title><![CDATA[<raw>]]></title></beta></tallowfen>", 1, "<raw>"},
        {"<tallowfen><beta><title>  padded </title></beta></tallowfen>", 1, "  padded "},
        {"<tallowfen><beta><title>   </title></beta></tallowfen>", 1, ""},
        // An element for an option holding elements: its text is empty.
        {"<tallowfen><beta><title><entry><value>x</value></entry></title></beta></tallowfen>", 1, ""},
        {"<tallowfen><beta><title>a</title><title>b</title></beta></tallowfen>", 1, "a"},
    };
    TempDir dir("configdoc");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(dir.file("c.xml"), c.text);
        EXPECT_EQ(config_load(1, dir.file("c.xml")), c.result);
        // Taken literally: the internal entity stays as &x;. CDATA content is taken as text,
        // padding is kept, whitespace alone reads as empty, and the first of two elements wins.
        EXPECT_EQ(beta->options[1].text, c.title);
        EXPECT_TRUE(beta->subsections[0].items.empty());
    }
}

TEST_F(configdoc, SaveFailureKeepsTheOldFile)
{
    ASSERT_EQ(config_load(1, sections_fixture("tallowfen.xml")), 1);
    TempDir dir("configdoc");
    std::string path = dir.file("tallowfen.xml");
    write_file(path, "old contents\n");
    // A mode differing from a freshly created file's, so the later save can be shown to keep it.
    chmod(path.c_str(), 0640);

    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Files are limited to 64 bytes, and SIGXFSZ is ignored, so a write past the limit fails
        // with an error instead of killing the child. The save is then cut short.
        struct rlimit limit = {64, 64};
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        // Exit code 0 means config_save reported the failure. The parent then checks that the old
        // file and the directory contents are unchanged.
        _exit(config_save(path) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut save was reported as written";
    EXPECT_EQ(read_file(path), "old contents\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"tallowfen.xml"});

    // A directory that does not exist.
    EXPECT_EQ(config_save(dir.file("nosuch/tallowfen.xml")), 0);

    // A save that works replaces the file and keeps its mode.
    EXPECT_EQ(config_save(path), 1);
    EXPECT_NE(read_file(path).find("<count>12</count>"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"tallowfen.xml"});
}

TEST_F(configdoc, BuildWithoutDocumentMakesOne)
{
    // No document at all, then a document without the root.
    for (int round = 0; round < 2; round++) {
        // Round 0 builds from no document; round 1 from a document whose root is not tallowfen.
        if (round == 1) {
            document = xml_document_new();
            document->Parse("<other><alpha/></other>");
        }
        // The build and the print run with documentlock held.
        pthread_mutex_lock(&documentlock);
        config_xml_build();
        std::string printed = config_xml_print();
        pthread_mutex_unlock(&documentlock);

        // The first 30 characters are the root line, the alpha line and the indent of alpha's
        // first child, so a build starts a new tallowfen root.
        EXPECT_EQ(printed.compare(0, 30, "<tallowfen>\n    <alpha>\n      "), 0) << printed;
        EXPECT_NE(printed.find("    <beta>\n        <port>80</port>"), std::string::npos) << printed;
        // Nothing of the foreign root survives the build.
        EXPECT_EQ(printed.find("other"), std::string::npos);
    }
}

TEST_F(configdoc, SectionSelectAndCursor)
{
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<tallowfen><!--alpha--><alpha><rule>1</rule><x/><rule>2</rule>"
                        "<o active=\"FALSE\">v</o><p active=\"maybe\"/><q>text<!--c--></q>"
                        "<r><!--c-->after</r></alpha></tallowfen>"),
              tinyxml2::XML_SUCCESS);
    // section_select returns the section element under the root, here past a comment that carries
    // the section's name.
    EXPECT_STREQ(section_select(&doc, "alpha")->Name(), "alpha");
    // A section missing from the document throws ConfigError, whether it is selected directly or
    // through an XmlElement, with or without an item element.
    EXPECT_THROW(section_select(&doc, "beta"), ConfigError);
    EXPECT_THROW(XmlElement(&doc, "beta"), ConfigError);
    EXPECT_THROW(XmlElement(&doc, "beta", "rule"), ConfigError);

    // A cursor over the rule children of alpha; the x element between the two rules is skipped.
    XmlElement items(&doc, "alpha", "rule");
    EXPECT_EQ(items.section_get(), "alpha");
    EXPECT_EQ(items.element_get(), "rule");
    ASSERT_TRUE(items.full());
    EXPECT_STREQ(items.node->GetText(), "1");
    // next returns 1 while it moves to another rule and 0 past the last, after which full is
    // false.
    EXPECT_EQ(items.next(), 1);
    EXPECT_STREQ(items.node->GetText(), "2");
    EXPECT_EQ(items.next(), 0);
    EXPECT_FALSE(items.full());
    EXPECT_FALSE(XmlElement(&doc, "alpha", "none").full());

    XmlElement top(&doc, "alpha");
    EXPECT_EQ(top.element_get(), "");
    // string_read gives the element's text, or an empty string for an empty or missing element. In
    // q only the text before the comment is read, and in r a leading comment is skipped.
    EXPECT_EQ(top.string_read("o"), "v");
    EXPECT_EQ(top.string_read("x"), "");
    EXPECT_EQ(top.string_read("none"), "");
    EXPECT_EQ(top.string_read("q"), "text");
    EXPECT_EQ(top.string_read("r"), "after");
    // With no active attribute, check_active counts the element as on, and FALSE as off. An
    // attribute that is neither true nor false throws, and so does a missing element.
    EXPECT_TRUE(top.check_active("rule"));
    EXPECT_FALSE(top.check_active("o"));
    EXPECT_THROW(top.check_active("p"), ConfigError);
    EXPECT_THROW(top.check_active("none"), ConfigError);
}

TEST_F(configdoc, SectionSelectWithoutRootStops)
{
    // A document whose root is not tallowfen is an assertion in section_select, which ends the
    // child with code 1.
    EXPECT_EXIT(
        {
            die_loudly();
            tinyxml2::XMLDocument doc;
            doc.Parse("<other/>");
            section_select(&doc, "alpha");
        },
        ::testing::ExitedWithCode(1), "ASSERTION: src/xml:[0-9]+ in function section_select");
}

// ---------------------------------------------------------------- URL loads

namespace {

// A small HTTP server on a free loopback port, answering each path with a
// canned reply and closing the connection. Runs in its own thread until
// destroyed.
class TestServer {
public:
    // A status of 0 sends body as the whole raw reply, with no head added.
    struct Reply {
        int status;
        std::string body;
    };

    explicit TestServer(std::map<std::string, Reply> replies) : replies(std::move(replies))
    {
        // Zeroed, so sin_port is 0 and bind takes any free port; getsockname then reads back which
        // port that was.
        struct sockaddr_in address = {};
        socklen_t length = sizeof(address);

        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (struct sockaddr *)&address, sizeof(address));
        listen(fd, 16);
        getsockname(fd, (struct sockaddr *)&address, &length);
        port = ntohs(address.sin_port);
        // The thread starts last, after fd and port are set, since run reads fd.
        thread = std::thread([this] { run(); });
    }
    ~TestServer()
    {
        // run sees stop within one 50 ms poll, or once it finishes the client it is serving. fd is
        // closed only after the join, so run never polls a closed socket.
        stop = true;
        thread.join();
        close(fd);
    }

    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // The port bound in the constructor; url builds on it.
    int port = 0;

private:
    void run()
    {
        while (!stop) {
            struct pollfd p = {fd, POLLIN, 0};
            // The 50 ms timeout lets the loop check stop even when nobody connects.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int client = accept(fd, nullptr, nullptr);
            if (client < 0)
                continue;
            // Clients are served one at a time, each closed once its reply is sent.
            serve(client);
            close(client);
        }
    }

    void serve(int client)
    {
        std::string request;
        char block[1024];
        // Reads until the blank line ending the head, or until 8192 bytes; any request body is
        // never read. A read of 0 or an error drops the client without a reply.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
            ssize_t n = read(client, block, sizeof(block));
            if (n <= 0)
                return;
            request.append(block, n);
        }
        // The path is the second word of the request line: GET /good HTTP/1.0 gives start 4, the
        // next space at 9, and so /good.
        size_t start = request.find(' ') + 1;
        std::string path = request.substr(start, request.find(' ', start) - start);
        auto found = replies.find(path);
        // Paths not in the map get a 404 with a short body.
        Reply reply = found != replies.end() ? found->second : Reply{404, "not here"};
        // Status 0: the body is the whole reply, as it stands.
        std::string head = "HTTP/1.0 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\n\r\n";
        std::string all = reply.status == 0 ? reply.body : head + reply.body;
        size_t done = 0;
        while (done < all.size()) {
            // MSG_NOSIGNAL keeps a client that closed early from raising SIGPIPE in the test
            // process. A failed send simply stops the reply.
            ssize_t n = send(client, all.data() + done, all.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += n;
        }
    }

    std::map<std::string, Reply> replies;
    // Atomic because the destructor writes it while the server thread reads it.
    std::atomic<bool> stop{false};
    std::thread thread;
    int fd = -1;
};

// 100000 nested a elements, all closed, so the text is well formed but deep.
std::string deep_document()
{
    std::string body = "<tallowfen>";
    for (int i = 0; i < 100000; i++)
        body += "<a>";
    for (int i = 0; i < 100000; i++)
        body += "</a>";
    return body + "</tallowfen>";
}

}  // namespace

TEST_F(configdoc_url, FetchedDocumentsLoadOrChangeNothing)
{
    // Every path except /good must be refused; /missing is not in the map and gets the 404.
    TestServer server({
        {"/good", {200, read_file(sections_fixture("tallowfen.xml"))}},
        {"/junk", {200, "this is not XML"}},
        {"/rootless", {200, read_file(sections_fixture("rootless.xml"))}},
        {"/deep", {200, deep_document()}},
        {"/empty", {200, ""}},
        {"/flawed", {200, read_file(sections_fixture("flawed.xml"))}},
        {"/nul", {200, std::string("<tallowfen><beta><port>1") + '\0' + "2</port></beta></tallowfen>"}},
        {"/moved", {302, read_file(sections_fixture("tallowfen.xml"))}},
    });

    // At start-up too a fetched load is never fatal.
    config_startup = true;
    // A fetched load at start-up returns normally, and leaves config_startup as it was.
    ASSERT_EQ(config_load(1, server.url("/good")), 1);
    EXPECT_TRUE(config_startup.load());
    config_startup = false;
    EXPECT_EQ(alpha->options[0].ivalue, 12);
    EXPECT_EQ(item_names(alpha->subsections[0]), (std::vector<std::string>{"first", "second"}));
    // A fetched load does not stamp.
    EXPECT_EQ(documentsynctime.load(), 0);
    tinyxml2::XMLDocument *current = document.get();
    ASSERT_NE(current, nullptr);

    const char *bad[] = {"/missing", "/junk", "/rootless", "/deep", "/empty", "/flawed", "/nul",
                         "/moved"};
    for (const char *path : bad) {
        SCOPED_TRACE(path);
        logbuffer_clear(log_ring());
        // Failure is only required to be something other than 1. Each case logs one line naming
        // the URL, and leaves the document and all values as they were.
        EXPECT_NE(config_load(1, server.url(path)), 1);
        EXPECT_EQ(logged_starting("error: failed to load configuration from " + server.url(path) +
                                  ": ").size(),
                  1u);
        EXPECT_EQ(document.get(), current);
        EXPECT_EQ(alpha->options[0].ivalue, 12);
        EXPECT_EQ(alpha->subsections[0].items.size(), 2u);
        EXPECT_EQ(beta->options[0].ivalue, 80);
    }

    // The flawed one is refused at start-up as well, without stopping.
    config_startup = true;
    // config_url_load returns 0 for the flawed document even at start-up, where a file would stop
    // the process.
    EXPECT_EQ(config_url_load(server.url("/flawed"), 1), 0);
    config_startup = false;

    // Nobody listening.
    int port = server.port;
    // Port 1, or 2 if the test server happens to hold 1, so no one is listening there.
    EXPECT_EQ(config_url_load("http://127.0.0.1:" + std::to_string(port == 1 ? 2 : 1) + "/", 1), 0);
    EXPECT_EQ(document.get(), current);
}

namespace {

// Fetches each raw reply of cases from a server of its own and checks what
// the fetch hands back.
struct FetchCase {
    std::string reply;
    // 1 when urlfetch_get must hand back a reply; status and body are checked only then.
    int fetched;   // whether a reply is handed back
    int status;
    std::string body;
};

void expect_fetches(const std::vector<FetchCase> &cases)
{
    std::map<std::string, TestServer::Reply> replies;
    // Case i is served raw (status 0) at path /i from a single server.
    for (size_t i = 0; i < cases.size(); i++)
        replies["/" + std::to_string(i)] = {0, cases[i].reply};
    TestServer server(replies);

    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].reply.substr(0, 60));
        URL *url = url_parse(server.url("/" + std::to_string(i)).c_str());
        ASSERT_NE(url, nullptr);
        int status = 0;
        std::string body;
        // status and body are checked only for cases expected to fetch.
        EXPECT_EQ(urlfetch_get(url, &status, &body), cases[i].fetched);
        if (cases[i].fetched) {
            EXPECT_EQ(status, cases[i].status);
            // A failure here prints no bodies, which matters for the bound tests with bodies of
            // many megabytes.
            EXPECT_TRUE(body == cases[i].body);
        }
        url_free(url);
    }
}

}  // namespace

TEST_F(configdoc_url, FetchStandInReadsWholeRepliesOnly)
{
    // Without a length the body runs to the close, and with one it is cut to that length, 3 of 6
    // here. The header name matches in any case and its value may be padded; bare line feeds are
    // accepted. A body shorter than its length, a bad length, a four-digit status, a reply that is
    // not HTTP, a head without an end, or no reply at all fetches nothing.
    expect_fetches({
        {"HTTP/1.0 200 OK\r\n\r\nuntil close", 1, 200, "until close"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabcdef", 1, 404, "abc"},
        {"HTTP/1.0 200 OK\r\ncontent-length:  4 \r\nX: y\r\n\r\nabcd", 1, 200, "abcd"},
        {"HTTP/1.0 200 OK\n\nline feeds only", 1, 200, "line feeds only"},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, 0, ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nabc", 0, 0, ""},
        {"HTTP/1.0 2000 OK\r\n\r\nabc", 0, 0, ""},
        {"garbage\r\n\r\nabc", 0, 0, ""},
        {"HTTP/1.0 200 OK\r\nno end of head", 0, 0, ""},
        {"", 0, 0, ""},
    });

    // Only plain HTTP.
    URL *other = url_parse("ftp://127.0.0.1:21/0");
    ASSERT_NE(other, nullptr);
    int status = 0;
    std::string body;
    EXPECT_EQ(urlfetch_get(other, &status, &body), 0);
    url_free(other);
}

// The bodies at the bound: 16 MiB in a release build; a sanitizer build,
// where growing the body buffer to 16 MiB costs half a minute of processor
// time, checks a tenth of it.
struct UrlFetchBound {
    // The test bound is URLFETCH_BODY_MAX / TEST_VOLUME_DIVISOR. The destructor restores the full
    // bound, so later tests are unaffected.
    UrlFetchBound() { urlfetch_body_max = URLFETCH_BODY_MAX / TEST_VOLUME_DIVISOR; }
    ~UrlFetchBound() { urlfetch_body_max = URLFETCH_BODY_MAX; }
};

TEST_F(configdoc_url, FetchStandInTakesABodyOfTheBound)
{
    UrlFetchBound bound;
    // A body of exactly the bound is taken whole.
    expect_fetches({{"HTTP/1.0 200 OK\r\n\r\n" + std::string(urlfetch_body_max, 'x'), 1, 200,
                     std::string(urlfetch_body_max, 'x')}});
}

TEST_F(configdoc_url, FetchStandInRefusesABodyOverTheBound)
{
    UrlFetchBound bound;
    // One byte over the bound, and nothing is handed back.
    expect_fetches({{"HTTP/1.0 200 OK\r\n\r\n" + std::string(urlfetch_body_max + 1, 'x'), 0, 0, ""}});
}
