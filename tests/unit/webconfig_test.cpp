// Web editing of sections: the actions of the configuration page, the
// section page and the item form, searching items and the on/off row.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "field.h"
#include "filebuf.h"
#include "interface.h"
#include "log.h"
#include "regexp.h"
#include "section.h"
#include "xml.h"

#include "test_sections.h"
#include "test_util.h"

namespace {

// Copies exactly page.size bytes, so the text keeps any NUL bytes the page holds. A null data
// pointer is read as the empty string.
std::string page_text(const Filebuf &page)
{
    return std::string(page.data != nullptr ? page.data : "", (size_t)page.size);
}

class WebConfigTest : public ::testing::Test {
protected:
    // Every test starts from the same state: webcfg has allow items a, b and c in that order, deny
    // holds d, and original keeps the identifier each allow host started with. The definitions are
    // loaded before any TestSection is built.
    void SetUp() override
    {
        // Stops SetUp at once if the definitions fail to load, so no section is built without
        // them.
        ASSERT_NO_FATAL_FAILURE(sections_definitions_load("webconfig.xml"));
        // Both globals are set here on every SetUp, so each table row that calls SetUp again
        // starts from the same values.
        config_startup = false;
        section_lock_check = true;
        section = std::make_unique<TestSection>("webcfg");
        plain = std::make_unique<TestSection>("plain");
        // The expected allow lists in every test depend on this order: a, then b, then c.
        for (const char *host : { "a", "b", "c" })
            add("allow", host);
        // A single deny item lets each action row check that the other subsection still holds
        // exactly one item.
        add("deny", "d");
        // Only the allow subsection is recorded, so d has no entry in original.
        for (const Item &item : section->subsections[0].items)
            original[item.fields[0].text] = item.id;
    }
    // The table test calls TearDown and then SetUp for each row, which rebuilds both sections from
    // scratch.
    void TearDown() override
    {
        section.reset();
        plain.reset();
        // Resets sectionxml as well, so nothing from this test's definitions outlives it.
        sectionxml.reset();
    }

    // Builds an item from its subsection's template and sets only field 0, the host. The other
    // fields keep their defaults; the pages below show the port as 80.
    void add(const char *subsection, const char *host)
    {
        // The result is not checked for null, so the subsection name must exist in webconfig.xml.
        Subsection *owner = section->subsection_get(subsection);
        Item item(*owner);
        item.fields[0].text = host;
        owner->items.push_back(item);
    }

    // Uses operator[], so an unknown host such as "d" or "n" is inserted with 0 and yields 0
    // rather than failing.
    int id_of(const char *host) { return original[host]; }

    // The allow items in order: each host, with "*" when its identifier
    // is not the one it started with.
    std::string allow_list()
    {
        std::string list;
        for (const Item &item : section->subsections[0].items) {
            const std::string &host = item.fields[0].text;
            if (!list.empty())
                list += ",";
            auto found = original.find(host);
            // A host missing from original, such as a newly added "n", always gets "*". After
            // cloning b the list reads "a,b*,b,c": the copy has a new identifier, and the b that
            // keeps its start identifier is unmarked.
            list += host + (found != original.end() && found->second == item.id ? "" : "*");
        }
        return list;
    }

