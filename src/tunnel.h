// CONNECT tunnels: the client's CONNECT request, and a tunnel opened
// through an HTTP peer proxy for the server side.
//
// Stand-in: no tunnel is made; both fail with the "noconnect" page.
#pragma once

struct CONNECTION_T;

// Tunnels the client to the server until either side closes; 1 when done,
// -1 on failure.
int protocol_connect(CONNECTION_T *connection);
// Opens a tunnel through the peer proxy on the server socket; 0 on
// success, -1 on failure.
int proxy_connect(CONNECTION_T *connection);
