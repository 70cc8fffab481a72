// Logging in to an upstream proxy that demands it.
//
// Stand-in for the peer login: proxy_authenticate cannot answer.
#pragma once

struct CONNECTION_T;

// Answers the peer proxy's 407 with a login; non-zero when the request was
// sent again with credentials, 0 when no answer could be given.
int proxy_authenticate(CONNECTION_T *connection);
