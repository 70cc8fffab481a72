// Listeners, accepting clients, the "network" section and the socket-option
// functions.
#include "listen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "compat.h"
#include "conn.h"
#include "connection.h"
#include "globals.h"
#include "log.h"
#include "mem.h"
#include "profiles.h"
#include "signals.h"
#include "socket.h"

// The listener table: static, emptied by net_init(); written by the main
// thread at start-up and by net_listen_closeall(), read by net_accept() in
// the main thread. No lock (see listen.h).
socklist_t socklist[LISTEN_MAX];

// The section object: made by system construction, never freed.
NetworkSection *network_section = nullptr;

const char *listen_somaxconn_path = "/proc/sys/net/core/somaxconn";

static const char *listen_ntop_default(int family, const void *address, char *buffer,
                                       socklen_t size)
{
    return inet_ntop(family, address, buffer, size);
}

const char *(*listen_ntop)(int family, const void *address, char *buffer,
                           socklen_t size) = listen_ntop_default;

int listen_emfile_pause_ms = 100;

void net_init(void)
{
    for (int i = 0; i < LISTEN_MAX; i++) {
        socklist[i].listening = 0;
        socklist[i].fd = -1;
        socklist[i].port = 0;
        socklist[i].address = nullptr;
    }
}

// The listen backlog: the system's bound (25 when it cannot be read), or
// MAXTHREADS when that is smaller.
static int listen_backlog(void)
{
    unsigned int value = 0;
    int backlog = LISTEN_BACKLOG_DEFAULT;
    FILE *file;

    file = s_fopen(listen_somaxconn_path, "r");
    if (file != nullptr) {
        if (fscanf(file, "%u", &value) == 1) {
            backlog = static_cast<int>(value);
            putlog(LOG_NETWORK, "default system somaxconn: %d", backlog);
        } else {
            putlog(LOG_ERROR, "default system somaxconn: %d", backlog);
        }
        fclose(file);
    }

    if (MAXTHREADS < backlog)
        backlog = MAXTHREADS;
    putlog(LOG_NETWORK, "listen queue: %d", backlog);
    return backlog;
}

static int listen_getint(int fd, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof(value);

    getsockopt(fd, level, name, &value, &length);
    return value;
}

static void listen_setint(int fd, int level, int name, int value)
{
    setsockopt(fd, level, name, &value, sizeof(value));
}

// Reads the socket buffer sizes the kernel gives a new listener and sets
// BLOCKSIZE from them: the send buffer size replaces it, every other size
// only raises it.
static void listen_buffers(int fd)
{
    int value;

    value = listen_getint(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->tallowfen->website %d bytes",
           value);
    if (value != 0)
        BLOCKSIZE = value;

    value = listen_getint(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-tallowfen<-website %d bytes ",
           value);
    if (value > BLOCKSIZE)
        BLOCKSIZE = value;

    if (RCV_BUF > 0) {
        int half = static_cast<int>(RCV_BUF / 2);

        value = listen_getint(fd, SOL_SOCKET, SO_RCVBUF);
        putlog(LOG_NETWORK, "TCP Buffer size for client<-tallowfen<-website in bytes "
               "Requested[%d], Allowed[%d]", half * 2, value);
        if (value > BLOCKSIZE)
            BLOCKSIZE = value;
    }

    if (SND_BUF > 0) {
        int half = static_cast<int>(SND_BUF / 2);

        listen_setint(fd, SOL_SOCKET, SO_SNDBUF, half);
        value = listen_getint(fd, SOL_SOCKET, SO_SNDBUF);
        putlog(LOG_NETWORK, "TCP Buffer size for client->tallowfen->website in bytes "
               "Requested[%d], Allowed[%d]", half * 2, value);
        if (value > BLOCKSIZE)
            BLOCKSIZE = value;
    }

    putlog(LOG_ALWAYS, "network: Memory allocation: per socket R/W: %d bytes", BLOCKSIZE);
}

