// The network layer: the DNS cache, outgoing connections with SOCKS, and
// the transfer loops.
//
// The DNS cache (global->dnscache) maps a lower-case host name to the
// dotted text of its first IPv4 address. Entries are made by net_dns()
// after a resolver look-up and freed by net_dns(), net_dns_purge() or
// dnscache_clean(); global->dnscache_lock guards the table and every use of
// an entry, and is never held during the resolver call.
//
// net_connect() and the SOCKS exchanges run in the calling worker and touch
// no shared state but the DNS cache and the counters. The transfer loops run
// in the worker that owns the connection; their one shared object is the
// cache entry's reference count, read through CacheSection::refcount() under
// the cache's lock. Each thread moves its blocks through one heap block of
// its own (TransferBlock below), never through its stack.
#include "network.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "globals.h"
#include "hash.h"
#include "listen.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "socket.h"
#include "stats.h"

network_calls_t network_calls = { p_gethostbyname, time, xmalloc, -1 };
const network_calls_t network_calls_default = { p_gethostbyname, time, xmalloc, -1 };

/* ----------------------------------------------------------- counters --- */

// Adds 1 to a counter of the global statistics set (none before
// construction has made it).
static void net_stat(const char *group, const char *counter)
{
    if (global != nullptr && global->stats != nullptr)
        global->stats->Increment(group, counter);
}

/* --------------------------------------------------------- DNS cache --- */

static GLOBAL_T *dns_global(void)
{
    return global != nullptr ? global : global_create();
}

