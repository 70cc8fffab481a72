// Set-up the fuzz targets share: the check of an invariant, a log that
// keeps nothing, and the input as a NUL-terminated string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "threads.h"

// Stops the run when an invariant of a parser's result does not hold; the
// fuzzer keeps the input that broke it.
#define CHECK(cond)       \
    do {                  \
        if (!(cond))      \
            abort();      \
    } while (0)

// Gives this thread its slot, so that code which logs can run, and sends
// every line nowhere: no file, no standard output, an empty ring.
static inline void fuzz_log_nowhere(void)
{
    threads_init();
    daemonize = 1;
    logfile[0] = '\0';
    logbuffer_resize(log_ring(), 0);
}

// The input bytes with a NUL after them, in a block of exactly that size
// so that a read past the end is caught. The caller frees it.
static inline char *fuzz_text(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    return text;
}

// Whether the text at a "<" (before end) names one of tags, a list that
// ends in a null.
static inline bool fuzz_tag_known(const char *const *tags, const char *at, const char *end)
{
    size_t length = 0;

    at++;
    while (at + length < end && at[length] != ' ' && at[length] != '>')
        length++;
    for (const char *const *tag = tags; *tag != nullptr; tag++)
        if (strlen(*tag) == length && memcmp(*tag, at, length) == 0)
            return true;
    return false;
}
