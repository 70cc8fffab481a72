// The relay to the outside authentication service (see httpauth.h).
#include "httpauth.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "headerio.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "proto_http.h"
#include "protocol.h"
#include "request.h"
#include "socket.h"
#include "ldap_profile.h"

// The scheme word of the client's last authorization line, for messages.
static const char *httpauth_scheme(const CONNECTION_T *connection)
{
    return connection->auth_scheme == AUTH_SCHEME_NTLM ? "NTLM" : "Negotiate";
}

// Replaces one of the connection's owned texts with a copy of value (null
// clears it).
static void httpauth_text_set(char **text, const char *value)
{
    free(*text);
    *text = value != nullptr ? xstrdup(value) : nullptr;
}

// The wait for a header from the service or the client: the keep-alive
// time-out once the connection has served a request, else the request
// time-out.
static int httpauth_timeout(CONNECTION_T *connection)
{
    if (connection->requests > 0)
        return general_keeptimeout(connection);
    return general_timeout(connection);
}

// The line that carries the client's login: Authorization for a request in
// origin form (the proxy answers it with 401), else Proxy-Authorization.
static const char *httpauth_line_name(const CONNECTION_T *connection)
{
    const HEADER *request = connection->request;

    if (request != nullptr && request->type == HEADER_DIRECT_REQUEST)
        return "Authorization";
    return "Proxy-Authorization";
}

std::string httpauth_raw_value(const char *text, const char *name, bool *found)
{
    std::string value;
    size_t name_length = strlen(name);

    *found = false;
    if (text == nullptr)
        return value;
    // The first line is the request or status line: no field.
    const char *line = strchr(text, '\n');
    while (line != nullptr && *++line != '\0') {
        const char *end = strchrnul(line, '\n');
        if (strncasecmp(line, name, name_length) == 0 && line[name_length] == ':') {
            const char *start = line + name_length + 1;
            const char *stop = end;
            while (start < stop && (*start == ' ' || *start == '\t'))
                start++;
            while (stop > start && (stop[-1] == '\r' || stop[-1] == ' ' || stop[-1] == '\t'))
                stop--;
            value.assign(start, static_cast<size_t>(stop - start));
            *found = true;
        }
        line = *end == '\n' ? end : nullptr;
    }
    return value;
}

int make_new_httpauth_socket(CONNECTION_T *connection)
{
    if (connection->server != nullptr)
        return 0;

    int fd = net_connect(HTTPAUTH_HOST, HTTPAUTH_PORT, HTTPAUTH_CONNECT_TIMEOUT);
    putlog(LOG_DEBUG, "creating new httpauth connection:%d", fd);
    if (fd < 0) {
        putlog(LOG_ERROR, "security: [IP:%s] connection failed to %s:%d",
               connection_ip(connection), HTTPAUTH_HOST, HTTPAUTH_PORT);
        return -1;
    }
    connection->server = new Socket(fd);
    return 0;
}

void flush_httpauth_socket(CONNECTION_T *connection)
{
    if (connection->server != nullptr)
        connection->server->Flush();
}

void close_httpauth_socket(CONNECTION_T *connection)
{
    if (connection->server == nullptr)
        return;
    connection->server->Flush();
    delete connection->server;
    connection->server = nullptr;
}

// Logs one failure of a round trip: "[IP:%s] [%s:%d] %s:<what>".
static void httpauth_fail_log(CONNECTION_T *connection, const char *what)
{
    putlog(LOG_ERROR, "[IP:%s] [%s:%d] %s:%s", connection_ip(connection),
           httpauth_scheme(connection), connection->requests, HTTPAUTH_HOST, what);
}

// Writes the round-trip request whole, however long the client's values
// are: 0, or -1 when the service cannot be written to.
static int httpauth_request_send(CONNECTION_T *connection)
{
    const HEADER *request = connection->request;
    const char *raw = request != nullptr ? request->header : nullptr;
    bool found = false;

    std::string forwarded = httpauth_raw_value(raw, "X-Forwarded-For", &found);
    if (!found)
        forwarded = connection_ip(connection);
    std::string authorization = httpauth_raw_value(raw, httpauth_line_name(connection), &found);

    std::string text;
    text.reserve(160 + forwarded.size() + authorization.size());
    text.append("GET http://").append(HTTPAUTH_HOST).append("/authenticate HTTP/1.1\r\n");
    text.append("Host: ").append(HTTPAUTH_HOST).append("\r\n");
    text.append("X-Forwarded-For: ").append(forwarded).append("\r\n");
    text.append("Proxy-Authorization: ").append(authorization).append("\r\n\r\n");

    Socket *service = connection->server;
    if (service == nullptr)
        return -1;
    int written = service->Write(text.data(), static_cast<int>(text.size()));
    int error = errno;
    service->Flush();
    if ((written < 0 && error != EAGAIN) || service->out_count > 0 || service->hungup)
        return -1;
    return 0;
}

