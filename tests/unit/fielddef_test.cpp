// Field definitions: building fields from definition elements, the choice
// lists, and every stop a defective definition makes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "field.h"
#include "log.h"

#include "test_util.h"

namespace {

// Builds the path of a fixture under the source tree's tests/fixtures/fielddef directory, so the
// tests do not depend on the directory they are run from.
std::string fixture(const char *name)
{
    return std::string(TALLOWFEN_SOURCE_DIR) + "/tests/fixtures/fielddef/" + name;
}

// Loads a fixture document; the test fails when it does not parse.
void load(tinyxml2::XMLDocument &doc, const char *name)
{
    // An ASSERT in a helper returns only from the helper, so a test that calls load goes on after
    // a parse failure, with the failure already recorded.
    ASSERT_EQ(doc.LoadFile(fixture(name).c_str()), tinyxml2::XML_SUCCESS)
        << doc.ErrorStr();
}

// Line of src/field.cpp that ends with the given comment; each stop is
// tagged so its line can be asserted exactly.
int source_line(const std::string &tag)
{
    // Scans the real source file on every call, so moving a tagged stop within src/field.cpp keeps
    // the tests in step without editing them.
    std::ifstream in(std::string(TALLOWFEN_SOURCE_DIR) + "/src/field.cpp");
    std::string line;
    std::string want = "// " + tag;
    int number = 0, found = 0, count = 0;
    while (std::getline(in, line)) {
        number++;
        // The length check comes first because std::string::compare throws std::out_of_range when
        // its start position lies past the end. The comparison is on the line's end, so tag
        // "fatal: no n" (want "// fatal: no n") does not match a line ending "// fatal: no
        // comment".
        if (line.size() >= want.size() &&
            line.compare(line.size() - want.size(), want.size(), want) == 0) {
            found = number;
            count++;
        }
    }
    // Each tag must occur exactly once. With no match the function returns 0, and with several it
    // returns the last line, so either case also shows up as a failure here.
    EXPECT_EQ(count, 1) << tag;
    return found;
}

std::string assertion(int line, const char *function)
{
    return "advice: ASSERTION: src/section:" + std::to_string(line) +
           " in function " + function;
}

// Flattens options to "value+" or "value-" by selection, each followed by a comma. For example
// gzip selected, deflate not and br selected give "gzip+,deflate-,br+,". An empty vector gives "".
std::string presets(const StringSelectVector &options)
{
    std::string s;
    for (const StringSelect &o : options)
        s += o.value + (o.selected ? "+" : "-") + ",";
    return s;
}

class fielddef : public ::testing::Test {
protected:
    // The threadsafe style re-executes the test binary for each death test instead of only
    // forking, so the child starts from a fresh process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// One field of each of the 15 keyword types, checked member by member.
TEST_F(fielddef, EveryKeywordType)
{
    tinyxml2::XMLDocument doc;
    load(doc, "types.xml");
    const tinyxml2::XMLElement *root = doc.RootElement();

    StringSelectMap lists;
    choicelists_parse(root->FirstChildElement("select"), lists);
    FieldVector fields(root->FirstChildElement("global"), lists, "types");

    // One expected value per Field member, in the order the fields appear in the fixture's global
    // element.
    struct Row {
        const char *name;
        uint32_t type;
        int input_size, minimum, maximum;
        int32_t ivalue, ivalue2;
        uint32_t uvalue;
        uint64_t lvalue;
        const char *text;
        const char *options;
        bool optional, enabled;
    };
    // Expected presets of the codings list. It is used for every field that takes a choice list,
    // for both options and options2.
    const char *codings = "gzip+,deflate-,br+,";
    // Worked values: UINT "-1" wraps to 4294967295 (2^32-1), "10K" is 10*1024 = 10240, "5g" is
    // 5*1024^3 = 5368709120, and INT_RANGE "1,10" fills minimum 1 and maximum 10.
    const Row rows[] = {
        { "port", Field::INT, 20, 0, 0, -8080, 0, 0, 0, "-8080", "", false, true },
        { "limit", Field::UINT, 20, 0, 0, 0, 0, 4294967295u, 0, "-1", "", true, true },
        { "flag", Field::BOOL, 20, 0, 0, 1, 0, 0, 0, "TRUE", "", false, true },
        { "banner", Field::STRING, 80, 0, 0, 0, 0, 0, 0, "hello world", "", false, false },
        { "coding", Field::STRING_SELECT_ONE, 0, 0, 0, 0, 0, 0, 0, "", codings, false, true },
        { "accepted", Field::STRING_SELECT_MANY, 0, 0, 0, 0, 0, 0, 0, "", codings, true, true },
        { "names", Field::STRING_LIST, 80, 0, 0, 0, 0, 0, 0, "a,b", "", false, true },
        { "clients", Field::IP_RANGE_LIST, 80, 0, 0, 0, 0, 0, 0, "10.0.0.0-10.0.0.255", "", false, true },
        { "ports", Field::PORT_RANGE_LIST, 80, 0, 0, 0, 0, 0, 0, "80,443", "", false, true },
        { "pair", Field::STRING_RANGE, 0, 0, 0, 0, 0, 0, 0, "", codings, false, true },
        { "window", Field::INT_RANGE, 20, 1, 10, 0, 0, 0, 0, "1,10", "", false, true },
        { "maxsize", Field::FILE_SIZE, 20, 0, 0, 0, 0, 10240, 0, "10K", "", false, true },
        { "motd", Field::MULTILINE_STRING, 20, 0, 0, 0, 0, 0, 0, "line one\nline two", "", false, true },
        { "cachesize", Field::LONG_FILE_SIZE, 20, 0, 0, 0, 0, 0, 5368709120ull, "5g", "", false, true },
        { "ratio", Field::DOUBLE, 20, 0, 0, 0, 0, 0, 0, "0.75", "", false, true },
    };
    // Checked before the loop so that rows[i] stays inside the table for each field index.
    ASSERT_EQ(fields.size(), sizeof(rows) / sizeof(rows[0]));

    for (size_t i = 0; i < fields.size(); i++) {
        const Field &f = fields[i];
        const Row &r = rows[i];
        // Adds the field name to every failure below, since the loop otherwise reports only the
        // member that differs.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(f.name, r.name);
        EXPECT_EQ(f.type, r.type);
        EXPECT_EQ(f.input_size, r.input_size);
        EXPECT_EQ(f.minimum, r.minimum);
        EXPECT_EQ(f.maximum, r.maximum);
        EXPECT_EQ(f.ivalue, r.ivalue);
        EXPECT_EQ(f.ivalue2, r.ivalue2);
        EXPECT_EQ(f.uvalue, r.uvalue);
        EXPECT_EQ(f.lvalue, r.lvalue);
        EXPECT_EQ(f.text, r.text);
        EXPECT_EQ(presets(f.options), r.options);
        EXPECT_EQ(presets(f.options2), r.options);
        EXPECT_EQ(f.optional, r.optional);
        EXPECT_EQ(f.enabled, r.enabled);
        // No field comes out active from its definition, whatever its enabled flag.
        EXPECT_FALSE(f.active);
        EXPECT_EQ(f.dvalue, 0.0);                  // DOUBLE stays text until a load
        EXPECT_TRUE(f.strlist.empty());            // so do the lists
        EXPECT_TRUE(f.iprange.empty());
        EXPECT_TRUE(f.portrange.empty());
    }

    // Labels and descriptions; options carry label and description.
    EXPECT_EQ(fields[0].label, "Port");
    // fields[0] is port and fields[1] is limit; the empty desc of limit shows that an empty
    // description is kept as "".
    EXPECT_EQ(fields[0].desc, "the port");
    EXPECT_EQ(fields[1].desc, "");
    // fields[4] is coding, whose options are a copy of the codings list with its labels and help
    // texts.
    const StringSelectVector &o = fields[4].options;
    EXPECT_EQ(o[0].label, "Gzip coding");
    EXPECT_EQ(o[0].desc, "gzip help");
    EXPECT_EQ(o[1].label, "deflate");        // no comment: the tag
    EXPECT_EQ(o[1].desc, "");
    EXPECT_EQ(o[2].label, "Brotli");
}

TEST_F(fielddef, ListsReadWithoutStop)
{
    tinyxml2::XMLDocument doc;
    load(doc, "edges.xml");
    const tinyxml2::XMLElement *root = doc.RootElement();
    StringSelectMap lists;
    choicelists_parse(root->FirstChildElement("select"), lists);

    FieldVector ordered(root->FirstChildElement("ordered"), lists, "edges");
    // The size is asserted before indexing, and the fields are expected in the order first,
    // second, third.
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].name, "first");
    EXPECT_EQ(ordered[1].name, "second");
    EXPECT_EQ(ordered[2].name, "third");
    EXPECT_EQ(ordered[2].ivalue, 3);