// The cache key: name cut to DNSCACHE_KEY_MAX characters, in lower case.
static void dns_key(const char *name, char key[DNSCACHE_KEY_MAX + 1])
{
    size_t i;

    for (i = 0; i < DNSCACHE_KEY_MAX && name[i] != '\0'; i++)
        key[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
    key[i] = '\0';
}

// A copy of text for a log line, control bytes shown as '?', so that no raw
// line break from a request reaches the log.
static void dns_printable(const char *text, char out[DNSCACHE_KEY_MAX + 1])
{
    size_t i;

    for (i = 0; i < DNSCACHE_KEY_MAX && text[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out[i] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    out[i] = '\0';
}

// A new record holding address (network order). line is the line number
// the fatal stop names for the record and line + 2 for its address block.
static HOSTENT *dns_record(struct in_addr address, int line)
{
    HOSTENT *record = static_cast<HOSTENT *>(network_calls.alloc_call(sizeof(HOSTENT)));

    if (record == nullptr)
        fatal_alloc("src/network", line, "net_dns", sizeof(HOSTENT));
    record->addr = static_cast<char *>(network_calls.alloc_call(sizeof(address.s_addr)));
    if (record->addr == nullptr)
        fatal_alloc("src/network", line + 2, "net_dns", sizeof(address.s_addr));
    memcpy(record->addr, &address.s_addr, sizeof(address.s_addr));
    record->len = sizeof(address.s_addr);
    return record;
}

static void dns_failed(const char *key)
{
    char shown[DNSCACHE_KEY_MAX + 1];

    dns_printable(key, shown);
    performance_log->set_dns_fail(1);
    putlog(LOG_ERROR, "DNS: failed: %s", shown);
}

// A dotted literal: its record, or null (logged and counted as a failed
// look-up) when inet_aton refuses it. Such a name never reaches the
// resolver: 0.0.0.0 would reach the proxy's own host.
static HOSTENT *dns_literal(const char *name)
{
    struct in_addr address;

    if (inet_aton(name, &address) == 0) {
        dns_failed(name);
        return nullptr;
    }
    // The fatal stops of this record name lines 1545 and 1547.
    return dns_record(address, 1545);
}

HOSTENT *net_dns(const char *name)
{
    char key[DNSCACHE_KEY_MAX + 1], shown[DNSCACHE_KEY_MAX + 1];
    char text[INET_ADDRSTRLEN], *copy;
    GLOBAL_T *g;
    HASH_ENTRY *entry;
    HOSTENT *record;
    struct in_addr address;
    time_t now;

    if (name == nullptr || *name == '\0')
        return nullptr;
    if (isip(name))
        return dns_literal(name);

    g = dns_global();
    dns_key(name, key);

    // Only the table work happens under the mutex: the record, the
    // counters and the line come after it.
    pthread_mutex_lock(&g->dnscache_lock);
    now = network_calls.time_call(nullptr);
    entry = hash_search(g->dnscache, key);
    if (entry != nullptr &&
        static_cast<time_t>(entry->time) + DNSCACHE_AGE >= now &&
        inet_aton(static_cast<char *>(entry->value), &address) != 0) {
        pthread_mutex_unlock(&g->dnscache_lock);
        performance_log->set_dns_hit(1);
        net_stat("DNS cache", "hit");
        if (loglevel & LOG_DEBUG) {
            inet_ntop(AF_INET, &address, text, sizeof(text));
            dns_printable(key, shown);
            putlog(LOG_DEBUG, "DNS: cache: hit: %s -> %s", shown, text);
        }
        // The fatal stops of this record name lines 1582 and 1584.
        return dns_record(address, 1582);
    }
    if (entry != nullptr)
        hash_purge(g->dnscache, key);
    pthread_mutex_unlock(&g->dnscache_lock);

    record = network_calls.resolve_call(name);
    if (record == nullptr || record->addr == nullptr || record->len != 4) {
        if (record != nullptr) {
            free(record->addr);
            free(record);
        }
        dns_failed(key);
        return nullptr;
    }
    memcpy(&address.s_addr, record->addr, 4);
    inet_ntop(AF_INET, &address, text, sizeof(text));

    copy = xstrdup(text);
    pthread_mutex_lock(&g->dnscache_lock);
    entry = copy != nullptr ? hash_insert(g->dnscache, key, copy) : nullptr;
    if (entry != nullptr)
        entry->time = static_cast<uint32_t>(now);
    pthread_mutex_unlock(&g->dnscache_lock);
    performance_log->set_dns_miss(1);
    net_stat("DNS cache", "miss");
    if (loglevel & LOG_DEBUG) {
        dns_printable(key, shown);
        putlog(LOG_DEBUG, "DNS: cache: insert: %s -> %s", shown, text);
    }
    return record;
}

void net_dns_purge(const char *name)
{
    char key[DNSCACHE_KEY_MAX + 1], shown[DNSCACHE_KEY_MAX + 1];
    GLOBAL_T *g;

    if (name == nullptr || *name == '\0' || isip(name))
        return;
    dns_key(name, key);
    dns_printable(name, shown);
    putlog(LOG_NETWORK, "purged dns: %s", shown);

    g = dns_global();
    pthread_mutex_lock(&g->dnscache_lock);
    if (hash_search(g->dnscache, key) != nullptr)
        hash_purge(g->dnscache, key);
    pthread_mutex_unlock(&g->dnscache_lock);
}

void dnscache_clean(void *)
{
    GLOBAL_T *g = dns_global();

    pthread_mutex_lock(&g->dnscache_lock);
    hash_expire(g->dnscache, DNSCACHE_AGE);
    pthread_mutex_unlock(&g->dnscache_lock);
}

/* ----------------------------------------------------- outbound: TCP --- */

// Counts and returns a failure result of net_connect.
static int connect_failed(int result)
{
    net_stat("network", "failed connections");
    performance_log->set_connection_fail(1);
    return result;
}

static void connect_options(int fd)
{
    int on = 1, value;

    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (SND_BUF > 0) {
        value = static_cast<int>(SND_BUF / 2);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
    }
    if (TCP_KEEPIDLE_TIME > 0)
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &TCP_KEEPIDLE_TIME, sizeof(int));
    if (TCP_KEEPINTVL_TIME > 0)
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &TCP_KEEPINTVL_TIME, sizeof(int));
    if (TCP_KEEPCNT_COUNTS > 0)
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &TCP_KEEPCNT_COUNTS, sizeof(int));
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Waits for a non-blocking connect to end: 0 when connected, -1 (logged,
// descriptor closed) otherwise.
static int connect_wait(int fd, int timeout)
{
    struct pollfd pfd;
    int result, error = 0;
    socklen_t length = sizeof(error);

    do {
        pfd.fd = fd;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        result = poll(&pfd, 1, timeout < 0 ? -1 : timeout * 1000);
    } while (result == -1 && errno == EINTR);

    if (result != 1 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        error = result == 0 ? ETIMEDOUT : errno;
        if (result == 1)
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        putlog(LOG_ERROR, "network: outbound connection: poll[%d]: %d:%s", result, error,
               strerror(error));
        close(fd);
        return -1;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        putlog(LOG_ERROR, "network: outbound connection: getsockopt: %d:%s", error,
               strerror(error));
        close(fd);
        putlog(LOG_ERROR, "network: socket lost while trying to make a network connection, "
                          "reduce load and restart the service");
        return -1;
    }
    return 0;
}

int net_connect(const char *host, int port, uint32_t bindaddr, int timeout)
{
    struct sockaddr_in local, remote;
    HOSTENT *record;
    char text[INET_ADDRSTRLEN];
    int fd;

    if (host == nullptr || port <= 0)
        return connect_failed(-1);

    record = net_dns(host);
    if (record == nullptr) {
        net_stat("network", "DNS failures");
        return connect_failed(-3);
    }
    memset(&remote, 0, sizeof(remote));
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    memcpy(&remote.sin_addr.s_addr, record->addr, 4);
    hostent_free(record);

    fd = s_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == -1)
        return connect_failed(-2);
    connect_options(fd);

    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = bindaddr;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0) {
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
        putlog(LOG_NETWORK, "error: failed to bind on %s for outgoing connection", text);
    }

    if (connect(fd, reinterpret_cast<struct sockaddr *>(&remote), sizeof(remote)) != 0) {
        if (errno != EINPROGRESS) {
            int error = errno;
            putlog(LOG_ERROR, "network: outbound connection: connect: %d:%s", error,
                   strerror(error));
            close(fd);
            return connect_failed(-2);
        }
        if (connect_wait(fd, timeout) != 0)
            return connect_failed(-2);
    }

    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    net_stat("network", "successful connections");
    performance_log->set_new_connection(1);
    return fd;
}

