// Field web forms: the listing row, the edit row of every type and reading
// a submitted form back into fields, with FieldVector's error list.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "field.h"
#include "filebuf.h"
#include "interface.h"
#include "misc.h"
#include "xml.h"

namespace {

// The contents of a page as text.
std::string page_text(const Filebuf &page)
{
    // A page that nothing was written to can have a null data pointer, so it reads as empty. The
    // size is passed explicitly, so the text takes exactly size bytes and needs no terminating
    // zero.
    return std::string(page.data != nullptr ? page.data : "", (size_t)page.size);
}

// Builds options whose label is the value with its first letter upper-cased and whose description
// is "about " plus the value. Only options equal to selected are marked, so the default empty
// selected marks none. For example, {"a","b"} with "b" gives labels A and B, with B selected.
StringSelectVector choices(std::vector<std::string> values, const std::string &selected = "")
{
    StringSelectVector options;
    for (const std::string &value : values) {
        std::string label = value;
        label[0] = (char)toupper((unsigned char)label[0]);
        options.emplace_back(value, label, "about " + value, value == selected);
    }
    return options;
}

// Every plain field is enabled, named "port", labelled "Port" and described as "The port". Error
// texts begin with the label, as in "Port must be an integer".
Field plain(uint32_t type, const std::string &default_text, bool optional = false)
{
    return Field(true, "port", "Port", "The port", default_text, type, optional);
}

// Choice fields are built the same way, but they take the option list where plain fields take
// default text, and their label "Pick" begins their errors.
Field choice(uint32_t type, const StringSelectVector &options, bool optional = false)
{
    return Field(true, "pick", "Pick", "Choose", options, type, optional);
}

// The head of an edit row for position 3, as every type writes it.
std::string dialog_head(const std::string &row_class, const std::string &label,
                        const std::string &desc)
{
    // The label cell carries tooltip handlers quoting the label and description. Row class
    // entryfieldeven is what a row started with odd false is expected to get.
    return "<tr class=\"" + row_class + "\"><td width=\"20%\" onMouseOver=\"EnterContent('" +
           label + "', '" + desc +
           "'); Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">" +
           label + "</td><td>";
}

// Renders one edit row with an empty form and odd starting false. The position is what names the
// inputs: F3 at the default, F3_2 and F3_active for the extra inputs.
std::string dialog(const Field &field, int position = 3)
{
    Filebuf page;
    CGIMap form;
    bool odd = false;
    field.dialog_display(&page, form, position, odd);
    return page_text(page);
}

// Renders the read-only listing row. The result is empty when the field writes no row.
std::string listing(const Field &field)
{
    Filebuf page;
    bool odd = false;
    field.display(&page, odd);
    return page_text(page);
}

TEST(fieldform, DialogRowOfEveryType)
{
    Field yes = plain(Field::BOOL, "true");
    // Only the exact lowercase text "true" ticks Yes, so a default of "TRUE" is expected to tick
    // No.
    Field no = plain(Field::BOOL, "TRUE");
    Field one = choice(Field::STRING_SELECT_ONE, choices({ "a", "b" }, "b"));
    Field many = choice(Field::STRING_SELECT_MANY, choices({ "a", "b" }, "a"));
    Field range = choice(Field::STRING_RANGE, choices({ "mon", "tue" }));
    // For a string range, ivalue and ivalue2 are option indexes for the two ends: 0 and 1 select
    // mon in the first list and tue in the second.
    range.ivalue = 0;
    range.ivalue2 = 1;
    // The default "1,10" gives the allowed bounds. The values 2 and 9 are what the two inputs are
    // expected to show.
    Field ints = plain(Field::INT_RANGE, "1,10");
    ints.ivalue = 2;
    ints.ivalue2 = 9;
    Field note = plain(Field::MULTILINE_STRING, "a<b\nc");
    Field list = plain(Field::STRING_LIST, "x,y");

    const std::string tooltip_a =
        "onMouseOver=\"EnterContent('A', 'about a'); Activate();\" onMouseOut=\"deActivate();\" "
        "valign=\"top\" align=\"left\"";
    const std::string tooltip_b =
        "onMouseOver=\"EnterContent('B', 'about b'); Activate();\" onMouseOut=\"deActivate();\" "
        "valign=\"top\" align=\"left\"";
    // Both heads use the even row class because each case is rendered alone, starting from odd
    // false.
    const std::string port = dialog_head("entryfieldeven", "Port", "The port");
    const std::string pick = dialog_head("entryfieldeven", "Pick", "Choose");

    const struct {
        const char *what;
        const Field &field;
        std::string expected;
    } cases[] = {
        { "INT", plain(Field::INT, "80"),
          port + "<input type=\"text\" name=\"F3\" value=\"80\" size=\"20\"></td></tr>\n" },
        { "STRING_LIST is 80 wide", list,
          port + "<input type=\"text\" name=\"F3\" value=\"x,y\" size=\"80\"></td></tr>\n" },
        { "BOOL true", yes,
          port + "Yes: <input type=\"radio\" name=\"F3\" value=\"true\" checked> "
                 "No: <input type=\"radio\" name=\"F3\" value=\"false\" > </td></tr>\n" },
        { "BOOL ticks No unless exactly true", no,
          port + "Yes: <input type=\"radio\" name=\"F3\" value=\"true\" > "
                 "No: <input type=\"radio\" name=\"F3\" value=\"false\" checked> </td></tr>\n" },
        { "STRING_SELECT_ONE", one,
          pick + "<font " + tooltip_a +
              ">A: </font><input type=\"radio\" name=\"F3\" value=\"a\" > <font " + tooltip_b +
              ">B: </font><input type=\"radio\" name=\"F3\" value=\"b\" checked> </td></tr>\n" },
        { "STRING_SELECT_MANY", many,
          pick + "<table class=\"checklist\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n"
                 "<tr><td " + tooltip_a +
              ">A</td><td><input type=\"checkbox\" name=\"F3_a\" checked></td></tr>\n"
              "<tr><td " + tooltip_b +
              ">B</td><td><input type=\"checkbox\" name=\"F3_b\" ></td></tr>\n</table></td></tr>\n" },
        { "STRING_RANGE", range,
          pick + "<select name=\"F3\"><option value=\"mon\" selected>Mon\n<option value=\"tue\" >Tue\n"
                 "</select>&nbsp;to <select name=\"F3_2\"><option value=\"mon\" >Mon\n"
                 "<option value=\"tue\" selected>Tue\n</select></td></tr>\n" },
        { "INT_RANGE", ints,
          port + "<input type=\"text\" name=\"F3\" size=\"20\" value=\"2\"> to "
                 "<input type=\"input\" name=\"F3_2\" size=\"20\" value=\"9\"></td></tr>\n" },
        { "MULTILINE_STRING", note,
          port + "<textarea name=\"F3\" cols=\"80\" rows=\"8\" wrap=\"virtual\">a&lt;b\nc"
                 "</textarea></td></tr>\n" },
    };
    // SCOPED_TRACE puts the case name into any failure message, since every case runs in the same
    // test.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dialog(c.field), c.expected);
    }
}

