// CONNECTION_T: the record of one client connection, and its constants.
//
// One record per accepted client, and one for each of the system's own
// fetches (the internal HTTP fetch and the prefetcher), which use the
// client address "127.0.0.1" and no client socket. It carries the sockets,
// the addresses, the state of the current request (flags, headers, body,
// URL commands, profiles, cache entry, template variables, log entry) and
// the state that lives across the requests of the connection (client
// identifier, request count, bypass bits, time-outs, login state). Between
// requests the request header, body, URL commands and cache entry are null:
// the worker's end-of-request work releases them, and handle_request()
// asserts it when the next request starts.
//
// Created by connection_new() (the accept path, the internal fetch, the
// prefetcher); released by connection_free(), or by net_close() for a
// client connection. It has no lock: exactly one owner touches it at a
// time - the main thread while accepting, then a worker, the client pool
// while idle, a worker again - and it is handed over through the client
// pool's lists and the thread table's slots.
//
// The plug-in reaches the members directly, so their order and types are
// part of its contract: members are never reordered, removed or retyped.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "cachehit.h"
#include "header.h"
#include "logentry.h"
#include "stringlist.h"
#include "variables.h"

class Socket;
class Filebuf;
class HTMLStream;
class Stats;
struct CACHEMAP;
struct url_command_t;

// Connection flags (flags). Cleared before every request.
#define CONN_BUFFERING        0x1      // the response body is held back and sent whole
#define CONN_REVALIDATE       0x2      // the cache entry is being revalidated: conditional request
#define CONN_VALIDATED        0x4      // the server confirmed the cached copy
#define CONN_FETCHED          0x8      // the body comes from the network
#define CONN_PROXYAUTH_TRIED  0x10     // the upstream proxy's login demand was answered once
#define CONN_OFFLINE          0x20     // "offline" URL command: no network, no name look-ups
#define CONN_PROCESSING       0x40     // the response body may need content processing
#define CONN_POOLED_SERVER    0x80     // the server connection came from the server pool
#define CONN_LIMIT_CACHED     0x100    // the limits rule also counts downloads from the cache
#define CONN_PREFETCH         0x200    // the request was made by the prefetcher
#define CONN_ENCODE_ASKED     0x400    // "gzip, deflate" asked of the server for the client
#define CONN_FAILED           0x800    // the transfer failed or the download allowance ran out
#define CONN_HTTPS            0x1000   // the origin is reached over https
#define CONN_SSL              0x2000   // the system encrypts the server connection itself
#define CONN_NOCLIENT         0x4000   // no client attached: nothing is written to one
#define CONN_INTERNAL         0x8000   // record built by the internal HTTP fetch
#define CONN_HEAD             0x10000  // HEAD request: no body is sent
#define CONN_CARP             0x20000  // CARP chose the peer: the response is not cached
#define CONN_STREAMED_BODY    0x40000  // the request body is streamed, not buffered
#define CONN_CLIENT_SHUT      0x80000  // the client shut its sending side after its request:
                                       // it gets its answer, then the connection closes
#define CONN_CLIENT_LEFT      0x100000 // the client left before its answer: nothing more is
                                       // written, the server connection is not reused
#define CONN_SERVER_RESET     0x200000 // a read of the server failed (reset) during a body:
                                       // the body is cut, whatever its framing
#define CONN_READ_ALONG       0x400000 // the cache entry was being written at the look-up:
                                       // found invalid later, its writer failed
#define CONN_CLIENT_CUT       0x800000 // a body without a length or chunks was cut: the
                                       // client is reset, its record has status 0
#define CONN_BODY_STREAMED    0x1000000 // the streamed request body went to a server: the
                                       // client socket holds no more of it
#define CONN_SCAN_CLEAN       0x2000000 // a scanner that applied read the whole held body
                                       // and answered clean
#define CONN_SCAN_UNSURE      0x4000000 // a scanner that applied gave no clean answer (its
                                       // scan failed): the body is not known clean

// Authentication flags (authflags). Kept across requests.
#define AUTH_EXTERNAL_DENIED  0x1      // an external authentication program refused the user
#define AUTH_REQUIRED         0x2      // the access rule demands credentials not yet accepted

// Permission bits (permissions), copied from the matching access rule.
#define PERMIT_INTERFACE      0x1      // the web interface
#define PERMIT_PROXY          0x2      // requests with an absolute URL
#define PERMIT_TRANSPARENT    0x4      // requests in origin form
#define PERMIT_HOSTHEADER     0x8      // an origin-form request may use its Host line
#define PERMIT_CONNECT        0x10     // CONNECT
#define PERMIT_BYPASS         0x20     // the "bypass" URL command
#define PERMIT_URLCOMMANDS    0x40     // URL commands stay on the request

// Bypass bits (bypass), set afresh by the access rule that admits each
// request, then changed by the request's "bypass" URL command. The letter
// of that command that sets or clears each is given after it.
#define BYPASS_URLFILTER      0x1      // f
#define BYPASS_HEADERFILTER   0x2      // h
#define BYPASS_MIMEFILTER     0x4      // m
#define BYPASS_REDIRECT       0x8      // r
#define BYPASS_COOKIEFILTER   0x10     // c
#define BYPASS_LETTER_W       0x20     // w (stored, nothing reads it)
#define BYPASS_EXTERNAL       0x40     // e
#define BYPASS_FORWARD        0x80     // p
#define BYPASS_KEYWORD        0x100    // k
#define BYPASS_DNSBL          0x200    // d
#define BYPASS_LIMITS         0x400    // no letter
#define BYPASS_ANTIVIRUS      0x800    // a (built-in scanner and plug-in)
#define BYPASS_LETTER_I       0x1000   // i (stored, nothing reads it)
#define BYPASS_URLBL          0x2000   // no letter

