// Upstream proxy login stand-in and the origin Basic login (see
// proxyauth.h). Runs in the thread that owns the connection.
#include "proxyauth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "connection.h"
#include "header.h"
#include "headerio.h"
#include "mem.h"

int proxy_authenticate(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}

int authenicate_basic_response(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    char credentials[PROXYAUTH_TEXT_MAX];
    char encoded[(PROXYAUTH_TEXT_MAX + 2) / 3 * 4 + 1];
    char value[PROXYAUTH_TEXT_MAX];

    snprintf(credentials, sizeof(credentials), "%s:%s",
             request->url_user != nullptr ? request->url_user : "",
             request->url_password != nullptr ? request->url_password : "");
    to64frombits(encoded, credentials, (int)strlen(credentials));
    // "Basic %s" in at most PROXYAUTH_TEXT_MAX - 1 characters.
    size_t length = strlen(encoded);
    if (length > sizeof(value) - 7)
        length = sizeof(value) - 7;
    memcpy(value, "Basic ", 6);
    memcpy(value + 6, encoded, length);
    value[6 + length] = '\0';

    free(request->authorization);
    request->authorization = xstrdup(value);
    header_send(request, connection, SIDE_SERVER, SEND_ORIGIN_REQUEST);
    free(request->authorization);
    request->authorization = nullptr;
    return 1;
}
