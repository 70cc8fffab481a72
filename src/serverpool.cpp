// ServerPool: the process-wide pool of idle server connections, and the
// thread that drops the stale ones.
#include "serverpool.h"

#include <cstring>
#include <poll.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "compat.h"
#include "general.h"
#include "global.h"
#include "log.h"
#include "mem.h"
#include "perflog.h"
#include "socket.h"
#include "stats.h"

// Pool size and time-out while no general section exists (tools, tests,
// early start-up): the section's own defaults.
#define SERVERPOOL_SIZE_DEFAULT 20
#define SERVERPOOL_TIMEOUT_DEFAULT 60

// Pause of the cleaner thread before each pass, in seconds.
#define SERVERPOOL_CLEAN_INTERVAL 10

int warn_level = 0;

static time_t serverpool_time(void)
{
    return time(nullptr);
}

time_t (*serverpool_clock)(void) = serverpool_time;
unsigned (*serverpool_sleep)(unsigned seconds) = sleep;

static int serverpool_size(void)
{
    if (general_section == nullptr)
        return SERVERPOOL_SIZE_DEFAULT;
    return general_section->poolsize_get();
}

static int serverpool_timeout(void)
{
    if (general_section == nullptr)
        return SERVERPOOL_TIMEOUT_DEFAULT;
    return general_section->pooltimeout_get();
}

// Counts a "hit" or a "miss" in the global statistics, once they exist.
static void serverpool_count(const char *counter)
{
    if (global != nullptr && global->stats != nullptr)
        global->stats->Increment("connection pool", counter);
}

// Text of an optional string in a log line.
static const char *serverpool_text(const char *s)
{
    return s != nullptr ? s : "(null)";
}

// The advice that the pool is too small for its traffic, naming the route
// of the entry that made it overflow: scheme://host:port, with the URL's
// login before the host only when the request carried a user.
static void serverpool_warn(int count, const char *scheme, const char *host, int port,
                            const char *user, const char *password)
{
    std::string login;

    if (user != nullptr) {
        login = user;
        if (password != nullptr)
            login.append(":").append(password);
        login += "@";
    }
    putlog(LOG_ALWAYS, "Connection Pool: size:%d is inadequate, users accessing "
           "%s://%s%s:%d could report problems, consider increasing this, "
           "else reduce Connection Pool Timeout",
           count, scheme, login.c_str(), host, port);
}

