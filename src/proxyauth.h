// Logging in to an upstream proxy that demands it (Basic, or the NTLM
// three-message handshake on the same server connection), and the Basic
// login of the internal fetch to an origin server.
//
// Runs in the worker that owns the connection. The only shared state is
// the NTLM mutex, held around each call into libntlm's message builders.
#pragma once

struct CONNECTION_T;

// Answers the login demand of the peer proxy's 407 in the connection's
// response: 1 when the request was sent again with credentials, 0 when the
// demand cannot be answered (no Proxy-Authenticate, another scheme, a
// failed or refused login), -1 when the NTLM handshake lost the peer and
// the client has already been answered with a page: the caller then writes
// nothing more to the client.
int proxy_authenticate(CONNECTION_T *connection);

// The Basic login: the rest of the 407 body is dropped and the request
// sent again with "Proxy-Authorization: Basic base64(user:password)". 1, or
// 0 when the value would not fit PROXYAUTH_TEXT_MAX.
int send_basic_response(CONNECTION_T *connection);

// The NTLM handshake: negotiate (type 1), the peer's challenge (type 2),
// authenticate (type 3) with the request sent again. 1 when done, 0 when it
// failed ("error in NTLM forwarding"), -1 as for proxy_authenticate. The
// request's method, flags, length and keepalive_server are as before on
// every return.
int send_ntlm_response(CONNECTION_T *connection);

// Longest credential text and Authorization value, terminating zero
// included.
#define PROXYAUTH_TEXT_MAX 4096
// Longest user, domain or password handed to libntlm, whose messages have
// fixed buffers.
#define PROXYAUTH_NTLM_FIELD_MAX 256

// Sends the request to the origin server with an Authorization line
// "Basic " and the base64 of the request's URL user ":" URL password (an
// absent one as empty text); the line is cleared again afterwards. 1.
int authenicate_basic_response(CONNECTION_T *connection);
