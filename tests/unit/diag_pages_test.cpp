// The diagnostic pages behind URL commands: each builder's whole document
// on the common frame, the one-line send (status, no-cache, length), the
// escaping of everything the request, the server or the cache brought,
// the limits, raw and tree pages, the cache entry page on the real cache,
// the FTP listing page, and the tree walk against a recursive reference.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "dirlist.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "htmlstream.h"
#include "interface.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "socket.h"
#include "templates.h"
#include "test_cache.h"
#include "test_htmltree.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_util.h"
#include "xml.h"

namespace {

// The fixed start of every page, up to where the escaped title goes; expect_frame joins it with
// the title, the head close, the stylesheet and FRAME_OPEN into one prefix that must match
// exactly.
const char *const DOCUMENT_START = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                                   "<html><head><title>";
// The full-width centred table that wraps each page's content; it must follow the stylesheet with
// nothing between them.
const char *const FRAME_OPEN = "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"
                               "<tr><td align=\"center\">\n";
// The closing tags that must be the last bytes of every document; the hostile-tree test also
// checks page tails against it.
const char *const DOCUMENT_END = "</td></tr></table></body></html>\n";

// Copies by size rather than up to a NUL, so bodies with embedded NUL bytes compare whole; a page
// that never got data (null pointer) reads as an empty string.
std::string contents(const Filebuf &page)
{
    return page.data != nullptr ? std::string(page.data, page.size) : "";
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Takes the data of the built-in "interface.css" template; if the lookup finds nothing, the
// expected head simply has no stylesheet between the body tag and the table.
std::string stylesheet()
{
    const template_builtin_t *row = template_builtin_find("interface.css");
    return row != nullptr ? row->data : "";
}

// The whole document is the frame around the content: the document type
// line, the escaped title, the stylesheet, the full-width table, the
// content, the closing tags.
void expect_frame(const std::string &document, const std::string &escaped_title)
{
    // Any byte of difference in this prefix fails the compare; if the document is shorter than the
    // prefix, compare returns non-zero rather than reading past the end.
    std::string head = std::string(DOCUMENT_START) + escaped_title + "</title></head><body>\n" + stylesheet() +
                       FRAME_OPEN;
    // The message prints the prefix length plus 200 more bytes, so the point where the document
    // left the expected frame is visible.
    EXPECT_EQ(document.compare(0, head.size(), head), 0) << document.substr(0, head.size() + 200);
    // Fatal here so the substr below never gets a start position past the end, which would throw.
    ASSERT_GE(document.size(), strlen(DOCUMENT_END));
    EXPECT_EQ(document.substr(document.size() - strlen(DOCUMENT_END)), DOCUMENT_END);
}

// Escapes with string_to_html and the given flags and frees its buffer. A null input is treated as
// empty and a null result gives an empty string. The tree rows use flags 0 for names and values
// and flags 3 for text; with 3, the expected rows below turn a space into &nbsp; and a newline
// into <br>.
std::string escaped(const char *text, int flags)
{
    char *html = string_to_html(text != nullptr ? text : "", flags);
    std::string out = html != nullptr ? html : "";
    free(html);
    return out;
}

// The rows of a tree as the page writes them, by plain recursion: the
// reference the iterative walk must match byte for byte.
void tree_reference(std::string *out, const htmlstream_node *node, int depth)
{
    // Siblings are walked by the loop and children by recursion. Each row's spacer cell is 36
    // times the depth wide, so depth 2 gives width "72".
    for (; node != nullptr; node = node->next) {
        *out += "<tr><td><table cellspacing=\"0\" cellpadding=\"0\" border=\"0\"><tr><td width=\"" +
                std::to_string(36 * depth) + "\"></td><td>";
        // A tag row holds the name and then each attribute as name=&quot;value&quot;, each
        // followed by a space, so tag rows always end in a space. A text row is the text escaped
        // with flags 3 between &quot; marks.
        if (node->tag != nullptr) {
            *out += escaped(node->tag->name, 0) + " ";
            for (const htmlstream_attr *a = node->tag->attr; a != nullptr; a = a->next)
                *out += escaped(a->name, 0) + "=&quot;" + escaped(a->value, 0) + "&quot; ";
        } else {
            *out += "&quot;" + escaped(node->text, 3) + "&quot;";
        }
        *out += "</td></tr></table></td></tr>\n";
        // Recursing after the parent's row and before the next sibling gives pre-order: a node,
        // its whole subtree, then its next sibling.
        tree_reference(out, node->child, depth + 1);
    }
}

// A random tree of up to nodes nodes, with markup in its texts.
htmlstream_node *tree_random(std::mt19937 &random, int nodes)
{
    // The pool holds markup, a quote, an entity, a space, a newline and the empty string, so every
    // escape case appears both as a tag name and as a text.
    static const char *const words[] = {"div", "a", "<b>", "x\"y", "&amp;", "p q", "line\nbreak", ""};
    auto word = [&]() { return words[random() % (sizeof(words) / sizeof(words[0]))]; };
    htmlstream_node *root = tree_node(word(), nullptr);
    // Only tag nodes become candidate parents, so text nodes never get children; the root is the
    // first candidate.
    std::vector<htmlstream_node *> tags = {root};
    // Starting at 1 counts the root, so exactly nodes nodes are made.
    for (int i = 1; i < nodes; i++) {
        htmlstream_node *parent = tags[random() % tags.size()];
        // About one node in three is a text node.
        bool text = random() % 3 == 0;
        htmlstream_node *node = text ? tree_node(nullptr, word()) : tree_node(word(), nullptr);
        if (!text) {
            // Each new tag gets zero to two attributes.
            for (unsigned k = random() % 3; k > 0; k--)
                tree_attr(node, word(), word());
            tags.push_back(node);
        }
        // A sibling of the root now and then: the walk goes along the top
        // level too.
        if (random() % 10 == 0) {
            // Walks to the last top-level sibling every time, so siblings keep the order they were
            // made in; a tag added this way is still in tags and can get children later.
            htmlstream_node *tail = root;
            while (tail->next != nullptr)
                tail = tail->next;
            tail->next = node;
            node->prev = tail;
        } else {
            tree_child(parent, node);
        }
    }
    return root;
}

// Returns count copies of tag joined; the unclosed tags nest deeper and deeper, which is how the
// hostile test passes the node bound.
std::string tags_repeated(const std::string &tag, int count)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += tag;
    return text;
}

// Runs function on a thread whose stack is stack bytes.
void on_small_stack(size_t stack, std::function<void()> function)
{
    // The attribute sets the stack size for the new thread; a size below the platform minimum
    // makes the set call fail the assertion.
    pthread_attr_t attr;
    pthread_t thread;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // needs; it receives the address of the local std::function.
    ASSERT_EQ(pthread_create(&thread, &attr,
                             [](void *f) -> void * {
                                 (*static_cast<std::function<void()> *>(f))();
                                 return nullptr;
                             },
                             &function),
              0);
    // Joining before return keeps function, whose address the thread uses, alive for the thread's
    // whole run.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Appends an entry of 5 January 2023, 13:04:05 to the list (null: a new
// list); the first entry.
dir_t *dir_entry(const char *name, int type, uint32_t size, dir_t *list)
{
    // Zero-initialised, so tm_mon is 0 and tm_isdst is 0; tm_year counts years from 1900.
    struct tm when = {};
    when.tm_year = 123;
    when.tm_mday = 5;
    when.tm_hour = 13;
    when.tm_min = 4;
    when.tm_sec = 5;
    // Owner "o", group "g" and mode 0644 are fixed. The call returns the new entry, which is why
    // the first entry has to be returned separately when appending.
    dir_t *entry = dir_list_add(list, type, 0644, "o", "g", size, &when, name);
    return list != nullptr ? list : entry;
}

} // namespace

class DiagPages : public testing::Test {
protected:
    LogCapture log_capture;
    // Owned by the fixture and installed as the global template_section; TearDown clears the
    // global before deleting it, so the global never points at freed memory.
    TemplateSection *section = nullptr;
    CONNECTION_T *c = nullptr;
    // The test's end of the socket pair: whatever a show function writes to c->client is read back
    // from here by sent.
    int browser = -1;
    // An empty value means TZ was unset, so TearDown unsets it rather than setting it empty.
    std::string saved_tz;

