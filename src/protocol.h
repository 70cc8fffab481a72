// The protocol core: the steps the request road, the HTTP exchange, the FTP
// gateway, the internal fetch and the prefetcher share around one exchange
// with a server - opening the server side, opening it again when a reused
// connection turns out dead, the keep-alive decisions, whether the client
// takes encoded content, whether a response body is held whole, the wait
// for a held body, the request and response stages, the download limit
// and the proxy test.
//
// Everything here runs in the worker (or prefetch thread) that owns the
// connection and keeps no state of its own.
#pragma once

#include <atomic>
#include <cstdint>

struct CONNECTION_T;
class Filebuf;

// Largest body the proxy holds whole in memory where it has no other
// bound: a request body read whole for a peer proxy's login, and a response
// body held without a length (or past the download buffer size). Anything
// larger is streamed.
#define BODY_HOLD_MAX (64u * 1024 * 1024)

// Takes a pooled server socket or connects (direct, through a peer, with TLS
// when CONN_SSL is set). A descriptor (0 or more) on success, or -1 (bad
// arguments, failed SOCKS, CONNECT or TLS handshake), or the code of the
// failed connect (-2 connect failed, -3 name not resolved), or TUNNEL_CLIENT_ANSWERED
// when a CONNECT peer's login lost the peer and the client already has its
// page (nothing more may go to it).
int protocol_start(CONNECTION_T *connection);
// Closes and releases the server socket, flushes the client, protocol_start.
int protocol_reconnect(CONNECTION_T *connection);
// A response header block from the server (caller frees it), reconnecting
// and sending the request again while a reused connection turns out dead;
// null when none came (the client has then been answered, or the
// connection marked to close).
char *header_get_reconnect(CONNECTION_T *connection, int timeout);

// The client left before its answer was written whole: the request ends
// there. Marks CONN_CLIENT_LEFT, closes both sides after the request (the
// server connection is never pooled, its answer may be unread), logs the
// network line and writes the access record with status 0 (no status
// reached the client) and the body bytes read from the server.
void protocol_client_left(CONNECTION_T *connection);
// Whether the client's socket shows that the client is gone (error or
// hang-up, such as a reset after an answer was written to a client that
// had closed, or a write it took nothing of for the request's time-out),
// without waiting.
bool protocol_client_gone(CONNECTION_T *connection);

// The answer to a server connection that could not be had again: the page
// with status 200 (503 for a CONNECT), logged as UNSPECIFIED/503 with both
// records written.
void protocol_reconnect_page(CONNECTION_T *connection, const char *name);

// Sets keepalive_client from the request (and the response at hand).
void keepalive_check_client(CONNECTION_T *connection);
// Sets keepalive_server from the response; may clear keepalive_client.
void keepalive_check_server(CONNECTION_T *connection);
// 1 when the client takes gzip or deflate content, else 0.
int accepts_encoded_content(CONNECTION_T *connection);
// 1 when the response body must be held whole before it is sent.
int buffer_check(CONNECTION_T *connection);
// Starts the wait for a held body (buffer_deadline; 0 = no deadline).
void buffertimeout_set(CONNECTION_T *connection);
// Lets the client go with the "downloading" page once the deadline passed.
void buffertimeout_check(CONNECTION_T *connection);
// Stages 7 and 1: 1 when the request goes on, 0 when a response was sent.
// The login stage may replace connection->request and connection->body;
// callers read both again after the call.
int process_request(CONNECTION_T *connection, Filebuf *body);
// Stages 2 and 3 on a held body: 1 when it may be sent, 0 when refused.
int process_response(CONNECTION_T *connection, Filebuf *body);
// 1 when the response may be fetched, 0 when the download limit refused it
// (page sent, log lines written).
int transfer_limit_check(CONNECTION_T *connection);
// The size up to which a response body is held for this connection: the
// general rule's download buffer size when it is not 0, else
// GENERAL_MAXDBUFFER_DEFAULT; never more than BODY_HOLD_MAX.
uint32_t protocol_hold_size(CONNECTION_T *connection);
// The most bytes of a response body held for this connection: the hold
// size, or BODY_HOLD_MAX with the "process" URL command.
uint32_t protocol_hold_cap(CONNECTION_T *connection);
// A body of size bytes passes unread because it is over the hold size:
// when a filter or scanner would have read it, one line in that filter's
// log category and protocol_bodies_unread counts it.
void protocol_unread_note(CONNECTION_T *connection, uint64_t size);
// One native-log line naming the body sections switched on and the size up
// to which bodies are held (for a client of no group or profile); written
// at every configuration load.
void protocol_bodies_report(void);
// Bodies passed unread over the hold size since start (the status page).
extern std::atomic<uint64_t> protocol_bodies_unread;
// Appends the access and the extended log line of the request.
void protocol_log_write(CONNECTION_T *connection);
// Counts length bytes from the server against download_allowance: 0 while
// some allowance is left, -1 (with CONN_FAILED) when it has reached 0. The
// unlimited value (all ones) is never counted down.
int download_allowance_take(CONNECTION_T *connection, uint32_t length);
// Leaves the request that came back through the peer proxy in the
// connection's response slot, or nothing.
void proxy_test(CONNECTION_T *connection);
