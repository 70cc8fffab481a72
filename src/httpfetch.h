// The internal HTTP fetch: the system's own small HTTP client, for the
// configuration loader, the master-to-slave sync, the directory-name cache
// sync and the scanner plug-in. Synchronous, in the calling thread.
#pragma once

#include "header.h"

struct URL;
class Filebuf;

// The result of a fetch; the caller owns it and both members.
struct HTTPRESPONSE {
    HEADER *header;
    Filebuf *body;
};

// A new response, or null when none was had. lines: extra request lines,
// or null.
HTTPRESPONSE *http_fetch(URL *url, HTTP_HEADER_LIST *lines);
// Frees the header, the body and the record; null does nothing.
void httpresponse_free(HTTPRESPONSE *response);