int net_connect(const char *host, int port, int timeout)
{
    return net_connect(host, port, 0, timeout);
}

int net_connect(const char *host, int port)
{
    return net_connect(host, port, 0, -1);
}

/* ---------------------------------------------------- outbound: SOCKS --- */

// Longest wait of one SOCKS exchange, in milliseconds.
static int socks_timeout_ms(CONNECTION_T *connection)
{
    int seconds;

    if (network_calls.socks_timeout_ms >= 0)
        return network_calls.socks_timeout_ms;
    seconds = general_ctimeout(connection);
    return (seconds > 0 ? seconds : GENERAL_CTIMEOUT_DEFAULT) * 1000;
}

static int64_t socks_clock_ms(void)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads exactly count bytes of a reply part. Stops early at the end of the
// stream, on a failure or when the deadline passes; returns the bytes
// read. Bytes after the part stay in the socket's input buffer.
static int socks_read(Socket *socket, char *buffer, int count, int64_t deadline)
{
    struct pollfd pfd;
    int got = 0, result, wait;

    while (got < count) {
        if (socket->in_count > 0) {
            int want = count - got;
            if (static_cast<uint32_t>(want) > socket->in_count)
                want = static_cast<int>(socket->in_count);
            result = socket->Read(buffer + got, want);
            if (result <= 0)
                return got;
            got += result;
            continue;
        }
        wait = static_cast<int>(deadline - socks_clock_ms());
        if (wait <= 0)
            return got;
        pfd.fd = socket->fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        result = poll(&pfd, 1, wait);
        if (result == -1 && errno == EINTR)
            continue;
        if (result != 1)
            return got;
        if (!(pfd.revents & POLLIN)) {
            socket->hungup = true;
            return got;
        }
        result = socket->Read(buffer + got, count - got);
        if (result <= 0)
            return got;
        got += result;
    }
    return got;
}

static int socks_write(Socket *socket, const void *bytes, int length)
{
    if (socket->Write(bytes, length) < 0)
        return -1;
    socket->Flush();
    return socket->out_count == 0 ? 0 : -1;
}

int proxy_socks4(CONNECTION_T *connection)
{
    unsigned char request[63], reply[8];
    HOSTENT *record;
    HEADER *header;
    Socket *server;
    size_t user;
    int64_t deadline;

    if (connection == nullptr || connection->server == nullptr || connection->request == nullptr ||
        connection->request->host == nullptr)
        return -1;
    header = connection->request;
    server = connection->server;

    record = net_dns(header->host);
    if (record == nullptr)
        return -3;

    // 04 01, the port high byte first, the address, the user identifier
    // (cut to 54 bytes) and its zero byte. Never measured with strlen: the
    // port and the address may hold zero bytes.
    request[0] = 4;
    request[1] = 1;
    request[2] = static_cast<unsigned char>((header->port >> 8) & 0xff);
    request[3] = static_cast<unsigned char>(header->port & 0xff);
    memcpy(request + 4, record->addr, 4);
    hostent_free(record);
    user = s_strnlen(username, 54);
    memcpy(request + 8, username, user);
    request[8 + user] = 0;

    deadline = socks_clock_ms() + socks_timeout_ms(connection);
    if (socks_write(server, request, static_cast<int>(8 + user + 1)) != 0)
        return -2;
    if (socks_read(server, reinterpret_cast<char *>(reply), 8, deadline) != 8)
        return -2;

    switch (reply[1]) {
    case 0x5A:
        return 1;
    case 0x5B:
        return -2;
    case 0x5C:
    case 0x5D:
        return -4;
    default:
        return -1;
    }
}

