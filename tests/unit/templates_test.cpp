// The page service: rule look-up, file and program templates, the built-in
// pages, escaping of variables in HTML pages, and the response send()
// writes to a socket-pair client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "htmlstream.h"
#include "interface.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "refusal.h"
#include "socket.h"
#include "templates.h"
#include "test_htmltree.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_util.h"
#include "xml.h"

namespace {

// Reads a page as a string; a null page or null data gives "". The explicit size keeps zero bytes,
// which binary built-ins contain.
std::string contents(const Filebuf *page)
{
    return page != nullptr && page->data != nullptr ? std::string(page->data, page->size) : "";
}

// Pages from get() carry their MIME type as a C string in extra; a null page or null extra gives
// "".
std::string mime_of(const Filebuf *page)
{
    return page != nullptr && page->extra != nullptr ? static_cast<const char *>(page->extra) : "";
}

// compare with the prefix's length is nonzero when the text is shorter, so a short text is never
// reported as starting with a longer prefix.
bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A template rule as the configuration writes it.
struct Rule {
    std::string name;
    std::string file;
    std::string mime;
    int status = 200;
    const char *type = "file";
    bool parse = false;
    bool enabled = true;
    std::string profiles;
};

// Sets the fields most tests vary. enabled and profiles keep their defaults unless the caller
// changes them afterwards.
Rule make_rule(const std::string &name, const std::string &file, const std::string &mime,
               int status = 200, const char *type = "file", bool parse = false)
{
    Rule rule;
    rule.name = name;
    rule.file = file;
    rule.mime = mime;
    rule.status = status;
    rule.type = type;
    rule.parse = parse;
    return rule;
}

// A relative path from the working directory to an absolute one.
std::string relative_to_cwd(const std::string &absolute)
{
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
        return absolute;
    std::string up;
    for (const char *p = cwd; *p; p++)
        if (*p == '/' && p[1] != '\0')
            up += "../";
    return up + absolute.substr(1);
}

class Templates : public testing::Test {
protected:
    LogCapture log_capture;

    // SIGPIPE is ignored, so writing to a socket whose peer has closed returns an error and does
    // not end the test process. The sections configuration is loaded only once per process. The
    // new section is also stored in template_section, through which template_send and refusal_send
    // find it. The connection's client is one end of a socket pair; browser is the other end, read
    // by pending_bytes.
    void SetUp() override
    {
        global_create();
        signal(SIGPIPE, SIG_IGN);
        if (sectionxml == nullptr) {
            ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        }
        section_lock_check = true;
        log_capture.start();
        section = new TemplateSection();
        template_section = section;

        c = connection_new();
        c->ip = xstrdup("10.0.0.1");
        c->keepalive_client = 1;
        c->client = socket_pair_new(&browser);
        ASSERT_NE(c->client, nullptr);
    }

    // template_section is cleared before the section is deleted, so nothing holds a pointer to
    // freed memory. The log ring is emptied so that line counts in the next test see only that
    // test's lines.
    void TearDown() override
    {
        template_section = nullptr;
        delete section;
        connection_test_free(c);
        close(browser);
        logbuffer_clear(log_ring());
    }

    // Replaces the section's rules (and its directory) by a document's.
    void load(const std::vector<Rule> &rules, const std::string &directory = "")
    {
        std::string xml = "<tallowfen><templates><directory>" + directory + "</directory>";
        for (const Rule &r : rules) {
            xml += "<page><enabled>" + std::string(r.enabled ? "true" : "false") + "</enabled>"
                   "<comment></comment><groups></groups><profiles>" + r.profiles + "</profiles>"
                   "<name>" + r.name + "</name><file>" + r.file + "</file>"
                   "<mimetype>" + r.mime + "</mimetype><status>" + std::to_string(r.status) +
                   "</status><type>" + r.type + "</type><parse>" +
                   (r.parse ? "true" : "false") + "</parse></page>";
        }
        xml += "</templates></tallowfen>";
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
        section->load(&doc, 1);
    }

    // get() as text; "(null)" for no page. *status starts at -1.
    std::string get(const std::string &name, int *status = nullptr, std::string *mime = nullptr)
    {
        // -1 is a sentinel, letting tests tell a status get() set from one it left alone.
        if (status != nullptr)
            *status = -1;
        // The caller owns the returned page. Its MIME type and text are copied before it is
        // deleted.
        Filebuf *page = section->get(c, name, status);
        if (page == nullptr)
            return "(null)";
        if (mime != nullptr)
            *mime = mime_of(page);
        std::string text = contents(page);
        delete page;
        return text;
    }

    // The stylesheet page.
    std::string stylesheet()
    {
        // The stylesheet built-in is read raw, before any expansion; "" if the row is missing.
        const template_builtin_t *row = template_builtin_find("interface.css");
        return row != nullptr ? row->data : "";
    }

    // send() and what reached the client.
    std::string send(const std::string &name, int status, int *result = nullptr)
    {
        // Returns everything that reached the browser end, which pending_bytes drains, so each
        // call sees only its own reply.
        int sent = section->send(name, c, status);
        if (result != nullptr)
            *result = sent;
        return pending_bytes(browser);
    }

