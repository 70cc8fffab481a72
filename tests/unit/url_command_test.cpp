// URL command labels: parsing, rendering, look-up, Location rewriting and
// the log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conn.h"
#include "connection.h"
#include "header.h"
#include "misc.h"
#include "test_url_commands.h"
#include "test_util.h"
#include "urlcommand.h"

namespace {

struct Command {
    const char *name;
    const char *options;   // null: no bracket part
};

// Builds the array form the code under test uses: one calloc'd url_command_t per entry with
// strdup'd strings, plus one extra zeroed slot that ends the array. An empty list still gives a
// non-null array holding only that end slot.
url_command_t **make_commands(const std::vector<Command> &list)
{
    url_command_t **array =
        static_cast<url_command_t **>(calloc(list.size() + 1, sizeof(url_command_t *)));
    for (size_t i = 0; i < list.size(); i++) {
        array[i] = static_cast<url_command_t *>(calloc(1, sizeof(url_command_t)));
        array[i]->name = strdup(list[i].name);
        array[i]->options = list[i].options ? strdup(list[i].options) : nullptr;
    }
    return array;
}

} // namespace

TEST(url_command, ParseTable)
{
    // Input (URL-decoded first when decode is set); the commands found
    // ("" for none, that is a null array); the text left.
    struct Case {
        const char *input;
        bool decode;
        const char *commands;
        const char *rest;
    } cases[] = {
        {"xx--fresh.xx--template[blocked].example.com", false, "fresh|template[blocked]",
         "example.com"},
        {"XX--fresh.Xx--raw.example.com", false, "fresh|raw", "example.com"},
        {"xx--FRESH.example.com", false, "FRESH", "example.com"},
        {"xx--bypass[-f].xx--fresh.host", false, "bypass[-f]|fresh", "host"},
        // "[" without "]" before the ".": no options, the name up to "[".
        {"xx--a[b.example.com", false, "a", "example.com"},
        // "]" after the ".": the label still ends at the first ".".
        {"xx--a[b.c]d.host", false, "a", "c]d.host"},
        {"xx--a[].host", false, "a[]", "host"},
        {"xx--a[b]c.host", false, "a[b]", "host"},
        {"xx--.host", false, "", "host"},
        {"xx--.", false, "", ""},
        // No "." after "xx--": the parse ends, the text stays as it was.
        {"xx--fresh", false, nullptr, "xx--fresh"},
        {"xx--fresh.xx--nodot", false, "fresh", "xx--nodot"},
        {"example.com", false, nullptr, "example.com"},
        {"hostxx--fresh.", false, nullptr, "hostxx--fresh."},
        {"xx-fresh.host", false, nullptr, "xx-fresh.host"},
        {"", false, nullptr, ""},
        // Control bytes in a name or in options: not a command label.
        {"xx--a%01b.host", true, nullptr, "xx--a\x01" "b.host"},
        {"xx--a[%7f].host", true, nullptr, "xx--a[\x7f].host"},
        {"xx--ok.xx--a%0d%0aX-Injected:%20y.host", true, "ok",
         "xx--a\r\nX-Injected: y.host"},
        {"xx--bypass[%0a].host", true, nullptr, "xx--bypass[\n].host"},
        {"xx--tab%09.host", true, nullptr, "xx--tab\t.host"},
        // A decoded NUL ends the text before any ".".
        {"xx--a%00b.host", true, nullptr, "xx--a"},
        // Bytes dropped between "]" and "." are never written anywhere.
        {"xx--a[b]%01.host", true, "a[b]", "host"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        // With decode set, the input passes through url_decode first, so "%0d%0a" reaches the
        // parser as CR LF.
        char *text = c.decode ? url_decode(c.input, strlen(c.input)) : strdup(c.input);
        // Parsing rewrites text in place to what follows the last label taken. "hostxx--fresh."
        // and "xx-fresh.host" show that labels count only at the start and only with "xx--". The
        // case of that prefix does not matter, while the name keeps its own, as "FRESH" does.
        url_command_t **commands = url_command_parse(text);
        // A null result means no label at all. "xx--.host" instead gives a non-null array holding
        // a nameless command, shown as "".
        if (c.commands == nullptr) {
            EXPECT_EQ(commands, nullptr);
        } else {
            ASSERT_NE(commands, nullptr);
            EXPECT_EQ(url_commands_text(commands), c.commands);
        }
        EXPECT_EQ(std::string(text), c.rest);
        url_command_free(commands);
        free(text);
    }
    EXPECT_EQ(url_command_parse(nullptr), nullptr);
}

// About 99,000 characters of host carry 10,000 leading labels. The one-second bound catches
// parsing whose cost grows with the square of the label count, and the checks confirm that every
// label is taken, in order.
TEST(url_command, ManyLabelsParseInLinearTime)
{
    std::string host;
    for (int i = 0; i < 10000; i++)
        host += "xx--c" + std::to_string(i) + ".";
    host += "example.com";
    char *text = strdup(host.c_str());

    auto start = std::chrono::steady_clock::now();
    url_command_t **commands = url_command_parse(text);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ASSERT_NE(commands, nullptr);
    int n = 0;
    while (commands[n] != nullptr)
        n++;
    EXPECT_EQ(n, 10000);
    EXPECT_STREQ(commands[9999]->name, "c9999");
    EXPECT_STREQ(text, "example.com");
    EXPECT_LT(seconds, 1.0);
    url_command_free(commands);
    free(text);
}

TEST(url_command, FindIgnoresCaseAndKeepsTheFirst)
{
    url_command_t **commands =
        make_commands({{"FRESH", nullptr}, {"template", "blocked"}, {"Template", "other"}});

    // Names match without regard to case, and the first match wins, so "TEMPLATE" finds the entry
    // with options "blocked", not "other". "fres" shows that the whole name must match.
    ASSERT_NE(url_command_find(commands, "fresh"), nullptr);
    EXPECT_STREQ(url_command_find(commands, "fresh")->name, "FRESH");
    EXPECT_STREQ(url_command_find(commands, "TEMPLATE")->options, "blocked");
    EXPECT_EQ(url_command_find(commands, "fres"), nullptr);
    EXPECT_EQ(url_command_find(commands, "bypass"), nullptr);
    // A null array is accepted here, and url_command_free(nullptr) below is accepted too.
    EXPECT_EQ(url_command_find(nullptr, "fresh"), nullptr);
    url_command_free(commands);
    url_command_free(nullptr);
}

TEST(url_command, CreateRendersLabelsInOrder)
{
    struct Case {
        std::vector<Command> commands;
        const char *labels;
    } cases[] = {
        {{{"bypass", "-f"}, {"fresh", nullptr}}, "xx--bypass[-f].xx--fresh."},
        {{{"template", ""}}, "xx--template[]."},
        {{}, ""},
    };
    // Each command renders as "xx--", the name, "[options]" whenever options is non-null (even if
    // empty), and then "."; an empty array gives "".
    for (const Case &c : cases) {
        url_command_t **commands = make_commands(c.commands);
        Text labels(url_command_create(commands));
        EXPECT_EQ(labels.str(), c.labels);
        url_command_free(commands);
    }
    Text none(url_command_create(nullptr));
    ASSERT_NE(none.s, nullptr);
    EXPECT_STREQ(none.s, "");

    // What create renders, parse reads back.
    url_command_t **commands = make_commands({{"bypass", "+k-f"}, {"Fresh", nullptr}});
    Text labels(url_command_create(commands));
    std::string host = labels.str() + "example.com";
    char *text = strdup(host.c_str());
    url_command_t **again = url_command_parse(text);
    // Options with "+" and "-" and the mixed-case name come back unchanged, and the parse leaves
    // only the host.
    EXPECT_EQ(url_commands_text(again), "bypass[+k-f]|Fresh");
    EXPECT_STREQ(text, "example.com");
    url_command_free(again);
    url_command_free(commands);
    free(text);
}

class url_command_add_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        connection = connection_new();
        request = header_new();
        request->type = HEADER_PROXY_REQUEST;
        request->scheme = strdup("http");
        request->host = strdup("127.0.0.1");
        request->port = 8080;
        request->path = strdup("/dir/page.html");
        connection->request = request;
    }
    void TearDown() override
    {
        // Each test leaves its command array on the connection for this call to release.
        url_command_free(connection->url_commands);
        http_header_free(request);
        connection_free(connection);
    }

    std::string add(const std::string &location)
    {
        Text result(url_command_add(connection, location.c_str()));
        return result.str();
    }

    CONNECTION_T *connection;
    HEADER *request;
};

