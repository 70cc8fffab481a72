// The fetch behind config_url_load (see urlfetch.h).
#include "urlfetch.h"

#include <cstring>
#include <strings.h>

#include "filebuf.h"
#include "httpfetch.h"
#include "misc.h"

// Whether the reply came whole as far as its head tells: the head ended
// with its empty line (the reader hands over the lines it had when the
// server closed early), and a Content-Length line, when there is one, was
// a number the body was read by.
static int urlfetch_whole(const HEADER *header)
{
    const char *raw = header->header;

    if (raw == nullptr || (strstr(raw, "\n\n") == nullptr && strstr(raw, "\n\r\n") == nullptr))
        return 0;
    if ((header->flags & HEADER_LENGTH) || header->chunked)
        return 1;
    for (const HTTP_HEADER &line : header->lines)
        if (strcasecmp(line.name.c_str(), "Content-Length") == 0)
            return 0;
    return 1;
}

size_t urlfetch_body_max = URLFETCH_BODY_MAX;

int urlfetch_get(const URL *url, int *status, std::string *body)
{
    HTTPRESPONSE *response;
    int usable;

    if (url == nullptr || url->scheme == nullptr || strcmp(url->scheme, "http") != 0)
        return 0;

    response = http_fetch(const_cast<URL *>(url), nullptr);
    if (response == nullptr)
        return 0;

    usable = urlfetch_whole(response->header) && response->header->status >= 100 && response->header->status <= 999 &&
             (size_t)response->body->size <= urlfetch_body_max;
    if (usable) {
        *status = response->header->status;
        body->assign(response->body->data != nullptr ? response->body->data : "",
                     (size_t)response->body->size);
    }
    httpresponse_free(response);
    return usable;
}
