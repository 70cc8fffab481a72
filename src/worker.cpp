// Worker threads and the end of a request.
#include "worker.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <poll.h>

#include "cache.h"
#include "clientpool.h"
#include "compat.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "limits.h"
#include "log.h"
#include "mem.h"
#include "perflog.h"
#include "htmlstream.h"
#include "request.h"
#include "serverpool.h"
#include "socket.h"
#include "threads.h"
#include "urlcommand.h"

void (*worker_handle_request)(CONNECTION_T *connection) = handle_request;

int (*worker_cond_timedwait)(pthread_cond_t *cond, pthread_mutex_t *mutex,
                             const struct timespec *deadline) = pthread_cond_timedwait;

int worker_keepalive_grace_ms = WORKER_KEEPALIVE_GRACE_MS;

// The slots in use: MAXTHREADS bounded to the table.
static int worker_slot_limit(void)
{
    if (MAXTHREADS < 1)
        return 1;
    if (MAXTHREADS > THREADS_MAX)
        return THREADS_MAX;
    return MAXTHREADS;
}

int process_new(CONNECTION_T *connection)
{
    int limit = worker_slot_limit();

    pthread_mutex_lock(&threadlistlock);
    for (int i = 0; i < limit; i++) {
        if (threads[i].state != THREAD_IDLE)
            continue;
        connection->slot = i;
        threads[i].connection = connection;
        threads[i].state = THREAD_SERVICE;
        pthread_cond_signal(&threads[i].cond);
        pthread_mutex_unlock(&threadlistlock);
        return i;
    }
    pthread_mutex_unlock(&threadlistlock);

    return thread_create(process_entry, connection);
}

int worker_keepalive_wait(int maxthreads, int slot, int pool_timeout, int factor)
{
    uint64_t slots, index, numerator, divisor, wait;

    if (maxthreads <= 0 || pool_timeout <= 0 || slot < 0 || slot >= maxthreads)
        return 0;

    slots = static_cast<uint64_t>(maxthreads);
    index = static_cast<uint64_t>(slot);
    numerator = (slots - index) * static_cast<uint64_t>(pool_timeout);
    if (factor <= 0)
        divisor = slots + index;
    else
        divisor = slots + index * static_cast<uint64_t>(factor);

    wait = numerator / divisor;
    if (wait > static_cast<uint64_t>(INT_MAX / 1000))
        wait = INT_MAX / 1000;
    return static_cast<int>(wait);
}

// The cache entry of a failed transfer is invalidated, any other is
// closed.
void worker_cache_release(CONNECTION_T *connection)
{
    CACHEMAP *entry = connection->cache_entry;
    bool fetched = (connection->flags & CONN_FETCHED) != 0;

    if (connection->flags & CONN_FAILED) {
        putlog(LOG_WARNING, "[IP:%s] process: transfer failed", connection->ip);
        connection->keepalive_server = 0;
        connection->keepalive_client = 0;
        if (entry != nullptr && cache_section != nullptr)
            cache_section->invalidate(entry);
        connection->cache_entry = nullptr;
        connection->cache_hit = CacheHit();
        return;
    }

    connection->cache_hit = CacheHit();
    if (entry == nullptr)
        return;
    if (cache_section != nullptr) {
        if (fetched)
            cache_section->flag_unset(entry, CACHE_BUFFERWAIT);
        cache_section->cache_close(entry, fetched);
    }
    connection->cache_entry = nullptr;
}

// A server connection the server keeps open goes to the server
// pool, under the peer proxy's address when the request went through an
// HTTP proxy, else under the request's host and port.
void worker_server_release(CONNECTION_T *connection)
{
    Socket *server = connection->server;
    HEADER *request = connection->request;
    const char *host;
    int port;

    if (server == nullptr)
        return;
    connection->server = nullptr;

    if (connection->keepalive_server != 1 || request == nullptr) {
        delete server;
        return;
    }

    if (connection->forward_type == FORWARD_HTTP_PROXY) {
        host = connection->forward_host != nullptr ? connection->forward_host : request->host;
        port = connection->forward_port;
    } else {
        host = request->host;
        port = request->port;
    }
    serverpool_get()->Add(server, request->scheme, host, port, request->url_user,
                          request->url_password, connection->server_owner);
}

