// Upstream proxy login and the origin Basic login (see proxyauth.h).
// Runs in the thread that owns the connection; proxyauth_ntlm_mutex is the
// only shared state.
#include "proxyauth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include <ntlm.h>

#include "base64.h"
#include "connection.h"
#include "header.h"
#include "headerio.h"
#include "log.h"
#include "mem.h"
#include "protocol.h"
#include "proto_http.h"
#include "tunnel.h"
#include "misc.h"

// Guards every call into libntlm's message builders (the library keeps
// static buffers). Held only around those calls.
static std::mutex proxyauth_ntlm_mutex;

// Seconds the peer gets to answer the negotiate message.
#define PROXYAUTH_NTLM_WAIT 1
// Bytes of a challenge message up to and including the challenge itself.
#define PROXYAUTH_NTLM_CHALLENGE_MIN 32

static const char *proxyauth_text(const char *text)
{
    return text != nullptr ? text : "";
}

// Characters of the base64 text of count bytes.
static size_t proxyauth_b64_length(size_t count)
{
    return (count + 2) / 3 * 4;
}

// Sets proxy_authorization to prefix and the base64 text of count bytes;
// false, with nothing set, when the value would pass PROXYAUTH_TEXT_MAX - 1
// characters.
static bool proxyauth_value_set(CONNECTION_T *connection, const char *prefix, const void *bytes,
                                size_t count)
{
    size_t prefix_length = strlen(prefix);
    char value[PROXYAUTH_TEXT_MAX];

    if (prefix_length + proxyauth_b64_length(count) > PROXYAUTH_TEXT_MAX - 1)
        return false;
    memcpy(value, prefix, prefix_length);
    to64frombits(value + prefix_length, bytes, (int) count);
    free(connection->proxy_authorization);
    connection->proxy_authorization = xstrdup(value);
    return true;
}

static void proxyauth_value_clear(CONNECTION_T *connection)
{
    free(connection->proxy_authorization);
    connection->proxy_authorization = nullptr;
}

// The request goes to the peer once more, with proxy_authorization.
static void proxyauth_request_send(CONNECTION_T *connection)
{
    header_send(connection->request, connection, SIDE_SERVER, SEND_PROXY_REQUEST);
}

// Drops the rest of the response body at hand, when the server socket
// still stands.
static void proxyauth_body_discard(CONNECTION_T *connection)
{
    if (connection->server != nullptr)
        http_transfer_discard(connection, SIDE_SERVER);
}

// Gets the peer ready for the login: a peer that keeps the connection has
// its 407 body read and dropped; one that closes it after the 407 is
// connected to anew. 0 when the login can go out; -1 when no new
// connection could be had: the client has then been sent the page for the
// failure, as after a failed reconnect.
static int proxyauth_peer_reopen(CONNECTION_T *connection)
{
    if (connection->keepalive_server == 1) {
        proxyauth_body_discard(connection);
        return 0;
    }
    int result = protocol_reconnect(connection);
    if (result >= 0)
        return 0;
    if (result != TUNNEL_CLIENT_ANSWERED)
        protocol_reconnect_page(connection, error_to_template(result));
    return -1;
}

int send_basic_response(CONNECTION_T *connection)
{
    const char *user = proxyauth_text(connection->proxy_user);
    const char *password = proxyauth_text(connection->proxy_password);
    char credentials[PROXYAUTH_TEXT_MAX];

    // Refused credentials leave the 407 whole, body included, for the
    // caller to pass on.
    int length = snprintf(credentials, sizeof(credentials), "%s:%s", user, password);
    if (length < 0 || (size_t) length >= sizeof(credentials) ||
        !proxyauth_value_set(connection, "Basic ", credentials, (size_t) length))
        return 0;
    if (proxyauth_peer_reopen(connection) != 0) {
        proxyauth_value_clear(connection);
        return -1;
    }
    proxyauth_request_send(connection);
    proxyauth_value_clear(connection);
    return 1;
}

