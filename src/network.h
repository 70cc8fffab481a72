// The network layer's free functions: the DNS cache, outgoing connections
// (direct and through SOCKS 4 and SOCKS 5 peers) and the transfer loops that
// move bodies between the two sockets of a connection.
//
// The DNS cache lives in global->dnscache and is guarded by
// global->dnscache_lock; that mutex is held only around table operations,
// never during a resolver call. Everything else here runs in the worker that
// owns the connection and takes no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "dns.h"

struct CONNECTION_T;
struct CACHEMAP;
class Filebuf;

// Seconds an entry of the DNS cache is served after the look-up that
// filled it began.
#define DNSCACHE_AGE 600

// Longest key of the DNS cache, in characters.
#define DNSCACHE_KEY_MAX 511

// A new record for name (the caller frees it with hostent_free()), or null
// when the name does not resolve. IPv4 literals are answered at once.
HOSTENT *net_dns(const char *name);
// Drops the cache entry of name, if any.
void net_dns_purge(const char *name);
// Timer callback (argument ignored): drops every entry 600 or more seconds
// old.
void dnscache_clean(void *argument);

// A connected blocking descriptor, or -1 (no host, port 0 or less), -2 (the
// socket or the connection failed), -3 (the host does not resolve).
// bindaddr is an IPv4 address in network order (0 = any); timeout is in
// seconds, -1 = none.
int net_connect(const char *host, int port, uint32_t bindaddr, int timeout);
int net_connect(const char *host, int port, int timeout);
int net_connect(const char *host, int port);

// The SOCKS exchange on connection->server for the request's host and port:
// 1 when the peer connected, -1 bad arguments or an unknown answer, -2
// failure, -3 the host does not resolve, -4 identification refused.
int proxy_socks4(CONNECTION_T *connection);
int proxy_socks5(CONNECTION_T *connection);

// Transfer loops; side is SIDE_CLIENT or SIDE_SERVER (header.h).
//
// The wait for one block of a body read from side, in seconds: the general
// section's request time-out, or 1 second when reading a server whose
// response header is known and is not a 200 (a response still without a
// status, -1, waits the request time-out).
int transfer_timeout(CONNECTION_T *connection, int side);
int net_transfer(CONNECTION_T *connection, int side, int count);
// net_transfer of the server's body to the client with the response
// header for the client (head, built and not yet sent; the loop may add to
// it) sent with the body's first block in one write when that block is
// read without waiting, else alone before the loop waits. head is sent in
// every case, as header_send sends it.
int net_transfer_after(CONNECTION_T *connection, int side, int count, Filebuf *head);
int net_filebuf_read(Filebuf *filebuf, CONNECTION_T *connection, int side, int count);
int net_proxy(CONNECTION_T *connection, int limit);
int net_filebuf_send(Filebuf *filebuf, CONNECTION_T *connection, int side);
int net_filebuf_send_chunked(Filebuf *filebuf, CONNECTION_T *connection, int side);
int net_filebuf_send_chunked_p(Filebuf *filebuf, CONNECTION_T *connection, int side);
int net_cache_send(CACHEMAP *cachemap, CONNECTION_T *connection, int side, int offset);

// The transfer block of the calling thread: BLOCKSIZE bytes on the heap,
// made on first use and reused while BLOCKSIZE stays the same; freed when
// the thread ends.
char *net_block(void);

// Test seam: the resolver, the clock and the allocator under the DNS
// cache, and the bound of the SOCKS reads. network_calls holds the system's functions;
// tests swap single members and put network_calls_default back. Not a
// run-time feature.
struct network_calls_t {
    HOSTENT *(*resolve_call)(const char *name);
    time_t (*time_call)(time_t *now);
    void *(*alloc_call)(size_t size);
    int socks_timeout_ms;    // -1: the connection's connect time-out
};
extern network_calls_t network_calls;
extern const network_calls_t network_calls_default;
