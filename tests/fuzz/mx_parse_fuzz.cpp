// The MX answer reader of the category add-on: the input is an answer as
// the resolver returns it. Starting from scores of 0, every score stays a
// preference (0..65535), and no more records count than the answer's first
// 1024 bytes can hold.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_input.h"
#include "zonetags.h"

// The smallest MX record that can name a category: a root owner (1 byte),
// type, class, TTL and length (10), the preference (2) and a pointer (2).
#define MX_RECORD_MIN 15

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz_log_nowhere(), true);
    (void) ready;

    // A block of exactly the input's size, so a read past it is caught.
    std::unique_ptr<uint8_t[]> answer(new uint8_t[size ? size : 1]);
    memcpy(answer.get(), data, size);
    int scores[CATEGORY_SCORES] = {};
    int length = size > 3000 ? 3000 : (int) size;
    int readable = length > ZT_ANSWER_MAX ? ZT_ANSWER_MAX : length;
    if ((size_t) readable > size)
        return 0;

    int count = parse_mx(answer.get(), readable, scores);
    CHECK(count >= 0);
    CHECK(count <= (readable > 12 ? (readable - 12) / MX_RECORD_MIN : 0));
    for (int i = 0; i < CATEGORY_SCORES; i++)
        CHECK(scores[i] >= 0 && scores[i] <= 65535);
    CHECK(scores[CATEGORY_SCORES - 1] == 0);
    return 0;
}
