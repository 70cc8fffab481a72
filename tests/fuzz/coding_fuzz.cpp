// Any bytes as a gzip body and as a deflate body, decoded with a 1 MiB
// bound. A failed decode must leave the buffer exactly as it was; a
// successful one stays within the bound and survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coding.h"
#include "filebuf.h"
#include "log.h"
#include "threads.h"

#include "fuzz_input.h"

static const size_t FUZZ_LIMIT = 1 << 20;

// Decoded bodies up to this size are compressed again and decoded back.
static const int FUZZ_ROUND_TRIP = 4096;

static void fuzz_uncompress(const uint8_t *data, size_t size, int gzip)
{
    Filebuf buf;
    buf.Add(data, size);
    // A block of exactly the contents, so a read past them is caught.
    if (size > 0)
        buf.Shorten();

    const char *block = buf.data;
    int capacity = buf.capacity;

    int result = buf.Uncompress(gzip, FUZZ_LIMIT);
    if (result == 0) {
        if (buf.data != block || buf.capacity != capacity || buf.size != (int)size ||
            (size > 0 && memcmp(buf.data, data, size) != 0))
            abort();
        return;
    }
    if (result != 1 || buf.size < 0 || (size_t)buf.size > FUZZ_LIMIT)
        abort();
    if (buf.size > FUZZ_ROUND_TRIP)
        return;

    std::string plain(buf.data != nullptr ? buf.data : "", (size_t)buf.size);
    if (buf.Compress(gzip) != 1 || buf.Uncompress(gzip, FUZZ_LIMIT) != 1)
        abort();
    if ((size_t)buf.size != plain.size() ||
        (buf.size > 0 && memcmp(buf.data, plain.data(), plain.size()) != 0))
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The decoder's error lines need a slot; they go nowhere else.
    fuzz_log_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_uncompress(data, size, 1);
    fuzz_uncompress(data, size, 0);
    return 0;
}
