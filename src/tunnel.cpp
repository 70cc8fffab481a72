// CONNECT tunnels (see tunnel.h).
#include "tunnel.h"

#include <cstdlib>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "headerio.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "proxyauth.h"
#include "refusal.h"
#include "socket.h"
#include "stats.h"

// Status of a CONNECT that gets no tunnel. Never a 2xx: a 2xx answer to
// CONNECT tells the client that the tunnel stands.
#define TUNNEL_STATUS_FAILED 503

// Status of a tunnel that stands: the one its established line carries.
#define TUNNEL_STATUS_ESTABLISHED 200

static const char *tunnel_host(CONNECTION_T *connection)
{
    const char *host = connection->request->host;
    return host != nullptr ? host : "";
}

// The peer's reply header, parsed; null when none came or it does not
// parse. The caller frees it.
static HEADER *tunnel_reply_get(CONNECTION_T *connection)
{
    int timeout = general_timeout(connection);
    char *block = header_get(connection, SIDE_SERVER, timeout);
    if (block == nullptr)
        return nullptr;
    HEADER *reply = http_header_parse_response(block);
    free(block);
    return reply;
}

// Only a status line with 200 opens a tunnel; text without a status line
// (which the parser takes as an old-style 200) does not.
static int tunnel_reply_ok(const HEADER *reply)
{
    return reply->version != HEADER_HTTP09 && reply->status == 200;
}

// The connection's current response is the reply being looked at, so that
// the peer login reads it; the login may replace it.
static void tunnel_response_set(CONNECTION_T *connection, HEADER *reply)
{
    http_header_free(connection->response);
    connection->response = reply;
}

// The peer's login demand in the connection's response: 1 when it was
// answered (the CONNECT went out again with credentials), 0 when it cannot
// be, TUNNEL_CLIENT_ANSWERED when the login already answered the client.
// A demand is answered once per request.
static int tunnel_login(CONNECTION_T *connection)
{
    if (connection->response->status != 407 || (connection->flags & CONN_PROXYAUTH_TRIED))
        return 0;
    int login = proxy_authenticate(connection);
    if (login < 0)
        return TUNNEL_CLIENT_ANSWERED;
    return login > 0 ? 1 : 0;
}

// The temporary request of proxy_connect: type CONNECT, the target's host
// and port only. Made and freed by proxy_connect.
static HEADER *tunnel_header_new(HEADER *request)
{
    HEADER *header = header_new();

    header->type = HEADER_CONNECT;
    header->host = xstrdup(request->host != nullptr ? request->host : "");
    header->port = request->port;
    return header;
}

// The client's request is swapped out for the temporary CONNECT while the
// peer is asked, so that a login resends the CONNECT; the client's request
// and the response held before come back on every return.
int proxy_connect(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    HEADER *response = connection->response;
    HEADER *tunnel = tunnel_header_new(request);
    int result = -1;

    connection->request = tunnel;
    connection->response = nullptr;
    header_send(tunnel, connection, SIDE_SERVER, SEND_PROXY_REQUEST);

    for (;;) {
        HEADER *reply = tunnel_reply_get(connection);
        if (reply == nullptr)
            break;
        tunnel_response_set(connection, reply);
        int login = tunnel_login(connection);
        if (login == 1) {
            putlog(LOG_DEBUG,
                   "request: [IP:%s]authentication required by proxy server for CONNECT to %s:%d",
                   connection->ip, tunnel_host(connection), tunnel->port);
            connection->flags |= CONN_PROXYAUTH_TRIED;
            continue;
        }
        if (login == TUNNEL_CLIENT_ANSWERED)
            result = TUNNEL_CLIENT_ANSWERED;
        else if (tunnel_reply_ok(connection->response))
            result = 1;
        break;
    }

    http_header_free(connection->response);
    connection->response = response;
    connection->request = request;
    http_header_free(tunnel);
    return result;
}

// The client gets the "noconnect" page instead of a tunnel.
static void tunnel_refuse(CONNECTION_T *connection)
{
    refusal_send(connection, { .page = "noconnect", .page_status = TUNNEL_STATUS_FAILED,
                               .cache_code = CACHE_CODE_UNSPECIFIED,
                               .log_status = TUNNEL_STATUS_FAILED, .flags = REFUSAL_NO_RECORDS });
}

// Asks the HTTP peer on the server socket for the client's tunnel: 1 when
// it stands, 0 when the client has been answered otherwise.
static int tunnel_peer_open(CONNECTION_T *connection)
{
    HEADER *request = connection->request;

    header_send(request, connection, SIDE_SERVER, SEND_PROXY_REQUEST);
    for (;;) {
        HEADER *reply = tunnel_reply_get(connection);
        if (reply == nullptr) {
            putlog(LOG_REQUEST, "error: [IP:%s] failed CONNECT to %s:%d", connection->ip,
                   tunnel_host(connection), request->port);
            tunnel_refuse(connection);
            return 0;
        }
        tunnel_response_set(connection, reply);
        int login = tunnel_login(connection);
        if (login == 1) {
            putlog(LOG_DEBUG,
                   "request: [IP:%s] authentication required by server for CONNECT to %s:%d",
                   connection->ip, tunnel_host(connection), request->port);
            connection->flags |= CONN_PROXYAUTH_TRIED;
            continue;
        }
        if (login == TUNNEL_CLIENT_ANSWERED)
            return 0;
        if (tunnel_reply_ok(connection->response))
            return 1;
        // A refusal, a demand that cannot be answered, or a second one.
        tunnel_refuse(connection);
        putlog(LOG_ERROR, "request: [IP:%s] failed CONNECT to %s:%d", connection->ip,
               tunnel_host(connection), request->port);
        return 0;
    }
}

// The established line, then bytes both ways until one side ends. Bytes
// already held by either socket (the peer's first tunnel bytes behind its
// 200, the client's behind its CONNECT) go first.
static void tunnel_relay(CONNECTION_T *connection)
{
    Socket *client = connection->client;

    client->PutSock("HTTP/1.1 200 Connection Established\r\n\r\n");
    if (client->out_count > 0)
        client->Flush();
    connection->logentry.status = TUNNEL_STATUS_ESTABLISHED;
    putlog(LOG_DEBUG, "request: [IP:%s] established CONNECT to %s:%d", connection->ip,
           tunnel_host(connection), connection->request->port);

    int total = net_proxy(connection, -1);
    if (total > 0)
        connection->logentry.size = total;
}

int protocol_connect(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    int stands = 1;

    putlog(LOG_REQUEST, "CONNECT [IP:%s] %s:%d", connection->ip, tunnel_host(connection),
           request->port);
    statincr_connectrequests(connection);

    if (connection->server == nullptr) {
        putlog(LOG_REQUEST, "error: [IP:%s] failed CONNECT to %s:%d", connection->ip,
               tunnel_host(connection), request->port);
        tunnel_refuse(connection);
        stands = 0;
    } else if (connection->forward_type == FORWARD_HTTP_PROXY) {
        stands = tunnel_peer_open(connection);
    }
    if (stands && connection->client != nullptr)
        tunnel_relay(connection);

    connection->keepalive_client = 0;
    http_header_free(connection->response);
    connection->response = nullptr;
    refusal_records_write(connection);
    return 0;
}
