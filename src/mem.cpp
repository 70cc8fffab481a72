// Allocation wrappers and the fatal stop.
#include "mem.h"

#include <cerrno>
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

// The record pool. record_lock guards every field. Each step has a list of
// freed blocks (linked through their first bytes); new blocks are cut from
// the current chunk, whose unused tail is dropped when a block no longer
// fits.
struct MemRecordFree {
    MemRecordFree *next;
};

static pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;
static size_t record_mapped;

// Under a sanitizer every record is a malloc block and the pool stays
// empty.
#ifndef MEM_OWN_ALLOCATOR
static MemRecordFree *record_free_lists[MEM_RECORD_MAX / MEM_RECORD_GRAIN];
static char *record_next;     // first uncut byte of the current chunk
static char *record_end;      // end of the current chunk

static_assert(MEM_RECORD_CHUNK % MEM_RECORD_GRAIN == 0 && MEM_RECORD_MAX <= MEM_RECORD_CHUNK,
              "a chunk holds whole blocks");
static_assert(sizeof(MemRecordFree) <= MEM_RECORD_GRAIN, "a freed block holds its link");

// The step of a pooled block of size bytes (1..MEM_RECORD_MAX).
static size_t record_step(size_t size)
{
    return (size + MEM_RECORD_GRAIN - 1) / MEM_RECORD_GRAIN - 1;
}

// A new block of the step's size cut from the chunk; record_lock held.
static void *record_cut(size_t step)
{
    size_t bytes = (step + 1) * MEM_RECORD_GRAIN;
    if (record_next == nullptr || (size_t) (record_end - record_next) < bytes) {
        void *chunk = mmap(nullptr, MEM_RECORD_CHUNK, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (chunk == MAP_FAILED)
            return nullptr;
        record_next = static_cast<char *>(chunk);
        record_end = record_next + MEM_RECORD_CHUNK;
        record_mapped += MEM_RECORD_CHUNK;
    }
    void *block = record_next;
    record_next += bytes;
    return block;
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
    size_t step = record_step(size);
    pthread_mutex_lock(&record_lock);
    MemRecordFree *block = record_free_lists[step];
    if (block != nullptr) {
        record_free_lists[step] = block->next;
        pthread_mutex_unlock(&record_lock);
        return block;
    }
    void *cut = record_cut(step);
    pthread_mutex_unlock(&record_lock);
    return cut != nullptr ? cut : malloc_failed("mem_record_alloc");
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
    size_t step = record_step(size);
    MemRecordFree *freed = static_cast<MemRecordFree *>(block);
    pthread_mutex_lock(&record_lock);
    freed->next = record_free_lists[step];
    record_free_lists[step] = freed;
    pthread_mutex_unlock(&record_lock);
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
