// The fetch behind config_url_load: one GET through the internal HTTP
// fetch (http_fetch), reduced to the status code and the body the loader
// needs.
#pragma once

#include <string>

struct URL;

#include <cstddef>

// Most body bytes accepted; a longer reply is refused as a whole.
#define URLFETCH_BODY_MAX (16 * 1024 * 1024)

// The bound urlfetch_get applies: URLFETCH_BODY_MAX. Tests lower it to
// reach it with less data; nothing else writes it.
extern size_t urlfetch_body_max;

// Fetches an "http" URL with http_fetch. 1 when a reply came: *status
// holds its status code and *body its body. 0 when nothing usable came:
// another scheme, no connection, no response header within the fetch's
// wait, a reply without a status line or with a status outside 100-999, a
// head that broke off before its empty line, a Content-Length that is no
// number, a body that broke off, or a body over urlfetch_body_max. Runs in
// the calling thread.
int urlfetch_get(const URL *url, int *status, std::string *body);