TEST(fieldform, OptionalFieldShowsItsActiveBox)
{
    Field on = plain(Field::STRING, "x", true);
    on.active = true;
    // This field leaves active as the constructor sets it, which is expected to be unchecked.
    Field off = plain(Field::STRING, "x", true);
    const std::string head = dialog_head("entryfieldeven", "Port", "The port");
    const std::string input = "<input type=\"text\" name=\"F3\" value=\"x\" size=\"80\"></td></tr>\n";

    EXPECT_EQ(dialog(on),
              head + "<input type=\"checkbox\" name=\"F3_active\" checked>active &nbsp;&nbsp;&nbsp;" + input);
    EXPECT_EQ(dialog(off),
              head + "<input type=\"checkbox\" name=\"F3_active\" >active &nbsp;&nbsp;&nbsp;" + input);
}

TEST(fieldform, ListingRowOnlyForShownValues)
{
    Field required_empty = plain(Field::STRING, "");
    Field optional_on_empty = plain(Field::STRING, "", true);
    optional_on_empty.active = true;
    Field optional_off = plain(Field::STRING, "x", true);
    Field disabled(false, "port", "Port", "", "80", Field::INT, false);
    Field text = plain(Field::MULTILINE_STRING, "a<b\nc");

    EXPECT_EQ(listing(required_empty), "");
    EXPECT_EQ(listing(optional_off), "");
    EXPECT_EQ(listing(disabled), "");
    EXPECT_EQ(listing(optional_on_empty),
              "<tr class=\"entryfieldeven\"><td width=\"20%\">Port</td><td></td></tr>\n");
    EXPECT_EQ(listing(text),
              "<tr class=\"entryfieldeven\"><td width=\"20%\">Port</td><td>a&lt;b<br>c</td></tr>\n");
}

