// The internal HTTP fetch: the system's own small HTTP client, for the
// configuration loader, the master-to-slave sync, the directory-name cache
// sync and the scanner plug-in. Synchronous, in the calling thread.
//
// Each fetch runs on a pseudo connection of its own (no client, made and
// freed inside the call); the only shared state it touches is the server
// pool (under the pool's mutex) and the DNS cache.
#pragma once

#include "header.h"

struct URL;
class Filebuf;

// The result of a fetch; the caller owns it and both members.
struct HTTPRESPONSE {
    HEADER *header;
    Filebuf *body;
};

// Seconds the fetch waits for the response header.
#define HTTPFETCH_WAIT 60
// Most body bytes a fetch takes; a longer body gives no response.
#define HTTPFETCH_BODY_MAX (64 * 1024 * 1024)
// The User-Agent line of a fetch that is given no lines.
#define HTTPFETCH_USER_AGENT "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"

// A new response, or null when none was had. lines: extra request lines,
// or null.
HTTPRESPONSE *http_fetch(URL *url, HTTP_HEADER_LIST *lines);
// http_fetch waiting wait seconds (instead of HTTPFETCH_WAIT) for the
// response header.
HTTPRESPONSE *http_fetch_wait(URL *url, HTTP_HEADER_LIST *lines, int wait);
// Frees the header, the body and the record; null does nothing.
void httpresponse_free(HTTPRESPONSE *response);