    std::unique_ptr<TestSection> section;
    // Built from "plain", which writes no enabled row (see DisplayEnabledRow).
    std::unique_ptr<TestSection> plain;
    // Host text mapped to the identifier it had right after SetUp.
    std::map<std::string, int> original;
};

// The alias makes the tests read as webconfig.ActionsOnItemsAndOptions and so on.
typedef WebConfigTest webconfig;

// Each row runs one interface_action on a fresh fixture and checks the allow list, the errors, the
// update count, the sync stamp and the options. Some rows pin edge cases. A shift that cannot
// move, or an unknown direction such as "Up", still counts one update. A shift that names no
// subsection counts none. An action with no id, or with id -1, is read as the options form.
TEST_F(webconfig, ActionsOnItemsAndOptions)
{
    // "@a" stands for the identifier of the item of host a, made anew for
    // every row.
    const std::string A = "@a", B = "@b", C = "@c";

    // Rows that set only F1 reveal how an absent F0 is read. The "id -1" row ends with enabled
    // false, while the "no id" row, which sets F0 to true, keeps it true.
    const struct {
        const char *what;
        // A value such as "@b" is replaced before the call by the current identifier of host b.
        std::map<std::string, std::string> form;
        const char *allow;    // the allow list afterwards
        const char *errors;   // "|"-separated, "" for none
        int updates;          // update() calls, each with a stamp
        const char *options;  // "enabled,count" afterwards
    } cases[] = {
        { "add", { { "action", "add" }, { "subsection", "allow" }, { "F0", "n" }, { "F1", "81" } },
          "a,b,c,n*", "", 1, "true,5" },
        { "add refused", { { "action", "add" }, { "subsection", "allow" }, { "F0", "n" }, { "F1", "x" } },
          "a,b,c", "Port must be an integer", 1, "true,5" },
        { "edit", { { "action", "edit" }, { "id", B }, { "F0", "b" }, { "F1", "82" } },
          "a,b,c", "", 1, "true,5" },
        { "edit refused", { { "action", "edit" }, { "id", B }, { "F0", "bb" }, { "F1", "x" } },
          "a,b,c", "Port must be an integer", 1, "true,5" },
        { "delete", { { "action", "delete" }, { "id", B } }, "a,c", "", 1, "true,5" },
        { "delete unknown id", { { "action", "delete" }, { "id", "2147483648" } }, "a,b,c",
          "Entry ID doesn't exist", 0, "true,5" },
        { "clone goes before", { { "action", "clone" }, { "id", B } }, "a,b*,b,c", "", 1, "true,5" },
        { "up in the middle", { { "action", "shift" }, { "subsection", "allow" }, { "id", B }, { "direction", "up" } },
          "b*,a,c", "", 1, "true,5" },
        { "up on the first", { { "action", "shift" }, { "subsection", "allow" }, { "id", A }, { "direction", "up" } },
          "a,b,c", "", 1, "true,5" },
        { "down in the middle", { { "action", "shift" }, { "subsection", "allow" }, { "id", B }, { "direction", "down" } },
          "a,c,b*", "", 1, "true,5" },
        { "down on the last", { { "action", "shift" }, { "subsection", "allow" }, { "id", C }, { "direction", "down" } },
          "a,b,c", "", 1, "true,5" },
        { "top from the end", { { "action", "shift" }, { "subsection", "allow" }, { "id", C }, { "direction", "top" } },
          "c*,a,b", "", 1, "true,5" },
        { "top on the first", { { "action", "shift" }, { "subsection", "allow" }, { "id", A }, { "direction", "top" } },
          "a,b,c", "", 1, "true,5" },
        { "bottom from the front", { { "action", "shift" }, { "subsection", "allow" }, { "id", A }, { "direction", "bottom" } },
          "b,c,a*", "", 1, "true,5" },
        { "bottom on the last", { { "action", "shift" }, { "subsection", "allow" }, { "id", C }, { "direction", "bottom" } },
          "a,b,c", "", 1, "true,5" },
        { "unknown direction", { { "action", "shift" }, { "subsection", "allow" }, { "id", B }, { "direction", "Up" } },
          "a,b,c", "", 1, "true,5" },
        { "shift naming another subsection moves within its own",
          { { "action", "shift" }, { "subsection", "deny" }, { "id", B }, { "direction", "top" } },
          "b*,a,c", "", 1, "true,5" },
        { "shift naming no subsection", { { "action", "shift" }, { "id", B }, { "direction", "top" } },
          "a,b,c", "", 0, "true,5" },
        { "unknown action", { { "action", "frob" }, { "id", B } }, "a,b,c", "", 1, "true,5" },
        { "empty action", { { "action", "" }, { "id", B }, { "F0", "x" } }, "a,b,c", "", 0, "true,5" },
        { "no action", { { "F0", "false" }, { "F1", "9" } }, "a,b,c", "", 0, "true,5" },
        { "global", { { "action", "global" }, { "F0", "false" }, { "F1", "9" } }, "a,b,c", "", 1, "false,9" },
        { "global refused", { { "action", "global" }, { "F0", "false" }, { "F1", "x" } }, "a,b,c",
          "Count <i> must be an integer", 1, "true,5" },
        { "action without id is the options form", { { "action", "delete" }, { "F0", "true" }, { "F1", "3" } },
          "a,b,c", "", 1, "true,3" },
        { "id -1 is the options form", { { "action", "delete" }, { "id", "-1" }, { "F1", "4" } },
          "a,b,c", "", 1, "false,4" },
        { "disabled subsection", { { "action", "add" }, { "subsection", "hidden" }, { "F0", "n" } },
          "a,b,c", "", 0, "true,5" },
        { "disabled subsection, global", { { "action", "global" }, { "subsection", "hidden" }, { "F1", "7" } },
          "a,b,c", "", 0, "true,5" },
        { "add naming no subsection", { { "action", "add" }, { "subsection", "nosuch" }, { "F0", "n" } },
          "a,b,c", "", 0, "true,5" },
    };

    // TearDown before SetUp releases the previous row's sections, so every row starts from a,b,c /
    // d with options true,5.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        CGIMap form;
        for (const auto &entry : c.form) {
            const std::string &value = entry.second;
            // For an empty value, value[0] is the string's terminating '\0', so empty values such
            // as the empty action are passed on unchanged.
            form[entry.first] = value[0] == '@' ? std::to_string(id_of(value.c_str() + 1)) : value;
        }
        documentsynctime.store(0);

        // Only the form is supplied; the other two arguments are null in every row.
        StringList errors = section->interface_action(nullptr, form, nullptr);

        EXPECT_EQ(allow_list(), c.allow);
        // The expected text is split on '|', so "" means no errors.
        EXPECT_EQ(errors, StringList(c.errors, '|'));
        EXPECT_EQ(section->updates, c.updates);
        // A stamp must appear exactly when the row expects at least one update, and never
        // otherwise.
        EXPECT_EQ(documentsynctime.load() != 0, c.updates != 0);
        EXPECT_EQ(section->options[0].text + "," + section->options[1].text, c.options);
        // The deny subsection holds one item after every row, so no action reaches into it, not
        // even a shift that names deny.
        EXPECT_EQ(section->subsections[1].items.size(), 1u);
    }
}

