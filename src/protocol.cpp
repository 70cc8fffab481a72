// The protocol core (see protocol.h).
//
// No state of its own: every function works on the connection it is given,
// in the thread that owns it. Locks are taken only inside the services
// called: the server pool's mutex (ServerPool::Find), the cache section's
// mutex (flag_set, send_status), the statistics groups' mutexes and the
// sections' read locks of the processing stages.
#include "protocol.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "external.h"
#include "filebuf.h"
#include "filter.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "headerio.h"
#include "keyword.h"
#include "listen.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "processors.h"
#include "proto_http.h"
#include "refusal.h"
#include "section.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"
#include "tunnel.h"
#include "urlcommand.h"

void protocol_log_write(CONNECTION_T *connection)
{
    refusal_records_write(connection);
}

static bool protocol_has_command(CONNECTION_T *connection, const char *name)
{
    return connection->url_commands != nullptr &&
           url_command_find(connection->url_commands, name) != nullptr;
}

uint32_t protocol_hold_size(CONNECTION_T *connection)
{
    uint32_t size = general_maxdbuffer(connection);

    if (size == 0)
        size = GENERAL_MAXDBUFFER_DEFAULT;
    return size < BODY_HOLD_MAX ? size : BODY_HOLD_MAX;
}

// The "process" URL command lifts the hold size: the body is then held up
// to the engine's own bound.
uint32_t protocol_hold_cap(CONNECTION_T *connection)
{
    if (protocol_has_command(connection, "process"))
        return BODY_HOLD_MAX;
    return protocol_hold_size(connection);
}

std::atomic<uint64_t> protocol_bodies_unread{0};

// The log category of the filter that would have read the body, or -1
// when none would: the keyword filter, an external response program, else
// a scanner (stage 4 asked whole).
static int protocol_unread_category(CONNECTION_T *connection)
{
    if (keyword_section != nullptr && keyword_section->check_match(connection))
        return LOG_KEYWORD;
    if (external_section != nullptr && external_section->check_match(connection, EXTERNAL_RESPONSE))
        return LOG_EXTERNAL;
    if (processors.Execute(PROCESSOR_BUFFCHECK, connection, nullptr) != 0)
        return LOG_ANTIVIRUS;
    return -1;
}

void protocol_unread_note(CONNECTION_T *connection, uint64_t size)
{
    HEADER *request = connection->request;

    if ((connection->flags & (CONN_PROCESSING | CONN_PREFETCH)) != CONN_PROCESSING)
        return;
    int category = protocol_unread_category(connection);
    if (category < 0)
        return;
    protocol_bodies_unread.fetch_add(1, std::memory_order_relaxed);
    putlog(category, "unread: [IP:%s] %s body of %llu bytes passed unfiltered, over the hold size %u",
           connection_ip(connection),
           request != nullptr && request->url != nullptr ? request->url : "",
           static_cast<unsigned long long>(size), protocol_hold_cap(connection));
}

// The sections that read held bodies, by name: switched on by option 0.
static const char *const protocol_body_sections[] = {
    "keywords-filtering", "clamav", "external", "scanlet",
};

void protocol_bodies_report(void)
{
    std::string on;

    for (const char *name : protocol_body_sections) {
        Section *section = Section::map_get(name);
        if (section == nullptr)
            continue;
        section->read_lock();
        int enabled = filter_option_int(*section, 0, 0);
        section->unlock();
        if (enabled == 0)
            continue;
        on += on.empty() ? name : std::string(", ") + name;
    }
    putlog(LOG_ALWAYS, "filter: body sections on: %s; bodies held up to %u bytes",
           on.empty() ? "none" : on.c_str(), protocol_hold_size(nullptr));
}

// ---------------------------------------------------------------------------
// Opening the server side

// The log entry's peer for the forward kind.
static void protocol_log_peer(CONNECTION_T *connection)
{
    switch (connection->forward_type) {
    case FORWARD_HTTP_PROXY:
    case FORWARD_SOCKS4:
    case FORWARD_CONNECT_PROXY:
        logentry_set(&connection->logentry.peer, connection->forward_host);
        return;
    default:
        connection->logentry.set_peercode(PEER_CODE_DIRECT);
        logentry_set(&connection->logentry.peer, connection->request->host);
        return;
    }
}