// ---------------------------------------------------------------------------
// NTLM

// What the handshake changes in the request and the connection, put back
// on every return. Lives on send_ntlm_response's stack.
struct proxyauth_saved_t {
    char *method;
    uint32_t flags;
    uint32_t content_length;
    int keepalive_server;
    bool tried;
};

static void proxyauth_ntlm_save(CONNECTION_T *connection, proxyauth_saved_t *saved)
{
    HEADER *request = connection->request;

    saved->method = request->method;
    saved->flags = request->flags;
    saved->content_length = request->content_length;
    saved->keepalive_server = connection->keepalive_server;
    saved->tried = (connection->flags & CONN_PROXYAUTH_TRIED) != 0;

    // A lost peer is reconnected rather than the client answered; a
    // reconnect through a CONNECT peer does not log in again.
    connection->keepalive_server = 1;
    connection->flags |= CONN_PROXYAUTH_TRIED;
    request->method = xstrdup("GET");
    request->flags &= ~HEADER_LENGTH;
    request->content_length = 0;
}

static void proxyauth_ntlm_restore(CONNECTION_T *connection, proxyauth_saved_t *saved)
{
    HEADER *request = connection->request;

    free(request->method);
    request->method = saved->method;
    request->flags = saved->flags;
    request->content_length = saved->content_length;
    connection->keepalive_server = saved->keepalive_server;
    if (!saved->tried)
        connection->flags &= ~CONN_PROXYAUTH_TRIED;
}

// Texts that libntlm copies into fixed buffers are bounded.
static bool proxyauth_ntlm_field_ok(const char *text)
{
    return strlen(text) <= PROXYAUTH_NTLM_FIELD_MAX;
}

// The negotiate message as proxy_authorization; false when it cannot be
// built.
static bool proxyauth_ntlm_negotiate(CONNECTION_T *connection)
{
    const char *user = proxyauth_text(connection->proxy_user);
    const char *domain = proxyauth_text(connection->proxy_domain);
    tSmbNtlmAuthRequest message;

    if (!proxyauth_ntlm_field_ok(user) || !proxyauth_ntlm_field_ok(domain))
        return false;
    {
        std::lock_guard<std::mutex> lock(proxyauth_ntlm_mutex);
        buildSmbNtlmAuthRequest(&message, user, domain);
    }
    return proxyauth_value_set(connection, "NTLM ", &message, (size_t) SmbLength(&message));
}

