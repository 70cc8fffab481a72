// The internal HTTP fetch (see httpfetch.h).
//
// The fetch borrows the engine's machinery: protocol_start opens the
// server side (or takes a pooled socket), the header writer sends the
// request in origin form, header_get_reconnect waits for the response
// header and http_transfer_filebuf reads the body. Peer proxies are never
// used: the pseudo connection stays FORWARD_DIRECT and no forward rule is
// consulted.
//
// The pseudo connection, its request header and, on failure, the response
// header are made and freed here; the HTTPRESPONSE and its members go to
// the caller.
#include "httpfetch.h"

#include <cstdlib>
#include <cstring>

#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "headerio.h"
#include "mem.h"
#include "misc.h"
#include "proto_http.h"
#include "protocol.h"
#include "proxyauth.h"
#include "serverpool.h"
#include "socket.h"

static char *httpfetch_strdup(const char *text)
{
    return text != nullptr ? xstrdup(text) : nullptr;
}

// The pseudo connection: no client, internal, direct, both addresses
// "127.0.0.1".
static CONNECTION_T *httpfetch_connection(void)
{
    CONNECTION_T *connection = connection_new();

    connection->flags = CONN_NOCLIENT | CONN_INTERNAL;
    connection->ip = xstrdup("127.0.0.1");
    connection->interface = xstrdup("127.0.0.1");
    connection->forward_type = FORWARD_DIRECT;
    return connection;
}

// The GET request for the URL: its lines are a copy of lines, or the one
// User-Agent line.
static HEADER *httpfetch_request(URL *url, HTTP_HEADER_LIST *lines)
{
    HEADER *request = header_new();

    request->type = HEADER_PROXY_REQUEST;
    request->version = HEADER_HTTP11;
    request->method = xstrdup("GET");
    request->scheme = httpfetch_strdup(url->scheme);
    request->host = httpfetch_strdup(url->host);
    request->path = httpfetch_strdup(url->path != nullptr ? url->path : "/");
    request->port = url->port;
    header_complete(request);

    if (lines != nullptr)
        request->lines = *lines;
    else
        request->lines.push_back(HTTP_HEADER{1, "User-Agent", HTTPFETCH_USER_AGENT});

    request->url_user = httpfetch_strdup(url->user);
    request->url_password = httpfetch_strdup(url->password);
    return request;
}

// The parsed response header, or null: nothing came within the wait, it
// did not parse, or it was no status line (a reply without one is not
// taken for a 200).
static HEADER *httpfetch_response(CONNECTION_T *connection, int wait)
{
    char *text = header_get_reconnect(connection, wait);
    HEADER *response;

    if (text == nullptr)
        return nullptr;
    response = http_header_parse_response(text);
    free(text);
    if (response != nullptr && response->version == HEADER_HTTP09) {
        http_header_free(response);
        response = nullptr;
    }
    return response;
}

// Hands a reusable server socket to the pool, else closes it.
static void httpfetch_server_release(CONNECTION_T *connection, int reusable)
{
    HEADER *request = connection->request;

    if (connection->server == nullptr)
        return;
    if (reusable && connection->keepalive_server == 1)
        serverpool_get()->Add(connection->server, request->scheme, request->host,
                              request->port, nullptr, nullptr, connection->server_owner);
    else
        delete connection->server;
    connection->server = nullptr;
}

// Reads the body whole; null when it broke off, was broken or is over the
// cap.
static Filebuf *httpfetch_body(CONNECTION_T *connection)
{
    Filebuf *body = http_transfer_filebuf(connection, SIDE_SERVER);

    keepalive_check_server(connection);
    if (body != nullptr && !(connection->flags & CONN_FAILED) &&
        body->size <= HTTPFETCH_BODY_MAX)
        return body;
    delete body;
    return nullptr;
}

HTTPRESPONSE *http_fetch_wait(URL *url, HTTP_HEADER_LIST *lines, int wait)
{
    CONNECTION_T *connection;
    HEADER *response = nullptr;
    Filebuf *body = nullptr;
    HTTPRESPONSE *result = nullptr;
    int fd;

    if (url == nullptr || url->host == nullptr || url->scheme == nullptr)
        return nullptr;

    connection = httpfetch_connection();
    connection->request = httpfetch_request(url, lines);

    fd = protocol_start(connection);
    if (fd >= 0) {
        if (connection->server == nullptr)
            connection->server = new Socket(fd);

        if (url->user != nullptr || url->password != nullptr)
            authenicate_basic_response(connection);
        else
            header_send(connection->request, connection, SIDE_SERVER, SEND_ORIGIN_REQUEST);

        response = httpfetch_response(connection, wait);
        if (response != nullptr) {
            connection->response = response;
            body = httpfetch_body(connection);
            connection->response = nullptr;
        }
        httpfetch_server_release(connection, body != nullptr);
    }

    if (body != nullptr) {
        result = new HTTPRESPONSE;
        result->header = response;
        result->body = body;
    } else {
        http_header_free(response);
    }

    http_header_free(connection->request);
    connection->request = nullptr;
    connection_free(connection);
    return result;
}

HTTPRESPONSE *http_fetch(URL *url, HTTP_HEADER_LIST *lines)
{
    return http_fetch_wait(url, lines, HTTPFETCH_WAIT);
}

void httpresponse_free(HTTPRESPONSE *response)
{
    if (response == nullptr)
        return;
    http_header_free(response->header);
    delete response->body;
    delete response;
}