    void SetUp() override
    {
        // TZ is forced to UTC and tzset makes the C library reread it, so the time rows on the
        // pages do not depend on the machine's zone.
        const char *tz = getenv("TZ");
        saved_tz = tz != nullptr ? tz : "";
        setenv("TZ", "UTC", 1);
        tzset();
        global_create();
        // Ignoring SIGPIPE turns a write to a closed socket into an error return instead of
        // killing the test process.
        signal(SIGPIPE, SIG_IGN);
        // The sections configuration is a process-wide global, so it is loaded by the first test
        // only.
        if (sectionxml == nullptr) {
            ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        }
        log_capture.start();
        section = new TemplateSection();
        template_section = section;
        ASSERT_NO_FATAL_FAILURE(memory_cache_install());

        c = connection_new();
        c->ip = xstrdup("10.0.0.1");
        c->keepalive_client = 1;
        // The connection gets one end of a socket pair and browser receives the other end's
        // descriptor.
        c->client = socket_pair_new(&browser);
        ASSERT_NE(c->client, nullptr);
        // The host, path, query and an extra header all carry markup, so any part a page echoes
        // without escaping shows up as a raw tag in the probe checks; TARGET is the escaped host
        // and path.
        request("GET http://h<x>:80/p<script>t</script>?a=<b> HTTP/1.1\r\nHost: h\r\n"
                "X-Evil: <i>e</i>\r\n\r\n");
    }

    void TearDown() override
    {
        // The cache is removed first and the parser freed and nulled before connection_test_free,
        // since tree tests leave a parser built by show_htmltree_build on the connection.
        memory_cache_remove();
        template_section = nullptr;
        delete section;
        htmlstream_free(c->htmlstream);
        c->htmlstream = nullptr;
        connection_test_free(c);
        close(browser);
        // Puts TZ back as it was before SetUp and makes the library reread it.
        if (saved_tz.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved_tz.c_str(), 1);
        tzset();
    }

    void request(const char *text)
    {
        // Freeing the previous header first lets a test call request several times without
        // leaking; a null parse result stops the test.
        http_header_free(c->request);
        c->request = http_header_parse_request(text);
        ASSERT_NE(c->request, nullptr);
    }

    // What a show function sent: the head (through its last CRLF) and the
    // document.
    void sent(std::string *head, std::string *document)
    {
        // The head keeps its last CRLF so each header line can be matched with its trailing
        // "\r\n". For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nX" the blank line is found at 21, the head
        // is the first 23 bytes and the document is "X" from byte 25.
        std::string reply = pending_bytes(browser);
        size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << reply;
        *head = reply.substr(0, end + 2);
        *document = reply.substr(end + 4);
    }

