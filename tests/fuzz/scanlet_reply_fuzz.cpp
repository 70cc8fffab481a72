// Any bytes as the scanning daemon's reply, read by the scanner plug-in's
// reply parser (compiled in here, as the plug-in compiles it):
//  - the verdict is one of the three, and only an infected one carries a
//    name or a reason;
//  - the name holds no control byte and at most SCANLET_NAME_MAX bytes;
//  - a reply over SCANLET_REPLY_MAX is never read.
// The input is an exactly sized block, so a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../../modules/scanlet/scanlet_verdict.cpp"

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_log_nowhere();
        ready = true;
    }
    char *reply = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (size > 0)
        memcpy(reply, data, size);

    scanlet_verdict_t out;
    int verdict = scanlet_verdict(reply, size, &out);
    CHECK(verdict == out.verdict);
    CHECK(verdict == SCANLET_VERDICT_ERROR || verdict == SCANLET_VERDICT_CLEAN ||
          verdict == SCANLET_VERDICT_INFECTED);
    if (verdict != SCANLET_VERDICT_INFECTED)
        CHECK(!out.has_name && out.reason == nullptr && out.name.empty());
    if (size > SCANLET_REPLY_MAX)
        CHECK(verdict == SCANLET_VERDICT_ERROR);
    CHECK(out.name.size() <= SCANLET_NAME_MAX);
    for (unsigned char c : out.name)
        CHECK(c >= 0x20 && c != 0x7f);
    CHECK(out.line.find('\n') == std::string::npos);
    free(reply);
    return 0;
}
