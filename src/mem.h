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

// Blocks for long-lived records made by many threads, such as the cache's
// object records: taken from a pool of their own, packed side by side,
// instead of from the allocating thread's arena. There, a record that
// outlives the request that made it sits between that request's freed
// blocks, and after a burst of thousands of such records every worker's
// arena stays resident, mostly free in pieces smaller than a page, which
// no trim gives back. Blocks of up to MEM_RECORD_MAX bytes come in steps of
// MEM_RECORD_GRAIN, aligned to it (the others as malloc aligns), from
// chunks that each hold one step; a freed block serves the next record of
// its step, and a chunk left without records goes back to the system.
// Larger ones, and every block under a sanitizer
// (which must see each block to check it), are plain malloc blocks.
// Blocks come back uncleared; mem_record_free takes the size the block was
// asked for. Thread-safe (the pool has a lock of its own); null with the
// error line when the system refuses memory.
#define MEM_RECORD_GRAIN 16
#define MEM_RECORD_MAX 2048
#define MEM_RECORD_CHUNK (256 * 1024)   // pool memory is mapped in these steps
void *mem_record_alloc(size_t size);
void mem_record_free(void *block, size_t size);
// Bytes the pool has mapped now (0 under a sanitizer).
size_t mem_record_mapped(void);

// Free memory an allocator arena keeps at its top before giving it back,
// and the size from which a block gets a mapping of its own. Fixed at
// start-up: left to move, the allocator raised both to the largest block
// ever freed (a 10 MiB body made it 20 MiB per arena), and after a burst
// every worker's arena kept that much resident. 256 KiB keeps the 128 KiB
// read and socket blocks inside the arenas, where they are reused.
#define MEM_TRIM_THRESHOLD (256 * 1024)
#define MEM_MMAP_THRESHOLD (256 * 1024)

// Sets the thresholds above; called once, before any thread starts
// (nothing under a sanitizer).
void mem_tune(void);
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