// The directory data of an acceptance: the Location value split at ";"
// (empty segments dropped), the first segment the directory name, the
// second the groups, each cut to HTTPAUTH_LOCATION_SEGMENT_MAX characters.
// False when there is none.
static bool httpauth_location_split(const std::string &location, std::string *dn,
                                    std::string *groups)
{
    if (location.empty())
        return false;
    char **segments = string_break(location.c_str(), ';');
    if (segments == nullptr)
        return false;
    bool found = segments[0] != nullptr && segments[0][0] != '\0';
    if (found) {
        dn->assign(segments[0], strnlen(segments[0], HTTPAUTH_LOCATION_SEGMENT_MAX));
        if (segments[1] != nullptr)
            groups->assign(segments[1], strnlen(segments[1], HTTPAUTH_LOCATION_SEGMENT_MAX));
    }
    array_free(segments);
    return found;
}

// The "Proxy-Connection" value of a reply as it came, or null.
static const char *httpauth_proxy_connection(HEADER *reply)
{
    const char *value = reply->proxy_keepalive == HEADER_KEEPALIVE_CLOSE ? "close" : nullptr;
    for (const HTTP_HEADER &line : reply->lines) {
        if (strcasecmp(line.name.c_str(), "Proxy-Connection") == 0)
            value = line.value.c_str();
    }
    return value;
}

int httpauth_reply_read(HEADER *reply, httpauth_reply_t *out)
{
    if (reply->status == 200) {
        // An acceptance must name its user; without one it is a refusal.
        const char *user = reply->proxy_authenticate;
        if (user == nullptr || user[0] == '\0') {
            out->challenge_set = true;
            out->trace = true;
            return out->result = 500;
        }
        out->user = user;
        out->state_set = true;
        out->state = HTTPAUTH_AUTHENTICATED;
        // The whole value: a directory name and groups of the longest kept
        // sizes pass the parser's cut of a line.
        bool found = false;
        out->location = httpauth_raw_value(reply->header, "Location", &found);
        if (!found && reply->location != nullptr)
            out->location = reply->location;
        out->store = httpauth_location_split(out->location, &out->dn, &out->groups);
        return out->result = 200;
    }
    out->challenge_set = true;
    if (reply->status == 407) {
        const char *keep = httpauth_proxy_connection(reply);
        if (keep != nullptr && strncasecmp(keep, "close", 5) == 0)
            return out->result = 500;
        out->challenge = reply->proxy_authenticate;
        out->state_set = true;
        out->state = HTTPAUTH_RUNNING;
        return out->result = 407;
    }
    out->trace = true;
    return out->result = 500;
}

int httpauth_reply_apply(CONNECTION_T *connection, HEADER *reply)
{
    httpauth_reply_t decision;

    httpauth_reply_read(reply, &decision);
    if (decision.state_set)
        connection->authservice_state = decision.state;
    if (decision.challenge_set)
        httpauth_text_set(&connection->authservice_challenge, decision.challenge);
    if (decision.trace)
        putlog(LOG_ERROR, "trace: code:%d challenge: %s", reply->status,
               reply->proxy_authenticate != nullptr ? reply->proxy_authenticate : "");
    if (decision.result == 200) {
        httpauth_text_set(&connection->authservice_user, decision.user);
        putlog(LOG_DEBUG, "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]",
               connection_ip(connection), httpauth_scheme(connection), decision.user,
               decision.location.c_str());
        if (decision.store)
            update_dn_cache(decision.user, decision.dn.c_str(), decision.groups.c_str());
    }
    return decision.result;
}

// Reads and drops the body a 407 reply announces, so that the next reply
// starts at its status line: 0, or -1 when it cannot be (a body too large,
// chunked, or cut short).
static int httpauth_body_drop(CONNECTION_T *connection, HEADER *reply, int timeout)
{
    if (reply->chunked)
        return -1;
    if ((reply->flags & HEADER_LENGTH) == 0)
        return 0;
    if (reply->content_length > HTTPAUTH_BODY_DROP_MAX)
        return -1;

    char buffer[8192];
    uint32_t left = reply->content_length;
    while (left > 0) {
        int want = left < sizeof(buffer) ? static_cast<int>(left) : static_cast<int>(sizeof(buffer));
        int got = connection->server->Read(buffer, want, timeout);
        if (got <= 0)
            return -1;
        left -= static_cast<uint32_t>(got);
    }
    return 0;
}

