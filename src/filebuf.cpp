// Filebuf: growable byte buffer (see filebuf.h).
//
// The block is created and grown by Resize(), handed over by Swap() and
// Shorten(), and freed by the destructor. No lock: a buffer belongs to one
// thread at a time.

#include "filebuf.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "compat.h"
#include "globals.h"
#include "mem.h"

// Size of the working area of Addf(): the cut plus the terminating zero.
#define FILEBUF_ADDF_AREA (FILEBUF_ADDF_MAX + 1)

// Read() block size when BLOCKSIZE holds no usable value.
#define FILEBUF_READ_DEFAULT 8192

Filebuf::Filebuf() : size(0), capacity(0), data(nullptr), extra(nullptr) {}

Filebuf::~Filebuf()
{
    free(data);
    free(extra);
}

void Filebuf::Resize(int n)
{
    if (n < 0)
        FATAL_ASSERT();

    unsigned int want = (unsigned int)n;
    unsigned int have = (unsigned int)capacity;

    if (want > have || have - want > FILEBUF_STEP || data == nullptr) {
        if (n == 0) {
            // Emptying keeps the block and its capacity.
            size = 0;
            return;
        }

        // The next multiple of the step; only the last step below the
        // largest size is cut to fit an int.
        int64_t newcap = ((int64_t)n + FILEBUF_STEP - 1) / FILEBUF_STEP * FILEBUF_STEP;
        if (newcap > FILEBUF_MAX)
            newcap = FILEBUF_MAX;

        // A new block is not cleared: a 64 KiB fill per buffer cost more
        // than the small texts most buffers hold.
        char *block = (char *)(data == nullptr ? xmalloc_uncleared((size_t)newcap)
                                               : xrealloc(data, (size_t)newcap));
        if (block == nullptr)
            FATAL_ALLOC((size_t)newcap);

        data = block;
        capacity = (int)newcap;
    }

    // A zero just past the contents while it fits, as a cleared block
    // gave it: texts built with Add() and files taken with Read() read as
    // strings.
    size = n;
    if (n < capacity)
        data[n] = '\0';
}

void Filebuf::Add(const void *bytes, size_t count)
{
    if (count > (size_t)FILEBUF_MAX - (size_t)size)
        FATAL_ASSERT();

    if (count == 0) {
        // Nothing to copy; an empty buffer stays without a block.
        if (data != nullptr)
            Resize(size);
        return;
    }

    int old = size;
    Resize(old + (int)count);
    memcpy(data + old, bytes, count);
}

void Filebuf::Addf(const char *format, ...)
{
    char area[FILEBUF_ADDF_AREA];
    va_list ap;

    va_start(ap, format);
    int n = vsnprintf(area, sizeof(area), format, ap);
    va_end(ap);

    if (n <= 0)
        return;
    if (n > FILEBUF_ADDF_MAX)
        n = FILEBUF_ADDF_MAX;

    Add(area, (size_t)n);
}

void Filebuf::Replace(int start, int end, const char *text)
{
    if (text == nullptr || start < 0 || start > end || end > size)
        FATAL_ASSERT();

    size_t newlen = strlen(text);
    int oldlen = end - start;
    int tail = size - end;

    if (newlen > (size_t)FILEBUF_MAX - (size_t)(size - oldlen))
        FATAL_ASSERT();

    int newsize = size - oldlen + (int)newlen;

    if ((int)newlen > oldlen) {
        Resize(newsize);
        if (tail > 0)
            memmove(data + start + newlen, data + end, (size_t)tail);
    } else if ((int)newlen < oldlen) {
        if (tail > 0)
            memmove(data + start + newlen, data + end, (size_t)tail);
        Resize(newsize);
    }

    if (newlen > 0)
        memcpy(data + start, text, newlen);
}

int Filebuf::Trim(int n)
{
    if ((unsigned int)n > (unsigned int)size)
        FATAL_ASSERT();

    if (n != size && n > 0)
        memmove(data, data + n, (size_t)(size - n));

    Resize(size - n);
    return size;
}

void Filebuf::Shorten()
{
    if (capacity <= size)
        return;

    if (size == 0) {
        // Nothing to keep: the block goes.
        free(data);
        data = nullptr;
        capacity = 0;
        return;
    }

    char *block = (char *)xrealloc(data, (size_t)size);
    if (block == nullptr)
        FATAL_ALLOC((size_t)size);

    data = block;
    capacity = size;
}

void Filebuf::Swap(Filebuf *other)
{
    if (other == this)
        return;

    free(data);

    if (other == nullptr) {
        data = nullptr;
        size = 0;
        capacity = 0;
        return;
    }

    data = other->data;
    size = other->size;
    capacity = other->capacity;

    other->data = nullptr;
    other->size = 0;
    other->capacity = 0;
}

Filebuf *Filebuf::Dup()
{
    Filebuf *copy = new Filebuf();

    if (size <= 0 || data == nullptr)
        return copy;

    copy->data = (char *)xmalloc((size_t)size);
    if (copy->data == nullptr)
        FATAL_ALLOC((size_t)size);

    memcpy(copy->data, data, (size_t)size);
    copy->size = size;
    copy->capacity = size;

    return copy;
}

// Reads straight into the grown block, one BLOCKSIZE step at a time, so that
// no transfer-sized area sits on the (possibly small) thread stack.
int Filebuf::Read(const char *path)
{
    int fd = s_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd == -1)
        return -1;

    int step = BLOCKSIZE > 0 ? BLOCKSIZE : FILEBUF_READ_DEFAULT;
    int start = size;
    int end = size;

    for (;;) {
        int room = step;
        if (room > FILEBUF_MAX - end)
            room = FILEBUF_MAX - end;
        if (room == 0)
            FATAL_ASSERT();

        // The size covers the free area during the read; it only grows
        // from one round to the next, so the block is never shrunk here.
        Resize(end + room);

        ssize_t n = read(fd, data + end, (size_t)room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;

        end += (int)n;
    }

    Resize(end);
    close(fd);

    return end - start;
}

int Filebuf::Save(int fd)
{
    size_t total = 0;
    size_t want = size > 0 ? (size_t)size : 0;

    do {
        ssize_t n = write(fd, data != nullptr ? data + total : "", want - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return total > 0 ? (int)total : -1;
        }
        if (n == 0)
            break;
        total += (size_t)n;
    } while (total < want);

    return (int)total;
}

int Filebuf::Save(const char *path)
{
    int fd = s_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return -1;

    int written = Save(fd);
    close(fd);

    return written;
}

STACK_T *Filebuf::to_stack()
{
    if (data == nullptr)
        return nullptr;

    STACK_T *first = nullptr;
    STACK_T *last = nullptr;
    int pos = 0;

    for (;;) {
        size_t rest = (size_t)(size - pos);
        const char *line = data + pos;
        const char *nl = rest > 0 ? (const char *)memchr(line, '\n', rest) : nullptr;
        size_t len = nl != nullptr ? (size_t)(nl - line) : rest;

        // Entries are freed by stack_free().
        STACK_T *entry = (STACK_T *)xmalloc(sizeof(STACK_T));
        if (entry == nullptr)
            FATAL_ALLOC(sizeof(STACK_T));
        entry->line = xstrndup(line, len);
        if (entry->line == nullptr)
            FATAL_ALLOC(len + 1);

        entry->prev = last;
        if (last != nullptr)
            last->next = entry;
        else
            first = entry;
        last = entry;

        if (nl == nullptr || nl - data == size - 1)
            break;
        pos = (int)(nl - data) + 1;
    }

    return first;
}
