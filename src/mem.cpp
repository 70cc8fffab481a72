#include "mem.h"

#include <cstdlib>
#include <cstring>

void *xmalloc(size_t size) { return calloc(1, size); }
void *xrealloc(void *ptr, size_t size) { return realloc(ptr, size); }
char *xstrdup(const char *s) { return s ? strdup(s) : nullptr; }
char *xstrndup(const char *s, size_t n) { return strndup(s, n); }
void out_of_memory() { abort(); }
void fatal_assert(const char *, int, const char *) { exit(1); }
void fatal_alloc(const char *, int, const char *, size_t) { exit(1); }