    // The document a builder appends to an empty page.
    std::string built(const std::function<void(Filebuf *)> &build)
    {
        // A fresh empty page for each call, so two builds of one page compare independently.
        Filebuf page;
        build(&page);
        return contents(page);
    }
};

// The escaped host and path of the request the fixture makes.
static const char *const TARGET = "h&lt;x&gt;/p&lt;script&gt;t&lt;/script&gt;?a=&lt;b&gt;";

TEST_F(DiagPages, EveryPageIsOneWholeEscapedDocumentSentAsIs)
{
    // Every source a page can echo carries markup: a variable, a profile, a response header, the
    // body and a listing name with a quote.
    c->variables["NAME"] = "<v> 1";
    c->profiles.append("<b>p</b>");
    c->response = http_header_parse_response("HTTP/1.1 200 OK\r\nX-Server: <i>s</i>\r\n\r\n");
    ASSERT_NE(c->response, nullptr);
    Filebuf body;
    // Twelve bytes: "<raw>" is 5, the NUL 1 and "hidden" 6; passing the length keeps the NUL and
    // the bytes after it, which the raw page must not show.
    body.Add("<raw>\0hidden", 12);
    dir_t *listing = dir_entry("<b>x\".txt", 0, 10, nullptr);

    // Pairs each page's sending function with its builder, the title as escaped in the title
    // element, and one part its content must hold.
    struct Page {
        const char *name;
        std::function<void(CONNECTION_T *, Filebuf *)> show;
        std::function<void(Filebuf *, CONNECTION_T *)> build;
        std::string title;     // escaped, as the title element holds it
        const char *content;   // a part of the content
    };
    // The cache title shows the full URL with port and query and the listing title drops the
    // query; the other titles use TARGET, which has neither scheme nor port.
    const std::vector<Page> pages = {
        {"limits", [](CONNECTION_T *k, Filebuf *) { limits_show(k); }, limits_build,
         std::string("Transfer limits for ") + TARGET, "Download limit"},
        {"cache", [](CONNECTION_T *k, Filebuf *) { cache_show(k); }, cache_build,
         "Cache information for http://h&lt;x&gt;:80/p&lt;script&gt;t&lt;/script&gt;?a=&lt;b&gt;",
         "Nothing found"},
        {"profiles", [](CONNECTION_T *k, Filebuf *) { show_profiles(k); }, show_profiles_build,
         std::string("Active profiles for ") + TARGET, "<td>&lt;b&gt;p&lt;/b&gt;</td>"},
        {"proxytest", [](CONNECTION_T *k, Filebuf *) { show_proxytest(k); }, show_proxytest_build,
         std::string("Proxy test for ") + TARGET, "Not forwarding through HTTP proxy"},
        {"variables", [](CONNECTION_T *k, Filebuf *) { show_variables(k); }, show_variables_build,
         std::string("Variables for ") + TARGET, "<td>NAME</td><td>&lt;v&gt;&nbsp;1</td>"},
        {"headers", [](CONNECTION_T *k, Filebuf *) { show_headers(k); }, show_headers_build,
         std::string("HTTP headers to/from ") + TARGET, "X-Server: &lt;i&gt;s&lt;/i&gt;"},
        {"raw", [](CONNECTION_T *k, Filebuf *b) { show_filebuf(k, b); },
         [&body](Filebuf *p, CONNECTION_T *k) { show_filebuf_build(p, k, &body); },
         std::string("Raw contents of ") + TARGET, "<pre>&lt;raw&gt;</pre>"},
        {"htmltree", [](CONNECTION_T *k, Filebuf *) { show_htmltree(k); },
         [](Filebuf *p, CONNECTION_T *k) { show_htmltree_build(p, k, nullptr); },
         std::string("HTML tree for ") + TARGET, "<table class=\"list\" width=\"90%\">\n</table>"},
        {"score", [](CONNECTION_T *k, Filebuf *) { score_show(k, -42); },
         [](Filebuf *p, CONNECTION_T *k) { score_build(p, k, -42); },
         std::string("Keyword score for ") + TARGET, ">-42</td>"},
        {"dirlist", [listing](CONNECTION_T *k, Filebuf *) { show_dirlist(k, listing); },
         [listing](Filebuf *p, CONNECTION_T *k) { show_dirlist_build(p, k, listing); },
         "Directory listing for ftp://h&lt;x&gt;:80/p&lt;script&gt;t&lt;/script&gt;",
         "value=\"&lt;b&gt;x&quot;.txt\""},
    };
    for (const Page &page : pages) {
        SCOPED_TRACE(page.name);
        // Reset per page, so the status, size and type checked below belong to this page's send
        // alone.
        c->logentry.Reset();
        std::string head, document;
        page.show(c, &body);
        ASSERT_NO_FATAL_FAILURE(sent(&head, &document));
        // Sixteen bytes: the fifteen of the status line and its CR.
        EXPECT_EQ(head.compare(0, 16, "HTTP/1.1 200 OK\r"), 0) << head;
        EXPECT_TRUE(has(head, "Content-Type: text/html\r\n")) << head;
        EXPECT_TRUE(has(head, "Cache-Control: no-cache\r\n")) << head;
        // The length must equal the bytes after the blank line, so nothing else is sent after the
        // document.
        EXPECT_TRUE(has(head, "Content-Length: " + std::to_string(document.size()) + "\r\n")) << head;
        expect_frame(document, page.title);
        EXPECT_TRUE(has(document, page.content)) << document;
        // The send is the builder's document, byte for byte.
        EXPECT_EQ(built([&](Filebuf *p) { page.build(p, c); }), document);
        // Nothing from the request, the server or the body is raw.
        for (const char *probe : {"<x>", "<b>", "<i>", "<script>", "<v>", "hidden"})
            EXPECT_FALSE(has(document, probe)) << probe;
        // The logged size counts the document only, not the head.
        EXPECT_EQ(c->logentry.status, 200);
        EXPECT_EQ(c->logentry.size, static_cast<int>(document.size()));
        EXPECT_STREQ(c->logentry.mime, "text/html");
    }
    // After all ten pages the body, NUL included, is unchanged.
    EXPECT_EQ(std::string(body.data, body.size), std::string("<raw>\0hidden", 12));
    // The lambdas captured the listing pointer by value, so it is freed only after the loop.
    dir_list_free(listing);
}

TEST_F(DiagPages, LimitsShowEachAllowanceAsFilesizeWritesIt)
{
    // The unlimited value is written as a size like any other, "4.0 GB", never as a word. 1023
    // stays in bytes, 1024 becomes "1.0 KB", and 5 MiB plus one byte rounds to "5.0 MB" at one
    // decimal.
    const struct {
        uint32_t download, upload;
        const char *download_text, *upload_text;
    } rows[] = {
        {CONNECTION_UNLIMITED, CONNECTION_UNLIMITED, "4.0 GB", "4.0 GB"},
        {0, 1023, "0.0 B", "1023.0 B"},
        {1024, 1048576, "1.0 KB", "1.0 MB"},
        {1073741824, 5 * 1048576 + 1, "1.0 GB", "5.0 MB"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.download_text);
        c->download_allowance = row.download;
        c->upload_allowance = row.upload;
        std::string page = built([&](Filebuf *p) { limits_build(p, c); });
        EXPECT_TRUE(has(page, std::string("<td>Download limit</td><td>") + row.download_text + "</td>")) << page;
        EXPECT_TRUE(has(page, std::string("<td>Upload limit</td><td>") + row.upload_text + "</td>")) << page;
        EXPECT_FALSE(has(page, "unlimited"));
    }
}

TEST_F(DiagPages, RawStopsAtTheFirstNulAndLeavesTheBodyAsItWas)
{
    // Covers a NUL mid-body, a NUL at the start (nothing shown), an empty body, and newlines kept
    // inside the pre block while &, < and quotes are escaped.
    const struct {
        const char *name;
        std::string body;
        const char *shown;
    } rows[] = {
        {"nul", std::string("a<b>\0c", 6), "<pre>a&lt;b&gt;</pre>"},
        {"leading nul", std::string("\0x", 2), "<pre></pre>"},
        {"empty", "", "<pre></pre>"},
        {"lines", "l1\nl2 & \"q\"", "<pre>l1\nl2 &amp; &quot;q&quot;</pre>"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Filebuf body;
        // The empty row never calls Add, so the body's data may stay null; contents handles that
        // case.
        if (!row.body.empty())
            body.Add(row.body.data(), row.body.size());
        std::string page = built([&](Filebuf *p) { show_filebuf_build(p, c, &body); });
        EXPECT_TRUE(has(page, row.shown)) << page;
        EXPECT_TRUE(has(page, "<table class=\"bigdialog\">"));
        // Building reads the body only: its bytes afterwards equal the input.
        EXPECT_EQ(contents(body), row.body);
    }

    // A body of many escaping pieces comes out as one escape of the whole.
    std::string large;
    // About 300000 bytes of markup mixed with growing numbers; the expected text is one escape of
    // the whole, so a chunk boundary that split or repeated an escape would show as a difference.
    while (large.size() < 300000)
        large += "ab<\"&\n >" + std::to_string(large.size());
    Filebuf body;
    body.Add(large.data(), large.size());
    std::string page = built([&](Filebuf *p) { show_filebuf_build(p, c, &body); });
    EXPECT_TRUE(has(page, "<pre>" + escaped(large.c_str(), 0) + "</pre>"));
    EXPECT_EQ(contents(body), large);
}

TEST_F(DiagPages, ProfilesAreRowsInListOrderWithoutAHead)
{
    // Three profiles in list order; rows alternate listeven, listodd, listeven, starting even on
    // the first.
    c->profiles.append("first");
    c->profiles.append("<b>p</b>");
    c->profiles.append("third");
    std::string page = built([&](Filebuf *p) { show_profiles_build(p, c); });
    EXPECT_TRUE(has(page, "<table class=\"list\" width=\"60%\">\n"
                          "<tr class=\"listeven\"><td>first</td></tr>\n"
                          "<tr class=\"listodd\"><td>&lt;b&gt;p&lt;/b&gt;</td></tr>\n"
                          "<tr class=\"listeven\"><td>third</td></tr>\n</table>\n"))
        << page;
    EXPECT_FALSE(has(page, "class=\"dialoghead\""));
}

TEST_F(DiagPages, ProxyTestWithoutAnHttpPeerSaysSoAlone)
{
    // With direct forwarding the page holds the head row and one row saying so, and none of the
    // rows for a proxy peer.
    c->forward_type = FORWARD_DIRECT;
    std::string page = built([&](Filebuf *p) { show_proxytest_build(p, c); });
    EXPECT_TRUE(has(page, "<table class=\"centerdialog\" width=\"60%\">\n"
                          "<tr><td class=\"dialoghead\" colspan=\"2\">Proxy test for "))
        << page;
    EXPECT_TRUE(has(page, "<tr><td colspan=\"2\">Not forwarding through HTTP proxy</td></tr></table>\n"));
    EXPECT_FALSE(has(page, "Headers received"));
    EXPECT_FALSE(has(page, "failed to connect back"));
}

TEST_F(DiagPages, HtmlTreeMakesAParserFedTheWholeBodyWhenThereIsNone)
{
    const std::string html = "<html><body><a href=\"/x?a=1&b=2\">go \"now\"</a><br></body></html>";
    Filebuf body;
    body.Add(html.data(), html.size());
    // Precondition: no parser yet, so the builder must make one.
    ASSERT_EQ(c->htmlstream, nullptr);
    std::string page = built([&](Filebuf *p) { show_htmltree_build(p, c, &body); });
    // The builder left a parser on the connection, ended after being fed the whole body.
    ASSERT_NE(c->htmlstream, nullptr);
    EXPECT_TRUE(c->htmlstream->ended);
    EXPECT_EQ(contents(body), html);
    // In order: html at depth 0, body at 36, the link at 72, its text at 108, and br back at 72 as
    // the link's sibling; the & in the attribute becomes &amp; and the text's quotes &quot;.
    const std::vector<std::string> rows = {
        "<td width=\"0\"></td><td>html </td>",
        "<td width=\"36\"></td><td>body </td>",
        "<td width=\"72\"></td><td>a href=&quot;/x?a=1&amp;b=2&quot; </td>",
        "<td width=\"108\"></td><td>&quot;go&nbsp;&quot;now&quot;&quot;</td>",
        "<td width=\"72\"></td><td>br </td>",
    };
    // Each search starts after the previous match, so the rows must appear in this order.
    size_t at = 0;
    for (const std::string &row : rows) {
        size_t found = page.find(row, at);
        ASSERT_NE(found, std::string::npos) << row << "\n" << page;
        at = found + row.size();
    }

    // A parser the response already fed is shown as it is: the body is
    // not fed again.
    htmlstream_node *kept = c->htmlstream->root;
    std::string again = built([&](Filebuf *p) { show_htmltree_build(p, c, &body); });
    EXPECT_EQ(c->htmlstream->root, kept);
    EXPECT_EQ(again, page);
}

TEST_F(DiagPages, HtmlTreeOfHostileBodiesStaysWithinTheStreamsBounds)
{
    // One tag with 100000 attributes, each valued "v&"; the last one, a99999, must appear escaped.
    std::string wide = "<t";
    for (int i = 0; i < 100000; i++)
        wide += " a" + std::to_string(i) + "=\"v&\"";
    wide += ">";
    const struct {
        const char *name;
        std::string body;
        const char *shown;
    } rows[] = {
        {"100000 attributes", wide, "a99999=&quot;v&amp;&quot; "},
        {"past the byte bound", "<p>" + std::string(HTMLSTREAM_BYTES_MAX + 4096, 'x'), "<td>p </td>"},
        {"past the node bound", tags_repeated("<i>", HTMLSTREAM_NODES_MAX + 1000), "<td>i </td>"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The parser is freed and nulled per row so the builder makes a new one from this body.
        htmlstream_free(c->htmlstream);
        c->htmlstream = nullptr;
        Filebuf body;
        body.Add(row.body.data(), row.body.size());
        std::string page = built([&](Filebuf *p) { show_htmltree_build(p, c, &body); });
        ASSERT_NE(c->htmlstream, nullptr);
        // The parser's node count never exceeds HTMLSTREAM_NODES_MAX, however many tags the body
        // holds.
        EXPECT_LE(c->htmlstream->nodes, static_cast<size_t>(HTMLSTREAM_NODES_MAX));
        EXPECT_TRUE(has(page, row.shown));
        // The document still ends with the closing tags, so output past the bounds is not cut
        // short.
        EXPECT_EQ(page.compare(page.size() - strlen(DOCUMENT_END), std::string::npos, DOCUMENT_END), 0);
    }
}

TEST_F(DiagPages, HtmlTreeRowsIndentTagsAttributesAndQuotedText)
{
    // A hand-made tree: an attribute with markup in its name, one with a quoted value, and a text
    // with markup and a newline.
    htmlstream_node *html = tree_node("html", nullptr);
    htmlstream_node *body = tree_node("body", nullptr);
    htmlstream_node *link = tree_node("a", nullptr);
    tree_attr(link, "href", "/x?<y>");
    tree_attr(link, "t<i>", "\"q\"");
    tree_child(html, body);
    tree_child(body, link);
    tree_child(link, tree_node(nullptr, "go <now>\nthen"));
    tree_child(body, tree_node("br", nullptr));
    Filebuf page;
    show_htmltree_node(&page, html, 0);
    const char *row = "<tr><td><table cellspacing=\"0\" cellpadding=\"0\" border=\"0\"><tr><td width=\"";
    // Widths 0, 36, 72 and 108 are depth times 36; br is back at 72, a child of body after the
    // link.
    EXPECT_EQ(contents(page),
              std::string(row) + "0\"></td><td>html </td></tr></table></td></tr>\n" + row +
                  "36\"></td><td>body </td></tr></table></td></tr>\n" + row +
                  "72\"></td><td>a href=&quot;/x?&lt;y&gt;&quot; t&lt;i&gt;=&quot;&quot;q&quot;&quot; "
                  "</td></tr></table></td></tr>\n" +
                  row + "108\"></td><td>&quot;go&nbsp;&lt;now&gt;<br>then&quot;</td></tr></table></td></tr>\n" +
                  row + "72\"></td><td>br </td></tr></table></td></tr>\n");

    // A start below the top shifts every row by its depth.
    Filebuf deeper;
    // Starting at body with depth 2: body is at 72, the link at 108 and its text at 144.
    show_htmltree_node(&deeper, body, 2);
    EXPECT_TRUE(has(contents(deeper), "<td width=\"72\"></td><td>body </td>"));
    EXPECT_TRUE(has(contents(deeper), "<td width=\"144\"></td><td>&quot;go"));
    // Freeing the root frees the whole tree, body's subtree included.
    tree_free(html);
}

TEST_F(DiagPages, TreeWalkEqualsARecursiveWalkOnGeneratedTrees)
{
    // A fixed seed, so a failing tree number reproduces the same tree.
    std::mt19937 random(20261213);
    for (int i = 0; i < 1000; i++) {
        // Trees of 1 to 60 nodes, with a start depth from 0 to 2.
        htmlstream_node *root = tree_random(random, 1 + static_cast<int>(random() % 60));
        int depth = static_cast<int>(random() % 3);
        std::string expected;
        tree_reference(&expected, root, depth);
        Filebuf page;
        show_htmltree_node(&page, root, depth);
        // Fatal on the first difference, naming the tree number.
        ASSERT_EQ(contents(page), expected) << "tree " << i;
        tree_free(root);
    }
}

TEST_F(DiagPages, DeepAndWideTreesRenderOnASmallStack)
{
    // 200000 nodes: a walk needing one call frame per level would overflow the small stack below.
    const int count = 200000;
    // A chain of div nodes, each the only child of the one before, so the last sits at depth
    // 199999.
    htmlstream_node *chain = tree_node("div", nullptr);
    htmlstream_node *last = chain;
    for (int i = 1; i < count; i++) {
        htmlstream_node *next = tree_node("div", nullptr);
        tree_child(last, next);
        last = next;
    }
    // One ul with 200000 li children, so the walk also runs along a long sibling list.
    htmlstream_node *wide = tree_node("ul", nullptr);
    htmlstream_node *tail = nullptr;
    for (int i = 0; i < count; i++)
        tree_child(wide, tree_node("li", nullptr), &tail);

    const struct {
        const char *name;
        htmlstream_node *root;
        std::string last_row;
    } rows[] = {
        {"chain", chain, "<td width=\"" + std::to_string(36 * (count - 1)) + "\"></td><td>div </td>"},
        {"siblings", wide, "<td width=\"36\"></td><td>li </td>"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Filebuf page;
        // The walk runs on a 256 KiB stack.
        on_small_stack(256 * 1024, [&]() { show_htmltree_node(&page, row.root, 0); });
        std::string text = contents(page);
        size_t lines = 0;
        for (char ch : text)
            lines += ch == '\n';
        // One newline per row: the chain has count rows and the list count li rows plus its ul
        // row.
        EXPECT_EQ(lines, static_cast<size_t>(count) + (row.root == wide ? 1 : 0));
        // The last-row text must sit just before the final row's closing tags, so it is the last
        // row written.
        EXPECT_EQ(text.rfind(row.last_row), text.size() - row.last_row.size() - strlen("</tr></table></td></tr>\n"));
    }
    tree_free(chain);
    tree_free(wide);
}

// --- The cache entry page on the real cache (clock fixed, TZ=UTC).

class DiagCachePage : public DiagPages {
protected:
    static constexpr time_t NOW = 1700000000; // Tue, 14 Nov 2023 22:13:20

    void SetUp() override
    {
        DiagPages::SetUp();
        // The cache clock is fixed after the base SetUp, so the Retrieved time of objects stored
        // in a test is NOW, shown in GMT because TZ is UTC.
        cache_test_clock_set(NOW);
    }

    void target(const std::string &url)
    {
        // The request line carries the URL as given, so tests can look up keys with or without a
        // port.
        request(("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n").c_str());
    }

    std::string page()
    {
        return built([&](Filebuf *p) { cache_build(p, c); });
    }
};

// A stored header with script markup, which the entry page must show escaped inside its pre block.
static const char *const CACHED_HEADER = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                         "X-Evil: <script>e</script>\r\n\r\n";

TEST_F(DiagCachePage, AMemoryObjectShowsItsRowsWithoutPathOrZeroTimes)
{
    const std::string key = "http://mem.test:80/o";
    memory_cache_put(key, CACHED_HEADER, "0123456789");
    CACHEMAP *entry = memory_cache_find(key);
    ASSERT_NE(entry, nullptr);
    // The reference count and size are read under the cache lock, to check afterwards that
    // building the page left no reference behind.
    cache_section->mutex_lock();
    int references = entry->refcount;
    uint32_t size = entry->size;
    cache_section->unlock();

    target(key);
    std::string text = page();
    EXPECT_TRUE(has(text, "<title>Cache information for http://mem.test:80/o</title>")) << text;
    // A memory object has no Path row, and the time rows whose value is zero are left out.
    EXPECT_FALSE(has(text, "<td>Path</td>"));
    EXPECT_TRUE(has(text, "<td>Size</td><td>" + std::to_string(size) + " bytes</td>")) << text;
    EXPECT_TRUE(has(text, "<td>Retrieved</td><td>Tue, 14 Nov 2023 22:13:20 GMT</td>")) << text;
    for (const char *absent : {"Last modified", "Expires", "Fresh until"})
        EXPECT_FALSE(has(text, absent)) << absent;
    for (const char *name : {"Minimum age", "Maximum age", "Validate age", "Last-Modified time factor",
                             "MD5 sum", "Flags"})
        EXPECT_TRUE(has(text, std::string("<td>") + name + "</td>")) << name;
    EXPECT_TRUE(has(text, "<td>Maximum age</td><td>604800</td>")) << text;
    EXPECT_TRUE(has(text, "<td>Last-Modified time factor</td><td>20</td>")) << text;
    cache_section->mutex_lock();
    // flag_string is called under the lock; the caller frees its result.
    char *flags = cache_section->flag_string(entry);
    cache_section->unlock();
    EXPECT_TRUE(has(text, std::string("<td>Flags</td><td>") + flags + "</td>")) << text;
    EXPECT_TRUE(has(flags, "CACHE_MEM"));
    free(flags);
    EXPECT_TRUE(has(text, "<td class=\"dialoghead\" colspan=\"2\">Header</td>"));
    // The stored header keeps its CR and LF bytes as stored; only the markup is escaped.
    EXPECT_TRUE(has(text, "<pre>HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                          "X-Evil: &lt;script&gt;e&lt;/script&gt;\r\n\r\n</pre>"))
        << text;
    EXPECT_FALSE(has(text, "<script>"));
    EXPECT_FALSE(has(text, "Nothing found"));
    // The count after building equals the count before, so the page's lookup releases its
    // reference.
    cache_section->mutex_lock();
    EXPECT_EQ(entry->refcount, references);
    cache_section->unlock();
}

TEST_F(DiagCachePage, TimesFromTheStoredHeaderShowAsGmtOnTheirOwnRows)
{
    const std::string dated = "http://dated.test:80/o";
    // Both times come from the stored header and each gets its own row in the same GMT form.
    memory_cache_put(dated, "HTTP/1.1 200 OK\r\nLast-Modified: Mon, 13 Nov 2023 22:13:20 GMT\r\n"
                            "Expires: Tue, 14 Nov 2023 23:13:20 GMT\r\n\r\n", "x");
    target(dated);
    std::string text = page();
    EXPECT_TRUE(has(text, "<td>Last modified</td><td>Mon, 13 Nov 2023 22:13:20 GMT</td>")) << text;
    EXPECT_TRUE(has(text, "<td>Expires</td><td>Tue, 14 Nov 2023 23:13:20 GMT</td>")) << text;

    // Without an expiry the cache works one out from Last-Modified.
    const std::string guessed = "http://guessed.test:80/o";
    // No Expires header, so the entry's heuristic time is the one shown, on a Fresh until row.
    memory_cache_put(guessed, "HTTP/1.1 200 OK\r\nLast-Modified: Mon, 13 Nov 2023 22:13:20 GMT\r\n\r\n", "x");
    target(guessed);
    text = page();
    CACHEMAP *entry = memory_cache_find(guessed);
    ASSERT_NE(entry, nullptr);
    cache_section->mutex_lock();
    // The heuristic is read under the lock and must be non-zero for the row to appear.
    time_t heuristic = entry->heuristic;
    cache_section->unlock();
    ASSERT_NE(heuristic, 0);
    char when[64];
    struct tm parts;
    ASSERT_NE(gmtime_r(&heuristic, &parts), nullptr);
    // The expected text uses the same format as the page's other time rows, from the entry's own
    // heuristic value.
    strftime(when, sizeof(when), "%a, %d %b %Y %T GMT", &parts);
    EXPECT_TRUE(has(text, std::string("<td>Fresh until</td><td>") + when + "</td>")) << text;
    EXPECT_FALSE(has(text, "<td>Expires</td>"));
}

TEST_F(DiagCachePage, AStoredObjectShowsItsStoresDirectoryEscaped)
{
    // The store directory's name holds markup, so the Path row must escape it.
    CacheTempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string store = dir.path + "/s<b>";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    // The store is given 1u << 30 bytes, that is 1073741824.
    cache_test_store_add(store, 1u << 30);
    const std::string key = "http://disk.test:80/o";
    CACHEMAP *entry = cache_test_store(key, CACHED_HEADER, "body");
    ASSERT_NE(entry, nullptr);
    // A non-null store means the object went to disk, which is what makes a Path row appear.
    ASSERT_NE(entry->store, nullptr);

    target(key);
    std::string text = page();
    EXPECT_TRUE(has(text, "<td>Path</td><td>" + dir.path + "/s&lt;b&gt;</td>")) << text;
    EXPECT_FALSE(has(text, "<b>"));
    // Removed here while dir still exists; the call in TearDown would come after dir's destructor
    // has run.
    memory_cache_remove();
}

TEST_F(DiagCachePage, LooksUpViolationsAndSaysNothingFoundOtherwise)
{
    // Stored flagged as a violation under a key with port 80; the lookups below use the URL
    // without a port.
    memory_cache_put("http://v.test:80/o", CACHED_HEADER, "x", CACHE_VIOLATION);
    const struct {
        const char *name;
        const char *url;
        bool enabled;
        bool found;
    } rows[] = {
        {"violation", "http://v.test/o", true, true},
        {"absent key", "http://v.test/none", true, false},
        {"caching off", "http://v.test/o", false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        cache_section->mutex_lock();
        // The enabled option is switched under the lock before each build; with it off even the
        // stored key gives Nothing found.
        cache_section->options[CACHE_OPT_ENABLED].ivalue = row.enabled ? 1 : 0;
        cache_section->unlock();
        target(row.url);
        std::string text = page();
        // Exactly one of the two shows: the Nothing found row, or the entry with its flag.
        EXPECT_EQ(has(text, "<td colspan=\"2\" align=\"center\">Nothing found</td>"), !row.found) << text;
        EXPECT_EQ(has(text, "CACHE_VIOLATION"), row.found) << text;
    }
}

TEST_F(DiagCachePage, AnObjectBeingWrittenIsShownAndKeepsItsWriter)
{
    const std::string key = "http://w.test:80/o";
    // An object still being written: the page shows it, and its reference count and writing flag
    // are left as they were.
    memory_cache_put(key, CACHED_HEADER, "part", CACHE_WRITING);
    CACHEMAP *entry = memory_cache_find(key);
    ASSERT_NE(entry, nullptr);
    cache_section->mutex_lock();
    int references = entry->refcount;
    cache_section->unlock();

    target(key);
    std::string text = page();
    EXPECT_TRUE(has(text, "CACHE_WRITING")) << text;
    cache_section->mutex_lock();
    EXPECT_EQ(entry->refcount, references);
    EXPECT_TRUE(entry->flags & CACHE_WRITING);
    cache_section->unlock();
}

// --- The FTP listing page.

TEST_F(DiagPages, DirectoryListingRowsOnTheCommonFrame)
{
    // An FTP URL with markup in the path and a query; the title, form action and links drop the
    // query and escape the path.
    request("GET ftp://f.test:21/pub/<i>/?order=ascending HTTP/1.1\r\nHost: f\r\n\r\n");
    // A name with markup and a quote, a directory, names holding #, % and ?, and sizes 10, 2048
    // and 3 MiB.
    dir_t *first = dir_entry("<b>x\".txt", 0, 10, nullptr);
    dir_entry("sub/", 1, 0, first);
    dir_entry("a#b%.txt", 0, 2048, first);
    dir_entry("c?d.txt", 0, 1048576 * 3, first);

    std::string page = built([&](Filebuf *p) { show_dirlist_build(p, c, first); });
    expect_frame(page, "Directory listing for ftp://f.test:21/pub/&lt;i&gt;/");
    // INTERFACE_HOSTNAME is joined to the literals at compile time, giving the base for the arrow
    // images.
    const std::string images = "http://" INTERFACE_HOSTNAME "/template/";
    // The checkbox value and link text are HTML-escaped while the href is percent-encoded: < as
    // %3C, > as %3E, the quote as %22, # as %23, % as %25 and ? as %3F. The directory shows DIR
    // for a size, 2048 shows as "2.0 KB" and 3145728 as "3.0 MB".
    const std::vector<std::string> parts = {
        "<table class=\"ftphead\"><tr><td>",
        "<form method=\"GET\" action=\"/pub/&lt;i&gt;/\">\n<table class=\"list\">\n"
        "<tr class=\"dialoghead\"><td></td>\n",
        "<td>Name <a href=\"?order=descending&amp;field=name\"><img src=\"" + images +
            "uparrow\" alt=\"descending\" border=\"0\"></a><a href=\"?order=ascending&amp;field=name\">"
            "<img src=\"" + images + "downarrow\" alt=\"ascending\" border=\"0\"></a></td>\n",
        "?order=descending&amp;field=size",
        "?order=descending&amp;field=date",
        "<tr><td><input type=\"checkbox\" name=\"filename\" value=\"&lt;b&gt;x&quot;.txt\"></td>"
        "<td><a href=\"%3Cb%3Ex%22.txt\">&lt;b&gt;x&quot;.txt</a></td><td>10.0 B</td>"
        "<td>Thu, 05 Jan 2023 13:04:05 GMT</td></tr>\n",
        "<tr><td><input type=\"checkbox\" name=\"filename\" value=\"sub/\"></td>"
        "<td><a href=\"sub/\">sub/</a></td><td>DIR</td>",
        "<tr><td><input type=\"checkbox\" name=\"filename\" value=\"a#b%.txt\"></td>"
        "<td><a href=\"a%23b%25.txt\">a#b%.txt</a></td><td>2.0 KB</td>",
        "<td><a href=\"c%3Fd.txt\">c?d.txt</a></td><td>3.0 MB</td>",
        "<tr class=\"dialogfoot\"><td colspan=\"4\">Delete: <input type=\"radio\" name=\"action\" "
        "value=\"delete\"> Rename: <input type=\"radio\" name=\"action\" value=\"rename\"> "
        "Mkdir: <input type=\"radio\" name=\"action\" value=\"mkdir\"> "
        "Rmdir: <input type=\"radio\" name=\"action\" value=\"rmdir\"> "
        "Regexp match: <input type=\"radio\" name=\"action\" value=\"rematch\"> "
        "Raw command: <input type=\"radio\" name=\"action\" value=\"raw\"> "
        "Argument: <input type=\"text\" name=\"argument\" size=\"80\"> "
        "<input type=\"submit\" value=\"Submit\"></td></tr>\n",
        "</table>\n</form>\n</td></tr></table></body></html>\n",
    };
    // Each search starts after the previous match, so the parts must appear in this order.
    size_t at = 0;
    for (const std::string &part : parts) {
        size_t found = page.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << page;
        at = found + part.size();
    }
    EXPECT_FALSE(has(page, "<i>"));
    EXPECT_FALSE(has(page, "<b>"));
    dir_list_free(first);
}