// Logs the system's keep-alive settings and applies the configured ones.
static void listen_keepalive(int fd)
{
    putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds",
           listen_getint(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds",
           listen_getint(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes",
           listen_getint(fd, IPPROTO_TCP, TCP_KEEPCNT));

    if (TCP_KEEPIDLE_TIME > 0) {
        listen_setint(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds",
               listen_getint(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (TCP_KEEPINTVL_TIME > 0) {
        listen_setint(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds",
               listen_getint(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    }
    if (TCP_KEEPCNT_COUNTS > 0) {
        listen_setint(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
        putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes",
               listen_getint(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }
}

// Binds fd to port on address (every address when it is not dotted IPv4)
// and listens; 0, or -1 with *call naming the call that failed (errno set).
static int listen_bind(int fd, int port, const char *address, int backlog, const char **call)
{
    struct sockaddr_in sin;
    int flags;

    flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (address == nullptr || inet_aton(address, &sin.sin_addr) == 0)
        sin.sin_addr.s_addr = htonl(INADDR_ANY);

    *call = "bind";
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0)
        return -1;
    *call = "listen";
    if (listen(fd, backlog) != 0)
        return -1;
    return 0;
}

// The line under "error: failed to bind to": why, in the system's words
// when a call failed (call and err), else in reason's.
static void listen_failure(const char *address, int port, const char *call, int err,
                           const char *reason)
{
    if (call != nullptr)
        putlog(LOG_ERROR, "network: [system: %s:%d:%s], in %s, no listener on %s:%d", call, err,
               strerror(err), "net_listen", address, port);
    else
        putlog(LOG_ERROR, "network: %s, in %s, no listener on %s:%d", reason, "net_listen",
               address, port);
}

int net_listen(int port, const char *address)
{
    int backlog, slot = -1, fd, err = 0;
    const char *call = nullptr, *reason = "the listener table is full";

    if (address != nullptr && address[0] == '\0')
        address = nullptr;

    // htons() would quietly turn any other number into some other port
    if (port < LISTEN_PORT_MIN || port > LISTEN_PORT_MAX) {
        reason = "port out of range (0-65535)";
        goto failed;
    }

    backlog = listen_backlog();

    for (int i = 0; i < LISTEN_MAX; i++) {
        if (socklist[i].listening == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0)
        goto failed;

    fd = s_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == -1) {
        call = "socket";
        err = errno;
        goto failed;
    }

    listen_setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    listen_setint(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    listen_setint(fd, IPPROTO_TCP, TCP_NODELAY, 1);

    listen_buffers(fd);
    listen_keepalive(fd);

    if (listen_bind(fd, port, address, backlog, &call) != 0) {
        err = errno;
        close(fd);
        goto failed;
    }

    socklist[slot].fd = fd;
    socklist[slot].port = port;
    socklist[slot].address = address != nullptr ? xstrdup(address) : nullptr;
    socklist[slot].listening = 1;
    putlog(LOG_NETWORK, "listening on %s:%d", address != nullptr ? address : "0.0.0.0", port);
    return slot;

failed:
    putlog(LOG_NETWORK, "error: failed to bind to %s:%d",
           address != nullptr ? address : "0.0.0.0", port);
    listen_failure(address != nullptr ? address : "0.0.0.0", port, call, err, reason);
    return -1;
}

void net_listen_closeall(void)
{
    for (int i = 0; i < LISTEN_MAX; i++) {
        if (socklist[i].listening != 1)
            continue;
        socklist[i].listening = 0;
        close(socklist[i].fd);
        socklist[i].fd = -1;
        free(socklist[i].address);
        socklist[i].address = nullptr;
    }
}

// Builds the connection record of an accepted descriptor, or closes the
// descriptor when its peer or local address cannot be named (the client
// then sees the end of the stream). Null in that case.
static CONNECTION_T *listen_connection(int fd, int port, const struct sockaddr_in *peer)
{
    char ip[INET_ADDRSTRLEN] = "", local[INET_ADDRSTRLEN] = "";
    struct sockaddr_in sin;
    socklen_t length = sizeof(sin);
    CONNECTION_T *connection;
    const char *text;

    text = listen_ntop(AF_INET, &peer->sin_addr, ip, sizeof(ip));
    if (text == nullptr || ip[0] == '\0') {
        putlog(LOG_ERROR, "network: client ip identification failed");
        close(fd);
        return nullptr;
    }

    memset(&sin, 0, sizeof(sin));
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &length) != 0) {
        int err = errno;

        putlog(LOG_ERROR, "network: [system: getsockname:%d:%s], in %s, problem in "
               "accepting a new connection", err, strerror(err), "net_accept");
        close(fd);
        return nullptr;
    }

    text = listen_ntop(AF_INET, &sin.sin_addr, local, sizeof(local));
    if (text == nullptr || local[0] == '\0') {
        putlog(LOG_ERROR, "network: interface ip identification failed");
        close(fd);
        return nullptr;
    }

    connection = connection_new();
    connection->client = new Socket(fd);
    // The listener's fixed send buffer (-b) is inherited by the client's.
    if (SND_BUF > 0)
        connection->client->PinSendCap();
    connection->port = port;
    connection->ip = xstrdup(ip);
    logentry_set(&connection->logentry.client, ip);
    connection->interface = xstrdup(local);
    return connection;
}

// Accepts one client on listener entry i; null when none came of it.
static CONNECTION_T *listen_accept_one(int i)
{
    struct sockaddr_in peer;
    socklen_t length = sizeof(peer);
    int fd, err;

    memset(&peer, 0, sizeof(peer));
    fd = s_accept(socklist[i].fd, reinterpret_cast<struct sockaddr *>(&peer), &length);
    if (fd == -1) {
        err = errno;
        if (err == ENOTSOCK)
            return nullptr;
        putlog(LOG_ERROR, "network: [system: accept:%d:%s], in %s, failed to accept a new "
               "connection", err, strerror(err), "net_accept");
        if (err == EMFILE || err == ENFILE) {
            // The listener stays readable while no descriptor is free:
            // free what can be freed, then give the system a moment
            // instead of polling again at once.
            fd_failure();
            usleep(static_cast<useconds_t>(listen_emfile_pause_ms) * 1000);
        }
        return nullptr;
    }

    return listen_connection(fd, socklist[i].port, &peer);
}

CONNECTION_T *net_accept(int timeout)
{
    struct pollfd fds[LISTEN_MAX + 1];
    int index[LISTEN_MAX];
    int count = 0, rc, sigfd;

    for (int i = 0; i < LISTEN_MAX && socklist[i].listening == 1; i++) {
        fds[count].fd = socklist[i].fd;
        fds[count].events = POLLIN;
        fds[count].revents = 0;
        index[count] = i;
        count++;
    }

    // The signals taken outside signal context are read here, in the main
    // thread, between accepts.
    sigfd = signals_fd();
    if (sigfd >= 0) {
        fds[count].fd = sigfd;
        fds[count].events = POLLIN;
        fds[count].revents = 0;
    }

    if (timeout > INT_MAX / 1000)
        timeout = INT_MAX / 1000;
    rc = p_poll(fds, static_cast<nfds_t>(count + (sigfd >= 0 ? 1 : 0)),
                timeout < 0 ? -1 : timeout * 1000);
    if (rc <= 0)
        return nullptr;

    if (sigfd >= 0 && fds[count].revents != 0)
        signals_dispatch();

    for (int k = 0; k < count; k++) {
        int i = index[k];
        CONNECTION_T *connection;

        if ((fds[k].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue;
        // A listener closed while polling (SIGHUP): its number may already
        // belong to another descriptor.
        if (socklist[i].listening != 1 || socklist[i].fd != fds[k].fd)
            continue;

        connection = listen_accept_one(i);
        if (connection != nullptr)
            return connection;
    }
    return nullptr;
}

NetworkSection::NetworkSection() : Section("network", SECTION_RWLOCK)
{
}

NetworkSection::~NetworkSection()
{
    listen_list.clear();
    interface_list.clear();
}

// Subsection 0 holds the listen items, subsection 1 the interface items;
// the fields are read by position. Runs under the write lock.
void NetworkSection::update()
{
    listen_list.clear();
    interface_list.clear();

    if (subsections.size() > 0) {
        for (const Item &item : subsections[0].items) {
            Listen entry;

            entry.enabled = item.fields[0].ivalue;
            entry.port = item.fields[2].ivalue;
            entry.address = item.fields[3].text;
            listen_list.push_back(entry);
        }
    }

    if (subsections.size() > 1) {
        for (const Item &item : subsections[1].items) {
            Interface entry;

            entry.enabled = item.fields[0].ivalue;
            entry.groups = item.fields[2].strlist;
            entry.profiles = item.fields[3].strlist;
            entry.address = item.fields[4].text;
            interface_list.push_back(entry);
        }
    }
}

void NetworkSection::check()
{
    read_lock();
    for (const Listen &entry : listen_list) {
        if (entry.enabled == 1 && entry.port != -1)
            net_listen(entry.port, entry.address.c_str());
    }
    unlock();
}

uint32_t NetworkSection::interface_select(CONNECTION_T *connection)
{
    uint32_t result = 0;

    read_lock();
    for (const Interface &entry : interface_list) {
        struct in_addr address;

        if (entry.enabled == 0)
            continue;
        if (!profile_find(connection->dirlist, entry.groups))
            continue;
        if (!profile_find(connection->profiles, entry.profiles))
            continue;

        putlog(LOG_NETWORK, "binding outgoing connection to %s", entry.address.c_str());
        if (inet_aton(entry.address.c_str(), &address) != 0)
            result = address.s_addr;
        break;
    }
    unlock();
    return result;
}

int set_nodelay(int fd, int on)
{
    int value = on;

    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0)
        return 0;

    int err = errno;
    if (err != 0)
        putlog(LOG_ERROR, "[socket read TCP_NODELAY retune :%d] %s", err, strerror(err));
    return -err;
}

void net_linger_off(int fd)
{
    struct linger linger;
    int value = 0;

    if (fd <= 0)
        return;

    linger.l_onoff = 1;
    linger.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
    setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &value, sizeof(value));
}

int net_blocking(int fd, int blocking)
{
    int flags, err;

    if (fd < 0)
        return 0;

    flags = fcntl(fd, F_GETFL);
    if (flags != -1) {
        flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        if (fcntl(fd, F_SETFL, flags) != -1)
            return 0;
    }

    err = errno;
    putlog(LOG_ERROR, "%s %d: %s", "net_blocking", err, strerror(err));
    return err;
}

int net_get_unread(int fd, int *count)
{
    int err;

    if (fd <= 0)
        return -1;

    if (ioctl(fd, FIONREAD, count) == 0)
        return 0;

    err = errno;
    putlog(LOG_ERROR, "network: failed to get unread data:[%d: %s]", err, strerror(err));
    return -err;
}