// A moved item draws a new identifier, and the next page links to it.
TEST_F(webconfig, MovedItemIsLinkedUnderItsNewIdentifier)
{
    CGIMap form;
    form["action"] = "shift";
    form["subsection"] = "allow";
    form["id"] = std::to_string(id_of("b"));
    form["direction"] = "up";
    ASSERT_TRUE(section->interface_action(nullptr, form, nullptr).empty());

    // After moving up, b is the first allow item.
    int moved = section->subsections[0].items.front().id;
    EXPECT_NE(moved, id_of("b"));
    // The identifier b started with no longer resolves to any item.
    EXPECT_EQ(section->item_get(id_of("b")), nullptr);

    Filebuf page;
    CGIMap shown;
    // An empty form renders the full section page.
    section->interface(&page, shown, nullptr, StringList());
    std::string html = page_text(page);
    // The closing quote in the pattern keeps a longer identifier that merely starts with these
    // digits from matching.
    EXPECT_NE(html.find("action=delete&amp;id=" + std::to_string(moved) + "\""), std::string::npos);
    EXPECT_EQ(html.find("action=delete&amp;id=" + std::to_string(id_of("b")) + "\""),
              std::string::npos);
}

// Golden output of the edit form for b. The hidden fields carry the section, the subsection,
// action "edit" and the identifier. Field rows alternate the even and odd classes, and F0 and F1
// hold the current values.
TEST_F(webconfig, ItemForm)
{
    int b = id_of("b");
    CGIMap form;
    form["section"] = "webcfg";
    form["subsection"] = "allow";
    form["id"] = std::to_string(b);
    Filebuf page;
    section->interface_dialog(&page, form, nullptr, StringList());

    // Host is rendered with size 80 and Port with size 20, so the two fields do not share a fixed
    // input width.
    EXPECT_EQ(page_text(page),
              "<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" cellpadding=\"0\">\n"
              "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n"
              "<form action=\"config\" method=\"POST\">\n"
              "<input type=\"hidden\" name=\"section\" value=\"webcfg\">\n"
              "<input type=\"hidden\" name=\"subsection\" value=\"allow\">\n"
              "<input type=\"hidden\" name=\"action\" value=\"edit\">\n"
              "<input type=\"hidden\" name=\"id\" value=\"" + std::to_string(b) + "\">\n"
              "<tr class=\"entryfieldeven\"><td width=\"20%\" onMouseOver=\"EnterContent('Host', 'The host'); "
              "Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">Host</td><td>"
              "<input type=\"text\" name=\"F0\" value=\"b\" size=\"80\"></td></tr>\n"
              "<tr class=\"entryfieldodd\"><td width=\"20%\" onMouseOver=\"EnterContent('Port', 'The port'); "
              "Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">Port</td><td>"
              "<input type=\"text\" name=\"F1\" value=\"80\" size=\"20\"></td></tr>\n"
              "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
              "value=\"Submit\"></td></tr>\n"
              "</form></table></td></tr>\n");
}