int validate_auth_tracking(CONNECTION_T *connection)
{
    const char *ip = connection_ip(connection);

    flush_httpauth_socket(connection);
    if (httpauth_request_send(connection) != 0) {
        httpauth_fail_log(connection, "socket write failed");
        connection->authservice_state = HTTPAUTH_FAILED;
        return 500;
    }

    int timeout = httpauth_timeout(connection);
    char *text = header_get(connection, SIDE_SERVER, timeout);
    if (text == nullptr) {
        httpauth_fail_log(connection, "socket read failed");
        connection->authservice_state = HTTPAUTH_FAILED;
        return 500;
    }
    putlog(LOG_DEBUG, "security: [IP:%s] auth service:\n%s", ip, text);

    HEADER *reply = http_header_parse_response(text);
    free(text);
    // A reply without a status line is no answer of the service.
    if (reply == nullptr || reply->version == HEADER_HTTP09) {
        http_header_free(reply);
        httpauth_fail_log(connection, "response corrupted");
        return 500;
    }

    int result = httpauth_reply_apply(connection, reply);
    if (result == 407 && httpauth_body_drop(connection, reply, timeout) != 0) {
        httpauth_fail_log(connection, "response corrupted");
        httpauth_text_set(&connection->authservice_challenge, nullptr);
        result = 500;
    }
    http_header_free(reply);
    return result;
}

// Reads the body the client's new request announces into the request-body
// buffer, replacing the previous one, by the engine's rules: 0, or -1 when
// it cannot be held (streamed, too large, or cut short).
static int httpauth_request_body(CONNECTION_T *connection)
{
    HEADER *request = connection->request;

    if (request->chunked)
        return -1;
    uint32_t length = (request->flags & HEADER_LENGTH) ? request->content_length : 0;
    if (length > connection->upload_allowance ||
        request_body_plan(length, general_maxubuffer(connection),
                          connection->proxy_user != nullptr) == REQUEST_BODY_STREAMED)
        return -1;

    Filebuf *fresh = length > 0 ? http_transfer_filebuf(connection, SIDE_CLIENT) : new Filebuf();
    connection->body_size = length;
    // The stage's caller holds the buffer object: its contents change, the
    // object stays.
    if (connection->body != nullptr) {
        connection->body->Swap(fresh);
        delete fresh;
    } else {
        connection->body = fresh;
    }
    return (connection->flags & CONN_FAILED) ? -1 : 0;
}

// The challenge to the client: 401 with WWW-Authenticate for a request in
// origin form, else 407 with Proxy-Authenticate; kept alive.
static void httpauth_challenge_send(CONNECTION_T *connection)
{
    bool origin_form = connection->request != nullptr &&
                       connection->request->type == HEADER_DIRECT_REQUEST;
    HEADER *header = header_new();

    header->type = HEADER_RESPONSE;
    header->version = HEADER_HTTP11;
    header->status = origin_form ? 401 : 407;
    header->flags |= HEADER_LENGTH;
    header->content_length = 0;
    header->chunked = 0;
    connection->keepalive_client = 1;
    header->lines.push_back(HTTP_HEADER{1, "Proxy-support", "Session-Based-Authentication"});
    if (connection->authservice_challenge != nullptr)
        header_field_set(origin_form ? &header->www_authenticate : &header->proxy_authenticate,
                         connection->authservice_challenge);
    header_send(header, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    http_header_free(header);
}

int send_auth_request_to_client(CONNECTION_T *connection)
{
    const char *ip = connection_ip(connection);

    // A body still on the client socket would be read as the next header.
    if (connection->flags & CONN_STREAMED_BODY) {
        connection->keepalive_client = 0;
        return -1;
    }
    const char *line_name = httpauth_line_name(connection);
    httpauth_challenge_send(connection);

    char *text = header_get(connection, SIDE_CLIENT, httpauth_timeout(connection));
    if (text == nullptr) {
        connection->keepalive_client = 0;
        return -1;
    }
    HEADER *request = http_header_parse_request(text);
    free(text);
    if (request == nullptr) {
        // The previous request header stays for the rest of the road.
        connection->keepalive_client = 0;
        return -1;
    }
    http_header_free(connection->request);
    connection->request = request;
    keepalive_check_client(connection);

    // The request goes on with its own body, also when it ends the
    // exchange for want of a login line.
    if (httpauth_request_body(connection) != 0) {
        connection->keepalive_client = 0;
        return -1;
    }
    bool found = false;
    httpauth_raw_value(request->header, line_name, &found);
    if (!found) {
        putlog(LOG_SECURITY, "warn: [IP:%s] [request:%d] NULL Proxy-Authorization Headers recieved",
               ip, connection->requests);
        return -1;
    }
    return 0;
}

int ntlm_communicate(CONNECTION_T *connection, char *scratch)
{
    (void) scratch;

    if (connection->authservice_state == HTTPAUTH_AUTHENTICATED) {
        putlog(LOG_ERROR, "[IP:%s] %s:%d connection already authenticated",
               connection_ip(connection), httpauth_scheme(connection), connection->requests);
        return 200;
    }
    if (make_new_httpauth_socket(connection) != 0)
        return 407;

    int result;
    for (;;) {
        result = validate_auth_tracking(connection);
        if (result != 407)
            break;
        if (send_auth_request_to_client(connection) != 0)
            break;
    }
    close_httpauth_socket(connection);
    assert(connection->server == nullptr);
    return result == 200 ? 200 : 407;
}
