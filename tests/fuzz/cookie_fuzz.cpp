// Feeds each input to the cookie value parser as one Cookie or Set-Cookie
// value. Besides the sanitizers' checks it stops when:
//  - what Build() writes does not read back to the same text (a second
//    Parse and Build change it);
//  - the text written holds a CR or LF that the input did not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cookies.h"

#include "fuzz_input.h"

static bool fuzz_has_line_end(const std::string &text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_log_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);

    CookieHeader first(input);
    std::string built = first.Build();
    CookieHeader second(built);
    CHECK(second.Build() == built);
    CHECK(built.empty() == first.pairs.empty());
    if (built.empty())
        return 0;
    CHECK(second.pairs.size() == first.pairs.size());
    CHECK(second.domain == first.domain && second.path == first.path);
    CHECK(second.version == first.version);
    if (!fuzz_has_line_end(input))
        CHECK(!fuzz_has_line_end(built));
    CHECK(first.Expired() == second.Expired());
    return 0;
}