// Forward kinds (forward_type); a forward rule's peer type uses the same
// numbers.
#define FORWARD_HTTP_PROXY    0
#define FORWARD_SOCKS4        1
#define FORWARD_SOCKS5        2
#define FORWARD_CONNECT_PROXY 3        // an HTTP proxy reached with CONNECT
#define FORWARD_DIRECT        4

// Schemes of the client's last authorization line (auth_scheme).
#define AUTH_SCHEME_BASIC     0
#define AUTH_SCHEME_NTLM      1
#define AUTH_SCHEME_NEGOTIATE 2

// Number of category scores (category_scores).
#define CATEGORY_SCORES       32

// "All ones" of the unsigned members: no limit (the two allowances), a
// shareable server connection (server_owner).
#define CONNECTION_UNLIMITED  0xFFFFFFFFu

// A text member is an owned zero-terminated copy (xstrdup), released with
// free(), null while unset. The member initialisers give the values a new
// record starts with; members that the code building or first using the
// record sets get a neutral value.
struct CONNECTION_T {
    int slot = -1;                       // thread-table slot of the worker holding it
    uint32_t clientid = 0;               // client identifier
    uint32_t flags = 0;                  // CONN_* bits
    uint32_t authflags = 0;              // AUTH_* bits
    Socket *client = nullptr;            // owned; destroyed only by net_close()
    Socket *server = nullptr;            // server socket of the current request
    int prefetch_depth = 0;              // link depth of a prefetch request
    int authservice_state = 0;           // 0 running, 2 authenticated, -1 failed
    char *ip = nullptr;                  // text: client address, dotted
    int port = 0;                        // listening port that accepted it
    char *interface = nullptr;           // text: local address the client reached
    int requests = 0;                    // requests served; 0 = new connection
    int keepalive_client = 0;            // 1 = keep the client connection
    int keepalive_server = 0;            // 1 = keep the server connection
    time_t buffer_deadline = 0;          // end of the wait for a buffered body
    uint32_t server_bytes = 0;           // bytes received from the server
    uint32_t download_allowance = CONNECTION_UNLIMITED;
    uint32_t body_size = 0;              // size of the request body
    uint32_t upload_allowance = CONNECTION_UNLIMITED;
    char *proxy_authorization = nullptr; // text: Proxy-Authorization for the peer proxy
    char *forward_host = nullptr;        // text: peer proxy chosen by the forward rules
    int forward_port = 0;                // port of that peer
    int forward_type = FORWARD_DIRECT;   // FORWARD_* kind
    char *user = nullptr;                // text: "%s@%s" user name of the request
    char *authservice_user = nullptr;    // text: name from the outside login service
    char *authservice_challenge = nullptr; // text: last challenge of that service
    StringList dn;                       // components of the user's directory name
    StringList dirlist;                  // dn, then the user's group names
    char *proxy_user = nullptr;          // text: user for the peer proxy
    char *proxy_password = nullptr;      // text: password for the peer proxy
    char *proxy_domain = nullptr;        // text: NTLM domain for the peer proxy
    std::string interface_user;          // web-interface login user
    std::string interface_password;      // web-interface login password
    uint32_t permissions = 0;            // PERMIT_* bits; cleared before every request
    uint32_t bypass = 0;                 // BYPASS_* bits
    url_command_t **url_commands = nullptr; // owned, null-ended; current request
    StringList profiles;                 // active profiles of the request
    CACHEMAP *cache_entry = nullptr;     // referenced cache entry; current request
    HEADER *request = nullptr;           // owned parsed request header
    HEADER *response = nullptr;          // owned by the code that read or made it
    Filebuf *body = nullptr;             // owned buffered request body
    HTMLStream *htmlstream = nullptr;    // owned HTML parser of the response
    VariableMap variables;               // template variables
    LogEntry logentry;                   // log record of the current request
    Stats *userstats = nullptr;          // shared by reference count (atomlock)
    int auth_scheme = AUTH_SCHEME_BASIC; // AUTH_SCHEME_* of the last authorization line
    int category_scores[CATEGORY_SCORES]; // -1 = no score
    uint32_t server_owner = CONNECTION_UNLIMITED; // all ones = shareable
    int timeout = 0;                     // request time-out chosen last, seconds
    int keeptimeout = 0;                 // keep-alive time-out chosen last, seconds
    // What the look-up read of cache_entry for a hit (empty when none);
    // current request, emptied with cache_entry.
    CacheHit cache_hit;

    CONNECTION_T()
    {
        for (int i = 0; i < CATEGORY_SCORES; i++)
            category_scores[i] = -1;
    }
};

// The socket a side names (SIDE_SERVER: the server socket, else the
// client socket), and the other one; either may be null.
inline Socket *connection_reader(CONNECTION_T *connection, int side)
{
    return side == SIDE_SERVER ? connection->server : connection->client;
}

inline Socket *connection_writer(CONNECTION_T *connection, int side)
{
    return side == SIDE_SERVER ? connection->client : connection->server;
}

// The client address for log lines: "" when the connection has none.
inline const char *connection_ip(const CONNECTION_T *connection)
{
    return connection->ip != nullptr ? connection->ip : "";
}