// The end of a request: everything that belongs to the request is released
// or reset.
static void worker_request_end(CONNECTION_T *connection)
{
    performance_log->set_requests_completed(1);

    if (connection->server_bytes != 0 && connection->download_allowance == 0)
        putlog(LOG_LIMITS, "[IP:%s] process: transfer prematurely terminated due to "
               "transfer limit restrictions", connection->ip);

    limits_update(connection);

    worker_cache_release(connection);

    url_command_free(connection->url_commands);
    connection->url_commands = nullptr;
    htmlstream_free(connection->htmlstream);
    connection->htmlstream = nullptr;
    delete connection->body;
    connection->body = nullptr;

    worker_server_release(connection);

    free(connection->forward_host);
    connection->forward_host = nullptr;
    connection->response = nullptr;
    connection->variables.clear();
    connection->profiles.clear();
    connection->dirlist.clear();
    connection->dn.clear();
    connection->permissions = 0;
    http_header_free(connection->request);
    connection->request = nullptr;
    for (int i = 0; i < CATEGORY_SCORES; i++)
        connection->category_scores[i] = -1;

    putlog(LOG_DEBUG, "process: keepalive_client = %s",
           connection->keepalive_client == 1 ? "TRUE" : "FALSE");
}

// Whether the client's next request becomes readable within the grace
// wait. A client that keeps its connection busy sends the next request one
// round trip after our answer; taking it here spares the hand-over to the
// client pool's thread and back to a worker.
static bool worker_next_request_soon(Socket *client)
{
    struct pollfd pfd;

    if (worker_keepalive_grace_ms <= 0 || client->fd == -1)
        return false;
    pfd.fd = client->fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    return p_poll(&pfd, 1, worker_keepalive_grace_ms) > 0;
}

// Whether the next request arrived within wait seconds (or, with no wait
// of whole seconds, within the grace wait): its first bytes are then held
// in the socket's input buffer.
static bool worker_next_request(Socket *client, int wait)
{
    if (wait == 0 && !worker_next_request_soon(client))
        return false;
    return client->Read(nullptr, -1, wait) > 0;
}

// Serves requests on connection until it is closed or handed to the client
// pool; the thread owns it until then.
static void worker_serve(CONNECTION_T *connection)
{
    for (;;) {
        int wait;

        thread_set_clientid(connection->clientid);
        worker_handle_request(connection);
        worker_request_end(connection);

        if (connection->flags & CONN_NOCLIENT) {
            net_close(connection);
            return;
        }

        connection->requests++;
        connection->flags = 0;
        if (connection->client != nullptr)
            connection->client->Flush();

        if (connection->keepalive_client == 0 || connection->client == nullptr) {
            net_close(connection);
            return;
        }

        connection->keepalive_client = 0;
        wait = worker_keepalive_wait(MAXTHREADS, connection->slot, CLIENT_POOL_TIMEOUT,
                                     overload_factor);

        if (connection->client->Pending())
            continue;
        if (worker_next_request(connection->client, wait))
            continue;

        clientpool_get()->Add(connection);
        return;
    }
}

// The slot's copies of the last request; the caller holds threadlistlock.
static void worker_slot_texts_free(thread_slot_t *slot)
{
    free(slot->method);
    free(slot->url);
    free(slot->ip);
    slot->method = nullptr;
    slot->url = nullptr;
    slot->ip = nullptr;
}

// Waits THREAD_TIMEOUT seconds for process_new to hand this worker a
// connection. Whatever the wait returns, a connection found in the slot is
// served: it may have been stored at the very instant the wait timed out.
// Null when the slot holds none: the slot has then been given back and the
// thread must end without logging.
static CONNECTION_T *worker_idle_wait(int index)
{
    thread_slot_t *slot = &threads[index];
    CONNECTION_T *connection;
    struct timespec deadline;

    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += THREAD_TIMEOUT;

    pthread_mutex_lock(&threadlistlock);
    worker_slot_texts_free(slot);
    slot->state = THREAD_IDLE;
    slot->connection = nullptr;
    slot->requests = 0;

    worker_cond_timedwait(&slot->cond, &threadlistlock, &deadline);

    connection = slot->connection;
    if (connection != nullptr) {
        slot->connection = nullptr;
        slot->state = THREAD_BUSY;
        pthread_mutex_unlock(&threadlistlock);
        return connection;
    }

    rusage_update();
    thread_slot_free();
    pthread_mutex_unlock(&threadlistlock);
    // The load that made this worker is over: the pages of long object maps
    // nobody reads leave the resident set, and the free memory it and the
    // other ended workers left in the allocator goes back to the system.
    cache_idle_release();
    mem_trim();
    return nullptr;
}

void *process_entry(void *argument)
{
    CONNECTION_T *connection = static_cast<CONNECTION_T *>(argument);
    int index = thread_find();

    connection->slot = index;
    while (connection != nullptr) {
        worker_serve(connection);
        connection = worker_idle_wait(index);
    }
    thread_end();
    return nullptr;
}