// RFC 1929 user name and password sub-negotiation: 0 when accepted.
static int socks5_login(CONNECTION_T *connection, int64_t deadline)
{
    unsigned char message[3 + 255 + 255], reply[2];
    size_t user, password, length = 0;

    if (connection->proxy_user == nullptr || connection->proxy_password == nullptr)
        return -1;
    user = strlen(connection->proxy_user);
    password = strlen(connection->proxy_password);
    message[length++] = 1;
    message[length++] = static_cast<unsigned char>(user);
    memcpy(message + length, connection->proxy_user, user);
    length += user;
    message[length++] = static_cast<unsigned char>(password);
    memcpy(message + length, connection->proxy_password, password);
    length += password;

    if (socks_write(connection->server, message, static_cast<int>(length)) != 0)
        return -1;
    if (socks_read(connection->server, reinterpret_cast<char *>(reply), 2, deadline) != 2)
        return -1;
    return reply[1] == 0 ? 0 : -1;
}

int proxy_socks5(CONNECTION_T *connection)
{
    static const unsigned char greeting[4] = { 5, 2, 0, 2 };
    unsigned char request[4 + 1 + 255 + 2], reply[4], skip[258];
    HEADER *header;
    Socket *server;
    size_t host, length = 0;
    int64_t deadline;
    int count;

    if (connection == nullptr || connection->server == nullptr || connection->request == nullptr ||
        connection->request->host == nullptr)
        return -1;
    header = connection->request;
    server = connection->server;

    // Each length travels in one byte: refuse what does not fit before
    // anything is sent.
    host = strlen(header->host);
    if (host > 255 ||
        (connection->proxy_user != nullptr && strlen(connection->proxy_user) > 255) ||
        (connection->proxy_password != nullptr && strlen(connection->proxy_password) > 255))
        return -1;

    deadline = socks_clock_ms() + socks_timeout_ms(connection);
    if (socks_write(server, greeting, sizeof(greeting)) != 0)
        return -2;
    if (socks_read(server, reinterpret_cast<char *>(reply), 2, deadline) != 2)
        return -2;
    if (reply[1] == 2) {
        if (socks5_login(connection, deadline) != 0)
            return -2;
    } else if (reply[1] != 0) {
        return -2;
    }

    // Address type 3 (a name), also for literals.
    request[length++] = 5;
    request[length++] = 1;
    request[length++] = 0;
    request[length++] = 3;
    request[length++] = static_cast<unsigned char>(host);
    memcpy(request + length, header->host, host);
    length += host;
    request[length++] = static_cast<unsigned char>((header->port >> 8) & 0xff);
    request[length++] = static_cast<unsigned char>(header->port & 0xff);
    if (socks_write(server, request, static_cast<int>(length)) != 0)
        return -2;

    if (socks_read(server, reinterpret_cast<char *>(reply), 4, deadline) != 4 || reply[1] != 0)
        return -2;

    // Skip the bound address and port by the address type.
    switch (reply[3]) {
    case 3:
        if (socks_read(server, reinterpret_cast<char *>(skip), 1, deadline) != 1)
            return -2;
        count = skip[0] + 2;
        break;
    case 4:
        count = 18;
        break;
    case 1:
        count = 6;
        break;
    default:
        count = 2;
        break;
    }
    if (socks_read(server, reinterpret_cast<char *>(skip), count, deadline) != count)
        return -2;
    return 1;
}

/* ------------------------------------------------------ transfer loops --- */

// A peer's input buffer is not read further while it holds more than this:
// bytes a client sends during a response then wait in the kernel.
#define TRANSFER_INPUT_BOUND 65536

// The calling thread's transfer block. Made by net_block() on first use
// (and again when BLOCKSIZE changed), freed by the destructor when the
// thread ends. Blocks stay off the worker stacks, whose size follows -z.
struct TransferBlock {
    char *data = nullptr;
    int size = 0;
    ~TransferBlock() { free(data); }
};

static thread_local TransferBlock transfer_block;

char *net_block(void)
{
    if (transfer_block.data != nullptr && transfer_block.size == BLOCKSIZE)
        return transfer_block.data;
    free(transfer_block.data);
    transfer_block.size = 0;
    // Not cleared: every user reads into it and uses only what was read.
    transfer_block.data = static_cast<char *>(xmalloc_uncleared(static_cast<size_t>(BLOCKSIZE)));
    if (transfer_block.data == nullptr)
        FATAL_ALLOC(static_cast<size_t>(BLOCKSIZE));
    transfer_block.size = BLOCKSIZE;
    return transfer_block.data;
}

int transfer_timeout(CONNECTION_T *connection, int side)
{
    if (side == SIDE_SERVER && connection->response != nullptr &&
        connection->response->status != -1 && connection->response->status != 200)
        return 1;
    return general_timeout(connection);
}