// The dialog gives the add form when there is no id. Supplied errors or an unknown id produce an
// error list instead of the form. A hidden or unknown subsection produces nothing.
TEST_F(webconfig, ItemFormVariants)
{
    const struct {
        const char *what;
        std::map<std::string, std::string> form;
        std::vector<std::string> errors;
        std::vector<const char *> present;  // "" alone: the page is empty
    } cases[] = {
        { "new item from the template", { { "subsection", "deny" } }, {},
          { "name=\"action\" value=\"add\"", "name=\"F1\" value=\"80\"", "name=\"subsection\" value=\"deny\"" } },
        { "errors instead of the form", { { "subsection", "allow" } }, { "Port <must> be" },
          { "<span style=\"color: rgb(102, 0, 0);\">  <br><ul>\n<li>Port &lt;must&gt; be</li>\n</ul></span></td></tr>\n" } },
        { "unknown identifier", { { "subsection", "allow" }, { "id", "2147483647" } }, {},
          { "<li>Entry ID doesn't exist</li>" } },
        { "disabled subsection", { { "subsection", "hidden" } }, {}, { "" } },
        { "unknown subsection", { { "subsection", "nosuch" } }, {}, { "" } },
    };
    // These rows do not change the section, so the fixture is not rebuilt between them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CGIMap form;
        for (const auto &entry : c.form)
            form[entry.first] = entry.second;
        StringList errors;
        for (const std::string &error : c.errors)
            errors.append(error);
        Filebuf page;
        // The error row shows its text HTML-escaped: "<must>" comes out as "&lt;must&gt;".
        section->interface_dialog(&page, form, nullptr, errors);
        std::string html = page_text(page);
        for (const char *text : c.present) {
            if (*text == '\0')
                EXPECT_EQ(html, "");
            else
                EXPECT_NE(html.find(text), std::string::npos) << html;
        }
        // The unknown identifier is the only row with an id, so this also checks that an error
        // alone leaves out the form.
        if (!c.errors.empty() || c.form.count("id")) {
            EXPECT_EQ(html.find("<form"), std::string::npos);
        }
    }
}