    // The section under test. It is owned by the fixture and shared with the code under test
    // through template_section.
    TemplateSection *section = nullptr;
    CONNECTION_T *c = nullptr;
    int browser = -1;
};

// ---------------------------------------------------------------------------
// Built-in pages

// Width and height of a GIF, from its logical screen descriptor.
void gif_size(const std::string &data, int *width, int *height)
{
    *width = static_cast<unsigned char>(data[6]) | static_cast<unsigned char>(data[7]) << 8;
    *height = static_cast<unsigned char>(data[8]) | static_cast<unsigned char>(data[9]) << 8;
}

// Checks every built-in in table order: name, MIME type and length, where -1 marks a text row.
// Text rows that are not text/plain are parsed, and so is reconnect, which is text/plain.
// interface.css, tooltip and every binary row are not parsed.
TEST_F(Templates, BuiltinRowsInOrderWithTheirSizes)
{
    struct Row {
        const char *name;
        const char *mime;
        int length;       // -1: a text
        int width, height;
    };
    const std::vector<Row> rows = {
        { "unknown", "text/html", -1, 0, 0 },
        { "badrequest", "text/html", -1, 0, 0 },
        { "badresponse", "text/html", -1, 0, 0 },
        { "nodns", "text/html", -1, 0, 0 },
        { "nofile", "text/html", -1, 0, 0 },
        { "nocache", "text/html", -1, 0, 0 },
        { "noconnect", "text/html", -1, 0, 0 },
        { "reconnect", "text/plain", -1, 0, 0 },
        { "blocked", "text/html", -1, 0, 0 },
        { "blacklisted", "text/html", -1, 0, 0 },
        { "virus", "text/html", -1, 0, 0 },
        { "badprotocol", "text/html", -1, 0, 0 },
        { "noaccess", "text/html", -1, 0, 0 },
        { "badauth", "text/html", -1, 0, 0 },
        { "downloadlimit", "text/html", -1, 0, 0 },
        { "uploadlimit", "text/html", -1, 0, 0 },
        { "maxrequests", "text/html", -1, 0, 0 },
        { "imgfilter", "text/html", -1, 0, 0 },
        { "downloading", "text/html", -1, 0, 0 },
        { "proxy.pac", "application/x-ns-proxy-autoconfig", -1, 0, 0 },
        { "interfacehead", "text/html", -1, 0, 0 },
        { "tinygif", "image/gif", 43, 1, 1 },
        { "logo1", "image/gif", 4554, 195, 42 },
        { "logo", "image/gif", 2768, 195, 42 },
        { "checkeredgif", "image/gif", 64, 4, 4 },
        { "tinyswf", "application/x-shockwave", 327, 0, 0 },
        { "empty", "text/plain", 0, 0, 0 },
        { "uparrow", "image/gif", 96, 27, 27 },
        { "downarrow", "image/gif", 97, 27, 27 },
        { "interface.css", "text/plain", -1, 0, 0 },
        { "tooltip", "text/plain", -1, 0, 0 },
    };
    ASSERT_EQ(template_builtins_count, static_cast<int>(rows.size()));
    for (size_t i = 0; i < rows.size(); i++) {
        const template_builtin_t &row = template_builtins[i];
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(row.name, rows[i].name);
        EXPECT_STREQ(row.mime, rows[i].mime);
        EXPECT_EQ(row.length, rows[i].length);
        EXPECT_EQ(row.parse, rows[i].length == -1 && strcmp(row.mime, "text/plain") != 0 ? 1
                             : strcmp(row.name, "reconnect") == 0 ? 1 : 0);
        // template_builtin_length gives the real size, so zero bytes inside the images are kept.
        std::string data(row.data, template_builtin_length(&row));
        if (strcmp(row.mime, "image/gif") == 0) {
            int width, height;
            // Each GIF row must have the GIF89a signature, the table's width and height in bytes 6
            // to 9 (little-endian), and the ';' trailer as its last byte.
            ASSERT_TRUE(starts_with(data, "GIF89a"));
            gif_size(data, &width, &height);
            EXPECT_EQ(width, rows[i].width);
            EXPECT_EQ(height, rows[i].height);
            EXPECT_EQ(data.back(), ';');   // the trailer
        }
    }
    // The movie: signature, version and the length it declares.
    const template_builtin_t *swf = template_builtin_find("tinyswf");
    ASSERT_NE(swf, nullptr);
    // The movie must start with "FWS" and version byte 4. Bytes 4 and 5, read little-endian, must
    // give 327, the row's length.
    std::string movie(swf->data, 327);
    EXPECT_EQ(movie.substr(0, 3), "FWS");
    EXPECT_EQ(movie[3], 4);
    EXPECT_EQ(static_cast<unsigned char>(movie[4]) | static_cast<unsigned char>(movie[5]) << 8, 327);
    // No built-in exists for "ERROR" or a status code, so such names are served only through
    // rules.
    EXPECT_EQ(template_builtin_find("ERROR"), nullptr);
    EXPECT_EQ(template_builtin_find("404"), nullptr);
}

// The raw rows still hold their references. reconnect is 17 bytes: 10 for "Location: ", 5 for
// "@URL@" and 2 for CRLF. Expansion happens only in get().
TEST_F(Templates, RawTextsOfReconnectAndProxyPac)
{
    const template_builtin_t *reconnect = template_builtin_find("reconnect");
    ASSERT_NE(reconnect, nullptr);
    EXPECT_EQ(template_builtin_length(reconnect), 17);
    EXPECT_EQ(std::string(reconnect->data), "Location: @URL@\r\n");

    const template_builtin_t *pac = template_builtin_find("proxy.pac");
    ASSERT_NE(pac, nullptr);
    EXPECT_EQ(template_builtin_length(pac), 84);
    EXPECT_EQ(std::string(pac->data),
              "function FindProxyForURL(url, host) {\n"
              "   return \"PROXY @INTERFACE@:@PORT@;DIRECT\"\n"
              "}\n");
}

// Every built-in HTML page, the page header included, starts with the
// stylesheet, then its own text; no other page does.
TEST_F(Templates, StylesheetBeforeEveryHtmlBuiltin)
{
    const std::string css = stylesheet();
    ASSERT_FALSE(css.empty());
    // The stylesheet contains no at sign, so expansion passes it through unchanged and comparing
    // the expanded page's prefix with it is fair.
    ASSERT_EQ(css.find('@'), std::string::npos);
    for (int i = 0; i < template_builtins_count; i++) {
        const template_builtin_t &row = template_builtins[i];
        SCOPED_TRACE(row.name);
        std::string mime;
        // Every built-in goes through get(), which must report the table's MIME type.
        std::string page = get(row.name, nullptr, &mime);
        EXPECT_EQ(mime, row.mime);
        if (strcmp(row.mime, "text/html") == 0) {
            ASSERT_TRUE(starts_with(page, css));
            std::string rest = page.substr(css.size());
            // interfacehead is a fragment placed inside other pages, so it starts with its header
            // table and has no doctype.
            if (strcmp(row.name, "interfacehead") == 0)
                EXPECT_TRUE(starts_with(rest, "<table class=\"header\""));
            else
                EXPECT_TRUE(starts_with(rest, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"));
            EXPECT_NE(rest.find("/template/logo"), std::string::npos);
        } else if (strcmp(row.name, "interface.css") != 0) {
            EXPECT_EQ(page.find("<style"), std::string::npos);
        }
    }
    std::string page = get("noaccess");
    // INTERFACE_HOSTNAME is joined to the literals at compile time, so the expected base element
    // follows that setting.
    EXPECT_NE(page.find("<base href=\"http://" INTERFACE_HOSTNAME "\">\n"), std::string::npos);
    EXPECT_NE(page.find("<title>Access denied</title>"), std::string::npos);
    EXPECT_NE(page.find("<font size=\"2\">Access denied</font>"), std::string::npos);
}

// ---------------------------------------------------------------------------
// get and insert: look-up

struct LookupCase {
    const char *name;
    std::vector<Rule> rules;
    std::vector<std::string> profiles;  // the connection's active profiles
    const char *wanted;
    // A leading "~" makes the test look for the rest of the text anywhere in the page, rather than
    // compare the whole page.
    std::string expected;               // page text, or a part of it with "~" in front
    int status;                         // status get() leaves; -1 none
};

// Rules are matched without regard to case. Disabled rules are skipped, falling back to the
// built-in if there is one, or to no page. A rule with an empty file serves the built-in under the
// rule's status. A profile-bound rule is passed over unless the connection has that profile.
// Statuses 0, 99 and 1000 leave the status unset while the page is still served, unlike 201 to
// 404.
TEST_F(Templates, LookupTable)
{
    TempDir dir("templates");
    write_file(dir.file("a.txt"), "page A");
    write_file(dir.file("b.txt"), "page B");
    const std::string a = dir.file("a.txt");
    const std::string b = dir.file("b.txt");

    Rule builtin_403 = make_rule("noaccess", "", "", 403);
    Rule vip_a = make_rule("special", a, "text/plain", 201);
    vip_a.profiles = "vip";
    Rule any_b = make_rule("special", b, "text/plain", 202);
    Rule disabled_a = make_rule("special", a, "text/plain", 203);
    disabled_a.enabled = false;
    Rule disabled_noaccess = make_rule("noaccess", a, "text/plain", 204);
    disabled_noaccess.enabled = false;
    Rule caps = make_rule("Custom", a, "text/plain", 200);
    Rule error_rule = make_rule("error", b, "", 404);
    Rule status_zero = make_rule("special", a, "", 0);
    Rule status_huge = make_rule("special", a, "", 1000);
    Rule status_low = make_rule("special", a, "", 99);

    const std::vector<LookupCase> cases = {
        { "built-in without regard to case", {}, {}, "NoAccess", "~<title>Access denied</title>", -1 },
        { "unknown name", {}, {}, "nosuchpage", "(null)", -1 },
        { "error has no built-in page", {}, {}, "error", "(null)", -1 },
        { "status names have no built-in page", {}, {}, "404", "(null)", -1 },
        { "error through a rule", { error_rule }, {}, "ERROR", "page B", 404 },
        { "rule with empty file gives the built-in page", { builtin_403 }, {}, "noaccess",
          "~<title>Access denied</title>", 403 },
        { "profile rule skipped", { vip_a, any_b }, {}, "special", "page B", 202 },
        { "profile rule taken", { vip_a, any_b }, { "vip" }, "special", "page A", 201 },
        { "disabled rule never used", { disabled_a }, {}, "special", "(null)", -1 },
        { "disabled rule leaves the built-in page", { disabled_noaccess }, {}, "noaccess",
          "~<title>Access denied</title>", -1 },
        { "rule names without regard to case", { caps }, {}, "cUSTOM", "page A", 200 },
        { "status 0 is not taken", { status_zero }, {}, "special", "page A", -1 },
        { "status 1000 is not taken", { status_huge }, {}, "special", "page A", -1 },
        { "status 99 is not taken", { status_low }, {}, "special", "page A", -1 },
    };
    for (const LookupCase &row : cases) {
        SCOPED_TRACE(row.name);
        // Each row loads its own rules and resets the profiles, so no row sees rules or profiles
        // from the row before it.
        ASSERT_NO_FATAL_FAILURE(load(row.rules));
        c->profiles.clear();
        for (const std::string &p : row.profiles)
            c->profiles.append(p);
        int status;
        std::string page = get(row.wanted, &status);
        if (row.expected[0] == '~')
            EXPECT_NE(page.find(row.expected.substr(1)), std::string::npos) << page;
        else
            EXPECT_EQ(page, row.expected);
        EXPECT_EQ(status, row.status);
    }
}

// insert appends and returns 1 whenever the page exists. "empty" has length zero and leaves the
// buffer as it was. TinyGif, matched without regard to case, adds 43 bytes for 48 in total. An
// unknown name returns 0 and appends nothing. The stylesheet then starts at byte 48.
TEST_F(Templates, InsertAppendsThePage)
{
    Filebuf buffer;
    buffer.Add("head:", 5);
    EXPECT_EQ(section->insert(c, &buffer, "empty"), 1);
    EXPECT_EQ(contents(&buffer), "head:");
    EXPECT_EQ(section->insert(c, &buffer, "TinyGif"), 1);
    EXPECT_EQ(buffer.size, 5 + 43);
    EXPECT_EQ(section->insert(c, &buffer, "nosuchpage"), 0);
    EXPECT_EQ(buffer.size, 5 + 43);
    EXPECT_EQ(interface_stylesheet(c, &buffer), 1);
    EXPECT_EQ(contents(&buffer).substr(48), stylesheet());
}

// ---------------------------------------------------------------------------
// File templates

TEST_F(Templates, FilePaths)
{
    // One file reached three ways: relative to the section's directory, by an absolute path that
    // ignores a bogus directory, and by a path relative to the working directory when no directory
    // is set.
    TempDir dir("templates");
    write_file(dir.file("page.html"), "<p>from the directory</p>");
    Rule relative = make_rule("page", "page.html", "text/html");
    Rule absolute = make_rule("page", dir.file("page.html"), "text/html");
    Rule cwd_relative = make_rule("page", relative_to_cwd(dir.file("page.html")), "text/html");
    // A name that makes the path exactly 254 characters long.
    std::string longest = dir.path + "/" + std::string(TEMPLATE_PATH_MAX - dir.path.size() - 1, 'y');
    // The written file's path is exactly TEMPLATE_PATH_MAX characters. The rule names that path
    // plus "zzz", so it serves this file only if the path is cut back to the limit.
    write_file(longest, "<p>cut</p>");
    Rule too_long = make_rule("page", longest + "zzz", "text/html");

    ASSERT_NO_FATAL_FAILURE(load({ relative }, dir.path));
    EXPECT_EQ(get("page"), "<p>from the directory</p>");
    ASSERT_NO_FATAL_FAILURE(load({ absolute }, "/nonexistent"));
    EXPECT_EQ(get("page"), "<p>from the directory</p>");
    ASSERT_NO_FATAL_FAILURE(load({ cwd_relative }));
    EXPECT_EQ(get("page"), "<p>from the directory</p>");
    // A file template gets no stylesheet.
    EXPECT_EQ(get("page").find("<style"), std::string::npos);
    // A longer path is cut at 254 characters.
    ASSERT_NO_FATAL_FAILURE(load({ too_long }));
    EXPECT_EQ(get("page"), "<p>cut</p>");
}

// Files that cannot be read as pages give an empty page with the rule's
// status and MIME type, at once.
TEST_F(Templates, UnreadableFilesGiveAnEmptyPage)
{
    // A missing file, a FIFO, /dev/zero, a sparse file one byte over TEMPLATE_FILE_MAX and a
    // directory must each give an empty 404 page. Opening a FIFO for reading and reading /dev/zero
    // would both block or run forever, which the timing check catches. ftruncate makes the large
    // file without writing its contents.
    TempDir dir("templates");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    int big = open(dir.file("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(big, 0);
    ASSERT_EQ(ftruncate(big, TEMPLATE_FILE_MAX + 1), 0);
    close(big);
    int fits = open(dir.file("fits").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fits, 0);
    ASSERT_EQ(ftruncate(fits, 1000), 0);
    close(fits);

    const std::vector<std::pair<std::string, std::string>> files = {
        { dir.file("missing"), "" },
        { dir.file("fifo"), "" },
        { "/dev/zero", "" },
        { dir.file("big"), "" },
        { dir.path, "" },
        { dir.file("fits"), std::string(1000, '\0') },
    };
    for (const auto &file : files) {
        SCOPED_TRACE(file.first);
        ASSERT_NO_FATAL_FAILURE(load({ make_rule("page", file.first, "text/html", 404) }));
        auto start = std::chrono::steady_clock::now();
        std::string reply = send("page", 200);
        // A hang detector: a file read to its end would fail the size
        // check below.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // The caller asks for 200, but the rule's 404 must be used.
        EXPECT_TRUE(starts_with(reply, "HTTP/1.1 404 ")) << reply;
        EXPECT_NE(reply.find("Content-Type: text/html\r\n"), std::string::npos);
        EXPECT_NE(reply.find("Content-Length: " + std::to_string(file.second.size()) + "\r\n"),
                  std::string::npos);
        // Everything after the blank line is the body; it must equal the expected bytes exactly.
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), file.second);
    }
}

// ---------------------------------------------------------------------------
// Program templates

TEST_F(Templates, ProgramTemplates)
{
    TempDir dir("templates");
    // The script writes a complete HTTP header, then a body with a literal reference and the URL
    // taken from its environment.
    write_file(dir.file("reply.sh"),
               "#!/bin/sh\n"
               "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/html\\r\\nX-Program: yes\\r\\n\\r\\n'\n"
               "printf '<p>@URL@|%s</p>' \"$URL\"\n");
    write_file(dir.file("silent.sh"), "#!/bin/sh\nexit 3\n");
    write_file(dir.file("bare.sh"), "#!/bin/sh\nprintf 'no header at all'\n");
    // The scripts are made executable, since they are run as programs.
    for (const char *name : { "reply.sh", "silent.sh", "bare.sh" })
        ASSERT_EQ(chmod(dir.file(name).c_str(), 0700), 0);

    // With parse set, the program's output is expanded like a page. The quoted rule gives a
    // command line with a quoted path instead of a plain path, and must yield the same page.
    Rule reply = make_rule("prog", dir.file("reply.sh"), "", 200, "program", true);
    Rule quoted = make_rule("prog", "/bin/sh '" + dir.file("reply.sh") + "'", "", 200, "program", true);
    Rule silent = make_rule("prog", dir.file("silent.sh"), "", 200, "program");
    Rule bare = make_rule("prog", dir.file("bare.sh"), "", 200, "program");
    Rule missing = make_rule("prog", dir.file("nothere.sh"), "", 200, "program");

    // The URL holds angle brackets, so escaping shows in the expanded page but not in the raw
    // environment value.
    c->variables["URL"] = "http://h:80/<x>";
    for (const Rule &rule : { reply, quoted }) {
        SCOPED_TRACE(rule.file);
        ASSERT_NO_FATAL_FAILURE(load({ rule }));
        http_header_free(c->response);
        c->response = header_new();   // the program's reply replaces (and frees) it
        std::string mime;
        std::string page = get("prog", nullptr, &mime);
        // The page's value is escaped; the environment holds it raw.
        EXPECT_EQ(page, "<p>http://h:80/&lt;x&gt;|http://h:80/<x></p>");
        EXPECT_EQ(mime, "text/html");
        ASSERT_NE(c->response, nullptr);
        // The program's own header block becomes the connection's response, including its status
        // and content type.
        EXPECT_EQ(c->response->status, 200);
        ASSERT_NE(c->response->content_type, nullptr);
        EXPECT_STREQ(c->response->content_type, "text/html");
    }

    // send keeps the program's reply as the connection's response.
    std::string sent = send("prog", 200);
    EXPECT_TRUE(starts_with(sent, "HTTP/1.1 200 OK\r\n")) << sent;
    EXPECT_NE(sent.find("Content-Type: text/html\r\n"), std::string::npos);
    ASSERT_NE(c->response, nullptr);
    EXPECT_STREQ(c->response->content_type, "text/html");

    // No output, or no program: no page, nothing sent, no fall-back.
    for (const Rule &rule : { silent, missing }) {
        SCOPED_TRACE(rule.file);
        ASSERT_NO_FATAL_FAILURE(load({ rule }));
        EXPECT_EQ(get("prog"), "(null)");
        int result = -1;
        EXPECT_EQ(send("prog", 200, &result), "");
        EXPECT_EQ(result, 0);
    }

    // Output without a header block: the whole output is taken as the
    // header, the body is empty.
    ASSERT_NO_FATAL_FAILURE(load({ bare }));
    // A program with no header block gives an empty page, not a null one.
    EXPECT_EQ(get("prog"), "");
}

// ---------------------------------------------------------------------------
// send

TEST_F(Templates, SendWritesHeaderBodyAndLogFields)
{
    // With no rules, only built-ins are served. The expected body is taken from get(), so send and
    // get must expand the page the same way.
    ASSERT_NO_FATAL_FAILURE(load({}));
    std::string expected_body = get("badprotocol");
    c->logentry.Reset();
    int result = 0;
    // The name differs in case from the built-in's, and the log line below records it as it was
    // asked for.
    std::string reply = send("BadProtocol", 200, &result);
    EXPECT_EQ(result, 1);
    size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = reply.substr(0, end + 2);
    EXPECT_TRUE(starts_with(head, "HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(expected_body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(reply.substr(end + 4), expected_body);

    // send fills the log entry: the codes, the peer name, the body size, the status and the MIME
    // type, the last three matching the reply.
    EXPECT_EQ(c->logentry.cache_code, 2);
    EXPECT_EQ(c->logentry.peer_code, 1);
    EXPECT_STREQ(c->logentry.peer, "tallowfen");
    EXPECT_EQ(c->logentry.size, static_cast<int>(expected_body.size()));
    EXPECT_EQ(c->logentry.status, 200);
    EXPECT_STREQ(c->logentry.mime, "text/html");
    EXPECT_EQ(ring_lines_with("template: [IP:10.0.0.1] sent BadProtocol"), 1);
    // send leaves the connection with no response afterwards.
    EXPECT_EQ(c->response, nullptr);
}

struct SendCase {
    const char *name;
    std::vector<Rule> rules;
    const char *page;
    int caller_status;
    uint32_t flags;
    bool no_socket;
    int result;
    // The expected lines are separated by '|'. The first part must begin the header; each later
    // part may appear anywhere in it.
    std::string head;      // the status line and further expected lines ("" = nothing sent)
    bool body;
};

// Rule statuses 0 and 1000 keep the caller's status, while 404 replaces it. A rule without a MIME
// type is sent as text/plain, and "plain text" gives a Content-Length of 10. A HEAD request gets
// the header with that length but no body. A missing client, a null client socket or an unknown
// page make send return 0 and write nothing.
TEST_F(Templates, SendTable)
{
    TempDir dir("templates");
    write_file(dir.file("plain"), "plain text");
    Rule plain = make_rule("plain", dir.file("plain"), "");
    Rule status_404 = make_rule("noaccess", "", "", 404);
    Rule status_0 = make_rule("noaccess", "", "", 0);
    Rule status_1000 = make_rule("noaccess", "", "", 1000);

    const std::vector<SendCase> cases = {
        { "rule status replaces the caller's", { status_404 }, "noaccess", 200, 0, false, 1,
          "HTTP/1.1 404 ", true },
        { "rule status 0 keeps the caller's", { status_0 }, "noaccess", 403, 0, false, 1,
          "HTTP/1.1 403 ", true },
        { "rule status 1000 keeps the caller's", { status_1000 }, "noaccess", 503, 0, false, 1,
          "HTTP/1.1 503 ", true },
        { "no MIME type gives text/plain", { plain }, "plain", 200, 0, false, 1,
          "HTTP/1.1 200 |Content-Type: text/plain\r\n|Content-Length: 10\r\n", true },
        { "HEAD: header with the length, no body", { plain }, "plain", 200, CONN_HEAD, false, 1,
          "HTTP/1.1 200 |Content-Length: 10\r\n", false },
        { "no client", {}, "noaccess", 200, CONN_NOCLIENT, false, 0, "", false },
        { "no client socket", {}, "noaccess", 200, 0, true, 0, "", false },
        { "no page", {}, "nosuchpage", 200, 0, false, 0, "", false },
    };
    for (const SendCase &row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(load(row.rules));
        // Flags and the client socket are changed only for this row and restored right after send,
        // so later rows and TearDown see the real socket.
        c->flags = row.flags;
        Socket *client = c->client;
        if (row.no_socket)
            c->client = nullptr;
        int result = -1;
        std::string reply = send(row.page, row.caller_status, &result);
        c->client = client;
        c->flags = 0;
        EXPECT_EQ(result, row.result);
        if (row.head.empty()) {
            EXPECT_EQ(reply, "");
            continue;
        }
        size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << reply;
        std::string head = reply.substr(0, end + 2);
        size_t start = 0;
        // Walks the parts between bars. On the last part, bar is set to the size, so start passes
        // the size and the loop ends. "HTTP/1.1 200 |Content-Length: 10\r\n" is checked as two
        // parts, the first as a prefix.
        for (size_t bar; start <= row.head.size(); start = bar + 1) {
            bar = row.head.find('|', start);
            if (bar == std::string::npos)
                bar = row.head.size();
            std::string part = row.head.substr(start, bar - start);
            if (start == 0)
                EXPECT_TRUE(starts_with(head, part)) << head;
            else
                EXPECT_NE(head.find(part), std::string::npos) << part;
        }
        // A body exists exactly when bytes follow the blank line.
        EXPECT_EQ(reply.size() > end + 4, row.body);
    }
}

// template_send answers nothing sent, and writes nothing, while the
// section is absent.
TEST_F(Templates, TemplateSendWithoutTheSection)
{
    // With no section installed, template_send must return 0 without touching the socket;
    // restoring the section makes the same call succeed.
    template_section = nullptr;
    EXPECT_EQ(template_send("noaccess", c, 200), 0);
    EXPECT_EQ(pending_bytes(browser), "");
    template_section = section;
    EXPECT_EQ(template_send("noaccess", c, 200), 1);
    EXPECT_TRUE(starts_with(pending_bytes(browser), "HTTP/1.1 200 "));
}

// What refusal_send leaves in the log entry, the connection and the two
// logs, by refusal.
TEST_F(Templates, RefusalTable)
{
    TempDir dir("refusal");
    // Both logs are pointed at files in the temporary directory, so the records each refusal adds
    // can be counted.
    snprintf(slogfile, sizeof(slogfile), "%s", dir.file("access").c_str());
    snprintf(elogfile, sizeof(elogfile), "%s", dir.file("extended").c_str());
    // Records of a log: each starts with its newline, after the legend's.
    auto records = [](const std::string &path) {
        std::string text = read_file(path);
        return text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') - 1;
    };
    struct Row {
        const char *name;
        refusal_t refusal;
        bool present;         // the templates section exists
        int sent, keepalive, cache_code, peer_code, status;
        const char *peer, *filter, *reason;
        int records;          // records added to each log
    } rows[] = {
        { "limit refusal", { .page = "noaccess", .page_status = 200, .cache_code = CACHE_CODE_DENIED,
                             .log_status = 403, .size = 7, .filter = "limit_section", .reason = "100",
                             .flags = REFUSAL_CLOSE | REFUSAL_SELF },
          true, 1, 0, 9, 1, 403, "tallowfen", "limit_section", "100", 1 },
        { "failure keeps the connection; the page names the peer",
          { .page = "noconnect", .page_status = 503, .cache_code = CACHE_CODE_UNSPECIFIED,
            .log_status = 503 },
          true, 1, 1, 16, 1, 503, "tallowfen", "-", "-", 1 },
        { "page only: the page's own record", { .page = "noaccess", .page_status = 404 },
          true, 1, 1, 2, 1, 404, "tallowfen", "-", "-", 1 },
        { "records left to the caller",
          { .page = "noaccess", .page_status = 200, .log_status = 401, .flags = REFUSAL_NO_RECORDS },
          true, 1, 1, 2, 1, 401, "tallowfen", "-", "-", 0 },
        { "no page: the entry only", { .cache_code = CACHE_CODE_DENIED },
          true, 0, 1, 9, 0, 0, "origin.test", "-", "-", 1 },
        { "section absent: not kept", { .page = "noaccess", .page_status = 200,
                                        .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                                        .flags = REFUSAL_SELF },
          false, 0, 0, 9, 1, 403, "tallowfen", "-", "-", 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        c->logentry.Reset();
        // The peer is preset so each row can show whether sending a page replaced it with
        // "tallowfen".
        logentry_set(&c->logentry.peer, "origin.test");
        c->keepalive_client = 1;
        // The section's presence is set for the call only, then restored for the next row and for
        // TearDown.
        template_section = row.present ? section : nullptr;
        long access = records(dir.file("access")), extended = records(dir.file("extended"));
        EXPECT_EQ(refusal_send(c, row.refusal), row.sent);
        template_section = section;
        // Drains the reply so the next row's socket starts empty.
        pending_bytes(browser);
        EXPECT_EQ(c->keepalive_client, row.keepalive);
        EXPECT_EQ(c->logentry.cache_code, row.cache_code);
        EXPECT_EQ(c->logentry.peer_code, row.peer_code);
        EXPECT_EQ(c->logentry.status, row.status);
        EXPECT_STREQ(c->logentry.peer, row.peer);
        EXPECT_STREQ(c->logentry.filter, row.filter);
        EXPECT_STREQ(c->logentry.reason, row.reason);
        // Only refusals that carry a non-negative size check it against the log entry.
        if (row.refusal.size >= 0) {
            EXPECT_EQ(c->logentry.size, row.refusal.size);
        }
        EXPECT_EQ(records(dir.file("access")), access + row.records);
        EXPECT_EQ(records(dir.file("extended")), extended + row.records);
    }
    // Each log's descriptor is closed and its filename cleared under its lock, so later tests do
    // not keep writing into this test's directory.
    pthread_mutex_lock(&slogfile_lock);
    close(slogfd);
    slogfd = -1;
    slogfile[0] = '\0';
    pthread_mutex_unlock(&slogfile_lock);
    pthread_mutex_lock(&elogfile_lock);
    close(elogfd);
    elogfd = -1;
    elogfile[0] = '\0';
    pthread_mutex_unlock(&elogfile_lock);
}

// A request body still on the client socket would be read as the next
// request: a refusal answered before it went to a server ends the
// connection; one after it keeps the connection.
TEST_F(Templates, RefusalWithTheRequestBodyOnTheSocket)
{
    struct Row {
        const char *name;
        uint32_t flags;
        int keepalive;
    } rows[] = {
        { "no streamed body", 0, 1 },
        { "streamed body still on the socket", CONN_STREAMED_BODY, 0 },
        { "streamed body already sent on", CONN_STREAMED_BODY | CONN_BODY_STREAMED, 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        c->flags = row.flags;
        c->keepalive_client = 1;
        // refusal_body_pending reports 1 only when a streamed body was announced and not yet
        // passed on, which is the one row where the connection must be closed.
        EXPECT_EQ(refusal_body_pending(c), row.keepalive == 0 ? 1 : 0);
        EXPECT_EQ(refusal_send(c, { .page = "blocked", .page_status = 200,
                                    .flags = REFUSAL_NO_RECORDS }), 1);
        pending_bytes(browser);
        EXPECT_EQ(c->keepalive_client, row.keepalive);
    }
}

// ---------------------------------------------------------------------------
// Escaping of variables

TEST_F(Templates, VariablesEscapedOnlyInHtmlPages)
{
    TempDir dir("templates");
    write_file(dir.file("v"), "[@HTTP_FILE@]");
    // The escaped form maps each of the five characters < > " & ' to its entity.
    const std::string raw = "/<b>\"&'";
    const std::string escaped = "/&lt;b&gt;&quot;&amp;&#39;";

    struct Case {
        const char *name;
        std::vector<Rule> rules;
        const char *page;
        std::string expected;    // expected part of the page
    };
    // HTML pages escape variable values. The MIME type is compared without regard to case and may
    // carry parameters. text/plain, or no MIME type, keeps values raw. Without parse the reference
    // stays in the page as written.
    const std::vector<Case> cases = {
        { "built-in nofile", {}, "nofile", escaped + " not found" },
        { "file rule text/html", { make_rule("v", dir.file("v"), "text/html", 200, "file", true) }, "v",
          "[" + escaped + "]" },
        { "file rule TEXT/HTML with charset",
          { make_rule("v", dir.file("v"), "TEXT/HTML; charset=utf-8", 200, "file", true) }, "v",
          "[" + escaped + "]" },
        { "file rule text/plain", { make_rule("v", dir.file("v"), "text/plain", 200, "file", true) }, "v",
          "[" + raw + "]" },
        { "file rule without MIME type", { make_rule("v", dir.file("v"), "", 200, "file", true) }, "v",
          "[" + raw + "]" },
        { "file rule without parse", { make_rule("v", dir.file("v"), "text/html", 200, "file", false) },
          "v", "[@HTTP_FILE@]" },
    };
    c->variables["HTTP_FILE"] = raw;
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(load(row.rules));
        std::string page = get(row.page);
        EXPECT_NE(page.find(row.expected), std::string::npos) << page;
    }

    // proxy.pac keeps its values raw, and substitutes the listening
    // address and port.
    ASSERT_NO_FATAL_FAILURE(load({}));
    c->variables["INTERFACE"] = "127.0.0.1";
    c->variables["PORT"] = "8080";
    std::string mime;
    EXPECT_EQ(get("proxy.pac", nullptr, &mime),
              "function FindProxyForURL(url, host) {\n"
              "   return \"PROXY 127.0.0.1:8080;DIRECT\"\n"
              "}\n");
    EXPECT_EQ(mime, "application/x-ns-proxy-autoconfig");
    c->variables["URL"] = "http://h:80/a?b=<c>&d='e'";
    EXPECT_EQ(get("reconnect"), "Location: http://h:80/a?b=<c>&d='e'\r\n");

    // Hostile values: markup, at signs and long values stay inert.
    c->variables["HTTP_FILE"] = "<script>@URL@" + std::string(2000, 'x');
    std::string page = get("nofile");
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;@URL@" + std::string(2000, 'x') + " not found"),
              std::string::npos);
}

} // namespace

// ---------------------------------------------------------------------------
// Diagnostic pages: a whole escaped HTML document each, sent as a 200
// "text/html" no-cache response.

TEST_F(Templates, DiagnosticPagesTable)
{
    // The host, query and cookie hold angle brackets, so any unescaped copy in a page is found by
    // the checks below.
    c->request = http_header_parse_request("GET http://h<x>:80/p?a=<b> HTTP/1.1\r\nHost: h\r\n"
                                           "Cookie: k=<v>\r\n\r\n");
    ASSERT_NE(c->request, nullptr);
    c->variables["NAME"] = "<v> 1";
    c->profiles.append("<prof>");
    Filebuf body;
    // A 12-byte body with a zero byte before "hidden". The raw page shows only "&lt;raw&gt;", so
    // the text after the zero byte never appears.
    body.Add("<raw>\0hidden", 12);

    struct Page {
        const char *name;
        void (*show)(CONNECTION_T *connection, Filebuf *body);
        const char *title;     // after "<title>"
        const char *content;   // an expected part of the body
    };
    // Captureless lambdas turn into plain function pointers, fitting each show function to one
    // signature; only the raw page uses the body.
    const std::vector<Page> pages = {
        { "limits", [](CONNECTION_T *k, Filebuf *) { limits_show(k); },
          "Transfer limits for ", "Download limit" },
        { "cache", [](CONNECTION_T *k, Filebuf *) { cache_show(k); },
          "Cache information for http://", "Nothing found" },
        { "profiles", [](CONNECTION_T *k, Filebuf *) { show_profiles(k); },
          "Active profiles for ", "&lt;prof&gt;" },
        { "proxytest", [](CONNECTION_T *k, Filebuf *) { show_proxytest(k); },
          "Proxy test for ", "Not forwarding through HTTP proxy" },
        { "variables", [](CONNECTION_T *k, Filebuf *) { show_variables(k); },
          "Variables for ", "<td>NAME</td><td>&lt;v&gt;&nbsp;1</td>" },
        { "headers", [](CONNECTION_T *k, Filebuf *) { show_headers(k); },
          "HTTP headers to/from ", "Cookie: k=&lt;v&gt;" },
        { "raw", [](CONNECTION_T *k, Filebuf *b) { show_filebuf(k, b); },
          "Raw contents of ", "<pre>&lt;raw&gt;</pre>" },
        { "cookies", [](CONNECTION_T *k, Filebuf *) { interface_cookies_show(k); },
          "Cookies for ", "<tr><td>k</td><td>&lt;v&gt;</td></tr>" },
        { "htmltree", [](CONNECTION_T *k, Filebuf *) { show_htmltree(k); },
          "HTML tree for ", "</table>" },
    };
    for (const Page &page : pages) {
        SCOPED_TRACE(page.name);
        // The log entry is reset per page, so its status, size and MIME type come from this page's
        // reply.
        c->logentry.Reset();
        page.show(c, &body);
        std::string reply = pending_bytes(browser);
        size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << reply;
        std::string head = reply.substr(0, end + 2);
        std::string document = reply.substr(end + 4);
        EXPECT_TRUE(starts_with(head, "HTTP/1.1 200 ")) << head;
        EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos);
        EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
        EXPECT_NE(head.find("Content-Length: " + std::to_string(document.size()) + "\r\n"),
                  std::string::npos);
        EXPECT_TRUE(starts_with(document, "<!DOCTYPE HTML PUBLIC"));
        EXPECT_NE(document.find(std::string("<title>") + page.title), std::string::npos) << document;
        EXPECT_NE(document.find(stylesheet()), std::string::npos);
        EXPECT_NE(document.find(page.content), std::string::npos) << document;
        // Nothing from the request reaches the page unescaped.
        EXPECT_EQ(document.find("<x>"), std::string::npos);
        EXPECT_EQ(document.find("<b>"), std::string::npos);
        EXPECT_EQ(document.find("hidden"), std::string::npos);
        EXPECT_EQ(c->logentry.status, 200);
        EXPECT_EQ(c->logentry.size, static_cast<int>(document.size()));
        EXPECT_STREQ(c->logentry.mime, "text/html");
    }
}

TEST_F(Templates, HtmlTreeListsNodesIndented)
{
    // Builds html > body > (a > text, br). A node with a null name and some text is a text node.
    htmlstream_node *html = tree_node("html", nullptr);
    htmlstream_node *body = tree_node("body", nullptr);
    htmlstream_node *link = tree_node("a", nullptr);
    tree_attr(link, "href", "/x?<y>");
    tree_child(html, body);
    tree_child(body, link);
    tree_child(link, tree_node(nullptr, "go <now>"));
    tree_child(body, tree_node("br", nullptr));
    c->htmlstream = new HTMLStream();
    c->htmlstream->root = html;

    show_htmltree(c);
    std::string reply = pending_bytes(browser);
    // Indentation grows by 36 per level, so depths 0, 1, 2, 3 and 2 give widths 0, 36, 72, 108 and
    // 72. Attributes and text are escaped, and text is shown in quotes.
    const std::vector<std::string> rows = {
        "<td width=\"0\"></td><td>html </td>",
        "<td width=\"36\"></td><td>body </td>",
        "<td width=\"72\"></td><td>a href=&quot;/x?&lt;y&gt;&quot; </td>",
        "<td width=\"108\"></td><td>&quot;go&nbsp;&lt;now&gt;&quot;</td>",
        "<td width=\"72\"></td><td>br </td>",
    };
    size_t at = 0;
    for (const std::string &row : rows) {
        // Each search starts after the previous match, so the rows must appear in this order.
        size_t found = reply.find(row, at);
        ASSERT_NE(found, std::string::npos) << row << "\n" << reply;
        at = found + row.size();
    }

    // A chain far deeper than a recursive walk could take on a small
    // stack.
    htmlstream_node *deep = tree_node("div", nullptr);
    htmlstream_node *last = deep;
    // A chain 20000 nodes deep, walked on a thread with a 512 KiB stack, must finish.
    // CONN_NOCLIENT makes the page go nowhere, so the test only checks that the walk returns.
    for (int i = 0; i < 20000; i++) {
        htmlstream_node *next = tree_node("div", nullptr);
        tree_child(last, next);
        last = next;
    }
    c->htmlstream->root = deep;
    c->flags |= CONN_NOCLIENT;
    pthread_attr_t attr;
    pthread_t thread;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    // A captureless lambda converts to the pthread start-routine pointer; the thread is joined
    // before the flag is cleared.
    ASSERT_EQ(pthread_create(&thread, &attr, [](void *connection) -> void * {
                  show_htmltree(static_cast<CONNECTION_T *>(connection));
                  return nullptr;
              }, c), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    c->flags &= ~CONN_NOCLIENT;
    EXPECT_EQ(pending_bytes(browser), "");

    // The root is detached before htmlstream_free, and both trees are released afterwards with
    // tree_free.
    c->htmlstream->root = nullptr;
    htmlstream_free(c->htmlstream);
    c->htmlstream = nullptr;
    tree_free(html);
    tree_free(deep);
}
