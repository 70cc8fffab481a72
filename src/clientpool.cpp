// The client pool: idle client connections, the wake-up pipe and the poll
// thread.
#include "clientpool.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "compat.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "globals.h"
#include "log.h"
#include "mem.h"
#include "perflog.h"
#include "socket.h"
#include "threads.h"
#include "worker.h"

// Guarded by the incoming_lock of the pool (there is one per process).
int new_client = 0;
int wakepipe_calls = 0;

static void clientpool_timeouts_default(CONNECTION_T *connection)
{
    general_timeout(connection);
    general_keeptimeout(connection);
}

void (*clientpool_timeouts)(CONNECTION_T *connection) = clientpool_timeouts_default;

static time_t clientpool_clock_default(void)
{
    return time(nullptr);
}

time_t (*clientpool_clock)(void) = clientpool_clock_default;

ClientPool::ClientPool()
    : wakepipe{ -1, -1 }, pollset(nullptr), pollentry(nullptr), pollcapacity(0)
{
    pthread_mutex_init(&idle_lock, nullptr);
    pthread_mutex_init(&incoming_lock, nullptr);

    if (pipe2(wakepipe, O_CLOEXEC) != 0) {
        int err = errno;

        putlog(LOG_ERROR, "[system: pipe:%d:%s], in %s, client pool failed to create wakepipe",
               err, strerror(err), "ClientPool");
        wakepipe[0] = wakepipe[1] = -1;
        return;
    }
    // A full pipe already wakes the poll thread: a worker returning a
    // connection must never wait on it.
    fcntl(wakepipe[1], F_SETFL, fcntl(wakepipe[1], F_GETFL) | O_NONBLOCK);
}

static void clientpool_list_close(std::list<clientpool_t *> &list)
{
    for (clientpool_t *entry : list) {
        net_close(entry->connection);
        free(entry);
    }
    list.clear();
}

ClientPool::~ClientPool()
{
    pthread_mutex_lock(&idle_lock);
    pthread_mutex_lock(&incoming_lock);
    clientpool_list_close(incoming);
    clientpool_list_close(idle);
    pthread_mutex_unlock(&incoming_lock);
    pthread_mutex_unlock(&idle_lock);

    if (wakepipe[0] != -1)
        close(wakepipe[0]);
    if (wakepipe[1] != -1)
        close(wakepipe[1]);
    free(pollset);
    free(pollentry);
    pthread_mutex_destroy(&idle_lock);
    pthread_mutex_destroy(&incoming_lock);
}

void ClientPool::Add(CONNECTION_T *connection)
{
    clientpool_t *entry;
    int slot;

    clientpool_timeouts(connection);

    if (connection->requests == 0) {
        pthread_mutex_lock(&incoming_lock);
        new_client++;
        pthread_mutex_unlock(&incoming_lock);

        thread_set_clientid(connection->clientid);
        slot = process_new(connection);
        putlog(LOG_DEBUG, "network: new connection thread: %d", slot);
        if (slot < 0)
            net_close(connection);
        return;
    }

    entry = static_cast<clientpool_t *>(xmalloc(sizeof(clientpool_t)));
    // The line number is part of the fatal message's fixed text.
    if (entry == nullptr)
        fatal_alloc("src/clientpool", 59, "Add", sizeof(clientpool_t));
    entry->connection = connection;
    entry->since = clientpool_clock();

    // One byte per pass is enough: the first connection queued since the
    // last collection writes it; later ones find the poll thread woken (or
    // about to collect) and write nothing, so no pass runs only to drain a
    // byte.
    pthread_mutex_lock(&incoming_lock);
    incoming.push_back(entry);
    bool wake = wakepipe_calls == 0;
    wakepipe_calls++;
    pthread_mutex_unlock(&incoming_lock);

    if (wake)
        Wakeup();
}

void ClientPool::Wakeup()
{
    char byte = 0;

    if (wakepipe[1] != -1 && write(wakepipe[1], &byte, 1) != 1) {
        // EAGAIN: the pipe is full, so the poll thread wakes anyway.
    }
}

