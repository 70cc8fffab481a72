// The thread table and the starting of threads.
#include "threads.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

#include "global.h"
#include "globals.h"
#include "log.h"
#include "mem.h"

// The table: static, its slots live as long as the process; threadlistlock
// guards them (the client identifier aside, see threads.h).
thread_slot_t threads[THREADS_MAX];
pthread_mutex_t threadlistlock = PTHREAD_MUTEX_INITIALIZER;

// Resource-usage totals: static, all zero at start; their own lock guards
// them.
THREADS_GLOBAL_T threads_global = { PTHREAD_MUTEX_INITIALIZER, {} };

int (*thread_pthread_create)(pthread_t *, const pthread_attr_t *,
                             void *(*)(void *), void *) = pthread_create;

// The exit gate (thread_end): a thread that ends releases its TLS library
// state holding it; the process's exit takes it first and never lets go.
static pthread_mutex_t thread_exit_gate = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t thread_exit_gate_once = PTHREAD_ONCE_INIT;

// The calling thread's slot index after its first look-up, -1 before and
// after the thread freed its slot. Only slot owners free slots, so a kept
// index always names the thread's own slot.
static thread_local int thread_slot = -1;

// Set when a look-up of the calling thread found no slot. The fatal stop
// that follows logs through putlog(), which asks for the client identifier
// again; it then gets 0 instead of a second failed look-up.
static thread_local int thread_lost;

// The calls that start a thread, in order; names the one that failed.
enum {
    THREAD_STEP_INIT,
    THREAD_STEP_STACK,
    THREAD_STEP_DETACH,
    THREAD_STEP_CREATE,
};

// The slots in use: MAXTHREADS bounded to the table. Slot 0 (the main
// thread) always counts.
static int thread_limit(void)
{
    if (MAXTHREADS < 1)
        return 1;
    if (MAXTHREADS > THREADS_MAX)
        return THREADS_MAX;
    return MAXTHREADS;
}

// The caller holds threadlistlock.
static int thread_scan_locked(pthread_t self)
{
    int limit = thread_limit();

    for (int i = 0; i < limit; i++) {
        if (threads[i].state != THREAD_FREE && pthread_equal(threads[i].thread, self))
            return i;
    }
    return -1;
}

// The lowest free slot at index from or above, or -1. The caller holds
// threadlistlock.
static int thread_free_slot_locked(int from)
{
    int limit = thread_limit();

    for (int i = from < 0 ? 0 : from; i < limit; i++) {
        if (threads[i].state == THREAD_FREE)
            return i;
    }
    return -1;
}

// The caller holds threadlistlock.
static void thread_slot_texts_free(thread_slot_t *slot)
{
    free(slot->ip);
    free(slot->url);
    free(slot->method);
    slot->ip = nullptr;
    slot->url = nullptr;
    slot->method = nullptr;
}

// The caller holds threadlistlock.
static void thread_slot_claim(thread_slot_t *slot, void *arg)
{
    thread_slot_texts_free(slot);
    slot->state = THREAD_SERVICE;
    slot->connection = static_cast<CONNECTION_T *>(arg);
    slot->requests = 0;
}

int thread_scan(void)
{
    int slot;

    pthread_mutex_lock(&threadlistlock);
    slot = thread_scan_locked(pthread_self());
    pthread_mutex_unlock(&threadlistlock);

    return slot;
}

// The calling thread's slot: the kept index, or the scan on the first
// look-up. No slot is a fatal stop reported as the given line of "src/main".
static int thread_slot_get(int line, const char *function)
{
    int slot;

    if (thread_slot >= 0)
        return thread_slot;

    slot = thread_scan();
    if (slot < 0) {
        thread_lost = 1;
        fatal_assert("src/main", line, function);
    }

    thread_slot = slot;
    return slot;
}

void threads_init(void)
{
    int limit = thread_limit();

    pthread_mutex_lock(&threadlistlock);

    for (int i = 0; i < limit; i++) {
        threads[i].thread = pthread_t();
        threads[i].state = THREAD_FREE;
        pthread_cond_init(&threads[i].cond, nullptr);
        threads[i].connection = nullptr;
    }

    threads[0].thread = pthread_self();
    threads[0].state = THREAD_SERVICE;
    threads[0].clientid.store(0, std::memory_order_relaxed);

    pthread_mutex_unlock(&threadlistlock);

    thread_slot = -1;
    thread_lost = 0;
}

