// Any bytes as what a request brings to the pages behind URL commands: the
// input, split at its first three line feeds, is a request path, a host,
// one header line and a body. A connection record made of them runs every
// diagnostic builder, the directory listing of the body as an FTP listing,
// and the HTML tree of the body through a parser fed by the page itself.
// Then the whole input, as an argument text, goes to the readers of the
// interface's arguments. Besides the sanitizers' checks it stops when a
// "<" of a page does not begin one of the tags the builders write: every
// byte of the input must come out escaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cachepage.h"
#include "conn.h"
#include "connection.h"
#include "dirlist.h"
#include "filebuf.h"
#include "header.h"
#include "htmlstream.h"
#include "interface.h"
#include "mem.h"
#include "statuspages.h"

#include "fuzz_input.h"

// The tags the diagnostic documents write, each as it follows "<".
static const char *const fuzz_tags[] = {
    "!DOCTYPE", "html", "/html", "head", "/head", "title", "/title", "body", "/body",
    "table", "/table", "tr", "/tr", "td", "/td", "pre", "/pre", "form", "/form",
    "input", "a", "/a", "img", "br", nullptr,
};

static void fuzz_page_check(const Filebuf &page)
{
    const char *at = page.data, *end = page.data + page.size;
    while (at != nullptr && at < end) {
        at = static_cast<const char *>(memchr(at, '<', static_cast<size_t>(end - at)));
        if (at == nullptr)
            break;
        CHECK(fuzz_tag_known(fuzz_tags, at, end));
        at++;
    }
}

// The next part of the input up to a line feed (the rest when there is
// none); moves text past it.
static std::string fuzz_part(std::string *text)
{
    size_t end = text->find('\n');
    std::string part = text->substr(0, end);
    text->erase(0, end == std::string::npos ? text->size() : end + 1);
    return part;
}

// A request record as the parser leaves it, but with the parts as they
// came: nothing of them is cleaned first.
static HEADER *fuzz_request(const std::string &path, const std::string &host, const std::string &line)
{
    HEADER *request = header_new();
    request->type = HEADER_PROXY_REQUEST;
    request->method = xstrdup("GET");
    request->scheme = xstrdup("http");
    request->host = xstrdup(host.c_str());
    request->port = 80;
    request->path = xstrdup(path.c_str());
    request->url = xstrdup(("http://" + host + ":80" + path).c_str());
    request->header = xstrdup(("GET " + path + " HTTP/1.1\r\n" + line + "\r\n\r\n").c_str());
    return request;
}

static CONNECTION_T *fuzz_connection(const std::string &path, const std::string &host,
                                     const std::string &line, const std::string &body)
{
    CONNECTION_T *connection = connection_new();
    connection->request = fuzz_request(path, host, line);
    connection->response = header_new();
    connection->response->type = HEADER_RESPONSE;
    connection->response->header = xstrdup(("HTTP/1.1 200 OK\r\n" + line + "\r\n\r\n").c_str());
    connection->profiles.append(host);
    connection->variables[line] = body;
    connection->forward_type = FORWARD_DIRECT;
    return connection;
}

static void fuzz_connection_free(CONNECTION_T *connection)
{
    htmlstream_free(connection->htmlstream);
    connection->htmlstream = nullptr;
    http_header_free(connection->request);
    http_header_free(connection->response);
    connection->request = connection->response = nullptr;
    connection_free(connection);
}

static void fuzz_pages(CONNECTION_T *connection, Filebuf *body)
{
    void (*const builders[])(Filebuf *, CONNECTION_T *) = {
        limits_build, cache_build, show_profiles_build, show_proxytest_build,
        show_variables_build, show_headers_build,
    };
    for (auto build : builders) {
        Filebuf page;
        build(&page, connection);
        fuzz_page_check(page);
    }
    Filebuf raw, score, tree, listing;
    show_filebuf_build(&raw, connection, body);
    fuzz_page_check(raw);
    score_build(&score, connection, -1);
    fuzz_page_check(score);
    show_htmltree_build(&tree, connection, body);
    fuzz_page_check(tree);

    Filebuf text;
    if (body->size > 0)
        text.Add(body->data, static_cast<size_t>(body->size));
    dir_t *entries = dir_list_parse(&text);
    show_dirlist_build(&listing, connection, entries);
    fuzz_page_check(listing);
    dir_list_free(entries);
}

// The readers of the interface's arguments, over the whole input as an
// argument text.
// The input as a query string through the "/cache" bounds and the "/log"
// size reader: whatever the fields, a bound is a whole minute of a
// normalised date and a size is a capacity or "keep".
static void fuzz_arguments(const std::string &input)
{
    CGIMap arguments{input};
    for (int gmtoffset : {0, -18000, 3600}) {
        cache_page_query query = cache_page_bounds(arguments, 1700000000, gmtoffset);
        for (const cache_page_bound &bound : query.bounds)
            CHECK(bound.local.tm_sec == 0 && bound.local.tm_min >= 0 && bound.local.tm_min < 60);
    }
    auto size = arguments.find("size");
    CHECK(status_log_size(size == arguments.end() ? "" : size->second) >= STATUS_LOG_SIZE_KEEP);
    CHECK(status_log_size(input) >= STATUS_LOG_SIZE_KEEP);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_log_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The body keeps its NUL bytes; the other parts end at theirs, as the
    // record's texts do.
    std::string input(reinterpret_cast<const char *>(data), size);

    std::string rest = input;
    std::string path = "/" + fuzz_part(&rest);
    std::string host = fuzz_part(&rest);
    std::string line = fuzz_part(&rest);
    Filebuf body;
    if (!rest.empty())
        body.Add(rest.data(), rest.size());

    CONNECTION_T *connection = fuzz_connection(path, host, line, rest);
    fuzz_pages(connection, &body);
    CHECK(std::string(body.data != nullptr ? body.data : "", body.size) == rest);
    fuzz_connection_free(connection);

    fuzz_arguments(input);
    return 0;
}
