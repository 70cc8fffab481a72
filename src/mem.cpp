// Allocation wrappers and the fatal stop.
#include "mem.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "log.h"
#include "signals.h"

#define FATAL_FILE_MAX 256

// The error line of a failed allocation in function; errno is kept for
// the caller.
static void *malloc_failed(const char *function)
{
    int err = errno;
    putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory",
           err, strerror(err), function);
    errno = err;
    return nullptr;
}

void *xmalloc(size_t size)
{
    if (size == 0)
        FATAL_ASSERT();

    void *block = calloc(1, size);
    return block != nullptr ? block : malloc_failed("xmalloc");
}

// An uncleared block; a failure is logged as function's.
static void *malloc_named(size_t size, const char *function)
{
    void *block = malloc(size);
    return block != nullptr ? block : malloc_failed(function);
}

void *xmalloc_uncleared(size_t size)
{
    if (size == 0)
        FATAL_ASSERT();

    return malloc_named(size, "xmalloc_uncleared");
}

// A new block (ptr null) comes back zero-filled; bytes added to an existing
// block are left as they are.
void *xrealloc(void *ptr, size_t size)
{
    void *block;
    int err;

    if (size == 0)
        FATAL_ASSERT();

    block = ptr ? realloc(ptr, size) : calloc(1, size);
    if (block != nullptr)
        return block;

    err = errno;
    putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory",
           err, strerror(err), "xrealloc", size);
    errno = err;
    return nullptr;
}

char *xstrdup(const char *s)
{
    size_t len;
    char *copy;

    if (s == nullptr)
        return nullptr;

    len = strlen(s);
    copy = static_cast<char *>(malloc_named(len + 1, "xmalloc"));
    if (copy == nullptr)
        return nullptr;

    memcpy(copy, s, len + 1);
    return copy;
}

