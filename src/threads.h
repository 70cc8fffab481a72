// The thread table: one slot per running thread, and the starting of
// threads.
//
// Every thread of the process has a slot in threads[]; slot 0 is the main
// thread. A slot records the thread, its state, the connection it serves and
// copies of the client address, URL and method of its current request.
// putlog() prints the client identifier held in the calling thread's slot,
// so a thread without a slot that logs is a broken invariant.
//
// threadlistlock guards every field of every slot, with one exception: the
// client identifier is an atomic that only the slot's own thread writes; it
// reads it without the lock, other threads read it under the lock.
//
// Lock order: threadlistlock before the mutex of the resource-usage totals.
// Nothing is logged while threadlistlock is held, since a thread's first
// look-up takes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/resource.h>

struct CONNECTION_T;

// Slots in the table; only the first MAXTHREADS (globals.h) are used.
#define THREADS_MAX 16384

// Stack of a service thread started by thread_create_internal().
#define THREAD_SERVICE_STACK 10485760

enum {
    THREAD_FREE = 0,     // free slot
    THREAD_BUSY = 1,     // a worker serving a request
    THREAD_IDLE = 2,     // a worker waiting for a connection
    THREAD_SERVICE = 3,  // just started or handed a connection, the main
                         // thread, or a service thread
    THREAD_PREFETCH = 4, // a prefetch thread running a prefetch
};

// One slot. The table is static; a slot is claimed by the thread starters
// (or threads_init() for slot 0) and given back by its own thread with
// thread_slot_free(). The three text copies are owned by the slot (xstrdup,
// freed when replaced or when the slot is freed). Guarded by threadlistlock,
// except clientid (see above).
struct thread_slot_t {
    pthread_t thread;
    pthread_cond_t cond;          // an idle worker waits here for a connection
    CONNECTION_T *connection;     // not owned; a service thread's start argument
    std::atomic<uint32_t> clientid;
    int state;
    int requests;                 // requests served when the current one began
    char *ip;
    char *url;
    char *method;
};

// Counts of the used slots by state, in state order.
struct thread_repo_t {
    int free;
    int busy;
    int idle;
    int service;
    int prefetch;
};

extern thread_slot_t threads[THREADS_MAX];
extern pthread_mutex_t threadlistlock;

// Resource usage of ended worker threads until system construction makes
// global, which then holds the totals. Static, never freed; lock guards
// usage (taken after threadlistlock when both are held).
struct THREADS_GLOBAL_T {
    pthread_mutex_t lock;
    struct rusage usage;
};
extern THREADS_GLOBAL_T threads_global;

// Prepares the first MAXTHREADS slots and gives slot 0 to the calling thread.
// Called once by main before any other thread exists.
void threads_init(void);

void thread_report(thread_repo_t *repo);

// The calling thread's slot index, its client identifier, and setting it.
// The first look-up of a thread scans the table under threadlistlock; its
// index is kept in the thread afterwards. A thread without a slot is a fatal
// stop.
int thread_find(void);
uint32_t thread_get_clientid(void);
void thread_set_clientid(uint32_t id);

// The totals of ended workers and the mutex that guards them: global's
// once it exists, else threads_global's.
void rusage_totals(pthread_mutex_t **lock, struct rusage **usage);

// Adds the calling thread's own resource usage to the totals.
void rusage_update(void);

// Start a detached thread running start(arg) in the lowest free slot
// (state THREAD_SERVICE, connection arg). thread_create_internal() is for
// service threads (10 MiB stack, advice line when the table is full);
// thread_create() for workers and prefetch threads (max_opt_stack bytes,
// silent when the table is full). Both return the slot index or -1.
int thread_create_internal(void *(*start)(void *), void *arg);
int thread_create(void *(*start)(void *), void *arg);

// The end of a thread that ends before the process does (a worker): the
// calling thread releases the TLS library's state of the thread (its error
// queue and the like) under the exit gate. The library's exit-time clean-up
// frees the state of every thread that still has one, so a thread that
// freed its own while that clean-up ran would free a block twice: the first
// start of a thread registers, after the library's own exit handler, one
// that closes the gate for good, and a thread that ends from then on waits
// at the gate until the process is gone. Signals are blocked meanwhile, so
// a handler that ends the process never runs in a thread holding the gate.
void thread_end(void);

// The calling thread gives its own slot back: the text copies are freed, the
// state becomes THREAD_FREE, connection and request count are cleared, and
// the thread forgets its kept index. The caller holds threadlistlock (a
// worker's end path adds its resource usage under the same hold). The thread
// must not log afterwards.
void thread_slot_free(void);

// Test seams.
//
// thread_test_claim(from): gives the calling thread, which was started
// outside thread_create(), the lowest free slot at index from or above
// (state THREAD_SERVICE, client identifier 0). Returns 1 when it claimed
// one, 0 when the thread has a slot already, -1 when none is free.
int thread_test_claim(int from);
// The look-up without the kept index: under threadlistlock, the first slot
// from slot 0 upward that is in use by the calling thread, or -1. Every
// first look-up of a thread runs it.
int thread_scan(void);
// The call that starts a thread: pthread_create. Tests replace it to make a
// start fail.
extern int (*thread_pthread_create)(pthread_t *, const pthread_attr_t *,
                                    void *(*)(void *), void *);