// A disabled field in the middle: no inputs, no row, no gap in the colours,
// and reading leaves it alone.
TEST(fieldform, DisabledFieldTakesNoRowAndNoColour)
{
    // Inputs are named by index in the vector. The disabled field at index 1 writes no F1, but the
    // third field keeps the name F2.
    FieldVector fields;
    fields.push_back(Field(true, "a", "A", "", "1", Field::INT, false));
    fields.push_back(Field(false, "b", "B", "", "2", Field::INT, false));
    fields.push_back(Field(true, "c", "C", "", "3", Field::INT, false));

    Filebuf page;
    CGIMap form;
    fields.dialog_display(&page, form);
    std::string text = page_text(page);
    EXPECT_NE(text.find("name=\"F0\""), std::string::npos);
    EXPECT_EQ(text.find("name=\"F1\""), std::string::npos);
    EXPECT_NE(text.find("name=\"F2\""), std::string::npos);
    // find returns the first match, so these orderings show two things: the first row is even, and
    // the row after F0 (field C) is odd. The disabled field therefore does not advance the colour.
    size_t even = text.find("entryfieldeven");
    size_t odd = text.find("entryfieldodd");
    ASSERT_NE(even, std::string::npos);
    ASSERT_NE(odd, std::string::npos);
    EXPECT_LT(even, text.find("name=\"F0\""));
    EXPECT_LT(text.find("name=\"F0\""), odd);
    EXPECT_LT(odd, text.find("name=\"F2\""));

    Filebuf rows;
    fields.display(&rows);
    EXPECT_EQ(page_text(rows),
              "<tr class=\"entryfieldeven\"><td width=\"20%\">A</td><td>1</td></tr>\n"
              "<tr class=\"entryfieldodd\"><td width=\"20%\">C</td><td>3</td></tr>\n");

    // F1 is submitted but belongs to the disabled field. Its number 2 and text "2" are expected to
    // stay as they were.
    CGIMap submitted;
    submitted["F0"] = "10";
    submitted["F1"] = "20";
    submitted["F2"] = "30";
    EXPECT_TRUE(fields.read(submitted).empty());
    EXPECT_EQ(fields[0].ivalue, 10);
    EXPECT_EQ(fields[1].ivalue, 2);
    EXPECT_EQ(fields[1].text, "2");
    EXPECT_EQ(fields[2].ivalue, 30);
}

// One read of field at position 0 from form.
struct ReadCase {
    // The case name that SCOPED_TRACE shows.
    const char *what;
    // A builder rather than a value, so each case reads a fresh field and no case sees another's
    // changes.
    std::function<Field()> make;
    // The name and value pairs loaded into the form before the read.
    std::vector<std::pair<std::string, std::string>> form;
    const char *error;  // the error text, or null
    const char *text;   // the text afterwards
    // Optional extra checks on the field after the read; null skips them.
    std::function<void(const Field &)> check;
    // Whether the read is expected to leave documentsynctime non-zero.
    bool stamps;
};