    // An INT with an empty value gets ivalue 0 and text "" without a stop. This test indexes
    // without a size check, so the fixture must hold at least two fields here.
    FieldVector empty(root->FirstChildElement("empty_values"), lists, "edges");
    EXPECT_EQ(empty[0].ivalue, 0);
    EXPECT_EQ(empty[0].text, "");
    EXPECT_EQ(empty[1].text, "");

    // optional and enabled accept "TRUE" as true and treat "yes" as false. BOOL gives 1 for "True"
    // and 0 for "yes".
    FieldVector words(root->FirstChildElement("words"), lists, "edges");
    EXPECT_FALSE(words[0].optional);   // "yes" is not "true"
    EXPECT_TRUE(words[1].optional);    // "TRUE" is
    EXPECT_EQ(words[2].ivalue, 1);     // BOOL "True"
    EXPECT_EQ(words[3].ivalue, 0);     // BOOL "yes"
    EXPECT_FALSE(words[4].enabled);    // enabled "yes"

    // A field naming a list the table lacks gets empty options and options2 rather than a stop.
    // Here lists holds whatever the edges fixture's select element defines.
    FieldVector choice(root->FirstChildElement("lists"), lists, "edges");
    EXPECT_TRUE(choice[0].options.empty());    // names no list of the section
    EXPECT_TRUE(choice[0].options2.empty());
    // Options without a comment take their value as label, as "fast" shows.
    EXPECT_EQ(presets(choice[1].options), "fast-,safe-,");   // "yes" presets nothing
    EXPECT_EQ(choice[1].options[0].label, "fast");
    EXPECT_EQ(choice[1].options[1].label, "Safe mode");

