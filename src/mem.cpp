// Allocation wrappers and the fatal stop.
#include "mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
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
