// The line readers of the category add-on: the input is a category file or
// a host feed file, read back from a temporary file in the pieces the
// readers use. A record has a site of 1 to 1024 characters without blanks;
// a feed host is at most 1023 characters without a line end.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_input.h"
#include "zonetags.h"

static char fuzz_path[64];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz_log_nowhere(),
                         snprintf(fuzz_path, sizeof(fuzz_path), "/tmp/zonetags_file_fuzz.%d",
                                  (int) getpid()),
                         true);
    (void) ready;

    FILE *file = fopen(fuzz_path, "w+e");
    if (file == nullptr)
        return 0;
    fwrite(data, 1, size, file);

    char line[ZT_FEED_LINE_MAX + 1];
    char site[ZT_SITE_MAX + 1];
    char host[ZT_FEED_HOST_MAX + 1];
    int scores[CATEGORY_SCORES];

    rewind(file);
    while (fgets(line, ZT_FILE_LINE_MAX + 1, file) != nullptr) {
        if (!zt_record_parse(line, site, scores))
            continue;
        size_t n = strlen(site);
        CHECK(n >= 1 && n <= ZT_SITE_MAX);
        for (size_t i = 0; i < n; i++)
            CHECK(!isspace((unsigned char) site[i]));
    }
    rewind(file);
    while (fgets(line, sizeof(line), file) != nullptr) {
        zt_feed_host(line, host);
        CHECK(strlen(host) <= ZT_FEED_HOST_MAX);
        CHECK(strpbrk(host, "\r\n") == nullptr);
    }
    fclose(file);
    unlink(fuzz_path);
    return 0;
}