char *xstrndup(const char *s, size_t n)
{
    size_t len;
    char *copy;

    len = strnlen(s, n);
    copy = static_cast<char *>(malloc_named(len + 1, "xmalloc"));
    if (copy == nullptr)
        return nullptr;

    memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

// A sanitizer brings its own allocator; glibc's trim would walk arenas
// that were never set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEM_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEM_OWN_ALLOCATOR 1
#endif
#endif

void mem_trim(void)
{
#ifndef MEM_OWN_ALLOCATOR
    malloc_trim(0);
#endif
}

// The record pool: slabs. Each chunk is MEM_RECORD_CHUNK bytes aligned to
// its size, so a block finds its chunk by its address, and holds blocks of
// one step only. Its head keeps the chunk's freed blocks (linked through
// their first bytes), its uncut tail and its count of live blocks; every
// step has a list of its chunks with room. A chunk whose last live block
// goes is unmapped, unless it is the only chunk of its step with room (a
// record made and freed over and over at a chunk's edge would otherwise
// map and unmap a chunk each time). The cache frees its records oldest
// first, and they were made in about that order: after a burst, the
// cleanings empty whole chunks and the memory goes back to the system.
// record_lock guards every field of the pool and of its chunks' heads.
struct MemRecordFree {
    MemRecordFree *next;
};

static pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;
static size_t record_mapped;

// Under a sanitizer every record is a malloc block and the pool stays
// empty.
#ifndef MEM_OWN_ALLOCATOR
struct MemRecordChunk {
    MemRecordChunk *prev;    // the step's chunks with room
    MemRecordChunk *next;
    MemRecordFree *freed;    // freed blocks of this chunk
    char *uncut;             // first uncut byte
    uint32_t live;           // blocks handed out and not freed
    uint32_t step;
    bool listed;             // in its step's list of chunks with room
};

#define MEM_RECORD_STEPS (MEM_RECORD_MAX / MEM_RECORD_GRAIN)
// The blocks start past the head, aligned to the grain.
#define MEM_RECORD_HEAD \
    ((sizeof(MemRecordChunk) + MEM_RECORD_GRAIN - 1) / MEM_RECORD_GRAIN * MEM_RECORD_GRAIN)

static MemRecordChunk *record_room[MEM_RECORD_STEPS];  // chunks with room, per step

static_assert((MEM_RECORD_CHUNK & (MEM_RECORD_CHUNK - 1)) == 0, "chunks align to their size");
static_assert(MEM_RECORD_CHUNK % MEM_RECORD_GRAIN == 0 &&
                  MEM_RECORD_HEAD + MEM_RECORD_MAX <= MEM_RECORD_CHUNK,
              "a chunk holds whole blocks");
static_assert(sizeof(MemRecordFree) <= MEM_RECORD_GRAIN, "a freed block holds its link");

// The step of a pooled block of size bytes (1..MEM_RECORD_MAX).
static size_t record_step(size_t size)
{
    return (size + MEM_RECORD_GRAIN - 1) / MEM_RECORD_GRAIN - 1;
}

static size_t record_step_bytes(size_t step)
{
    return (step + 1) * MEM_RECORD_GRAIN;
}

static MemRecordChunk *record_chunk_of(void *block)
{
    uintptr_t place = reinterpret_cast<uintptr_t>(block);
    return reinterpret_cast<MemRecordChunk *>(place & ~(uintptr_t) (MEM_RECORD_CHUNK - 1));
}

static void record_list(MemRecordChunk *chunk)
{
    assert(!chunk->listed);
    MemRecordChunk *&head = record_room[chunk->step];
    chunk->prev = nullptr;
    chunk->next = head;
    if (head != nullptr)
        head->prev = chunk;
    head = chunk;
    chunk->listed = true;
}

static void record_unlist(MemRecordChunk *chunk)
{
    assert(chunk->listed);
    if (chunk->prev != nullptr)
        chunk->prev->next = chunk->next;
    else
        record_room[chunk->step] = chunk->next;
    if (chunk->next != nullptr)
        chunk->next->prev = chunk->prev;
    chunk->listed = false;
}

// A new chunk for the step, aligned to its size: twice its size is mapped
// and what lies outside the aligned chunk unmapped. Null when the system
// refuses; record_lock held.
static MemRecordChunk *record_chunk_new(size_t step)
{
    size_t span = 2 * MEM_RECORD_CHUNK;
    void *mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t aligned = (start + MEM_RECORD_CHUNK - 1) & ~(uintptr_t) (MEM_RECORD_CHUNK - 1);
    if (aligned > start)
        munmap(mapped, aligned - start);
    if (start + span > aligned + MEM_RECORD_CHUNK)
        munmap(reinterpret_cast<void *>(aligned + MEM_RECORD_CHUNK),
               start + span - aligned - MEM_RECORD_CHUNK);
    auto *chunk = reinterpret_cast<MemRecordChunk *>(aligned);
    chunk->freed = nullptr;
    chunk->uncut = reinterpret_cast<char *>(aligned) + MEM_RECORD_HEAD;
    chunk->live = 0;
    chunk->step = static_cast<uint32_t>(step);
    chunk->listed = false;
    record_list(chunk);
    record_mapped += MEM_RECORD_CHUNK;
    return chunk;
}

static bool record_chunk_full(const MemRecordChunk *chunk)
{
    const char *end = reinterpret_cast<const char *>(chunk) + MEM_RECORD_CHUNK;
    return chunk->freed == nullptr &&
           static_cast<size_t>(end - chunk->uncut) < record_step_bytes(chunk->step);
}

// A block of the step: a freed one of a chunk with room, else one cut from
// its tail, else from a new chunk. record_lock held.
static void *record_take(size_t step)
{
    MemRecordChunk *chunk = record_room[step];
    if (chunk == nullptr && (chunk = record_chunk_new(step)) == nullptr)
        return nullptr;
    void *block;
    if (chunk->freed != nullptr) {
        block = chunk->freed;
        chunk->freed = chunk->freed->next;
    } else {
        block = chunk->uncut;
        chunk->uncut += record_step_bytes(step);
    }
    chunk->live++;
    if (record_chunk_full(chunk))
        record_unlist(chunk);
    return block;
}

// Takes the block back into its chunk; the chunk when it is to be
// unmapped (already off the pool), else null. record_lock held.
static MemRecordChunk *record_give(void *block, size_t step)
{
    MemRecordChunk *chunk = record_chunk_of(block);
    if (chunk->step != step || chunk->live == 0)
        FATAL_ASSERT();
    auto *freed = static_cast<MemRecordFree *>(block);
    freed->next = chunk->freed;
    chunk->freed = freed;
    chunk->live--;
    if (!chunk->listed)
        record_list(chunk);
    if (chunk->live > 0 || (chunk->prev == nullptr && chunk->next == nullptr))
        return nullptr;
    record_unlist(chunk);
    record_mapped -= MEM_RECORD_CHUNK;
    return chunk;
}
#endif

void *mem_record_alloc(size_t size)
{
    if (size == 0)
        FATAL_ASSERT();
#ifdef MEM_OWN_ALLOCATOR
    return malloc_named(size, "mem_record_alloc");
#else
    if (size > MEM_RECORD_MAX)
        return malloc_named(size, "mem_record_alloc");
    pthread_mutex_lock(&record_lock);
    void *block = record_take(record_step(size));
    pthread_mutex_unlock(&record_lock);
    return block != nullptr ? block : malloc_failed("mem_record_alloc");
#endif
}

void mem_record_free(void *block, size_t size)
{
    if (block == nullptr)
        return;
#ifdef MEM_OWN_ALLOCATOR
    (void) size;
    free(block);
#else
    if (size == 0)
        FATAL_ASSERT();
    if (size > MEM_RECORD_MAX) {
        free(block);
        return;
    }
    pthread_mutex_lock(&record_lock);
    MemRecordChunk *empty = record_give(block, record_step(size));
    pthread_mutex_unlock(&record_lock);
    // Nothing of it is reachable any more: the unmap needs no lock.
    if (empty != nullptr)
        munmap(empty, MEM_RECORD_CHUNK);
#endif
}

size_t mem_record_mapped(void)
{
    pthread_mutex_lock(&record_lock);
    size_t mapped = record_mapped;
    pthread_mutex_unlock(&record_lock);
    return mapped;
}

void mem_tune(void)
{
#ifndef MEM_OWN_ALLOCATOR
    if (mallopt(M_TRIM_THRESHOLD, MEM_TRIM_THRESHOLD) == 0)
        putlog(LOG_ERROR, "[system: mallopt:%d], in %s, unable to set the trim threshold",
               M_TRIM_THRESHOLD, "mem_tune");
    if (mallopt(M_MMAP_THRESHOLD, MEM_MMAP_THRESHOLD) == 0)
        putlog(LOG_ERROR, "[system: mallopt:%d], in %s, unable to set the mapping threshold",
               M_MMAP_THRESHOLD, "mem_tune");
#endif
}

void out_of_memory()
{
    putlog(LOG_ERROR, "Out of memory: %s:%d in function %s",
           "src/mem", __LINE__, "out_of_memory");
    abort();
}

// "src/mem.cpp" -> "src/mem": the path from the top of the tree without the
// extension of its last part.
static void fatal_file_name(const char *file, char *name)
{
    char *dot, *slash;

    snprintf(name, FATAL_FILE_MAX, "%s", file ? file : "");

    dot = strrchr(name, '.');
    slash = strrchr(name, '/');
    if (dot != nullptr && dot != name && (slash == nullptr || dot > slash + 1))
        *dot = '\0';
}

// The lines and the end shared by fatal_assert() and fatal_alloc(); size is
// printed only when with_size is set.
[[noreturn]] static void fatal_stop(const char *file, int line, const char *function,
                                    int with_size, size_t size)
{
    char name[FATAL_FILE_MAX];
    int state;

    fatal_file_name(file, name);
    if (function == nullptr)
        function = "";

    state = fatal_stop_begin();

    if (state == FATAL_STOP_NESTED) {
        log_stderr(LOG_ALWAYS, "System Unstable: Please Restart");
        log_stderr(LOG_ALWAYS, "ASSERTION: %s:%d in function %s", name, line, function);
        if (with_size)
            log_stderr(LOG_ALWAYS, "Failed to allocate %zu bytes of memory", size);
        _exit(1);
    }

    putlog(LOG_ALWAYS, "System Unstable: Please Restart");
    putlog(LOG_ALWAYS, "ASSERTION: %s:%d in function %s", name, line, function);
    if (with_size)
        putlog(LOG_ALWAYS, "Failed to allocate %zu bytes of memory", size);

    if (state == FATAL_STOP_OTHER)
        fatal_stop_wait();

    fputs("\nSystem Unstable: Please Restart\n", stdout);
    fflush(stdout);

    sigterm();
}

void fatal_assert(const char *file, int line, const char *function)
{
    fatal_stop(file, line, function, 0, 0);
}

void fatal_alloc(const char *file, int line, const char *function, size_t size)
{
    fatal_stop(file, line, function, 1, size);
}