static char *serverpool_copy(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

// Frees an entry and its strings; the socket is left to the caller.
static void serverpool_entry_free(serverpool_t *entry)
{
    free(entry->scheme);
    free(entry->host);
    free(entry->user);
    free(entry->password);
    free(entry);
}

// Frees an entry and closes and releases its socket.
static void serverpool_entry_drop(serverpool_t *entry)
{
    delete entry->socket;
    serverpool_entry_free(entry);
}

// Whether entry serves the route and owner asked for. Credentials compare
// byte for byte: a login differing only in letter case is another account.
static bool serverpool_match(const serverpool_t *entry, const char *scheme,
                             const char *host, int port, const char *user,
                             const char *password, uint32_t owner)
{
    if (entry->owner != owner || entry->port != port)
        return false;
    if (strcasecmp(entry->host, host) != 0 || strcasecmp(entry->scheme, scheme) != 0)
        return false;

    if (user != nullptr) {
        if (entry->user == nullptr || strcmp(entry->user, user) != 0)
            return false;
        if (entry->password == nullptr || password == nullptr)
            return false;
        return strcmp(entry->password, password) == 0;
    }

    if (entry->user != nullptr)
        return false;
    if (entry->password == nullptr || password == nullptr)
        return true;
    return strcmp(entry->password, password) == 0;
}

// Whether an idle server socket still carries something: bytes left in
// its buffer after the answer's end, or input (bytes, or the server's
// close) arrived since. Such a socket would hand the next request the
// rest of an earlier answer; it is closed, never pooled or reused.
// FTP control connections are exempt: their replies are read by code, so
// a late reply left on an idle one is skipped by the next command's wait,
// and one the server closed is logged into anew.
static bool serverpool_unclean(Socket *socket, const char *scheme)
{
    if (strcasecmp(scheme, "ftp") == 0)
        return false;
    if (socket == nullptr || socket->fd < 0 || socket->hungup || socket->Pending())
        return true;
    struct pollfd pfd = { socket->fd, POLLIN | POLLRDHUP, 0 };
    return p_poll(&pfd, 1, 0) != 0;
}

// Whether a socket offered to the pool is refused at once: what it holds
// itself, without asking the kernel. Input that reached the descriptor is
// found by the check every Find makes before it hands a socket out, which
// is the one that counts: a socket is pooled and taken again at every
// keep-alive request, and one system call of the two is spared.
static bool serverpool_refused(Socket *socket, const char *scheme)
{
    if (strcasecmp(scheme, "ftp") == 0)
        return false;
    return socket == nullptr || socket->fd < 0 || socket->hungup || socket->Pending();
}

ServerPool::ServerPool()
{
    pthread_mutex_init(&mutex, nullptr);
}

ServerPool::~ServerPool()
{
    pthread_mutex_lock(&mutex);
    CleanUnlocked(1);
    // pinned entries survive cleaning; the pool owns their sockets too
    for (serverpool_t *entry : list)
        serverpool_entry_drop(entry);
    list.clear();
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
}

void ServerPool::Add(Socket *socket, const char *scheme, const char *host,
                     int port, const char *user, const char *password,
                     uint32_t owner)
{
    serverpool_t *entry, *dropped = nullptr;
    int count, size;
    bool warn = false;

    if (owner != SERVERPOOL_ANY_OWNER)
        putlog(LOG_ALWAYS, "debug: added secured socket [%d] to pool: %s:%d",
               (int)owner, host, port);

    if (serverpool_refused(socket, scheme)) {
        putlog(LOG_DEBUG, "Connection Pool: not pooled, input left: %s:%d", host, port);
        delete socket;
        return;
    }

    size = serverpool_size();

    // The entry is made, and a dropped one closed, outside the mutex: every
    // keep-alive request of every worker passes through it.
    entry = (serverpool_t *)xmalloc(sizeof(serverpool_t));
    entry->socket = socket;
    entry->added = serverpool_clock();
    entry->scheme = xstrdup(scheme);
    entry->host = xstrdup(host);
    entry->user = serverpool_copy(user);
    entry->password = serverpool_copy(password);
    entry->port = port;
    entry->owner = owner;

    pthread_mutex_lock(&mutex);
    count = (int)list.size();
    if (count >= size && count > 0) {
        dropped = list.front();
        list.pop_front();
        if (count != warn_level) {
            warn_level = count;
            warn = true;
        }
    }
    list.push_back(entry);
    pthread_mutex_unlock(&mutex);

    if (dropped != nullptr)
        serverpool_entry_drop(dropped);
    if (warn)
        serverpool_warn(count, scheme, host, port, user, password);
}

Socket *ServerPool::Find(const char *scheme, const char *host, int port,
                         const char *user, const char *password, uint32_t owner)
{
    serverpool_t *found = nullptr;
    Socket *socket;

    // The entry leaves the list under the mutex; its check asks the kernel,
    // so it is made after the mutex is released.
    for (;;) {
        pthread_mutex_lock(&mutex);
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (!serverpool_match(*it, scheme, host, port, user, password, owner))
                continue;
            found = *it;
            list.erase(it);
            break;
        }
        pthread_mutex_unlock(&mutex);
        if (found == nullptr || !serverpool_unclean(found->socket, found->scheme))
            break;
        // Input that arrived while it was idle: closed, the next one tried.
        serverpool_entry_drop(found);
        found = nullptr;
    }

    if (found == nullptr) {
        serverpool_count("miss");
        putlog(LOG_DEBUG, "Connection Pool: miss: %s://%s:*@%s:%d ",
               scheme, serverpool_text(user), host, port);
        return nullptr;
    }

    socket = found->socket;
    serverpool_entry_free(found);

    performance_log->set_connection_pool_hit(1);
    serverpool_count("hit");
    putlog(LOG_DEBUG, "Connection Pool: hit: %s://%s:*@%s:%d ",
           scheme, serverpool_text(user), host, port);
    return socket;
}

void ServerPool::Clean(int flag)
{
    pthread_mutex_lock(&mutex);
    CleanUnlocked(flag);
    pthread_mutex_unlock(&mutex);
}

void ServerPool::CleanUnlocked(int flag)
{
    int count, size, number = 0, dropped = 0;
    time_t now, timeout;

    count = (int)list.size();
    performance_log->set_connection_pool_size((uint64_t)count);
    if (count == 0) {
        warn_level = 0;
        return;
    }

    size = serverpool_size();
    timeout = serverpool_timeout();
    now = serverpool_clock();

    for (auto it = list.begin(); it != list.end(); number++) {
        serverpool_t *entry = *it;

        if (entry->owner != SERVERPOOL_ANY_OWNER
            || (now < entry->added + timeout && number <= size && flag == 0)) {
            ++it;
            continue;
        }

        it = list.erase(it);
        serverpool_entry_drop(entry);
        dropped++;
    }

    putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections",
           dropped, number);
    warn_level = 0;
}

int ServerPool::CloseMyTunnel(uint32_t owner)
{
    int dropped = 0;

    if (owner == SERVERPOOL_ANY_OWNER)
        return 0;

    pthread_mutex_lock(&mutex);
    for (auto it = list.begin(); it != list.end();) {
        serverpool_t *entry = *it;

        if (entry->owner != owner) {
            ++it;
            continue;
        }
        it = list.erase(it);
        serverpool_entry_drop(entry);
        dropped++;
    }
    pthread_mutex_unlock(&mutex);

    return dropped;
}

void *serverpool_clean(void *arg)
{
    (void) arg;

    for (;;) {
        serverpool_sleep(SERVERPOOL_CLEAN_INTERVAL);
        serverpool_get()->Clean(0);
    }
    return nullptr;
}

ServerPool *serverpool_get(void)
{
    // made on first use and never freed: threads may still use it at exit
    static ServerPool *fallback = new ServerPool();

    if (global != nullptr && global->serverpool != nullptr)
        return global->serverpool;
    return fallback;
}