// Host and port a socket of this request is connected to: the peer proxy
// for an HTTP peer, else the request's own.
static const char *protocol_route(CONNECTION_T *connection, int *port)
{
    HEADER *request = connection->request;

    if (connection->forward_type == FORWARD_HTTP_PROXY) {
        *port = connection->forward_port;
        return connection->forward_host != nullptr ? connection->forward_host : request->host;
    }
    *port = request->port;
    return request->host;
}

// Whether the request sends a body: a length, or chunks of its own.
static bool protocol_has_body(HEADER *request)
{
    return (request->flags & HEADER_LENGTH) || request->chunked;
}

// An idle pooled socket for the request's route, made the server socket.
static bool protocol_pool_take(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    const char *host;
    int port;
    Socket *socket;

    if (request->type == HEADER_CONNECT || protocol_has_body(request))
        return false;
    host = protocol_route(connection, &port);
    socket = serverpool_get()->Find(request->scheme, host, port, request->url_user,
                                    request->url_password, connection->server_owner);
    if (socket == nullptr)
        return false;
    connection->server = socket;
    connection->flags |= CONN_POOLED_SERVER;
    connection->keepalive_server = 1;
    return true;
}

// Closes and releases the server socket.
static void protocol_server_drop(CONNECTION_T *connection)
{
    delete connection->server;
    connection->server = nullptr;
}

// The handshake a peer of the forward kind needs once connected: 1 done,
// else the line is logged and the socket dropped (0), or the socket is
// dropped and TUNNEL_CLIENT_ANSWERED passed on when the client has had
// its page.
static int protocol_handshake(CONNECTION_T *connection)
{
    int result = 1;
    const char *line = nullptr;

    switch (connection->forward_type) {
    case FORWARD_SOCKS4:
        result = proxy_socks4(connection);
        line = "network: [IP:%s] connection to socks4 server failed";
        break;
    case FORWARD_SOCKS5:
        result = proxy_socks5(connection);
        line = "network: [IP:%s] connection to socks5 server failed";
        break;
    case FORWARD_CONNECT_PROXY:
        result = proxy_connect(connection);
        if (result == TUNNEL_CLIENT_ANSWERED) {
            protocol_server_drop(connection);
            return TUNNEL_CLIENT_ANSWERED;
        }
        result = result >= 0 ? 1 : -1;
        line = "network: [IP:%s] connection to proxy failed";
        break;
    default:
        return 1;
    }
    if (result == 1)
        return 1;
    putlog(LOG_ERROR, line, connection_ip(connection));
    protocol_server_drop(connection);
    return 0;
}

// A new connection for the request: the descriptor, or the failure code.
static int protocol_connect_new(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    uint32_t bindaddr = network_section != nullptr ? network_section->interface_select(connection) : 0;
    int ctimeout = general_ctimeout(connection);
    const char *host = request->host;
    int port = request->port;
    int fd;

    if (connection->forward_type >= FORWARD_HTTP_PROXY &&
        connection->forward_type <= FORWARD_CONNECT_PROXY) {
        host = connection->forward_host;
        port = connection->forward_port;
        if (connection->forward_type == FORWARD_HTTP_PROXY && host == nullptr)
            host = request->host;
    }

    fd = net_connect(host, port, bindaddr, ctimeout);
    if (fd < 0) {
        if (connection->forward_type == FORWARD_HTTP_PROXY)
            putlog(LOG_ERROR, "network: [IP:%s]connection to proxy server failed",
                   connection_ip(connection));
        return fd;
    }
    connection->server = new Socket(fd);
    int handshake = protocol_handshake(connection);
    if (handshake == TUNNEL_CLIENT_ANSWERED)
        return TUNNEL_CLIENT_ANSWERED;
    if (handshake == 0)
        return -1;

    if ((connection->flags & CONN_SSL) && !connection->server->Encrypt(1)) {
        protocol_server_drop(connection);
        return -1;
    }
    return connection->server->fd;
}

int protocol_start(CONNECTION_T *connection)
{
    if (connection == nullptr || connection->request == nullptr)
        return -1;

    connection->keepalive_server = 0;
    protocol_log_peer(connection);
    if (connection->server != nullptr)
        protocol_server_drop(connection);
    if (protocol_pool_take(connection))
        return connection->server->fd;
    return protocol_connect_new(connection);
}

