// Logging in to an upstream proxy that demands it, and the Basic login of
// the internal fetch to an origin server.
//
// Stand-in for the peer login: proxy_authenticate cannot answer.
#pragma once

struct CONNECTION_T;

// Answers the peer proxy's 407 with a login; non-zero when the request was
// sent again with credentials, 0 when no answer could be given.
int proxy_authenticate(CONNECTION_T *connection);

// Longest credential text and Authorization value, terminating zero
// included.
#define PROXYAUTH_TEXT_MAX 4096

// Sends the request to the origin server with an Authorization line
// "Basic " and the base64 of the request's URL user ":" URL password (an
// absent one as empty text); the line is cleared again afterwards. 1.
int authenicate_basic_response(CONNECTION_T *connection);