// Golden page for the whole section with one error. It shows the description, the error list above
// the options form, then each subsection with its header and items.
TEST_F(webconfig, SectionPage)
{
    // One item of each subsection keeps the golden page short.
    ItemList &allow = section->subsections[0].items;
    // Keeps only item a in allow.
    allow.erase(std::next(allow.begin()), allow.end());
    int a = id_of("a");
    // Read directly from the section, since original records only the allow hosts.
    int d = section->subsections[1].items.front().id;
    StringList errors;
    errors.append("Count <i> must be an integer");
    CGIMap form;
    Filebuf page;
    section->interface(&page, form, nullptr, errors);

    // Builds the per-item link row: Edit, Delete and Clone, then Up/Down, then Top/Bottom. Every
    // "&" in the query strings is written as "&amp;".
    auto links = [](const char *sub, int id) {
        std::string base = std::string("config?section=webcfg&amp;subsection=") + sub + "&amp;";
        std::string n = std::to_string(id);
        return "<tr><td colspan=\"2\" align=\"center\"><table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"
               "<tr class=\"entrydialogfoot\"><td align=\"center\"><a href=\"" + base + "dialog=show&amp;id=" + n +
               "\">Edit</a> <a href=\"" + base + "action=delete&amp;id=" + n + "\">Delete</a> <a href=\"" + base +
               "action=clone&amp;id=" + n + "\">Clone</a> </td>\n"
               "<td align=\"center\"><a href=\"" + base + "action=shift&amp;id=" + n + "&amp;direction=up\">Up</a> "
               "<a href=\"" + base + "action=shift&amp;id=" + n + "&amp;direction=down\">Down</a></td>\n"
               "<td align=\"center\"><a href=\"" + base + "action=shift&amp;id=" + n + "&amp;direction=top\">Top</a> "
               "<a href=\"" + base + "action=shift&amp;id=" + n + "&amp;direction=bottom\">Bottom</a></td></tr>\n"
               "</table></td></tr>\n";
    };
    // An item's block lists Host and Port with alternating row classes, then its link row, then a
    // spacer.
    auto item = [&](const char *sub, const char *host, int id) {
        return std::string("<tr><td align=\"center\">\n"
                           "<table class=\"entrydialog\"  cellspacing=\"0\" cellpadding=\"0\" >\n"
                           "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n"
                           "<tr class=\"entryfieldeven\"><td width=\"20%\">Host</td><td>") + host +
               "</td></tr>\n<tr class=\"entryfieldodd\"><td width=\"20%\">Port</td><td>80</td></tr>\n" +
               links(sub, id) + "</table></td></tr> <tr><td><br></td></tr>\n";
    };
    // Subsection header: the comment is shown as the title and as the tooltip, followed by an Add
    // link that opens the dialog without an id.
    auto head = [](const char *sub, const char *comment, const char *desc) {
        return std::string("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"
                           "<tr><td align=\"center\"><table class=\"subsectionheader\">\n"
                           "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\" onMouseOver=\"EnterContent('") +
               comment + "', '" + desc + "'); Activate();\" onMouseOut=\"deActivate();\"><b>" + comment +
               "</b></td></tr>\n<tr><td colspan=\"2\" align=\"center\"><a href=\"config?section=webcfg&amp;subsection=" +
               sub + "&amp;dialog=show\">Add</a></td></tr>\n</table></td></tr> <tr><td><br></td></tr>\n";
    };

    // The description escapes "&" and quotes. Enabled is drawn as a pair of radio buttons with Yes
    // checked, Count as a text field holding 5, and the labels and tooltips are HTML-escaped. The
    // tooltip texts, backslashes included, are expected verbatim.
    std::string expected =
        "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"
        "<tr><td align=\"center\"><table class=\"sectiondesc\"><tr class=\"listhead1\"><td align=\"center\">"
        "webcfg section</td></tr><tr><td>Rules &amp; &quot;options&quot;</tr></td></table> <tr><td><br></td></tr>\n"
        "<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" cellpadding=\"0\">"
        "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n"
        "<tr><td colspan=\"2\"><span style=\"color: rgb(102, 0, 0);\"> <br><ul>\n"
        "<li>Count &lt;i&gt; must be an integer</li>\n</ul></span></td></tr>\n"
        "<tr></td><form action=\"config\" method=\"POST\">\n"
        "<input type=\"hidden\" name=\"section\" value=\"webcfg\">\n"
        "<input type=\"hidden\" name=\"action\" value=\"global\">\n"
        "<tr class=\"entryfieldeven\"><td width=\"20%\" onMouseOver=\"EnterContent('Enabled', 'On or off'); "
        "Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">Enabled</td><td>"
        "Yes: <input type=\"radio\" name=\"F0\" value=\"true\" checked> "
        "No: <input type=\"radio\" name=\"F0\" value=\"false\" > </td></tr>\n"
        "<tr class=\"entryfieldodd\"><td width=\"20%\" onMouseOver=\"EnterContent('Count &lt;i&gt;', 'How many\\?'); "
        "Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">Count &lt;i&gt;</td><td>"
        "<input type=\"text\" name=\"F1\" value=\"5\" size=\"20\"></td></tr>\n"
        "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
        "</form></td></tr></table></td></tr> <tr><td><br></td></tr>\n" +
        head("allow", "Allow &lt;u&gt;", "Allowed \\(first\\)") + item("allow", "a", a) + "</table>\n" +
        head("deny", "Deny", "Denied") + item("deny", "d", d) + "</table>\n" + "</table>\n";
    EXPECT_EQ(page_text(page), expected);
}