TEST(fieldform, ReadEveryType)
{
    // b starts selected, so a read that does not tick b must clear it.
    auto abc = [] { return choice(Field::STRING_SELECT_MANY, choices({ "a", "b", "c" }, "b")); };
    auto days = [] {
        Field f = choice(Field::STRING_RANGE, choices({ "mon", "tue", "wed" }));
        // Both ends start at wed (index 2), so a successful read visibly moves them to 0 and 1.
        f.ivalue = 2;
        f.ivalue2 = 2;
        return f;
    };
    auto hours = [] { return plain(Field::INT_RANGE, "1,10"); };
    auto colour = [] {
        Field f = choice(Field::STRING_SELECT_ONE, choices({ "red", "blue" }, "red"));
        f.ivalue = 0;
        return f;
    };
    // Starts active with the value 7, so the unticked case can show that the old value is kept.
    auto optional = [] {
        Field f = plain(Field::INT, "7", true);
        f.active = true;
        f.ivalue = 7;
        return f;
    };

    const ReadCase cases[] = {
        { "INT", [] { return plain(Field::INT, "80"); }, { { "F0", "8080" } }, nullptr, "8080",
          [](const Field &f) { EXPECT_EQ(f.ivalue, 8080); }, true },
        { "INT refused keeps the number, takes the text", [] { return plain(Field::INT, "80"); },
          { { "F0", "abc" } }, "Port must be an integer", "abc",
          [](const Field &f) { EXPECT_EQ(f.ivalue, 80); }, true },
        { "INT clamps", [] { return plain(Field::INT, "80"); }, { { "F0", "99999999999" } },
          nullptr, "99999999999", [](const Field &f) { EXPECT_EQ(f.ivalue, 2147483647); }, true },
        { "UINT", [] { return plain(Field::UINT, "1"); }, { { "F0", "4000000000" } }, nullptr,
          "4000000000", [](const Field &f) { EXPECT_EQ(f.uvalue, 4000000000u); }, true },
        { "FILE_SIZE", [] { return plain(Field::FILE_SIZE, "1"); }, { { "F0", "2k" } }, nullptr,
          "2k", [](const Field &f) { EXPECT_EQ(f.uvalue, 2048u); }, true },
        { "LONG_FILE_SIZE", [] { return plain(Field::LONG_FILE_SIZE, "1"); }, { { "F0", "8g" } },
          nullptr, "8g", [](const Field &f) { EXPECT_EQ(f.lvalue, 8ull << 30); }, true },
        { "DOUBLE", [] { return plain(Field::DOUBLE, "1"); }, { { "F0", "2.5" } }, nullptr, "2.5",
          [](const Field &f) { EXPECT_DOUBLE_EQ(f.dvalue, 2.5); }, true },
        { "DOUBLE refused", [] { return plain(Field::DOUBLE, "1"); }, { { "F0", "x" } },
          "Port must be a floating point number", "x", nullptr, true },
        { "BOOL true", [] { return plain(Field::BOOL, "false"); }, { { "F0", "true" } }, nullptr,
          "true", [](const Field &f) { EXPECT_EQ(f.ivalue, 1); }, true },
        { "BOOL TRUE is false", [] { return plain(Field::BOOL, "true"); }, { { "F0", "TRUE" } },
          nullptr, "false", [](const Field &f) { EXPECT_EQ(f.ivalue, 0); }, true },
        { "BOOL yes is false", [] { return plain(Field::BOOL, "true"); }, { { "F0", "yes" } },
          nullptr, "false", [](const Field &f) { EXPECT_EQ(f.ivalue, 0); }, true },
        { "BOOL empty is false", [] { return plain(Field::BOOL, "true"); }, { { "F0", "" } },
          nullptr, "false", [](const Field &f) { EXPECT_EQ(f.ivalue, 0); }, true },
        { "BOOL absent is false", [] { return plain(Field::BOOL, "true"); }, {}, nullptr, "false",
          [](const Field &f) { EXPECT_EQ(f.ivalue, 0); }, true },
        { "STRING", [] { return plain(Field::STRING, "x"); }, { { "F0", "\" < > & '" } }, nullptr,
          "\" < > & '", nullptr, true },
        { "STRING absent reads empty", [] { return plain(Field::STRING, "x"); }, {}, nullptr, "",
          nullptr, true },
        { "MULTILINE_STRING line ends", [] { return plain(Field::MULTILINE_STRING, ""); },
          { { "F0", "a\r\nb\rc\n\r\nd\r" } }, nullptr, "a\nb\nc\n\nd\n", nullptr, true },
        { "STRING_LIST", [] { return plain(Field::STRING_LIST, ""); }, { { "F0", "x,,y" } },
          nullptr, "x,,y",
          [](const Field &f) { EXPECT_EQ(f.strlist, StringList("x,,y", ',')); }, true },
        { "IP_RANGE_LIST", [] { return plain(Field::IP_RANGE_LIST, ""); },
          { { "F0", "10.0.0.0-10.0.0.9" } }, nullptr, "10.0.0.0-10.0.0.9",
          [](const Field &f) { EXPECT_EQ(f.iprange.has("10.0.0.5"), 1); }, true },
        { "IP_RANGE_LIST refused", [] { return plain(Field::IP_RANGE_LIST, ""); },
          { { "F0", "10.0.0.0-10.0.0.9,nonsense" } }, "Port must be an IP range list (see manual)",
          "10.0.0.0-10.0.0.9,nonsense", nullptr, true },
        { "PORT_RANGE_LIST refused", [] { return plain(Field::PORT_RANGE_LIST, ""); },
          { { "F0", "80-x" } }, "Port must be a port range list (see manual)", "80-x", nullptr,
          true },
        { "STRING_SELECT_ONE", colour, { { "F0", "blue" } }, nullptr, "blue",
          [](const Field &f) {
              // blue is option 1. The number follows it, and the selected flag moves from red to
              // blue.
              EXPECT_EQ(f.ivalue, 1);
              EXPECT_FALSE(f.options[0].selected);
              EXPECT_TRUE(f.options[1].selected);
          },
          true },
        { "STRING_SELECT_ONE other case is refused and keeps the choice", colour,
          { { "F0", "BLUE" } }, "Pick must be a string among these values : red,blue", "",
          [](const Field &f) {
              // Matching is case-sensitive. A refused value empties the text but keeps the old
              // index and the selected flag.
              EXPECT_EQ(f.ivalue, 0);
              EXPECT_TRUE(f.options[0].selected);
              EXPECT_FALSE(f.options[1].selected);
          },
          true },
        { "STRING_SELECT_ONE outside the list is refused", colour, { { "F0", "green" } },
          "Pick must be a string among these values : red,blue", "",
          [](const Field &f) { EXPECT_EQ(f.ivalue, 0); }, true },
        { "STRING_SELECT_ONE of 8 MiB is refused", colour,
          { { "F0", std::string(8 << 20, 'r') } },
          "Pick must be a string among these values : red,blue", "",
          [](const Field &f) { EXPECT_EQ(f.ivalue, 0); }, true },
        { "STRING_SELECT_ONE with nothing ticked chooses nothing", colour, {}, nullptr, "",
          [](const Field &f) {
              // With no value submitted, the number stays 0 but red loses its selected flag.
              EXPECT_EQ(f.ivalue, 0);
              EXPECT_FALSE(f.options[0].selected);
          },
          true },
        { "STRING_SELECT_MANY", abc, { { "F0_a", "on" }, { "F0_c", "on" }, { "F0", "b" } },
          nullptr, "a,c",
          [](const Field &f) {
              // Each ticked option sets the bit of its index: a is 1 and c is 4, so 5. The plain
              // F0 value "b" is ignored for this type, and b is unticked.
              EXPECT_EQ(f.ivalue, 5);
              EXPECT_EQ(f.strlist, StringList("a,c", ','));
              EXPECT_FALSE(f.options[1].selected);
          },
          true },
        { "STRING_SELECT_MANY only exactly on", abc, { { "F0_a", "ON" }, { "F0_b", "true" } },
          nullptr, "", [](const Field &f) { EXPECT_EQ(f.ivalue, 0); }, true },
        { "STRING_RANGE", days, { { "F0", "mon" }, { "F0_2", "tue" } }, nullptr, "mon,tue",
          [](const Field &f) {
              // mon and tue are options 0 and 1 of the three.
              EXPECT_EQ(f.ivalue, 0);
              EXPECT_EQ(f.ivalue2, 1);
          },
          true },
        { "STRING_RANGE half in other case", days, { { "F0", "mon" }, { "F0_2", "TUE" } },
          "Pick must be a couple of strings among these values : mon,tue,wed", "mon,TUE", nullptr,
          true },
        { "STRING_RANGE empty half", days, { { "F0", "" }, { "F0_2", "tue" } },
          "Pick must be a couple of strings among these values : mon,tue,wed", ",tue", nullptr,
          true },
        { "INT_RANGE", hours, { { "F0", "3" }, { "F0_2", "4" } }, nullptr, "3,4",
          [](const Field &f) {
              // Both numbers lie within the default bounds of 1 to 10.
              EXPECT_EQ(f.ivalue, 3);
              EXPECT_EQ(f.ivalue2, 4);
          },
          true },
        { "INT_RANGE beyond the maximum", hours, { { "F0", "3" }, { "F0_2", "12" } },
          "Port must be a couple of integers between 1 and 10 inclusive", "3,12", nullptr, true },
        { "INT_RANGE empty second half", hours, { { "F0", "3" } },
          "Port must be a couple of integers between 1 and 10 inclusive", "3,", nullptr, true },
        { "INT_RANGE empty first half", hours, { { "F0_2", "3" } },
          "Port must be a couple of integers between 1 and 10 inclusive", ",3", nullptr, true },
        { "optional ticked", optional, { { "F0", "9" }, { "F0_active", "on" } }, nullptr, "9",
          [](const Field &f) {
              // Only the exact value "on" in F0_active makes the field active, and only then is F0
              // taken.
              EXPECT_TRUE(f.active);
              EXPECT_EQ(f.ivalue, 9);
          },
          true },
        { "optional not ticked keeps its value and does not stamp", optional,
          { { "F0", "9" }, { "F0_active", "yes" } }, nullptr, "7",
          [](const Field &f) {
              // "yes" does not tick the box. The field turns inactive, keeps 7 as number and text,
              // and does not stamp documentsynctime.
              EXPECT_FALSE(f.active);
              EXPECT_EQ(f.ivalue, 7);
          },
          false },
        { "disabled", [] { return Field(false, "port", "Port", "", "80", Field::INT, false); },
          { { "F0", "81" } }, nullptr, "80", [](const Field &f) { EXPECT_EQ(f.ivalue, 80); },
          false },
    };

    // Each case reads its own one-field vector, so the field always sits at position 0 and its
    // inputs are F0, F0_2 and F0_active.
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.what);
        FieldVector fields;
        fields.push_back(c.make());
        CGIMap form;
        for (const auto &entry : c.form)
            form[entry.first] = entry.second;
        // The stamp is cleared first, so the later check sees only what this read does.
        documentsynctime.store(0);

        StringList errors = fields.read(form);

        // The streamed front() is evaluated only when the expectation fails, that is, when the
        // list is not empty.
        if (c.error == nullptr)
            EXPECT_TRUE(errors.empty()) << errors.front();
        else
            EXPECT_EQ(errors, StringList(c.error, '|'));
        EXPECT_EQ(fields[0].text, c.text);
        if (c.check)
            c.check(fields[0]);
        EXPECT_EQ(documentsynctime.load() != 0, c.stamps);
        // Holds even in cases whose form started empty, such as an absent BOOL: reading leaves an
        // F0 entry in the map.
        EXPECT_EQ(form.count("F0"), 1u) << "the value's name is recorded";
    }
}

