// Any bytes as a response header: the block length and the response
// parser, then a copy of the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "header.h"
#include "log.h"
#include "threads.h"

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
    if (h != nullptr) {
        fuzz_check_response(h, text);
        HEADER *copy = http_header_dup(h);
        http_header_free(h);
        fuzz_check_response(copy, text);
        http_header_free(copy);
    }

    free(text);
    return 0;
}