int protocol_reconnect(CONNECTION_T *connection)
{
    if (connection == nullptr)
        return -1;
    protocol_server_drop(connection);
    connection->flags &= ~CONN_POOLED_SERVER;
    if (connection->client != nullptr)
        connection->client->Flush();
    return protocol_start(connection);
}

void protocol_reconnect_page(CONNECTION_T *connection, const char *name)
{
    // A 2xx to a CONNECT would tell the client that the tunnel stands.
    int status = connection->request != nullptr && connection->request->type == HEADER_CONNECT
                     ? 503 : 200;

    refusal_send(connection, { .page = name, .page_status = status,
                               .cache_code = CACHE_CODE_UNSPECIFIED, .log_status = 503 });
}

// Sends the request (and a buffered body) once more on the server socket.
static void protocol_resend(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    int form = connection->forward_type == FORWARD_HTTP_PROXY ? SEND_PROXY_REQUEST
                                                               : SEND_ORIGIN_REQUEST;

    header_send(request, connection, SIDE_SERVER, form);
    if ((request->flags & HEADER_LENGTH) && connection->body != nullptr)
        net_filebuf_send(connection->body, connection, SIDE_SERVER);
}

void protocol_client_left(CONNECTION_T *connection)
{
    connection->flags |= CONN_CLIENT_LEFT;
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    putlog(LOG_NETWORK, "network: [IP:%s] client left before its answer was written",
           connection_ip(connection));
    connection->logentry.status = 0;
    connection->logentry.size = (int) connection->server_bytes;
    protocol_log_write(connection);
}