// What one wait of a transfer loop found.
enum {
    TRANSFER_READ,         // the reader is readable or holds input
    TRANSFER_QUIET,        // the time-out ran out
    TRANSFER_POLL_FAILED,  // the poll failed (errno tells; not EINTR)
    TRANSFER_LOST,         // the reader reported an error or a hang-up
    TRANSFER_OTHER,        // the other side has input
    TRANSFER_OTHER_LOST,   // the other side reported an error or a hang-up
    TRANSFER_AGAIN,        // nothing for the loop: wait again
};

// The shared-fetch case: when the client went away while another client
// waits for the same cache entry, drop the client and go on reading the
// server so that the entry is completed. True when the client was dropped.
static bool transfer_drop_client(CONNECTION_T *connection, Socket *writer)
{
    if (writer != connection->client || !(connection->flags & CONN_FETCHED) ||
        connection->cache_entry == nullptr || cache_section == nullptr ||
        cache_section->refcount(connection->cache_entry) < 2)
        return false;

    putlog(LOG_ERROR, "network: [IP: %s] allowing transfer with no client to continue",
           connection_ip(connection));
    writer->hungup = true;
    writer->Blocking(false);
    delete writer;
    connection->flags |= CONN_NOCLIENT | CONN_CLIENT_LEFT;
    connection->client = nullptr;
    // The record tells what this client got, not what the transfer that
    // goes on for the other reader brings.
    connection->logentry.status = 0;
    connection->logentry.size = (int) connection->server_bytes;
    return true;
}

// A read of the reader failed: when the reader is the server and the
// failure is no time-out or empty poll, its connection broke and the body
// being read is cut (CONN_SERVER_RESET, CONN_FAILED).
static void transfer_read_failed(CONNECTION_T *connection, Socket *reader)
{
    if (reader != connection->server || errno == EAGAIN || errno == EWOULDBLOCK ||
        errno == EINTR || errno == ETIMEDOUT)
        return;
    connection->flags |= CONN_SERVER_RESET | CONN_FAILED;
    connection->keepalive_server = 0;
}

// Bytes the writer sent while the reader is streamed: kept in its input
// buffer. False when the loop ends.
static bool transfer_peer(CONNECTION_T *connection, Socket *writer, const char *name)
{
    int result, error;

    errno = 0;
    result = writer->Read(nullptr, -1);
    if (result > 0)
        return true;
    if (result == 0 && writer == connection->client) {
        // The client shut its sending side: it still reads the answer.
        connection->flags |= CONN_CLIENT_SHUT;
        connection->keepalive_client = 0;
        return true;
    }
    error = result == 0 ? 0 : errno;
    putlog(LOG_ERROR, "network: read:%d %s net_transfer failed read from:%s", error,
           strerror(error), name);
    if (error == EAGAIN)
        return false;
    return transfer_drop_client(connection, writer);
}

// The one block wait of both transfer loops, made only after a read found
// nothing (EAGAIN): polls the reader, and the other side when there is one
// so that its hang-up is seen; the other side is not read once it holds
// TRANSFER_INPUT_BOUND bytes. Input the reader already holds means no
// wait. timeout in seconds.
static int transfer_wait(Socket *reader, Socket *other, int timeout)
{
    struct pollfd pfd[2];
    int result;

    if (reader->Pending())
        return TRANSFER_READ;
    pfd[0].fd = reader->fd;
    pfd[0].events = reader->tls ? reader->tls_wait_events : POLLIN;
    pfd[0].revents = 0;
    if (other != nullptr) {
        pfd[1].fd = other->fd;
        pfd[1].events = other->in_count > TRANSFER_INPUT_BOUND ? 0 : POLLIN;
        pfd[1].revents = 0;
    }
    result = p_poll(pfd, other != nullptr ? 2 : 1, timeout * 1000);
    if (result == -1)
        return errno == EINTR ? TRANSFER_AGAIN : TRANSFER_POLL_FAILED;
    if (result == 0)
        return TRANSFER_QUIET;
    if (pfd[0].revents & pfd[0].events)
        return TRANSFER_READ;
    if (pfd[0].revents & (POLLERR | POLLHUP | POLLNVAL))
        return TRANSFER_LOST;
    if (other != nullptr && (pfd[1].revents & POLLIN))
        return TRANSFER_OTHER;
    if (other != nullptr && (pfd[1].revents & (POLLERR | POLLHUP | POLLNVAL)))
        return TRANSFER_OTHER_LOST;
    return TRANSFER_AGAIN;
}

// The size of the next block: what the reader holds when it holds input
// (taken without a system read), else BLOCKSIZE; never more than count.
static int transfer_block_size(Socket *reader, int count)
{
    int length = BLOCKSIZE;

    if (reader->in_count > 0 && reader->in_count < static_cast<uint32_t>(BLOCKSIZE))
        length = static_cast<int>(reader->in_count);
    if (count != -1 && count < length)
        length = count;
    return length;
}