void ClientPool::Poll()
{
    for (;;)
        Pass();
}

// The poll set and its entry table hold at least count slots.
void ClientPool::pollset_reserve(size_t count)
{
    size_t capacity = pollcapacity;

    if (count <= capacity)
        return;
    if (capacity == 0)
        capacity = 64;
    while (capacity < count)
        capacity *= 2;

    pollset = static_cast<struct pollfd *>(xrealloc(pollset, capacity * sizeof(*pollset)));
    pollentry = static_cast<clientpool_t **>(xrealloc(pollentry, capacity * sizeof(*pollentry)));
    if (pollset == nullptr || pollentry == nullptr)
        FATAL_ALLOC(capacity * sizeof(*pollset));
    pollcapacity = capacity;
}

// What is left of an idle connection's limit at now: its request time-out
// while it has served no request, else its keep-alive time-out.
static long clientpool_limit(const clientpool_t *entry)
{
    const CONNECTION_T *connection = entry->connection;

    return connection->requests == 0 ? connection->timeout : connection->keeptimeout;
}

// The collection of a pass: moves incoming to idle, builds the poll set and
// returns the poll time-out in seconds. *saved_new gets the new-client
// count of the period, *polled the slots of the poll set.
int ClientPool::pass_collect(time_t now, int *saved_new, size_t *polled)
{
    long timeout = CLIENT_POOL_TIMEOUT;
    size_t n = 1;

    pthread_mutex_lock(&idle_lock);
    pthread_mutex_lock(&incoming_lock);
    if (wakepipe_calls > 0)
        idle.splice(idle.end(), incoming);
    *saved_new = new_client;
    new_client = 0;
    wakepipe_calls = 0;
    pthread_mutex_unlock(&incoming_lock);

    pollset_reserve(idle.size() + 1);
    pollset[0].fd = wakepipe[0];
    pollset[0].events = POLLIN;
    pollset[0].revents = 0;

    for (clientpool_t *entry : idle) {
        long left = clientpool_limit(entry) - static_cast<long>(now - entry->since);

        pollset[n].fd = entry->connection->client != nullptr ? entry->connection->client->fd : -1;
        pollset[n].events = POLLIN | POLLRDHUP;
        pollset[n].revents = 0;
        pollentry[n] = entry;
        n++;
        if (left < timeout)
            timeout = left;
    }
    *polled = n;
    pthread_mutex_unlock(&idle_lock);

    if (timeout <= 0)
        timeout = 1;
    if (timeout > INT_MAX / 1000)
        timeout = INT_MAX / 1000;
    return static_cast<int>(timeout);
}

// The wake-up of a pass: takes one byte from the pipe.
void ClientPool::pass_wakeup(size_t idle_count)
{
    char byte;
    ssize_t rc = read(wakepipe[0], &byte, 1);

    if (rc < 0) {
        int err = errno;

        putlog(LOG_ERROR, "[system: read:%d:%s], in %s, client pool failed to read from wakepipe",
               err, strerror(err), "Poll");
        putlog(LOG_ALWAYS, "system unstable, please restart the service");
        return;
    }
    putlog(LOG_DEBUG, "client pool: size:%d poll received wakeup %d signals",
           static_cast<int>(idle_count), static_cast<int>(rc));
}

// A readable idle client that has closed its side with nothing left to
// read: it is gone, and no worker is needed to find that out.
static bool clientpool_peer_gone(const CONNECTION_T *connection, short revents)
{
    int waiting = 0;

    if (!(revents & POLLRDHUP) || connection->client == nullptr)
        return false;
    if (ioctl(connection->client->fd, FIONREAD, &waiting) != 0)
        return false;
    return waiting == 0;
}

