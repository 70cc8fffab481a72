// CONNECT tunnels: the client's CONNECT request, and a tunnel opened
// through an HTTP peer proxy for the server side.
//
// Both run in the worker that owns the connection and keep no state of
// their own; a client's tunnel occupies its worker for its whole life.
#pragma once

struct CONNECTION_T;

// proxy_connect's result when the peer's login demand was answered by a
// page to the client already (the login lost the peer): the tunnel failed
// and the client must get nothing more. protocol_start passes it up as its
// own result.
#define TUNNEL_CLIENT_ANSWERED (-5)

// Serves a client's CONNECT request once protocol_start has connected the
// server side: asks an HTTP peer for the tunnel when the request goes
// through one, tells the client "200 Connection Established", relays bytes
// both ways until either side closes, and writes the access and extended
// log lines. A refused or failed CONNECT gets the "noconnect" page with
// status 503 instead. Always 0; the client connection is not kept.
int protocol_connect(CONNECTION_T *connection);

// Opens a tunnel to the request's host and port through the peer proxy on
// the connection's server socket (a FORWARD_CONNECT_PROXY peer), answering
// one login demand. 1 when the peer answered 200 and the tunnel stands;
// -1 when no reply came, it did not parse, or it was anything but 200;
// TUNNEL_CLIENT_ANSWERED as above. The connection's request and response
// are as they were on every return.
int proxy_connect(CONNECTION_T *connection);