bool protocol_client_gone(CONNECTION_T *connection)
{
    Socket *client = connection->client;
    struct pollfd pfd;

    if (client == nullptr || client->fd < 0 || (connection->flags & CONN_NOCLIENT))
        return false;
    if (client->hungup)
        return true;
    pfd.fd = client->fd;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// Reads the server's answer header. On a reused pooled connection an answer
// that does not begin with a status line is not an HTTP/0.9 answer but the
// rest of something earlier: a failed exchange on that connection, which
// is never pooled again (null, the server keep-alive kept so that the
// caller reconnects). The HTTP/0.9 reading is for fresh connections only.
static char *protocol_answer_get(CONNECTION_T *connection, int timeout, int *ended)
{
    char *text = header_get(connection, SIDE_SERVER, timeout, ended);
    if (text == nullptr || !(connection->flags & CONN_POOLED_SERVER) ||
        strncasecmp(text, "HTTP/", 5) == 0)
        return text;
    putlog(LOG_NETWORK, "network: [IP:%s] pooled server connection answered without a status "
                        "line, reconnecting", connection_ip(connection));
    free(text);
    return nullptr;
}

char *header_get_reconnect(CONNECTION_T *connection, int timeout)
{
    int ended;
    char *text = protocol_answer_get(connection, timeout, &ended);
    int result;

    if (text != nullptr)
        return text;
    if (ended == HEADER_ENDED_CLIENT) {
        protocol_client_left(connection);
        return nullptr;
    }

    if (connection->keepalive_server == 0 && !(connection->flags & CONN_PROXYAUTH_TRIED)) {
        protocol_reconnect_page(connection, "noconnect");
        if (connection->request != nullptr && connection->request->host != nullptr)
            net_dns_purge(connection->request->host);
        return nullptr;
    }

    if (connection->flags & CONN_STREAMED_BODY) {
        putlog(LOG_WARNING, "request: [IP:%s] server dropped connection during direct POST",
               connection_ip(connection));
        connection->keepalive_client = 0;
        return nullptr;
    }

    // Every turn that goes on took one pooled socket, and the pool is
    // finite.
    for (;;) {
        result = protocol_reconnect(connection);
        if (result == TUNNEL_CLIENT_ANSWERED)
            return nullptr;
        if (result < 0) {
            protocol_reconnect_page(connection, error_to_template(result));
            return nullptr;
        }
        protocol_resend(connection);
        text = protocol_answer_get(connection, timeout, &ended);
        if (text != nullptr)
            return text;
        if (ended == HEADER_ENDED_CLIENT) {
            protocol_client_left(connection);
            return nullptr;
        }
        if (connection->keepalive_server != 1) {
            protocol_reconnect_page(connection, "noconnect");
            return nullptr;
        }
    }
}

// ---------------------------------------------------------------------------
// Keep-alive

void keepalive_check_client(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    HEADER *response = connection->response;

    connection->keepalive_client = 0;
    if (request == nullptr || request->type == HEADER_CONNECT)
        return;
    // A request framed two ways may have been read otherwise elsewhere:
    // nothing after it on this connection is trusted. A client that shut
    // its side or left gets no further request served.
    if ((request->flags & HEADER_TWO_FRAMINGS) ||
        (connection->flags & (CONN_CLIENT_SHUT | CONN_CLIENT_LEFT)))
        return;
    if (request->keepalive == HEADER_KEEPALIVE_CLOSE ||
        request->proxy_keepalive == HEADER_KEEPALIVE_CLOSE)
        return;
    if (request->proxy_keepalive == HEADER_KEEPALIVE_KEEP ||
        request->keepalive == HEADER_KEEPALIVE_KEEP) {
        connection->keepalive_client = 1;
        return;
    }
    if (request->version == HEADER_HTTP11 && response != nullptr &&
        response->keepalive == HEADER_KEEPALIVE_KEEP)
        connection->keepalive_client = 1;
}

void keepalive_check_server(CONNECTION_T *connection)
{
    HEADER *response = connection->response;

    if (response == nullptr) {
        connection->keepalive_server = 0;
    } else if (!(response->flags & HEADER_LENGTH) && !response->chunked) {
        // The body ends when the server closes.
        connection->keepalive_server = 0;
        connection->keepalive_client = 0;
    } else if (response->flags & HEADER_TWO_FRAMINGS) {
        // Read one way here, maybe another by the server: not reused.
        connection->keepalive_server = 0;
    } else if (response->keepalive == HEADER_KEEPALIVE_KEEP ||
               response->proxy_keepalive == HEADER_KEEPALIVE_KEEP) {
        connection->keepalive_server = 1;
    } else if (response->version == HEADER_HTTP11 &&
               response->keepalive != HEADER_KEEPALIVE_CLOSE &&
               response->proxy_keepalive != HEADER_KEEPALIVE_CLOSE) {
        connection->keepalive_server = 1;
    } else {
        connection->keepalive_server = 0;
    }
    putlog(LOG_DEBUG, "protocol: [IP:%s] keepalive_server = %d", connection_ip(connection),
           connection->keepalive_server);
}

// ---------------------------------------------------------------------------
// Content coding and holding the body

int accepts_encoded_content(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    const char *value = request != nullptr ? request->accept_encoding : nullptr;

    if (!(connection->flags & CONN_ENCODE_ASKED) && value != nullptr &&
        (strcasestr(value, "gzip") != nullptr || strcasestr(value, "deflate") != nullptr))
        return 1;
    putlog(LOG_DEBUG, "request: [IP:%s] client doesn't support encoded content",
           connection_ip(connection));
    return 0;
}

int buffer_check(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    HEADER *response = connection->response;

    if (request == nullptr || response == nullptr)
        return 0;

    if ((response->flags & HEADER_LENGTH) &&
        response->content_length > protocol_hold_size(connection) &&
        !protocol_has_command(connection, "process")) {
        putlog(LOG_DEBUG, "request: warn: [IP:%s] response exceeds maximum download buffer size",
               connection_ip(connection));
        protocol_unread_note(connection, response->content_length);
        return 0;
    }
    if (connection->flags & CONN_PREFETCH)
        return connection->htmlstream != nullptr && response->content_encoding != nullptr ? 1 : 0;
    if (response->content_encoding != nullptr && !accepts_encoded_content(connection))
        return 1;
    if (response->chunked && request->version == HEADER_HTTP10)
        return 1;
    if (processors.Execute(PROCESSOR_BUFFCHECK, connection, nullptr) != 0)
        return 1;

    // No processor wants the body.
    connection->flags &= ~CONN_PROCESSING;

    if (protocol_has_command(connection, "raw") || protocol_has_command(connection, "htmltree"))
        return 1;
    if (response->content_encoding != nullptr && connection->htmlstream != nullptr)
        return 1;
    if (general_compressout(connection) == 1 &&
        request->accept_encoding != nullptr && response->content_type != nullptr &&
        response->content_encoding == nullptr && accepts_encoded_content(connection))
        return general_encodemime_check(connection, response->content_type) ? 1 : 0;
    return 0;
}

void buffertimeout_set(CONNECTION_T *connection)
{
    int wait = general_bufferwait(connection);

    putlog(LOG_DEBUG, "request: [IP:%s] buffer timeout: %u", connection_ip(connection),
           (unsigned) wait);
    connection->buffer_deadline = wait > 0 ? time(nullptr) + wait : 0;
}

void buffertimeout_check(CONNECTION_T *connection)
{
    uint32_t need = CONN_BUFFERING | CONN_FETCHED;

    if ((connection->flags & CONN_NOCLIENT) || (connection->flags & need) != need)
        return;
    if (connection->buffer_deadline == 0 || time(nullptr) < connection->buffer_deadline)
        return;
    if (connection->cache_entry == nullptr || cache_section == nullptr)
        return;

    // The transfer goes on into the cache without the client.
    cache_section->flag_set(connection->cache_entry, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    cache_section->send_status(connection, connection->cache_entry);
    connection->keepalive_client = 0;
    delete connection->client;
    connection->client = nullptr;
    connection->flags |= CONN_NOCLIENT;
}

// ---------------------------------------------------------------------------
// Request and response stages

// Counts and records the request's user.
static void protocol_user(CONNECTION_T *connection)
{
    const char *user = connection->user;

    if (global != nullptr && global->stats != nullptr)
        global->stats->Count("users", user, STAT_COUNT);
    logentry_set(&connection->logentry.user, user);
    connection->variables.defer("USERNAME", user);
}

// 1 when the request's body is still on the client socket: streamed and
// not sent on yet, or announced and not read yet.
static int protocol_body_unread(const CONNECTION_T *connection)
{
    const HEADER *request = connection->request;

    if (refusal_body_pending(connection))
        return 1;
    if (request == nullptr || connection->body != nullptr)
        return 0;
    if (request->chunked)
        return 1;
    return (request->flags & HEADER_LENGTH) && request->content_length > 0;
}

// Sends the response a request stage made, with the body it left. A body
// the client is still sending would be read as its next request: the
// connection then closes after the response.
static void protocol_stage_response(CONNECTION_T *connection, Filebuf *body)
{
    HEADER *response = connection->response;
    Filebuf empty;

    if (protocol_body_unread(connection))
        connection->keepalive_client = 0;
    if (body == nullptr)
        body = &empty;
    response->flags |= HEADER_LENGTH;
    response->content_length = static_cast<uint32_t>(body->size);
    response->chunked = 0;
    header_send(response, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    http_send_body(connection, body);
    http_header_free(response);
    connection->response = nullptr;
}

// Runs one request stage with body. A stage may replace the connection's
// request and body: each round trip of an NTLM or Negotiate login frees the
// request and takes over the client's next one. The body to go on with is
// returned: the connection's body after the stage when body was the
// connection's body before it, else body.
static Filebuf *protocol_stage_run(int stage, CONNECTION_T *connection, Filebuf *body)
{
    bool own = body == connection->body;

    processors.Execute(stage, connection, body);
    return own ? connection->body : body;
}

int process_request(CONNECTION_T *connection, Filebuf *body)
{
    // No pointer to the request is taken before the stages: they may free
    // it.
    body = protocol_stage_run(PROCESSOR_AUTH, connection, body);
    if (connection->user != nullptr)
        protocol_user(connection);
    if (connection->response == nullptr)
        body = protocol_stage_run(PROCESSOR_REQMOD, connection, body);

    if (connection->response != nullptr) {
        protocol_stage_response(connection, body);
        return 0;
    }
    HEADER *request = connection->request;
    if (request == nullptr)
        return 1;

    // A chunked body streamed from the client keeps its framing; it is
    // re-framed on its way to the server.
    if (!(request->chunked && (connection->flags & CONN_STREAMED_BODY)))
        request->chunked = 0;
    if (body != nullptr && body->size > 0) {
        request->flags |= HEADER_LENGTH;
        request->content_length = static_cast<uint32_t>(body->size);
    }
    return 1;
}

int process_response(CONNECTION_T *connection, Filebuf *body)
{
    if (processors.Execute(PROCESSOR_RESPCHECK, connection, body) == 1) {
        connection->logentry.set_cachecode(CACHE_CODE_DENIED);
        connection->logentry.status = 403;
        return 0;
    }
    processors.Execute(PROCESSOR_RESPMOD, connection, body);
    // Clean only when some scanner read the whole body and every scanner
    // that applied answered clean: a later hit is then not scanned again.
    uint32_t scanned = connection->flags & (CONN_SCAN_CLEAN | CONN_SCAN_UNSURE);
    if (scanned == CONN_SCAN_CLEAN && connection->cache_entry != nullptr && cache_section != nullptr)
        cache_section->flag_set(connection->cache_entry, CACHE_CLEAN);
    return 1;
}

// ---------------------------------------------------------------------------
// Download limit

int transfer_limit_check(CONNECTION_T *connection)
{
    HEADER *response = connection->response;
    uint32_t allowance = connection->download_allowance;
    char text[32];

    if (response == nullptr || !(response->flags & HEADER_LENGTH))
        return 1;
    if (connection->cache_entry != nullptr && !(connection->flags & CONN_LIMIT_CACHED))
        return 1;
    // A program page may replace the response: its length is kept first.
    uint32_t length = response->content_length;
    if (allowance == CONNECTION_UNLIMITED || length <= allowance)
        return 1;

    putlog(LOG_WARNING, "limits: [IP:%s] transfer would exceed transfer limit",
           connection_ip(connection));
    snprintf(text, sizeof(text), "%u", allowance);
    connection->variables["FILTER"] = "Download Limits";
    connection->variables["REASON"] = text;
    connection->variables["LIMIT_TYPE"] = "Download Limit";
    connection->variables["DOWNLOADLIMIT"] = text;
    refusal_send(connection, { .page = "downloadlimit", .page_status = 200,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .size = static_cast<int>(length), .filter = "limit_section",
                               .reason = text, .flags = REFUSAL_CLOSE | REFUSAL_SELF });
    return 0;
}

// ---------------------------------------------------------------------------
// Proxy test

// A listener on the local address of the server socket, any port: its
// descriptor and the address, or -1.
static int proxy_test_listen(CONNECTION_T *connection, struct sockaddr_in *address)
{
    socklen_t length = sizeof(*address);
    int fd;

    memset(address, 0, sizeof(*address));
    if (getsockname(connection->server->fd, reinterpret_cast<struct sockaddr *>(address),
                    &length) != 0)
        return -1;
    address->sin_port = 0;
    fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    length = sizeof(*address);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(address), sizeof(*address)) != 0 ||
        listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(address), &length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Points the request at the listener.
static void proxy_test_target(HEADER *request, const struct sockaddr_in *address)
{
    char host[INET_ADDRSTRLEN];

    inet_ntop(AF_INET, &address->sin_addr, host, sizeof(host));
    free(request->host);
    request->host = xstrdup(host);
    free(request->path);
    request->path = xstrdup("/");
    request->port = ntohs(address->sin_port);
    header_complete(request);
}

void proxy_test(CONNECTION_T *connection)
{
    struct sockaddr_in address;
    int listener, accepted, timeout;

    if (connection == nullptr || connection->server == nullptr || connection->request == nullptr)
        return;
    listener = proxy_test_listen(connection, &address);
    if (listener < 0)
        return;

    proxy_test_target(connection->request, &address);
    header_send(connection->request, connection, SIDE_SERVER, SEND_PROXY_REQUEST);

    timeout = general_timeout(connection);
    struct pollfd wait = { listener, POLLIN, 0 };
    if (poll(&wait, 1, timeout * 1000) != 1) {
        close(listener);
        return;
    }
    accepted = s_accept(listener, nullptr, nullptr);
    close(listener);
    if (accepted < 0)
        return;

    // The accepted connection stands in for the server socket while the
    // request that came back is read.
    Socket *peer = connection->server;
    connection->server = new Socket(accepted);
    char *text = header_get(connection, SIDE_SERVER, timeout);
    if (text != nullptr) {
        http_header_free(connection->response);
        connection->response = http_header_parse_request(text);
        free(text);
    }
    delete connection->server;
    connection->server = peer;
    connection->keepalive_server = 0;
}

int download_allowance_take(CONNECTION_T *connection, uint32_t length)
{
    if (connection->download_allowance == CONNECTION_UNLIMITED)
        return 0;
    if (length >= connection->download_allowance)
        connection->download_allowance = 0;
    else
        connection->download_allowance -= length;
    if (connection->download_allowance != 0)
        return 0;
    connection->flags |= CONN_FAILED;
    return -1;
}