    // Comments are never taken for text.
    FieldVector comments(root->FirstChildElement("comments"), lists, "edges");
    EXPECT_EQ(comments[0].label, "Label");
    EXPECT_EQ(comments[0].text, "42");
    EXPECT_EQ(comments[0].ivalue, 42);
    EXPECT_EQ(comments[0].type, Field::INT);
    EXPECT_EQ(comments[0].desc, "help");
}

// Parses only the choice lists, then checks the table holds the single name codings.
TEST_F(fielddef, LaterChoiceListReplacesEarlier)
{
    tinyxml2::XMLDocument doc;
    load(doc, "types.xml");
    StringSelectMap lists;
    choicelists_parse(doc.RootElement()->FirstChildElement("select"), lists);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(presets(lists["codings"]), "gzip+,deflate-,br+,");

    // A field copies its list: changing the field leaves the table alone.
    FieldVector fields(doc.RootElement()->FirstChildElement("global"), lists, "types");
    // reset acts on the field's own vector; the table entry read back afterwards must still show
    // its original presets.
    fields[4].options.reset();
    EXPECT_EQ(presets(lists["codings"]), "gzip+,deflate-,br+,");
}

TEST_F(fielddef, KeywordTable)
{
    // The array index is the type number, so nullptr marks number 9, which has no keyword. For
    // example "STRING_RANGE" must map to 10 and "DOUBLE" to 15.
    const char *keywords[] = {
        "INT", "UINT", "BOOL", "STRING", "STRING_SELECT_ONE", "STRING_SELECT_MANY",
        "STRING_LIST", "IP_RANGE_LIST", "PORT_RANGE_LIST", nullptr, "STRING_RANGE",
        "INT_RANGE", "FILE_SIZE", "MULTILINE_STRING", "LONG_FILE_SIZE", "DOUBLE",
    };
    // Walks all 16 numbers 0 through 15, matching the array length.
    for (uint32_t type = 0; type < 16; type++) {
        if (keywords[type] != nullptr) {
            EXPECT_EQ(Field::type_get(keywords[type]), type) << keywords[type];
        }
    }
}

