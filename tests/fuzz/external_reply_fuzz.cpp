// Any bytes as an external program's output, read by external_reply()
// against a hand-built connection. The first byte picks the exit code
// (0, 1 or -1, the last for a program that did not exit) and the stage
// (the request stages or the response stage); the rest is the output:
//  - a program that did not exit changes nothing;
//  - a code other than 0 replaces neither head nor body;
//  - with code 0 the body is the output's tail or stays as it was, and at
//    the request stages a new response head takes the tail alone;
//  - the user and the profiles change only through X-username and
//    X-profiles lines.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "conn.h"
#include "connection.h"
#include "external.h"
#include "filebuf.h"
#include "header.h"
#include "mem.h"

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_log_nowhere();
        ready = true;
    }
    if (size == 0)
        return 0;
    static const int codes[] = { 0, 1, -1 };
    int code = codes[(data[0] & 0x3) % 3];
    int stages = (data[0] & 0x4) ? EXTERNAL_RESPONSE : EXTERNAL_REQUEST | EXTERNAL_AUTH;
    std::string output(reinterpret_cast<const char *>(data + 1), size - 1);

    CONNECTION_T *c = connection_new();
    c->request = http_header_parse_request("GET http://h.test/p HTTP/1.1\r\nHost: h.test\r\n\r\n");
    CHECK(c->request != nullptr);
    c->response = header_new();
    c->response->type = HEADER_RESPONSE;
    c->response->status = 200;
    c->user = xstrdup("before");
    c->profiles = StringList("web", ',');
    HEADER *request = c->request, *response = c->response;

    Filebuf body, reply;
    body.Add("original", 8);
    reply.Add(output.data(), output.size());
    external_reply(c, &reply, code, &body, stages);

    std::string after(body.data != nullptr ? body.data : "", static_cast<size_t>(body.size));
    bool named = output.find(':') != std::string::npos;
    if (code == -1 || !named) {
        CHECK(c->user != nullptr && strcmp(c->user, "before") == 0);
        CHECK(c->profiles.size() == 1);
    }
    if (code != 0) {
        CHECK(c->request == request && c->response == response);
        CHECK(after == "original");
    } else {
        CHECK(after == "original" || output.size() >= after.size());
        if (after != "original" && !after.empty())
            CHECK(output.compare(output.size() - after.size(), after.size(), after) == 0);
    }
    CHECK(c->request != nullptr);
    CHECK(c->profiles.size() >= 1 && c->profiles.front() == "web");

    free(c->user);
    c->user = nullptr;
    http_header_free(c->request);
    http_header_free(c->response);
    c->request = c->response = nullptr;
    connection_free(c);
    return 0;
}
