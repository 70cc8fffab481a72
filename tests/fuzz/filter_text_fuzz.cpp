// Feeds filter texts built from the input: the input is split at its NUL
// bytes into a host, a path and a redirect replacement. Checked here:
//  - the redirect new-URL split: the host starts after the first "://" or
//    at 0, the path (when there is one) is a "/" at or after it;
//  - the conversions of the new URL's path: the text before the path is
//    kept, an encoded path holds only the bytes encoding keeps, and the
//    control-byte test agrees with a plain scan.
// The sanitizers check every read and every allocation.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "redirect.h"

// The parts of the input between NUL bytes; missing parts are empty.
static std::string fuzz_part(const uint8_t *data, size_t size, int index)
{
    size_t start = 0;
    for (int i = 0; i < index; i++) {
        const void *nul = memchr(data + start, 0, size - start);
        if (nul == nullptr)
            return "";
        start = (size_t) ((const uint8_t *) nul - data) + 1;
    }
    const void *nul = memchr(data + start, 0, size - start);
    size_t end = nul != nullptr ? (size_t) ((const uint8_t *) nul - data) : size;
    return std::string((const char *) data + start, end - start);
}

static bool fuzz_encoded_byte(unsigned char c)
{
    return isalnum(c) || c >= 0x80 || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' ||
           c == '%';
}

static void fuzz_new_url(const std::string &url)
{
    redirect_url_t parts = redirect_url_split(url);
    CHECK(parts.host_start <= url.size());
    if (parts.host_start > 0)
        CHECK(url.compare(parts.host_start - 3, 3, "://") == 0);
    if (parts.path != std::string::npos) {
        CHECK(parts.path >= parts.host_start && parts.path < url.size());
        CHECK(url[parts.path] == '/');
    }

    int control = 0;
    for (unsigned char c : url)
        control |= c <= 0x20 || c == 0x7F;
    CHECK(redirect_has_control(url) == control);

    for (int conversion : { REDIRECT_ENCODE_PATH, REDIRECT_DECODE_PATH,
                            REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH }) {
        std::string converted = redirect_url_convert(url, conversion);
        if (parts.path == std::string::npos) {
            CHECK(converted == url);
            continue;
        }
        CHECK(converted.compare(0, parts.path + 1, url, 0, parts.path + 1) == 0);
        if (conversion & REDIRECT_ENCODE_PATH) {
            for (size_t i = parts.path + 1; i < converted.size(); i++)
                CHECK(fuzz_encoded_byte((unsigned char) converted[i]));
        } else {
            CHECK(converted.size() <= url.size());
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_log_nowhere();
        ready = true;
    }
    std::string host = fuzz_part(data, size, 0);
    std::string path = fuzz_part(data, size, 1);
    std::string replacement = fuzz_part(data, size, 2);

    fuzz_new_url(replacement);
    fuzz_new_url("http://" + host + path);
    fuzz_new_url(host + path);
    return 0;
}