// Reads one block without waiting. The bytes read; 0 at the end of the
// stream; -1 with errno EAGAIN when nothing is there yet (the caller
// waits), -1 otherwise on failure.
static int transfer_read(Socket *reader, char *block, int length)
{
    reader->QuickAck();
    errno = 0;
    return reader->Read(block, length);
}

// Passes one block to the writer: one write when the writer takes it
// whole; otherwise the rest waits in the writer's output buffer and is sent
// as the writer drains, with TCP_NODELAY on while more than a block is
// pending. last: no further block follows, so Nagle is not switched on for
// this one. Returns false when the loop ends.
static bool transfer_write(CONNECTION_T *connection, Socket *writer, const char *block,
                           int length, bool last, const char *name)
{
    int error = 0;

    writer->Blocking(false);
    if (static_cast<int64_t>(length) + writer->out_count > BLOCKSIZE)
        writer->NoDelay(true);
    else if (!last)
        writer->NoDelay(false);

    errno = 0;
    if (writer->Write(block, length) == -1)
        error = errno;
    // A writer that takes nothing for the request's time-out is gone.
    writer->WriteTimeout(general_write_bound_ms(connection));
    while (writer->out_count > 0 && (error == 0 || error == EAGAIN)) {
        writer->NoDelay(writer->out_count > static_cast<uint32_t>(BLOCKSIZE));
        if (!writer->WaitReady(POLLOUT)) {
            error = EPIPE;
            break;
        }
        errno = 0;
        error = writer->Write(nullptr, -1) == -1 ? errno : 0;
    }
    writer->WriteTimeout(0);

    switch (error) {
    case ECONNABORTED:
        writer->hungup = true;
        putlog(LOG_ERROR, "network: write:%d %s net_transfer failed send to: %s", error,
               strerror(error), name);
        return false;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        // The writer is gone: as a hang-up of the writer.
        return transfer_drop_client(connection, writer);
    default:
        return true;
    }
}

// The end of a counted transfer that fell short.
static void transfer_short(CONNECTION_T *connection, int count)
{
    if (count == -1 || count == 0)
        return;
    putlog(LOG_ERROR, "network: [IP: %s] transfer failed", connection_ip(connection));
    connection->flags |= CONN_FAILED;
}

// Sends a response header kept back for the first body block on its own,
// as header_send would have: whole, then flushed. errno is kept, since the
// caller may still read it. Null head: nothing to send.
static void transfer_head_send(CONNECTION_T *connection, Filebuf **head)
{
    if (*head == nullptr)
        return;
    int saved = errno;
    net_filebuf_send(*head, connection, SIDE_CLIENT);
    if (connection->client != nullptr && !(connection->flags & CONN_NOCLIENT))
        connection->client->Flush();
    *head = nullptr;
    errno = saved;
}

// Passes the first block read with the header kept back before it, in one
// write, when the two together fit one block; else the header alone first.
static bool transfer_write_first(CONNECTION_T *connection, Socket *writer, Filebuf **head,
                                 const char *block, int length, bool last, const char *name)
{
    if (*head == nullptr)
        return transfer_write(connection, writer, block, length, last, name);
    if (writer != connection->client ||
        static_cast<int64_t>((*head)->size) + length > BLOCKSIZE) {
        transfer_head_send(connection, head);
        return transfer_write(connection, writer, block, length, last, name);
    }
    Filebuf *joined = *head;
    *head = nullptr;
    joined->Add(block, static_cast<size_t>(length));
    return transfer_write(connection, writer, joined->data, joined->size, last, name);
}

int net_transfer(CONNECTION_T *connection, int side, int count)
{
    return net_transfer_after(connection, side, count, nullptr);
}