void thread_report(thread_repo_t *repo)
{
    int counts[5] = { 0, 0, 0, 0, 0 };
    int limit = thread_limit();

    pthread_mutex_lock(&threadlistlock);
    for (int i = 0; i < limit; i++) {
        if (threads[i].state >= THREAD_FREE && threads[i].state <= THREAD_PREFETCH)
            counts[threads[i].state]++;
    }
    pthread_mutex_unlock(&threadlistlock);

    repo->free = counts[THREAD_FREE];
    repo->busy = counts[THREAD_BUSY];
    repo->idle = counts[THREAD_IDLE];
    repo->service = counts[THREAD_SERVICE];
    repo->prefetch = counts[THREAD_PREFETCH];
}

int thread_find(void)
{
    return thread_slot_get(2809, "thread_find");
}

uint32_t thread_get_clientid(void)
{
    if (thread_lost)
        return 0;

    int slot = thread_slot_get(2791, "thread_get_clientid");
    return threads[slot].clientid.load(std::memory_order_relaxed);
}

void thread_set_clientid(uint32_t id)
{
    int slot = thread_slot_get(2773, "thread_set_clientid");
    threads[slot].clientid.store(id, std::memory_order_relaxed);
}

static void rusage_add_time(struct timeval *total, const struct timeval *add)
{
    total->tv_sec += add->tv_sec;
    total->tv_usec += add->tv_usec;
    if (total->tv_usec > 999999) {
        total->tv_sec += total->tv_usec / 1000000;
        total->tv_usec %= 1000000;
    }
}

void rusage_totals(pthread_mutex_t **lock, struct rusage **usage)
{
    if (global != nullptr) {
        *lock = &global->mutex;
        *usage = &global->usage;
        return;
    }
    *lock = &threads_global.lock;
    *usage = &threads_global.usage;
}

void rusage_update(void)
{
    struct rusage usage;
    struct rusage *total;
    pthread_mutex_t *lock;

    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return;

    rusage_totals(&lock, &total);
    pthread_mutex_lock(lock);
    rusage_add_time(&total->ru_stime, &usage.ru_stime);
    rusage_add_time(&total->ru_utime, &usage.ru_utime);
    total->ru_minflt += usage.ru_minflt;
    total->ru_majflt += usage.ru_majflt;
    pthread_mutex_unlock(lock);
}

// Exit handler: runs before the TLS library's own, which was registered
// first, and closes the gate while no thread is inside it.
static void thread_exit_gate_close(void)
{
    pthread_mutex_lock(&thread_exit_gate);
}

// The library registers its exit handler when it is first initialised; it
// is initialised here, before the gate's handler is registered. (With no
// option the call returns at once and initialises nothing; its error texts
// are what any user of TLS loads.)
static void thread_exit_gate_setup(void)
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    atexit(thread_exit_gate_close);
}

void thread_end(void)
{
    sigset_t all, saved;

    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    pthread_mutex_lock(&thread_exit_gate);
    OPENSSL_thread_stop();
    pthread_mutex_unlock(&thread_exit_gate);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Prepares detached attributes with the stack size and starts start(arg).
// Returns 0, or the error number of the failing call with *step naming it.
// The caller holds threadlistlock.
static int thread_start_locked(pthread_t *handle, int stack, void *(*start)(void *),
                               void *arg, int *step)
{
    pthread_attr_t attr;
    int rc;

    *step = THREAD_STEP_INIT;
    rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;

    *step = THREAD_STEP_STACK;
    rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack));
    if (rc == 0) {
        *step = THREAD_STEP_DETACH;
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    if (rc == 0) {
        *step = THREAD_STEP_CREATE;
        rc = thread_pthread_create(handle, &attr, start, arg);
    }

    pthread_attr_destroy(&attr);
    return rc;
}

