// Any bytes as a request header: the block length, the request parser and
// the line parser, then a copy of the record. Whatever the parser accepts
// must be a record the proxy can write out safely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "header.h"
#include "log.h"
#include "threads.h"

#include "fuzz_input.h"

static void fuzz_block(const char *text, size_t size)
{
    size_t n = header_length(text, HEADER_NO_LIMIT);
    CHECK(n <= size);
    CHECK(header_length(text, n) == n);
    CHECK(header_length(text, 0) == 0);
    int type = header_type(text, size);
    CHECK(type == HEADER_RESPONSE || type == HEADER_DIRECT_REQUEST);
}

// A decoded host holds no blank, control byte or DEL; credentials no line
// break.
static void fuzz_check_request(const HEADER *h, const char *text)
{
    CHECK(h->type == HEADER_CONNECT || h->type == HEADER_PROXY_REQUEST ||
          h->type == HEADER_DIRECT_REQUEST);
    CHECK(h->version == HEADER_HTTP10 || h->version == HEADER_HTTP11);
    CHECK(h->port >= 0 && h->port <= 65535);
    CHECK(h->method != nullptr && strlen(h->method) <= HEADER_METHOD_MAX);
    CHECK(h->scheme != nullptr && h->path != nullptr && h->path[0] == '/');
    CHECK(strlen(h->path) <= HEADER_TARGET_MAX);
    CHECK(h->header != nullptr && strncmp(h->header, text, strlen(h->header)) == 0);
    if (h->type == HEADER_DIRECT_REQUEST) {
        CHECK(h->host == nullptr && h->url == nullptr);
    } else {
        CHECK(h->host != nullptr && h->url != nullptr);
        for (const char *p = h->host; *p; p++)
            CHECK((unsigned char)*p > 0x20 && (unsigned char)*p != 0x7f);
    }
    CHECK((h->url_user == nullptr) == (h->url_password == nullptr));
    if (h->url_user != nullptr) {
        CHECK(strpbrk(h->url_user, "\r\n") == nullptr);
        CHECK(strpbrk(h->url_password, "\r\n") == nullptr);
    }
    CHECK(!(h->chunked == 1 && (h->flags & HEADER_LENGTH)));
    for (const HTTP_HEADER &line : h->lines) {
        CHECK(line.pass == 0 || line.pass == 1);
        CHECK(line.name.size() + line.value.size() < HEADER_LINE_MAX);
        CHECK(line.value.find_first_of("\r\n") == std::string::npos);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Refused requests log an error line; it goes nowhere.
    fuzz_log_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    size_t length = strlen(text);

    fuzz_block(text, length);

    HEADER *h = http_header_parse_request(text);
    if (h != nullptr) {
        fuzz_check_request(h, text);
        HEADER *copy = http_header_dup(h);
        http_header_free(h);
        fuzz_check_request(copy, text);
        if (copy->host == nullptr)
            copy->host = strdup("h");
        header_complete(copy);
        CHECK(copy->url != nullptr);
        http_header_free(copy);
    }

    HEADER *lines = header_new();
    http_header_list_parse(lines, text);
    http_header_free(lines);

    free(text);
    return 0;
}
