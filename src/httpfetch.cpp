// The internal HTTP fetch (see httpfetch.h). Stand-in: no fetch is made.
#include "httpfetch.h"

#include "filebuf.h"

HTTPRESPONSE *http_fetch(URL *url, HTTP_HEADER_LIST *lines) { (void) url; (void) lines; return nullptr; }

void httpresponse_free(HTTPRESPONSE *response)
{
    if (response == nullptr)
        return;
    http_header_free(response->header);
    delete response->body;
    delete response;
}
