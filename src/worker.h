// Worker threads: serving a client connection request after request, the
// end of each request, and the waits between requests and between
// connections.
//
// process_new() gives a connection to an idle worker or starts a new one;
// the worker runs process_entry(), serves requests with handle_request(),
// does the end-of-request work, and then serves the next request itself
// (when it is buffered or arrives within the keep-alive wait), hands the
// connection to the client pool, or closes it. A worker without a
// connection waits THREAD_TIMEOUT seconds to be handed one and ends when
// none comes. A worker's slot in the thread table is its only record; every
// slot field is guarded by threadlistlock, which is never held while a
// request is served, while a connection is closed, or while logging.
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>

struct CONNECTION_T;

// Hands connection to the first idle worker (from slot 0 up) or starts a
// new one. The slot index, or -1 when no worker could be had (the caller
// then closes the connection).
int process_new(CONNECTION_T *connection);

// Body of a worker thread (thread_create(process_entry, connection)).
// The thread ends inside it.
void *process_entry(void *argument);

// Seconds a worker in slot waits for the next request of a kept-alive
// connection: (maxthreads - slot) * pool_timeout / (maxthreads + slot *
// factor) in unsigned 64-bit arithmetic; a factor of 0 or less gives the
// divisor maxthreads + slot. Bounded so that it fits a poll in
// milliseconds.
int worker_keepalive_wait(int maxthreads, int slot, int pool_timeout, int factor);

// Milliseconds a worker waits for the next request of a kept-alive
// connection when worker_keepalive_wait() gives no whole second. A busy
// client's next request comes one round trip after the answer: tens of
// microseconds on a quiet LAN, but with hundreds of busy connections on a
// loaded host a quarter of them come after 5 ms and nearly all (99.3 %)
// within 50. Every request that misses the wait pays the hand-over to the
// client pool's thread and back to another worker (about three context
// switches instead of one, and milliseconds of wake-ups under load). An
// idle connection goes to the client pool after this wait, so a worker is
// held at most this long per connection that falls idle.
constexpr int WORKER_KEEPALIVE_GRACE_MS = 50;

// The end of a request's exchange, shared with the prefetcher's own
// connections. worker_cache_release: under CONN_FAILED the cache entry is
// invalidated and both keep-alives dropped, any other entry is closed (as
// finished when the body came from the network); the entry is cleared.
// worker_server_release: a server socket the server keeps alive
// (keepalive_server 1) goes to the server pool under the request's scheme,
// user and password and its host and port (the HTTP peer's for
// FORWARD_HTTP_PROXY), any other is destroyed; the slot is cleared.
void worker_cache_release(CONNECTION_T *connection);
void worker_server_release(CONNECTION_T *connection);

// Test seams. Not run-time features.
//
// worker_handle_request: what serves one request (default handle_request).
extern void (*worker_handle_request)(CONNECTION_T *connection);
// worker_cond_timedwait: the idle wait (default pthread_cond_timedwait).
extern int (*worker_cond_timedwait)(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                    const struct timespec *deadline);
// worker_keepalive_grace_ms: the grace wait (default
// WORKER_KEEPALIVE_GRACE_MS; 0 = none).
extern int worker_keepalive_grace_ms;