// The reader stays non-blocking while the loop runs: a read that finds
// nothing returns at once and the loop waits in transfer_wait. The writer
// is polled only when its descriptor is full. A kept-back header (head)
// waits only for a read that does not wait: it goes out with the first
// block, or alone as soon as no block is at hand.
int net_transfer_after(CONNECTION_T *connection, int side, int count, Filebuf *head)
{
    const char *rname = side == SIDE_SERVER ? "server" : "client";
    const char *wname = side == SIDE_SERVER ? "client" : "server";
    Socket *reader, *writer;
    int total = 0, timeout, result, length;
    bool waiting = false;
    char *block;

    assert(head == nullptr || side == SIDE_SERVER);
    if (connection == nullptr)
        return 0;
    reader = connection_reader(connection, side);
    if (reader == nullptr) {
        transfer_head_send(connection, &head);
        return 0;
    }
    timeout = transfer_timeout(connection, side);
    block = net_block();
    reader->Blocking(false);

    while (count == -1 || count > 0) {
        writer = connection_writer(connection, side);
        // A client that shut its side is written to, no longer watched.
        Socket *watched = writer;
        if (writer != nullptr && writer == connection->client &&
            (connection->flags & CONN_CLIENT_SHUT))
            watched = nullptr;

        if (waiting) {
            switch (transfer_wait(reader, watched, timeout)) {
            case TRANSFER_READ:
                break;
            case TRANSFER_QUIET:
                goto done;
            case TRANSFER_POLL_FAILED:
                putlog(LOG_ERROR, "network: poll:%d %s net_transfer failed read from:%s send to: %s",
                       errno, strerror(errno), rname, wname);
                goto done;
            case TRANSFER_LOST:
                if (reader == connection->server)
                    connection->keepalive_server = 0;
                else
                    connection->keepalive_client = 0;
                putlog(LOG_ERROR, "network: [IP:%s] %s closed while transferring data between sockets",
                       connection_ip(connection), rname);
                goto done;
            case TRANSFER_OTHER:
            case TRANSFER_OTHER_LOST:
                if (!transfer_peer(connection, writer, wname))
                    goto done;
                continue;
            default:
                continue;
            }
        }

        length = transfer_block_size(reader, count);
        result = transfer_read(reader, block, length);
        waiting = result == -1 && errno == EAGAIN;
        if (result <= 0 || writer == nullptr)
            transfer_head_send(connection, &head);
        if (waiting)
            continue;
        if (result < 0)
            transfer_read_failed(connection, reader);
        if (result <= 0)
            break;
        if (count != -1)
            count -= result;
        total += result;

        if (writer != nullptr &&
            !transfer_write_first(connection, writer, &head, block, result, count == 0, wname))
            break;
    }

done:
    transfer_head_send(connection, &head);
    reader->Blocking(true);
    writer = connection_writer(connection, side);
    if (writer != nullptr) {
        writer->Freeze(false);
        writer->Blocking(true);
        writer->Flush();
    }
    transfer_short(connection, count);
    return total;
}

int net_filebuf_read(Filebuf *filebuf, CONNECTION_T *connection, int side, int count)
{
    Socket *reader, *other;
    int timeout, result;
    bool waiting = false;
    char *block;

    if (connection == nullptr)
        return 0;
    reader = connection_reader(connection, side);
    other = connection_writer(connection, side);
    if (reader == nullptr)
        return 0;
    timeout = transfer_timeout(connection, side);
    block = net_block();
    reader->Blocking(false);

    while (count == -1 || count > 0) {
        // A client that shut its side is no longer watched.
        if (other != nullptr && other == connection->client &&
            (connection->flags & CONN_CLIENT_SHUT))
            other = nullptr;
        if (waiting) {
            switch (transfer_wait(reader, other, timeout)) {
            case TRANSFER_READ:
                break;
            case TRANSFER_QUIET:
            case TRANSFER_POLL_FAILED:
                goto done;
            case TRANSFER_LOST:
                putlog(LOG_ERROR, "network: [IP: %s] sock1 lost while reading data, system "
                                  "overloaded or network disrupted", connection_ip(connection));
                goto done;
            case TRANSFER_OTHER: {
                int got = other->Read(nullptr, -1);
                if (got == 0 && other == connection->client) {
                    // The client shut its sending side: it still reads the answer.
                    connection->flags |= CONN_CLIENT_SHUT;
                    connection->keepalive_client = 0;
                    continue;
                }
                if (got <= 0)
                    goto done;
                continue;
            }
            case TRANSFER_OTHER_LOST:
                putlog(LOG_ERROR, "network: [IP: %s] sock2 lost while reading data, system "
                                  "overloaded or network disrupted", connection_ip(connection));
                goto done;
            default:
                continue;
            }
        }

        result = transfer_read(reader, block, transfer_block_size(reader, count));
        waiting = result == -1 && errno == EAGAIN;
        if (waiting)
            continue;
        if (result < 0)
            transfer_read_failed(connection, reader);
        if (result <= 0) {
            reader->Blocking(true);
            if (count != -1 && count > 0)
                connection->flags |= CONN_FAILED;
            return 0;
        }
        if (filebuf != nullptr)
            filebuf->Add(block, static_cast<size_t>(result));
        if (count != -1)
            count -= result;
    }

done:
    reader->Blocking(true);
    if (count != -1 && count != 0) {
        connection->flags |= CONN_FAILED;
        return 0;
    }
    return 1;
}