TEST_F(url_command_add_test, ThreeLocationForms)
{
    connection->url_commands = make_commands({{"fresh", nullptr}});
    struct Case {
        const char *location;
        const char *result;
    } cases[] = {
        {"http://other.example/x?y=1", "http://xx--fresh.other.example/x?y=1"},
        {"ftp://other.example:2121/x", "http://xx--fresh.other.example:2121/x"},
        {"/next", "http://xx--fresh.127.0.0.1:8080/next"},
        {"next.html", "http://xx--fresh.127.0.0.1:8080/dir/next.html"},
        {"", "http://xx--fresh.127.0.0.1:8080/dir/"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(add(c.location), c.result) << c.location;

    url_command_free(connection->url_commands);
    connection->url_commands = make_commands({{"bypass", "-f"}, {"fresh", nullptr}});
    // Labels appear in the array's order.
    EXPECT_EQ(add("/next"), "http://xx--bypass[-f].xx--fresh.127.0.0.1:8080/next");

    url_command_free(connection->url_commands);
    connection->url_commands = nullptr;
    // With no commands, the location is still made absolute, just without any label.
    EXPECT_EQ(add("/next"), "http://127.0.0.1:8080/next");
}

TEST_F(url_command_add_test, LongLocationsAreCut)
{
    connection->url_commands = make_commands({{"template", std::string(3000, 'o').c_str()}});
    std::string labels = "xx--template[" + std::string(3000, 'o') + "].";

    std::string path = "/" + std::string(5000, 'p');
    std::string result = add(path);
    EXPECT_EQ(result.size(), 4095u);
    EXPECT_EQ(result, ("http://" + labels + "127.0.0.1:8080" + path).substr(0, 4095));

    result = add("http://" + std::string(6000, 'h'));
    EXPECT_EQ(result.size(), 4095u);
    EXPECT_EQ(result.substr(0, 7 + labels.size()), "http://" + labels);
}

TEST(url_command, LogLinesPerCommand)
{
    url_command_t **commands =
        make_commands({{"logfresh", nullptr}, {"logtemplate", "blocked"}});
    int before_plain = ring_lines_with("command: logfresh");
    // A command without options logs only "command: name"; with options it adds ", options: ..."
    // to the same line.
    int before_options = ring_lines_with("command: logtemplate, options: blocked");

    url_command_log(commands);
    url_command_log(nullptr);

    // Counting before and after makes the check independent of lines already in the ring. Each
    // count rises by exactly one after both calls, so the null array adds no matching line.
    EXPECT_EQ(ring_lines_with("command: logfresh"), before_plain + 1);
    EXPECT_EQ(ring_lines_with("command: logtemplate, options: blocked"), before_options + 1);
    url_command_free(commands);
}