// The walk of a pass over idle after the poll. Only this thread adds to
// idle, and others only remove from it (Clean), so the entries still there
// appear in the poll set in the same order. Returns the thread-start
// failures.
int ClientPool::pass_walk(time_t now, size_t polled)
{
    size_t k = 1;
    int failures = 0;

    pthread_mutex_lock(&idle_lock);
    for (auto it = idle.begin(); it != idle.end();) {
        clientpool_t *entry = *it;
        CONNECTION_T *connection = entry->connection;
        short revents = 0;
        bool leave = true;

        while (k < polled && pollentry[k] != entry)
            k++;
        if (k < polled)
            revents = pollset[k].revents;

        if (clientpool_peer_gone(connection, revents))
            revents = POLLHUP;

        thread_set_clientid(connection->clientid);
        if (revents & POLLIN) {
            if (process_new(connection) < 0) {
                net_close(connection);
                failures++;
            }
        } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (connection->client != nullptr)
                connection->client->hungup = true;
            net_close(connection);
        } else if (now - entry->since >= clientpool_limit(entry)) {
            net_close(connection);
        } else {
            leave = false;
        }
        thread_set_clientid(0);

        if (leave) {
            free(entry);
            it = idle.erase(it);
        } else {
            ++it;
        }
    }
    pthread_mutex_unlock(&idle_lock);
    return failures;
}

void ClientPool::Pass()
{
    time_t now = clientpool_clock();
    int saved_new = 0, timeout, rc, failures;
    size_t polled, idle_count;

    timeout = pass_collect(now, &saved_new, &polled);
    idle_count = polled - 1;

    performance_log->set_clients_in_pool(idle_count);
    if (saved_new > 0)
        performance_log->set_connections_handled(static_cast<uint64_t>(saved_new));

    rc = p_poll(pollset, static_cast<nfds_t>(polled), timeout * 1000);
    if (rc < 0 && errno != EINTR) {
        int err = errno;

        putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, client pool poll failed, socket "
               "unavailable", err, strerror(err), "Poll");
        fd_failure();
        return;
    }

    if (rc > 0 && (pollset[0].revents & POLLIN))
        pass_wakeup(idle_count);

    failures = pass_walk(now, polled);
    if (failures > 0)
        performance_log->set_threading_error(static_cast<uint64_t>(failures));
}

void ClientPool::Clean()
{
    uint32_t saved = thread_get_clientid();

    putlog(LOG_DEBUG, "client pool: load shedding");

    pthread_mutex_lock(&idle_lock);
    for (clientpool_t *entry : idle) {
        thread_set_clientid(entry->connection->clientid);
        net_close(entry->connection);
        thread_set_clientid(saved);
        free(entry);
    }
    idle.clear();
    Wakeup();
    pthread_mutex_unlock(&idle_lock);
}

void ClientPool::show_connections(Filebuf *filebuf)
{
    time_t now = clientpool_clock();
    int row = 0;

    pthread_mutex_lock(&idle_lock);
    filebuf->Addf("<table class=\"list\">\n");
    filebuf->Addf("<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b>"
                  "</td></tr>\n");
    filebuf->Addf("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td>"
                  "<td>Idle</td></tr>\n");
    for (const clientpool_t *entry : idle) {
        const CONNECTION_T *connection = entry->connection;

        filebuf->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                      row % 2 == 0 ? "listeven" : "listodd", connection->clientid,
                      connection_ip(connection), connection->requests,
                      static_cast<int>(now - entry->since));
        row++;
    }
    filebuf->Addf("</table>\n");
    pthread_mutex_unlock(&idle_lock);
}

void ClientPool::load_shedding()
{
    uint32_t saved = thread_get_clientid();

    putlog(LOG_DEBUG, "client pool: load shedding");

    pthread_mutex_lock(&idle_lock);
    while (!idle.empty() &&
           MAXTHREADS / (static_cast<int>(idle.size()) + 1) < overload_factor) {
        clientpool_t *entry = idle.front();

        idle.pop_front();
        thread_set_clientid(entry->connection->clientid);
        net_close(entry->connection);
        thread_set_clientid(saved);
        free(entry);
    }
    pthread_mutex_unlock(&idle_lock);
}

void *clientpool_thread(void *argument)
{
    (void)argument;
    clientpool_get()->Poll();
}

ClientPool *clientpool_get(void)
{
    if (global != nullptr && global->clientpool != nullptr)
        return global->clientpool;

    static ClientPool *fallback = new ClientPool();
    return fallback;
}