// One block from one side of a tunnel to the other. Returns the bytes
// relayed, 0 when there was nothing to read, -1 when the tunnel ends.
static int proxy_relay(CONNECTION_T *connection, Socket *from, Socket *to, short revents,
                       int limit, int total, char *block, const char *lost)
{
    int length, result;

    if (from->Pending() || (revents & POLLIN)) {
        length = BLOCKSIZE;
        if (limit != -1 && limit - total < length)
            length = limit - total;
        if (length <= 0)
            return 0;
        result = from->Read(block, length);
        if (result <= 0)
            return -1;
        to->Write(block, result);
        if (to->out_count > 0)
            to->Flush();
        return result;
    }
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        putlog(LOG_ERROR, "network: [IP: %s] %s", connection_ip(connection), lost);
        return -1;
    }
    return 0;
}

int net_proxy(CONNECTION_T *connection, int limit)
{
    Socket *client, *server;
    struct pollfd pfd[2];
    int total = 0, result;
    char *block;

    if (connection == nullptr || connection->client == nullptr || connection->server == nullptr)
        return 0;
    client = connection->client;
    server = connection->server;
    block = net_block();

    while (limit == -1 || total < limit) {
        client->QuickAck();
        server->QuickAck();
        pfd[0].fd = client->fd;
        pfd[0].events = POLLIN;
        pfd[0].revents = 0;
        pfd[1].fd = server->fd;
        pfd[1].events = POLLIN;
        pfd[1].revents = 0;
        result = poll(pfd, 2, client->Pending() || server->Pending() ? 0 : -1);
        if (result == -1) {
            if (errno == EINTR)
                continue;
            break;
        }

        result = proxy_relay(connection, client, server, pfd[0].revents, limit, total, block,
                             "active client socket lost while trying to make a connection");
        if (result < 0)
            break;
        total += result;
        if (limit != -1 && total >= limit)
            break;

        result = proxy_relay(connection, server, client, pfd[1].revents, limit, total, block,
                             "active outgoing socket lost while trying to make a connection");
        if (result < 0)
            break;
        total += result;
    }
    return total;
}

static Socket *send_socket(CONNECTION_T *connection, int side)
{
    return side == SIDE_SERVER ? connection->server : connection->client;
}

int net_filebuf_send(Filebuf *filebuf, CONNECTION_T *connection, int side)
{
    Socket *socket;

    if (side == SIDE_CLIENT && (connection->flags & CONN_NOCLIENT))
        return filebuf->size;
    socket = send_socket(connection, side);
    if (socket == nullptr)
        return -1;
    socket->NoDelay(true);
    socket->Blocking(side != SIDE_CLIENT);
    return socket->WriteFilebuf(filebuf);
}

// The buffer as chunks of at most BLOCKSIZE bytes; with last, the final
// chunk follows and the socket is flushed. The bytes written.
static int send_chunked(Filebuf *filebuf, CONNECTION_T *connection, int side, bool last)
{
    Socket *socket;
    int offset, length, result, total = 0;

    if (side == SIDE_CLIENT && (connection->flags & CONN_NOCLIENT))
        return filebuf->size;
    socket = send_socket(connection, side);
    if (socket == nullptr)
        return -1;

    for (offset = 0; offset < filebuf->size; offset += length) {
        length = filebuf->size - offset;
        if (length > BLOCKSIZE)
            length = BLOCKSIZE;
        socket->PutSock("%x\r\n", static_cast<unsigned int>(length));
        result = socket->Write(filebuf->data + offset, length);
        if (result <= 0)
            return total;
        total += result;
        socket->Write("\r\n", 2);
    }
    if (last) {
        socket->Write("0\r\n\r\n", 5);
        socket->Flush();
    }
    return total;
}

int net_filebuf_send_chunked(Filebuf *filebuf, CONNECTION_T *connection, int side)
{
    return send_chunked(filebuf, connection, side, true);
}

int net_filebuf_send_chunked_p(Filebuf *filebuf, CONNECTION_T *connection, int side)
{
    return send_chunked(filebuf, connection, side, false);
}

int net_cache_send(CACHEMAP *cachemap, CONNECTION_T *connection, int side, int offset)
{
    Socket *socket = send_socket(connection, side);
    uint64_t stored, start;

    if (socket == nullptr || cachemap == nullptr || cachemap->mapping == nullptr ||
        cachemap->size <= cachemap->header_length)
        return 0;
    stored = cachemap->size - cachemap->header_length;
    start = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    if (start > stored)
        start = stored;
    if (start == stored)
        return 0;
    if (stored - start > 0x7fffffff)
        stored = start + 0x7fffffff;
    return socket->Write(cachemap->mapping + cachemap->header_length + start,
                         static_cast<int>(stored - start));
}
