// ClientPool: the client connections that are open but not being served.
//
// A new connection is handed to a worker at once (Add); a connection that
// returns after a request waits in the pool until the client sends its next
// request, goes away, or stays idle past its limit. One thread, the client
// pool thread (clientpool_thread running Poll), watches every idle
// connection in a single poll together with a wake-up pipe.
//
// One pool per process, made by system construction into global->clientpool
// and never freed; clientpool_get() reaches it.
//
// Locks: idle_lock guards idle; incoming_lock guards incoming and the two
// counters. Lock order: idle_lock before incoming_lock. Writers of incoming
// (the main thread, workers) take only incoming_lock. The pool owns the
// connections in its lists: only the poll thread (or Clean) touches them
// until they are handed to a worker or closed.
#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <poll.h>
#include <pthread.h>

struct CONNECTION_T;
class Filebuf;

// One pooled connection. Made by Add (xmalloc) when the connection returns,
// freed when it leaves the pool. Guarded by the lock of the list holding it.
struct clientpool_t {
    CONNECTION_T *connection;
    time_t since;             // when it entered the pool, seconds
};

class ClientPool {
public:
    // Both lists empty, the locks made, the wake-up pipe created
    // (close-on-exec; the write end does not block).
    ClientPool();
    // Empties both lists, closing their connections, and closes the pipe.
    ~ClientPool();

    ClientPool(const ClientPool &) = delete;
    ClientPool &operator=(const ClientPool &) = delete;

    // Takes a connection: a new one (requests 0) goes to a worker at once
    // and is closed when none can be had; a returning one is queued in
    // incoming and the poll thread is woken.
    void Add(CONNECTION_T *connection);
    // Writes one byte to the wake-up pipe.
    void Wakeup();
    // The poll thread's loop: Pass() for ever.
    [[noreturn]] void Poll();
    // One pass of the poll thread: moves incoming to idle, polls, hands
    // readable connections to workers and closes the dead and the expired.
    void Pass();
    // Closes every idle connection (descriptor exhaustion, SIGHUP).
    // Connections still in incoming are left to the next pass.
    void Clean();
    // Appends the HTML table of the idle connections.
    void show_connections(Filebuf *filebuf);
    // Closes the oldest idle connections while MAXTHREADS / (idle + 1) is
    // below overload_factor.
    void load_shedding();

    int wakepipe[2];                      // read end, write end
    pthread_mutex_t idle_lock;
    std::list<clientpool_t *> idle;       // watched by the poll thread
    pthread_mutex_t incoming_lock;
    std::list<clientpool_t *> incoming;   // returned since the last pass

private:
    // The poll set of a pass and the entry behind each of its slots after
    // the first (the pipe). Reused from pass to pass; only the poll thread
    // touches them.
    struct pollfd *pollset;
    clientpool_t **pollentry;
    size_t pollcapacity;

    void pollset_reserve(size_t count);
    int pass_collect(time_t now, int *saved_new, size_t *polled);
    void pass_wakeup(size_t idle_count);
    int pass_walk(time_t now, size_t polled);
};

// New connections handed to workers, and connections queued, since the
// last pass. Process-wide; guarded by the pool's incoming_lock.
extern int new_client;
extern int wakepipe_calls;

// Body of the client pool thread (thread_create_internal; argument unused):
// Poll() on the process-wide pool. Never returns.
void *clientpool_thread(void *argument);

// The process-wide pool: global->clientpool once system construction made
// it; before that (tools, tests, early start-up) a pool of its own, made on
// first use and never freed.
ClientPool *clientpool_get(void);

// Test seams. Not run-time features.
//
// clientpool_timeouts: stores the request and keep-alive time-outs in a
// connection entering Add (default: the general section's getters, or 60
// and 60 while no general section exists).
extern void (*clientpool_timeouts)(CONNECTION_T *connection);
// clientpool_clock: the clock of the pool's ages, time().
extern time_t (*clientpool_clock)(void);
