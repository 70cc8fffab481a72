// ServerPool: idle server connections kept for reuse.
//
// A server connection that the server left open after a request is put into
// the pool (Add) under the route it serves (scheme, host, port, URL user and
// password) and an owner: all ones means any client may take it, any other
// value is the identifier of the one client it is pinned to (after a 401).
// A later request on the same route takes it out again (Find). Stale entries
// are dropped by the cleaner thread (serverpool_clean), every unpinned one
// by Clean(1) (descriptor exhaustion, SIGHUP), and the entries pinned to a
// client when that client's connection ends (CloseMyTunnel).
//
// There is one pool per process, built by system construction into
// global->serverpool and never freed; serverpool_get() reaches it.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <pthread.h>

class Socket;

// The owner value of an entry any client may take.
#define SERVERPOOL_ANY_OWNER 0xFFFFFFFFu

// One idle server connection. Made by ServerPool::Add, freed (with its
// strings) when it leaves the list: by Find (the socket goes to the
// caller), or when it is dropped (the socket is closed and released too).
// Guarded by the pool's mutex while it is in the list.
struct serverpool_t {
    Socket *socket;      // the idle connection (owned), with its TLS state
    time_t added;        // when the entry was added (serverpool_clock)
    char *scheme;        // scheme of the requests it served ("http" ...)
    char *host;          // host (or peer proxy) it is connected to
    char *user;          // URL user of the request it served, or null
    char *password;      // URL password of the request it served, or null
    int port;            // port it is connected to
    uint32_t owner;      // SERVERPOOL_ANY_OWNER, or the client pinned to
};

// The pool: a mutex and the list of entries, oldest first. The web
// interface's pool page reads the list directly while holding the mutex.
// Pool size and time-out come from the general section at every use.
class ServerPool {
public:
    // An empty pool with its mutex.
    ServerPool();
    // Drops every entry (closing its socket) and releases the list.
    ~ServerPool();

    ServerPool(const ServerPool &) = delete;
    ServerPool &operator=(const ServerPool &) = delete;

    // Puts socket into the pool, which owns it from then on. The strings
    // are copied; user and password may be null. When the pool already
    // holds the pool size (or more) entries, the oldest is dropped first.
    // A socket that still holds input in its own buffer (surplus after
    // the answer's end) or saw the server's close is closed instead; input
    // that reached only the descriptor is found by Find. FTP control
    // connections excepted.
    void Add(Socket *socket, const char *scheme, const char *host, int port,
             const char *user, const char *password, uint32_t owner);

    // Takes the oldest entry matching the arguments out of the pool and
    // returns its socket (the caller owns it), or null. Owner and port
    // compare exactly, scheme and host without regard to letter case,
    // user and password byte for byte. A matching entry whose socket
    // received input while idle is closed and the search goes on.
    Socket *Find(const char *scheme, const char *host, int port,
                 const char *user, const char *password, uint32_t owner);

    // Takes the mutex and runs CleanUnlocked(flag).
    void Clean(int flag);

    // Drops stale unpinned entries: at least the pool time-out old, or
    // numbered above the pool size; with flag non-zero every unpinned
    // entry. Pinned entries always stay. The caller holds the mutex.
    void CleanUnlocked(int flag);

    // Drops every entry pinned to owner and returns how many it dropped;
    // SERVERPOOL_ANY_OWNER drops nothing and returns 0.
    int CloseMyTunnel(uint32_t owner);

    pthread_mutex_t mutex;             // guards list, every entry and warn_level
    std::list<serverpool_t *> list;    // oldest first; new entries appended
};

// The pool size for which the "inadequate" warning was last logged; 0 when
// none since the last cleaning pass. Guarded by the pool's mutex.
extern int warn_level;

// The clock of the entries' ages: time(). Tests replace it.
extern time_t (*serverpool_clock)(void);

// The pause of the cleaner thread before each pass: sleep(). Tests replace
// it.
extern unsigned (*serverpool_sleep)(unsigned seconds);

// Body of the cleaner service thread (argument unused): for ever, sleeps
// 10 seconds, then cleans the process-wide pool with flag 0.
void *serverpool_clean(void *arg);

// The process-wide pool: global->serverpool once system construction made
// it; before that (tools, tests, early start-up) a pool of its own, made on
// first use and never freed.
ServerPool *serverpool_get(void);