// With search terms in the form, the page lists only matching items from both subsections and
// leaves out the options form.
TEST_F(webconfig, SearchListsMatchingItemsWithoutTheOptionsForm)
{
    const struct {
        const char *what;
        const char *name;
        const char *value;
        // The rows show how the search behaves. "^B$" finds b, so matching ignores case. "^80$"
        // finds d as well, because the port matches in every item, deny included. A name pattern
        // that does not compile, "(", filters nothing.
        const char *hosts;  // the hosts listed
    } cases[] = {
        { "value", "", "^B$", "b" },
        { "name and value", "HOST", "[ac]", "a,c" },
        { "name matching no field", "nosuch", "", "" },
        { "value of another field", "", "^80$", "a,b,c,d" },
        { "name that does not compile filters nothing", "(", "", "a,b,c,d" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Captures log output separately for each row.
        LogCapture log;
        log.start();
        CGIMap form;
        form["matchname"] = c.name;
        form["matchvalue"] = c.value;
        Filebuf page;
        section->interface(&page, form, nullptr, StringList());
        std::string html = page_text(page);
        // The options form, marked by the global action, must be absent on every search page.
        EXPECT_EQ(html.find("action\" value=\"global\""), std::string::npos);

        std::string hosts;
        // A host counts as listed when its Host cell appears, and the result is collected in
        // a,b,c,d order.
        for (const char *host : { "a", "b", "c", "d" }) {
            std::string cell = std::string("Host</td><td>") + host + "</td>";
            if (html.find(cell) == std::string::npos)
                continue;
            hosts += hosts.empty() ? host : std::string(",") + host;
        }
        EXPECT_EQ(hosts, c.hosts);
    }
}

// match returns 1 when a single field satisfies both the name and the value pattern; a null
// pattern accepts anything.
TEST_F(webconfig, ItemMatch)
{
    Item &item = section->subsections[0].items.back();  // host c
    regexp_t *host = reg_compile("^host$", REGEXP_ICASE);
    regexp_t *port = reg_compile("port", REGEXP_ICASE);
    regexp_t *c = reg_compile("C", REGEXP_ICASE);
    regexp_t *eighty = reg_compile("80", REGEXP_ICASE);

    // With no patterns, any item that has fields matches.
    EXPECT_EQ(item.match(nullptr, nullptr), 1);
    EXPECT_EQ(item.match(host, c), 1);
    // Port's name matches and c's host value matches, but in different fields, so the result is 0.
    EXPECT_EQ(item.match(port, c), 0) << "name and value must hold for the same field";
    EXPECT_EQ(item.match(port, eighty), 1);
    EXPECT_EQ(item.match(nullptr, eighty), 1);

    Item empty(item);
    empty.fields.clear();
    // An item with no fields matches nothing, even with null patterns.
    EXPECT_EQ(empty.match(nullptr, nullptr), 0);

    item.fields[0].enabled = false;
    // Disabling the host field does not take it out of matching.
    EXPECT_EQ(item.match(host, c), 1) << "disabled fields count";

    // Patterns from reg_compile are released with reg_free.
    for (regexp_t *pattern : { host, port, c, eighty })
        reg_free(pattern);
}

// The enabled row puts the section comment, escaped, beside an on/off radio pair named after the
// section. The checked button follows options[0].ivalue.
TEST_F(webconfig, DisplayEnabledRow)
{
    Filebuf page;
    section->display_enabled(&page);
    EXPECT_EQ(page_text(page),
              "<tr><td>Web &lt;b&gt; rules</td><td><input type=\"radio\" name=\"webcfg\" value=\"on\" checked>"
              "</td><td><input type=\"radio\" name=\"webcfg\" value=\"off\" ></td></tr>\n");

    // An ivalue of 0 moves "checked" from the on button to the off button.
    section->options[0].ivalue = 0;
    Filebuf off;
    section->display_enabled(&off);
    EXPECT_NE(page_text(off).find("value=\"on\" ></td><td><input type=\"radio\" name=\"webcfg\" value=\"off\" checked>"),
              std::string::npos);

    Filebuf none;
    plain->display_enabled(&none);
    // A section like plain writes no row at all.
    EXPECT_EQ(none.size, 0);
}

} // namespace