// One death test per stop of a field definition: exit status 1 and the
// assertion line naming the exact line of the stop.
TEST_F(fielddef, EveryDefectStops)
{
    struct Case {
        const char *list;
        const char *tag;
        const char *function;
    };
    // Several cases share a tag because they end at the same stop. The function is the name the
    // assertion line must show, type_get for keyword errors and parse for the rest.
    const Case cases[] = {
        { "no_n", "fatal: no n", "parse" },
        { "n_abc", "fatal: n is not the position", "parse" },
        { "n_empty", "fatal: n is not the position", "parse" },
        { "n_first_one", "fatal: n is not the position", "parse" },
        { "n_gap", "fatal: n is not the position", "parse" },
        { "no_comment", "fatal: no comment", "parse" },
        { "comment_empty", "fatal: comment without text", "parse" },
        { "comment_only_comment", "fatal: comment without text", "parse" },
        { "no_value", "fatal: no value", "parse" },
        { "no_type", "fatal: no type", "parse" },
        { "type_empty", "fatal: type without text", "parse" },
        { "optional_empty", "fatal: optional without text", "parse" },
        { "no_desc", "fatal: no desc", "parse" },
        { "enabled_empty", "fatal: enabled without text", "parse" },
        { "type_lower", "fatal: unknown type keyword", "type_get" },
        { "type_unique_id", "fatal: unknown type keyword", "type_get" },
    };

    tinyxml2::XMLDocument doc;
    load(doc, "defects.xml");
    // An empty table is enough because none of these definitions gets as far as looking up a
    // choice list.
    const StringSelectMap lists;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        const tinyxml2::XMLElement *list = doc.RootElement()->FirstChildElement(c.list);
        ASSERT_NE(list, nullptr);
        // Computed in the parent, so reading src/field.cpp happens once per case outside the child
        // process.
        std::string expected = assertion(source_line(c.tag), c.function);
        // die_loudly() runs first in the child, so whatever it changes never reaches the parent
        // test. Exit code 1 and the assertion line must both match.
        EXPECT_EXIT(
            {
                die_loudly();
                FieldVector fields(list, lists, "defects");
            },
            ::testing::ExitedWithCode(1), expected);
    }
}

TEST_F(fielddef, UnknownKeywordStops)
{
    // "FLOAT" is in no keyword table entry, so type_get itself stops, not the definition reader.
    std::string expected = assertion(source_line("fatal: unknown type keyword"), "type_get");
    EXPECT_EXIT(
        {
            die_loudly();
            Field::type_get("FLOAT");
        },
        ::testing::ExitedWithCode(1), expected);
}

