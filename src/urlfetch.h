// The fetch behind config_url_load: one blocking HTTP/1.0 GET.
//
// A small stand-in until the engine's own fetch serves the configuration
// loader: it connects, sends one request, reads the reply until the server
// closes the connection and hands back the status code and the body. The
// loader sees only urlfetch_get(), so the stand-in can be swapped without
// touching it.
#pragma once

#include <string>

struct URL;

// Most body bytes accepted; a longer reply is refused as a whole.
#define URLFETCH_BODY_MAX (16 * 1024 * 1024)
// Most bytes of the status line and headers.
#define URLFETCH_HEAD_MAX 65536
// Seconds the whole exchange may take.
#define URLFETCH_TIMEOUT 10

// Fetches an "http" URL. 1 when a reply came: *status holds its status code
// and *body its body (cut to its Content-Length when one is given). 0 when
// nothing usable came: another scheme, a name that does not resolve, no
// connection, a time-out, a reply without a status line, a body shorter
// than its Content-Length, or more than the bounds above. Runs in the
// calling thread, takes no lock and keeps no state.
int urlfetch_get(const URL *url, int *status, std::string *body);
