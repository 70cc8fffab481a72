// Any bytes as a response header: the block length and the response
// parser, then a copy of the record. The framing verdict must be one RFC
// 9112 allows, and the response is written with one framing at most. The
// text stored for the cache, without the lines a Connection line names,
// is never longer and parses again with the same status and framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "header.h"
#include "log.h"
#include "threads.h"

#include "fuzz_framing.h"
#include "fuzz_input.h"

static void fuzz_check_response(const HEADER *h, const char *text)
{
    CHECK(h->type == HEADER_RESPONSE);
    CHECK(h->status > 0);
    CHECK(h->header != nullptr);
    if (h->version == HEADER_HTTP09) {
        CHECK(h->status == 200 && h->lines.empty());
        CHECK(strcmp(h->header, "HTTP/1.1 200 OK\r\n\r\n") == 0);
    } else {
        CHECK(h->version == HEADER_HTTP10 || h->version == HEADER_HTTP11);
        CHECK(strncmp(h->header, text, strlen(h->header)) == 0);
    }
    CHECK(!(h->chunked == 1 && (h->flags & HEADER_LENGTH)));
    for (const HTTP_HEADER &line : h->lines) {
        CHECK(line.pass == 0 || line.pass == 1);
        CHECK(line.value.find_first_of("\r\n") == std::string::npos);
    }
}

static void fuzz_check_stripped(const HEADER *h, const char *text)
{
    char *stripped = header_hop_named_strip(h, text);
    CHECK(stripped != nullptr);
    CHECK(strlen(stripped) <= strlen(text));
    if (h->version != HEADER_HTTP09) {
        HEADER *again = http_header_parse_response(stripped);
        CHECK(again != nullptr);
        CHECK(again->status == h->status);
        CHECK(again->chunked == h->chunked);
        CHECK((again->flags & HEADER_LENGTH) == (h->flags & HEADER_LENGTH));
        http_header_free(again);
    }
    free(stripped);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The HTTP/0.9 debug line needs a slot; it goes nowhere.
    fuzz_log_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    size_t length = strlen(text);

    size_t n = header_length(text, HEADER_NO_LIMIT);
    CHECK(n <= length);
    CHECK(header_length(text, length / 2) <= length / 2);

    HEADER *h = http_header_parse_response(text);
    if (h == nullptr || h->version != HEADER_HTTP09)
        fuzz_verdict_check(h, text, false);
    if (h != nullptr) {
        fuzz_check_response(h, text);
        fuzz_written_check(h, SEND_CLIENT_RESPONSE);
        fuzz_check_stripped(h, text);
        HEADER *copy = http_header_dup(h);
        http_header_free(h);
        fuzz_check_response(copy, text);
        http_header_free(copy);
    }

    free(text);
    return 0;
}
