// TLS library thread safety. See ssl.h.
//
// Records: lock_cs (malloc) and lock_count (xmalloc) are made once by
// SSL_thread_setup() in the main thread during start-up and live until
// exit (SSL_thread_cleanup() has no caller in the daemon). Entry n of
// lock_count is raised only while mutex n is held.
#include "ssl.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "mem.h"

pthread_mutex_t *lock_cs = nullptr;
long *lock_count = nullptr;

void *(*ssl_mutex_alloc)(size_t size) = malloc;
void *(*ssl_count_alloc)(size_t size) = xmalloc;

static int ssl_lock_total = 0;

void SSL_thread_setup(void)
{
    if (lock_cs != nullptr)
        return;

    int total = CRYPTO_num_locks();
    size_t size = (size_t) total * sizeof(pthread_mutex_t);

    pthread_mutex_t *mutexes = (pthread_mutex_t *) ssl_mutex_alloc(size);
    // The line number is part of the fatal message's fixed text.
    if (mutexes == nullptr)
        fatal_alloc("src/ssl", 17, "SSL_thread_setup", size);

    size = (size_t) total * sizeof(long);
    long *counts = (long *) ssl_count_alloc(size);
    // The line number is part of the fatal message's fixed text.
    if (counts == nullptr)
        fatal_alloc("src/ssl", 19, "SSL_thread_setup", size);

    for (int i = 0; i < total; i++) {
        counts[i] = 0;
        pthread_mutex_init(&mutexes[i], nullptr);
    }
    lock_count = counts;
    lock_cs = mutexes;
    ssl_lock_total = total;

    CRYPTO_set_id_callback(SSL_pthreads_thread_id);
    CRYPTO_set_locking_callback(SSL_pthreads_locking_callback);
}

void SSL_thread_cleanup(void)
{
    if (lock_cs == nullptr)
        return;

    CRYPTO_set_locking_callback(nullptr);
    for (int i = 0; i < ssl_lock_total; i++)
        pthread_mutex_destroy(&lock_cs[i]);
    free(lock_cs);
    free(lock_count);
    lock_cs = nullptr;
    lock_count = nullptr;
    ssl_lock_total = 0;
}

unsigned long SSL_pthreads_thread_id(void)
{
    return (unsigned long) pthread_self();
}

void SSL_pthreads_locking_callback(int mode, int n, const char *file, int line)
{
    (void) file;
    (void) line;

    if (n < 0 || n >= ssl_lock_total)
        return;
    if (mode & CRYPTO_LOCK) {
        pthread_mutex_lock(&lock_cs[n]);
        lock_count[n]++;
    } else {
        pthread_mutex_unlock(&lock_cs[n]);
    }
}