TEST_F(fielddef, ChoiceOptionDefectsStop)
{
    struct Case {
        const char *select;
        const char *tag;
    };
    const Case cases[] = {
        { "option_comment_empty", "fatal: option comment without text" },
        { "option_value_empty", "fatal: option value without text" },
    };
    tinyxml2::XMLDocument doc;
    load(doc, "defects.xml");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.select);
        const tinyxml2::XMLElement *select = doc.RootElement()->FirstChildElement(c.select);
        ASSERT_NE(select, nullptr);
        // Choice option stops are reported with function name Section, not parse.
        std::string expected = assertion(source_line(c.tag), "Section");
        EXPECT_EXIT(
            {
                die_loudly();
                StringSelectMap lists;
                choicelists_parse(select, lists);
            },
            ::testing::ExitedWithCode(1), expected);
    }
}

// A default that its converter refuses stops the start with a line naming
// the section, the field, the default and the type description.
TEST_F(fielddef, RefusedDefaultStops)
{
    struct Case {
        const char *list;
        const char *line;
    };
    // Parentheses are escaped because the text is a regular expression. The file size case has an
    // empty default, so the line ends "given value " and a newline.
    const Case cases[] = {
        { "default_int",
          "error: flawed section definition, section defects, field port: the default "
          "must be an integer, but it is given value abc" },
        { "default_file_size",
          "error: flawed section definition, section defects, field maxsize: the default "
          "must be a file size \\(for example 120, 10K, 1M\\), but it is given value \n" },
        { "default_int_range",
          "error: flawed section definition, section defects, field window: the default "
          "must be a couple of integers, but it is given value 1" },
    };
    tinyxml2::XMLDocument doc;
    load(doc, "defects.xml");
    const StringSelectMap lists;
    // All refused defaults end at one stop in parse, so the expected assertion line is built once.
    // The error line precedes it, and "(.|\n)*" lets any output, newlines included, lie between
    // them.
    std::string stop = assertion(source_line("fatal: refused default"), "parse");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        const tinyxml2::XMLElement *list = doc.RootElement()->FirstChildElement(c.list);
        ASSERT_NE(list, nullptr);
        EXPECT_EXIT(
            {
                die_loudly();
                FieldVector fields(list, lists, "defects");
            },
            ::testing::ExitedWithCode(1), std::string(c.line) + "(.|\n)*" + stop);
    }
}

// The constructors by themselves throw for a refused default; only the
// definition reader turns that into a stop.
TEST_F(fielddef, ConstructorThrowsForRefusedDefault)
{
    // Refused values: "abc" as INT, "" as FILE_SIZE, and "1" and "1,2,3" as INT_RANGE, which
    // accepts a couple such as "1,10". Also "x" as UINT and "1q" as LONG_FILE_SIZE, while "5g"
    // passes.
    EXPECT_THROW(Field(true, "a", "A", "", "abc", Field::INT, false), ConfigError);
    EXPECT_THROW(Field(true, "a", "A", "", "", Field::FILE_SIZE, false), ConfigError);
    EXPECT_THROW(Field(true, "a", "A", "", "1", Field::INT_RANGE, false), ConfigError);
    EXPECT_THROW(Field(true, "a", "A", "", "1,2,3", Field::INT_RANGE, false), ConfigError);
    EXPECT_THROW(Field(true, "a", "A", "", "x", Field::UINT, false), ConfigError);
    EXPECT_THROW(Field(true, "a", "A", "", "1q", Field::LONG_FILE_SIZE, false), ConfigError);
    // Not converted at construction, so not refused there.
    EXPECT_NO_THROW(Field(true, "a", "A", "", "x", Field::DOUBLE, false));
    // IP ranges, port ranges and BOOL are not checked here, consistent with BOOL "yes" quietly
    // giving 0 in ListsReadWithoutStop.
    EXPECT_NO_THROW(Field(true, "a", "A", "", "1.2.3.256", Field::IP_RANGE_LIST, false));
    EXPECT_NO_THROW(Field(true, "a", "A", "", "0", Field::PORT_RANGE_LIST, false));
    EXPECT_NO_THROW(Field(true, "a", "A", "", "maybe", Field::BOOL, false));
}

} // namespace