// The failure line of a thread start; logged after threadlistlock is
// released. internal selects the wording of thread_create_internal().
static void thread_start_failed(int internal, int step, int rc, int stack)
{
    const char *function = internal ? "thread_create_internal" : "thread_create";

    switch (step) {
    case THREAD_STEP_INIT:
        if (internal)
            putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, "
                   "failed to inititalise thread", rc, strerror(rc), function);
        else
            putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, "
                   "failed to initialize thread", rc, strerror(rc), function);
        break;
    case THREAD_STEP_STACK:
        putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, "
               "failed to set thread stack_size: %d", rc, strerror(rc), function, stack);
        break;
    case THREAD_STEP_DETACH:
        putlog(LOG_ERROR, "[system: pthread_attr_setdetachstate:%d:%s], in %s, "
               "failed to start thread", rc, strerror(rc), function);
        break;
    default:
        putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread",
               rc, strerror(rc), function);
        break;
    }
}

// The slot is claimed before the thread starts and threadlistlock is held
// until its handle is recorded, so the thread's first look-up finds it. A
// slot whose thread could not be started is given back.
int thread_create_internal(void *(*start)(void *), void *arg)
{
    pthread_t handle;
    int slot, step, rc;

    pthread_once(&thread_exit_gate_once, thread_exit_gate_setup);

    pthread_mutex_lock(&threadlistlock);

    slot = thread_free_slot_locked(0);
    if (slot < 0) {
        pthread_mutex_unlock(&threadlistlock);
        putlog(LOG_ALWAYS, "error: increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
        return -1;
    }

    thread_slot_claim(&threads[slot], arg);

    rc = thread_start_locked(&handle, THREAD_SERVICE_STACK, start, arg, &step);
    if (rc != 0) {
        threads[slot].state = THREAD_FREE;
        threads[slot].connection = nullptr;
        pthread_mutex_unlock(&threadlistlock);
        thread_start_failed(1, step, rc, THREAD_SERVICE_STACK);
        return -1;
    }

    threads[slot].thread = handle;
    pthread_mutex_unlock(&threadlistlock);
    return slot;
}

// The slot is recorded only once the thread exists; threadlistlock is held
// across the start, so the thread's first look-up waits for the record.
int thread_create(void *(*start)(void *), void *arg)
{
    pthread_t handle;
    int slot, step, rc;
    int stack = max_opt_stack;

    pthread_once(&thread_exit_gate_once, thread_exit_gate_setup);

    pthread_mutex_lock(&threadlistlock);

    slot = thread_free_slot_locked(0);
    if (slot < 0) {
        pthread_mutex_unlock(&threadlistlock);
        return -1;
    }

    rc = thread_start_locked(&handle, stack, start, arg, &step);
    if (rc != 0) {
        pthread_mutex_unlock(&threadlistlock);
        thread_start_failed(0, step, rc, stack);
        return -1;
    }

    thread_slot_claim(&threads[slot], arg);
    threads[slot].thread = handle;
    pthread_mutex_unlock(&threadlistlock);
    return slot;
}

void thread_slot_free(void)
{
    int slot = thread_slot >= 0 ? thread_slot : thread_scan_locked(pthread_self());

    if (slot < 0) {
        thread_lost = 1;
        pthread_mutex_unlock(&threadlistlock);
        FATAL_ASSERT();
    }

    thread_slot_texts_free(&threads[slot]);
    threads[slot].state = THREAD_FREE;
    threads[slot].connection = nullptr;
    threads[slot].requests = 0;
    thread_slot = -1;
}

int thread_test_claim(int from)
{
    pthread_t self = pthread_self();
    int slot;

    pthread_mutex_lock(&threadlistlock);

    if (thread_scan_locked(self) >= 0) {
        pthread_mutex_unlock(&threadlistlock);
        return 0;
    }

    slot = thread_free_slot_locked(from);
    if (slot < 0) {
        pthread_mutex_unlock(&threadlistlock);
        return -1;
    }

    thread_slot_claim(&threads[slot], nullptr);
    threads[slot].thread = self;
    threads[slot].clientid.store(0, std::memory_order_relaxed);

    pthread_mutex_unlock(&threadlistlock);
    return 1;
}