// The read goes on after a refused value, and every refusal is listed.
TEST(fieldform, ReadListsEveryRefusalAndReadsTheRest)
{
    // The string field in the middle sits between two refused values, to show that the read
    // carries on past each refusal.
    FieldVector fields;
    fields.push_back(Field(true, "a", "Port", "", "1", Field::INT, false));
    fields.push_back(Field(true, "b", "Name", "", "", Field::STRING, false));
    fields.push_back(Field(true, "c", "Size", "", "1", Field::FILE_SIZE, false));
    CGIMap form;
    form["F0"] = "x";
    form["F1"] = "kept";
    form["F2"] = "1 parsec";

    StringList errors = fields.read(form);

    // Errors come in field order, one for each refused field.
    EXPECT_EQ(errors, StringList("Port must be an integer|Size must be a file size (for example 120, "
                                 "10K, 1M)", '|'));
    EXPECT_EQ(fields[1].text, "kept");
}

// The value of a text input taken back from the edit row, as a browser
// submits it.
std::string input_value(const std::string &html)
{
    // Takes the first value attribute in the row, up to the next double quote, which is where an
    // escaped value must end.
    const std::string mark = "value=\"";
    size_t start = html.find(mark);
    EXPECT_NE(start, std::string::npos);
    start += mark.size();
    size_t end = html.find('"', start);
    std::string escaped = html.substr(start, end - start);

    std::string value;
    // Only these four entities are decoded, in one left-to-right pass, so "&amp;lt;" becomes
    // "&lt;" and not "<". An apostrophe is not decoded, so the round trip holds only if the page
    // writes it as is.
    static const std::pair<const char *, char> entities[] = {
        { "&quot;", '"' }, { "&lt;", '<' }, { "&gt;", '>' }, { "&amp;", '&' },
    };
    // k moves past a whole entity when one matches, otherwise past a single byte.
    for (size_t k = 0; k < escaped.size();) {
        bool replaced = false;
        for (const auto &entity : entities) {
            size_t n = strlen(entity.first);
            if (escaped.compare(k, n, entity.first) == 0) {
                value += entity.second;
                k += n;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            value += escaped[k++];
    }
    return value;
}

// Long values and markup go out escaped and whole, and come back exactly:
// shown, posted as a form body, parsed and read.
TEST(fieldform, ValuesRoundTripThroughTheForm)
{
    std::string long_list;
    // The first pieces are "host-0.example," (15 bytes) and then "host-15.example,". Each number
    // is the length so far, and the loop stops once the list passes 40 KiB.
    while (long_list.size() < 40 * 1024)
        long_list += "host-" + std::to_string(long_list.size()) + ".example,";
    // Markup characters go at the very end, so escaping must cover the whole long value and not
    // just its start.
    long_list += "a\"b<c>d&e'f";

    const std::string values[] = { "\" < > & '", long_list };
    for (const std::string &value : values) {
        SCOPED_TRACE(value.substr(0, 20));
        FieldVector fields;
        fields.push_back(Field(true, "list", "List", "", "", Field::STRING_LIST, false));
        fields[0].text = value;

        Filebuf page;
        CGIMap none;
        fields.dialog_display(&page, none);
        std::string html = page_text(page);
        // A raw double quote followed by < would mean the value's quote ended the attribute early.
        EXPECT_EQ(html.find("\"<"), std::string::npos);
        EXPECT_NE(html.find("&quot;"), std::string::npos);
        std::string shown = input_value(html);
        EXPECT_EQ(shown, value);

        // The encoded copy is released with free below, once the form has been built from it.
        char *encoded = url_encode(shown.c_str(), shown.size());
        ASSERT_NE(encoded, nullptr);
        // The form is parsed from a body such as "F0=...", the way a posted form arrives.
        CGIMap form(std::string("F0=") + encoded);
        free(encoded);

        FieldVector copy;
        copy.push_back(Field(true, "list", "List", "", "", Field::STRING_LIST, false));
        EXPECT_TRUE(copy.read(form).empty());
        EXPECT_EQ(copy[0].text, value);
        // The list is rebuilt from the read text, split on commas.
        EXPECT_EQ(copy[0].strlist, StringList(value, ','));
    }
}

// Positions beyond 999 still name their inputs whole.
TEST(fieldform, LargePositionsNameTheirInputs)
{
    Field field = plain(Field::INT, "1");
    // 123456 has six digits, so the whole number must appear in the input name, as F123456.
    EXPECT_NE(dialog(field, 123456).find("name=\"F123456\""), std::string::npos);

    CGIMap form;
    form["F123456"] = "42";
    field.read(form, 123456);
    EXPECT_EQ(field.ivalue, 42);
}

} // namespace