static uint32_t proxyauth_le32(const unsigned char *p)
{
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

// Decodes the base64 challenge text into *challenge (zeroed first): true
// when it is valid base64, fits the record, and is a type-2 message whose
// domain lies inside the decoded bytes.
static bool proxyauth_ntlm_decode(const char *text, tSmbNtlmAuthChallenge *challenge)
{
    size_t length = strlen(text);
    unsigned char decoded[sizeof(tSmbNtlmAuthChallenge) + 3];

    // At most 3 bytes per 4 characters.
    if ((length + 3) / 4 * 3 > sizeof(decoded))
        return false;
    int count = from64tobits(reinterpret_cast<char *>(decoded), text);
    if (count < PROXYAUTH_NTLM_CHALLENGE_MIN || (size_t) count > sizeof(*challenge))
        return false;
    if (memcmp(decoded, "NTLMSSP\0", 8) != 0 || proxyauth_le32(decoded + 8) != 2)
        return false;
    // uDomain: length (16 bits), room (16 bits), offset (32 bits).
    uint32_t domain_length = (uint32_t) decoded[12] | (uint32_t) decoded[13] << 8;
    uint32_t domain_offset = proxyauth_le32(decoded + 16);
    if (domain_offset > (uint32_t) count || domain_length > (uint32_t) count - domain_offset)
        return false;
    memset(challenge, 0, sizeof(*challenge));
    memcpy(challenge, decoded, (size_t) count);
    return true;
}

// The base64 text of a challenge value "NTLM <text>" (the word in any
// case), or null when the value is no NTLM challenge.
static const char *proxyauth_ntlm_token(const char *value)
{
    if (value == nullptr || strncasecmp(value, "NTLM ", 5) != 0)
        return nullptr;
    value += 5;
    while (*value == ' ' || *value == '\t')
        value++;
    return value;
}

// The authenticate message for the challenge text as proxy_authorization;
// false when the challenge is refused or the message cannot be built.
static bool proxyauth_ntlm_authenticate(CONNECTION_T *connection, const char *text)
{
    const char *user = proxyauth_text(connection->proxy_user);
    const char *password = proxyauth_text(connection->proxy_password);
    tSmbNtlmAuthChallenge challenge;
    tSmbNtlmAuthResponse message;

    if (!proxyauth_ntlm_field_ok(user) || !proxyauth_ntlm_field_ok(password))
        return false;
    if (!proxyauth_ntlm_decode(text, &challenge))
        return false;
    {
        std::lock_guard<std::mutex> lock(proxyauth_ntlm_mutex);
        buildSmbNtlmAuthResponse(&challenge, &message, user, password);
    }
    return proxyauth_value_set(connection, "NTLM ", &message, (size_t) SmbLength(&message));
}

// The peer's answer to the negotiate message, which replaces the
// connection's response when it parses. 1 parsed, 0 none or unparsable,
// -1 when the client has been answered instead.
static int proxyauth_ntlm_answer(CONNECTION_T *connection)
{
    char *text = header_get_reconnect(connection, PROXYAUTH_NTLM_WAIT);

    if (text == nullptr)
        return (connection->flags & CONN_STREAMED_BODY) ? 0 : -1;
    HEADER *answer = http_header_parse_response(text);
    free(text);
    if (answer == nullptr) {
        putlog(LOG_ERROR, "[IP:%s] failed to parse header recieved from upstream proxy server",
               connection_ip(connection));
        return 0;
    }
    http_header_free(connection->response);
    connection->response = answer;
    return 1;
}

// The handshake from the negotiate message on; the request as for the
// handshake. 1 done (type 3 built and proxy_authorization set), 0 failed,
// -1 client answered.
static int proxyauth_ntlm_handshake(CONNECTION_T *connection)
{
    if (!proxyauth_ntlm_negotiate(connection))
        return 0;
    proxyauth_body_discard(connection);
    proxyauth_request_send(connection);

    int answered = proxyauth_ntlm_answer(connection);
    if (answered <= 0)
        return answered;
    const char *token = proxyauth_ntlm_token(connection->response->proxy_authenticate);
    if (token == nullptr)
        return 0;
    // A refused challenge leaves its 407 whole, body included, for the
    // caller to pass on.
    if (!proxyauth_ntlm_authenticate(connection, token))
        return 0;
    proxyauth_body_discard(connection);
    return 1;
}

int send_ntlm_response(CONNECTION_T *connection)
{
    proxyauth_saved_t saved;

    proxyauth_ntlm_save(connection, &saved);
    int result = proxyauth_ntlm_handshake(connection);
    proxyauth_ntlm_restore(connection, &saved);

    if (result == 1) {
        proxyauth_request_send(connection);
        proxyauth_value_clear(connection);
        return 1;
    }
    proxyauth_value_clear(connection);
    if (result == 0)
        putlog(LOG_ALWAYS, "error in NTLM forwarding");
    return result;
}

int proxy_authenticate(CONNECTION_T *connection)
{
    HEADER *response = connection->response;

    if (response == nullptr || response->proxy_authenticate == nullptr)
        return 0;
    if (strncmp(response->proxy_authenticate, "NTLM", 4) == 0) {
        putlog(LOG_ALWAYS, "[IP:%s] got NTLM header", connection_ip(connection));
        return send_ntlm_response(connection);
    }
    if (strncasecmp(response->proxy_authenticate, "Basic", 5) == 0)
        return send_basic_response(connection);
    return 0;
}

// ---------------------------------------------------------------------------
// Origin login of the internal fetch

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
