// Serving one request on a client connection: the request road from the
// request header to the protocol engine that answers it.
//
// handle_request() reads and parses the request header, reads or defers
// the request body, runs authentication, limits, URL commands, redirection
// and the header rules, checks the kind of request against the
// connection's permissions, runs the request-stage filters, looks the
// object up in the cache, connects to the server or a peer proxy and hands
// over to the HTTP, FTP or CONNECT engine. Refusals taken on the way answer
// with a page and leave both log records.
//
// Everything here runs in the worker that owns the connection; the request
// header, body, URL commands and cache entry it leaves on the connection
// are released by the end-of-request work of the worker, so all four are
// null when handle_request() starts (asserted there).
#pragma once

#include <cstdint>
#include <string>

struct CONNECTION_T;

void handle_request(CONNECTION_T *connection);

// Applies the "bypass" URL command to the connection's bypass bits (needs
// PERMIT_BYPASS); applying the same command twice gives the same bits.
// Always 0.
int bypass_check(CONNECTION_T *connection);

// How a request body announced by Content-Length is taken.
enum {
    REQUEST_BODY_WHOLE = 0,    // read whole into the body buffer
    REQUEST_BODY_FORCED = 1,   // read whole for a peer proxy's login
    REQUEST_BODY_STREAMED = 2, // left on the client socket, streamed later
};

// The way of a body of length bytes under the upload buffer size
// maxubuffer, with or without a peer proxy login. Nothing above
// BODY_HOLD_MAX is ever held, whatever maxubuffer says.
int request_body_plan(uint32_t length, uint32_t maxubuffer, bool proxy_login);

// Splits a Host line value into host and port for an origin-form request:
// the host up to the first ":", the decimal port after it (port is left
// alone without ":"). false when the value is unusable: empty host, a byte
// below 0x21 or 0x7F, or a port that is not a decimal in 0..65535.
bool request_host_parse(const char *value, std::string *host, int *port);
