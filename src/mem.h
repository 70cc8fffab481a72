// Allocation wrappers and the fatal stop.
//
// Every component obtains memory through the x-wrappers: blocks come back
// zero-filled, a request for 0 bytes is a broken invariant, and a refusal
// by the system is logged and returned as null. What they return belongs
// to the caller and is released with free().
//
// fatal_assert() and fatal_alloc() are the one way any component stops on a
// broken invariant or an allocation it cannot survive; they never return.
#pragma once

#include <cstddef>

void *xmalloc(size_t size);
void *xrealloc(void *ptr, size_t size);
// A block left as malloc gives it, for a writer that fills every byte it
// uses before reading it (a growable buffer's block).
void *xmalloc_uncleared(size_t size);
char *xstrdup(const char *s);
// Gives the allocator's free memory back to the system (nothing under a
// sanitizer, whose allocator keeps its own).
void mem_trim(void);
char *xstrndup(const char *s, size_t n);

// Handler for failed object allocation (std::set_new_handler): logs and
// aborts, which runs the SIGABRT handling.
[[noreturn]] void out_of_memory();

// file is a source path from the top of the tree ("src/mem.cpp" or
// "src/mem"); the lines print it without its extension.
[[noreturn]] void fatal_assert(const char *file, int line, const char *function);
[[noreturn]] void fatal_alloc(const char *file, int line, const char *function,
                              size_t size);

#define FATAL_ASSERT() fatal_assert(__FILE__, __LINE__, __func__)
#define FATAL_ALLOC(size) fatal_alloc(__FILE__, __LINE__, __func__, (size))
