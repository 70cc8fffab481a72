// TLS library thread safety: the locks and the thread identifier that the
// TLS library asks the program for when it is used from many threads.
//
// SSL_thread_setup() is called once during start-up, after the library's
// own initialisation and before any thread uses TLS. Libraries of the 1.1
// series and later lock by themselves and never call the callbacks; they
// are still installed where the library takes them.
#pragma once

#include <cstddef>
#include <pthread.h>

// One mutex per lock the library asks for, and how often each was taken.
// Made by SSL_thread_setup(), freed only by SSL_thread_cleanup(); null
// before.
extern pthread_mutex_t *lock_cs;
extern long *lock_count;

void SSL_thread_setup(void);
void SSL_thread_cleanup(void);
unsigned long SSL_pthreads_thread_id(void);
// mode with CRYPTO_LOCK (1): take mutex n and count it; otherwise release it.
void SSL_pthreads_locking_callback(int mode, int n, const char *file, int line);

// Test seams: the allocators of the two arrays (the mutexes come straight
// from malloc, the counts from xmalloc).
extern void *(*ssl_mutex_alloc)(size_t size);
extern void *(*ssl_count_alloc)(size_t size);
