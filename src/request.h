// Serving one request on a client connection.
//
// handle_request() here is the least one: it reads what the client sent,
// at most one block, and ends the request with keepalive_client 0, so the
// worker closes the connection without a response. It runs in the worker
// that owns the connection.
#pragma once

struct CONNECTION_T;

void handle_request(CONNECTION_T *connection);
