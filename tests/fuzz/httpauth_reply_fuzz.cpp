// Any bytes as the outside authentication service's reply header, parsed
// as the relay parses it and read through the relay's reply table:
//  - the result is 200, 407 or 500, and the exchange state it leaves (from
//    a running exchange) is 0, 2 or -1;
//  - only a 200 names a user, never an empty one;
//  - the directory data kept is a directory name and groups of at most
//    HTTPAUTH_LOCATION_SEGMENT_MAX characters each, without the ";" that
//    separates them, and only with a directory name;
//  - only a 407 that keeps its connection keeps a challenge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "header.h"
#include "httpauth.h"

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_log_nowhere();
        ready = true;
    }
    char *text = fuzz_text(data, size);
    HEADER *reply = http_header_parse_response(text);
    free(text);
    if (reply == nullptr || reply->version == HEADER_HTTP09) {
        http_header_free(reply);
        return 0;
    }

    httpauth_reply_t out;
    int result = httpauth_reply_read(reply, &out);
    CHECK(result == out.result);
    CHECK(result == 200 || result == 407 || result == 500);
    int state = out.state_set ? out.state : HTTPAUTH_RUNNING;
    CHECK(state == HTTPAUTH_RUNNING || state == HTTPAUTH_AUTHENTICATED ||
          state == HTTPAUTH_FAILED);
    CHECK((result == 200) == (state == HTTPAUTH_AUTHENTICATED));
    CHECK((result == 200) == (out.user != nullptr));
    if (out.user != nullptr)
        CHECK(out.user[0] != '\0');
    CHECK(out.dn.size() <= HTTPAUTH_LOCATION_SEGMENT_MAX);
    CHECK(out.groups.size() <= HTTPAUTH_LOCATION_SEGMENT_MAX);
    CHECK(out.dn.find(';') == std::string::npos && out.groups.find(';') == std::string::npos);
    CHECK(out.store == !out.dn.empty());
    if (out.store)
        CHECK(result == 200);
    if (out.challenge != nullptr)
        CHECK(result == 407);
    http_header_free(reply);
    return 0;
}
