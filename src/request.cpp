// The request road (see request.h).
//
// Every function here runs in the worker that owns the connection. The
// thread-table slot is written under threadlistlock, held only for the
// assignments; section rules are read under the sections' own locks inside
// the services called.
#include "request.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "cache.h"
#include "cmdline.h"
#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "forward.h"
#include "general.h"
#include "header.h"
#include "headerio.h"
#include "headersection.h"
#include "interface.h"
#include "limits.h"
#include "log.h"
#include "logline.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "prefetch.h"
#include "processors.h"
#include "profiles.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "protocol.h"
#include "redirect.h"
#include "refusal.h"
#include "socket.h"
#include "stats.h"
#include "threads.h"
#include "tunnel.h"
#include "urlcommand.h"
#include "zonetags.h"

// Outcome of a step: go on with the next, or the request is over.
enum { REQUEST_GO_ON = 0, REQUEST_END = 1 };

static bool request_first(CONNECTION_T *connection)
{
    return connection->requests == 0;
}

static void request_variable(CONNECTION_T *connection, const char *name, std::string_view value)
{
    connection->variables.defer(name, value);
}

static void request_variable_number(CONNECTION_T *connection, const char *name, long long value)
{
    char text[32];
    connection->variables.defer(name, logline_number(text, sizeof(text), value));
}

// Sends a page that answers the request without records; a page that
// could not be written leaves the client with nothing to wait for, so the
// connection is not kept.
static int request_page(CONNECTION_T *connection, const char *name, int status)
{
    return refusal_send(connection, { .page = name, .page_status = status,
                                      .flags = REFUSAL_NO_RECORDS });
}

// Replaces one of the slot's text copies; the old copy is freed after the
// lock is released, so nothing that may log runs under it.
static void request_slot_texts(CONNECTION_T *connection, bool busy, const char *url,
                               const char *method, bool with_request)
{
    int slot = connection->slot;
    char *ip, *new_url = nullptr, *new_method = nullptr;
    char *old_ip, *old_url = nullptr, *old_method = nullptr;

    if (slot < 0 || slot >= THREADS_MAX)
        return;
    ip = xstrdup(connection_ip(connection));
    if (with_request) {
        new_url = url != nullptr ? xstrdup(url) : nullptr;
        new_method = method != nullptr ? xstrdup(method) : nullptr;
    }

    pthread_mutex_lock(&threadlistlock);
    if (busy) {
        threads[slot].state = THREAD_BUSY;
        threads[slot].requests = connection->requests;
    }
    old_ip = threads[slot].ip;
    threads[slot].ip = ip;
    if (with_request) {
        old_url = threads[slot].url;
        old_method = threads[slot].method;
        threads[slot].url = new_url;
        threads[slot].method = new_method;
    }
    pthread_mutex_unlock(&threadlistlock);

    free(old_ip);
    free(old_url);
    free(old_method);
}

// The start of a request: the slot, the first line of a new connection, the
// variables every page may use.
static void request_start(CONNECTION_T *connection)
{
    char port[32];

    request_slot_texts(connection, true, nullptr, nullptr, false);

    if (request_first(connection))
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ",
               connection->client != nullptr ? connection->client->fd : -1,
               connection_ip(connection), connection->port);

    request_variable(connection, "IP", connection_ip(connection));
    request_variable(connection, "PORT", logline_number(port, sizeof(port), connection->port));
    request_variable_number(connection, "TIME", (uint32_t) time(nullptr));
    request_variable(connection, "INTERFACE",
                     connection->interface != nullptr ? connection->interface : "");
    request_variable(connection, "VERSION", TALLOWFEN_VERSION);
    request_variable_number(connection, "CLIENTID", connection->clientid);

    logentry_set(&connection->logentry.interface_ip,
                 connection->interface != nullptr ? connection->interface : "");
    logentry_set(&connection->logentry.interface_port, port);
    connection->logentry.clientid = connection->clientid;
}

static void request_forwarded_for(CONNECTION_T *connection)
{
    if (connection->request->x_forwarded_for != nullptr)
        logentry_set(&connection->logentry.client, connection->request->x_forwarded_for);
}

// The header read: the raw header text (owned by the caller) with the
// connection's first parse in connection->request, or null when the request
// is over.
static char *request_header_read(CONNECTION_T *connection)
{
    int timeout;
    char *text;

    if (request_first(connection))
        timeout = general_timeout(connection);
    else
        timeout = general_keeptimeout(connection);

    text = header_get(connection, SIDE_CLIENT, timeout);
    connection->logentry.Reset();

    if (text == nullptr) {
        if (request_first(connection))
            putlog(LOG_WARNING, "request: timeout waiting for header from %s", connection_ip(connection));
        connection->keepalive_client = 0;
        return nullptr;
    }

    putlog(LOG_DEBUG, "request: [IP:%s] headers:\n%s", connection_ip(connection), text);

    connection->request = http_header_parse_request(text);
    if (connection->request == nullptr) {
        if (request_first(connection))
            putlog(LOG_WARNING, "request: invalid header recieved from %s", connection_ip(connection));
        connection->keepalive_client = 0;
        free(text);
        return nullptr;
    }
    return text;
}

// The request-header processors (stage 5): the text passes them in a buffer
// of its length and its terminating zero. A callback may replace the
// buffer's contents; what it leaves is terminated again. Returns the text
// (owned by the caller), or null when nothing usable is left.
static char *request_stage5(CONNECTION_T *connection, char *text)
{
    Filebuf buffer;
    char *result;

    buffer.data = text;
    buffer.size = static_cast<int>(strlen(text) + 1);
    buffer.capacity = buffer.size;

    processors.Execute(PROCESSOR_REQHEADER, connection, &buffer);

    if (buffer.data == nullptr || buffer.size <= 0)
        return nullptr;
    buffer.Add("", 1);
    result = buffer.data;
    buffer.data = nullptr;
    buffer.size = 0;
    buffer.capacity = 0;
    if (result[0] == '\0') {
        free(result);
        return nullptr;
    }
    return result;
}

// The request record of the second reading, from the text the
// request-header processors leave (text is freed). With none registered
// the text stays as it was read, and kept, a copy of its first parse made
// before anything changed that record, is the same record without a
// second parse. Null (logged) when nothing usable is left.
static HEADER *request_reparse(CONNECTION_T *connection, char *text, HEADER *kept)
{
    if (kept != nullptr) {
        free(text);
        return kept;
    }
    text = request_stage5(connection, text);
    if (text == nullptr) {
        if (request_first(connection)) {
            putlog(LOG_WARNING, "[IP:%s] request: processors: headers: invalid results",
                   connection_ip(connection));
            connection->keepalive_client = 0;
        }
        return nullptr;
    }
    HEADER *request = http_header_parse_request(text);
    free(text);
    if (request == nullptr && request_first(connection)) {
        putlog(LOG_WARNING, "request: invalid header received from %s", connection_ip(connection));
        connection->keepalive_client = 0;
    }
    return request;
}

// The request header, read twice around the request-header processors.
static int request_header(CONNECTION_T *connection)
{
    char *text = request_header_read(connection);

    if (text == nullptr)
        return REQUEST_END;
    HEADER *kept = processors.Has(PROCESSOR_REQHEADER) ? nullptr
                                                        : http_header_dup(connection->request);

    request_forwarded_for(connection);
    keepalive_check_client(connection);
    if (url_command_extract(connection) == 0) {
        http_header_free(connection->request);
        connection->request = nullptr;
        http_header_free(kept);
        free(text);
        return REQUEST_END;
    }

    zonetags_first(connection);
    profiles_update(connection);

    http_header_free(connection->request);
    connection->request = nullptr;
    connection->request = request_reparse(connection, text, kept);
    if (connection->request == nullptr)
        return REQUEST_END;

    request_forwarded_for(connection);
    if (url_command_extract(connection) == 0) {
        http_header_free(connection->request);
        connection->request = nullptr;
        return REQUEST_END;
    }

    url_command_log(connection->url_commands);
    header_variables(connection, "CLIENT", &connection->request->lines);
    if (connection->request->method != nullptr &&
        strcasecmp(connection->request->method, "HEAD") == 0)
        connection->flags |= CONN_HEAD;
    return REQUEST_GO_ON;
}

int request_body_plan(uint32_t length, uint32_t maxubuffer, bool proxy_login)
{
    if (length <= maxubuffer && length <= BODY_HOLD_MAX)
        return REQUEST_BODY_WHOLE;
    if (proxy_login && length <= BODY_HOLD_MAX)
        return REQUEST_BODY_FORCED;
    return REQUEST_BODY_STREAMED;
}

// The upload-limit refusal: the announced body exceeds what the limits left.
static void request_upload_refusal(CONNECTION_T *connection)
{
    char allowance[32];

    snprintf(allowance, sizeof(allowance), "%zu", (size_t) connection->upload_allowance);
    refusal_filter_set(connection, "Upload Limits", allowance);
    request_variable(connection, "LIMIT_TYPE", "Upload Limit");
    request_variable(connection, "UPLOADLIMIT", allowance);
    refusal_send(connection, { .page = "uploadlimit", .page_status = 200,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .filter = "limit_section", .reason = allowance,
                               .flags = REFUSAL_CLOSE | REFUSAL_SELF });
}

// The request body: it is read whole, or left on the client
// socket for the protocol engine to stream. A chunked body is always
// streamed; it keeps its chunked flag so the engine frames it again.
static int request_body(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    uint32_t length, maxubuffer;

    if (request->chunked == 1) {
        connection->body = new Filebuf();
        connection->flags |= CONN_STREAMED_BODY;
        return REQUEST_GO_ON;
    }
    if ((request->flags & HEADER_LENGTH) == 0) {
        connection->body = new Filebuf();
        return REQUEST_GO_ON;
    }

    length = request->content_length;
    if (length > connection->upload_allowance) {
        request_upload_refusal(connection);
        return REQUEST_END;
    }

    connection->body_size = length;
    maxubuffer = general_maxubuffer(connection);
    switch (request_body_plan(length, maxubuffer, connection->proxy_user != nullptr)) {
    case REQUEST_BODY_FORCED:
        putlog(LOG_REQUEST, "forced buffering of POST request for proxy that requries authentication");
        /* fall through */
    case REQUEST_BODY_WHOLE:
        connection->body = http_transfer_filebuf(connection, SIDE_CLIENT);
        if (connection->body == nullptr)
            connection->body = new Filebuf();
        // A body that did not arrive whole cannot be sent on; the worker
        // reports the failed transfer and closes the connection.
        if (connection->flags & CONN_FAILED) {
            connection->keepalive_client = 0;
            return REQUEST_END;
        }
        return REQUEST_GO_ON;
    default:
        connection->body = new Filebuf();
        connection->flags |= CONN_STREAMED_BODY;
        putlog(LOG_DEBUG, "request: content (%zu) exceeds maximum upload buffer size (%d)",
               (size_t) length, (int) maxubuffer);
        return REQUEST_GO_ON;
    }
}

// The variables of the request's URL: set once the body is read, and again,
// with URL, before the URL commands.
static void request_url_variables(CONNECTION_T *connection, bool with_url)
{
    HEADER *request = connection->request;

    if (request->host != nullptr)
        request_variable(connection, "HTTP_HOST", request->host);
    request_variable(connection, "HTTP_FILE", request->path != nullptr ? request->path : "");
    request_variable(connection, "HTTP_METHOD", request->method != nullptr ? request->method : "");
    request_variable(connection, "HTTP_PROTO", request->scheme != nullptr ? request->scheme : "");
    request_variable_number(connection, "HTTP_PORT", request->port);
    if (with_url)
        request_variable(connection, "URL", request->url != nullptr ? request->url : "");
}

int bypass_check(CONNECTION_T *connection)
{
    static const struct {
        char letter;
        uint32_t bit;
    } letters[] = {
        { 'f', BYPASS_URLFILTER },  { 'h', BYPASS_HEADERFILTER }, { 'm', BYPASS_MIMEFILTER },
        { 'r', BYPASS_REDIRECT },   { 'c', BYPASS_COOKIEFILTER }, { 'w', BYPASS_LETTER_W },
        { 'e', BYPASS_EXTERNAL },   { 'p', BYPASS_FORWARD },      { 'k', BYPASS_KEYWORD },
        { 'd', BYPASS_DNSBL },      { 'a', BYPASS_ANTIVIRUS },    { 'i', BYPASS_LETTER_I },
    };
    url_command_t *command;
    bool set = true;

    if ((connection->permissions & PERMIT_BYPASS) == 0 || connection->url_commands == nullptr)
        return 0;
    command = url_command_find(connection->url_commands, "bypass");
    if (command == nullptr)
        return 0;
    if (command->options == nullptr) {
        connection->bypass = 0xFFFFFFFFu;
        return 0;
    }

    for (const char *p = command->options; *p != '\0'; p++) {
        if (*p == '+') {
            set = true;
            continue;
        }
        if (*p == '-') {
            set = false;
            continue;
        }
        for (const auto &l : letters) {
            if (l.letter != *p)
                continue;
            if (set)
                connection->bypass |= l.bit;
            else
                connection->bypass &= ~l.bit;
        }
    }
    return 0;
}

static url_command_t *request_command(CONNECTION_T *connection, const char *name)
{
    return url_command_find(connection->url_commands, name);
}

// Admission: authentication, limits, URL commands, redirection, header
// rules.
static int request_admit(CONNECTION_T *connection)
{
    HEADER *request;

    if (process_request(connection, connection->body) == 0)
        return REQUEST_END;

    profiles_update(connection);
    if (limits_check_and_block(connection))
        return REQUEST_END;

    bypass_check(connection);
    if ((connection->permissions & PERMIT_URLCOMMANDS) == 0) {
        url_command_free(connection->url_commands);
        connection->url_commands = nullptr;
    }

    if (request_command(connection, "limits") != nullptr) {
        limits_show(connection);
        return REQUEST_END;
    }
    if (redirect_apply(connection, 0) == 1)
        return REQUEST_END;

    request = connection->request;
    if (request_command(connection, "https") != nullptr) {
        if (request->flags & HEADER_DEFAULT_PORT)
            request->port = 443;
        connection->flags |= CONN_HTTPS | CONN_SSL;
    }

    request_slot_texts(connection, false, request->url, request->method, true);
    if (header_section != nullptr)
        header_section->filter(connection, 1);
    return REQUEST_GO_ON;
}

// The refusals of the permission checks: security line already written,
// then the page and both log records.
static void request_refuse(CONNECTION_T *connection, const char *reason, const char *page,
                           int status)
{
    refusal_filter_set(connection, "Security", reason);
    refusal_send(connection, { .page = page, .page_status = status,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .filter = "security", .reason = reason,
                               .flags = REFUSAL_CLOSE | REFUSAL_SELF });
}

// The malformatted-request refusal: an origin-form request without a usable
// host.
static void request_refuse_malformatted(CONNECTION_T *connection)
{
    HEADER *request = connection->request;

    putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header", connection_ip(connection));
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", connection_ip(connection), "",
           request->path != nullptr ? request->path : "");
    request_refuse(connection, "malformatted request", "nofile", 404);
}

bool request_host_parse(const char *value, std::string *host, int *port)
{
    const char *colon;
    long number = 0;

    if (value == nullptr || value[0] == '\0')
        return false;
    for (const char *p = value; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x21 || c == 0x7F)
            return false;
    }

    colon = strchr(value, ':');
    if (colon == nullptr) {
        host->assign(value);
        return true;
    }
    if (colon == value || colon[1] == '\0')
        return false;
    for (const char *p = colon + 1; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        number = number * 10 + (*p - '0');
        if (number > 65535)
            return false;
    }
    host->assign(value, static_cast<size_t>(colon - value));
    *port = static_cast<int>(number);
    return true;
}

// The completion of an origin-form request: it takes host and port from its
// Host line and then counts as a proxy request.
static int request_complete_origin(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    std::string host;
    int port = request->port;

    if ((connection->permissions & PERMIT_TRANSPARENT) == 0) {
        putlog(LOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol",
               connection_ip(connection));
        request_refuse(connection, "Transparent", "noaccess", 200);
        return REQUEST_END;
    }
    if (request->host != nullptr)
        return REQUEST_GO_ON;

    if ((connection->permissions & PERMIT_HOSTHEADER) == 0 || request->host_header == nullptr ||
        !request_host_parse(request->host_header, &host, &port)) {
        request_refuse_malformatted(connection);
        return REQUEST_END;
    }
    header_host_set(request, host.data(), host.size());
    request->port = port;

    profiles_update(connection);
    if (redirect_apply(connection, 0) == 1)
        return REQUEST_END;

    request = connection->request;
    if (request->port == connection->port) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", connection_ip(connection),
               request->port);
        refusal_send(connection, { .page = "nofile", .page_status = 404 });
        connection->keepalive_client = 0;
        return REQUEST_END;
    }

    header_complete(request);
    request->type = HEADER_PROXY_REQUEST;
    return REQUEST_GO_ON;
}

// The permission checks: the kind of request against the permissions.
static int request_permitted(CONNECTION_T *connection)
{
    HEADER *request = connection->request;

    if (request->type == HEADER_CONNECT) {
        char reason[32];

        if ((connection->permissions & PERMIT_CONNECT) == 0) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request",
                   connection_ip(connection));
            request_refuse(connection, "CONNECT Method", "noaccess", 200);
            return REQUEST_END;
        }
        if (!general_cportrange_check(connection, request->port)) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d",
                   connection_ip(connection), request->port);
            snprintf(reason, sizeof(reason), "CONNECT:%d", request->port);
            request_refuse(connection, reason, "noaccess", 404);
            return REQUEST_END;
        }
        return REQUEST_GO_ON;
    }

    if (interface_request(connection)) {
        putlog(LOG_REQUEST, "request for web interface from %s", connection_ip(connection));
        interface_handle_request(connection);
        return REQUEST_END;
    }
    if (request->type == HEADER_DIRECT_REQUEST)
        return request_complete_origin(connection);
    if (request->type == HEADER_PROXY_REQUEST && (connection->permissions & PERMIT_PROXY) == 0) {
        putlog(LOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol",
               connection_ip(connection));
        request_refuse(connection, "Proxy", "noaccess", 200);
        return REQUEST_END;
    }
    return REQUEST_GO_ON;
}

// The page a "template" command names; "unknown" when it names none.
static const char *request_template_name(const url_command_t *command)
{
    if (command->options == nullptr || command->options[0] == '\0')
        return "unknown";
    return command->options;
}

// The "prefetch" command: queues the URL and answers with a page.
static void request_prefetch(CONNECTION_T *connection)
{
    url_command_t *page;
    URL *url = url_parse(connection->request->url != nullptr ? connection->request->url : "");

    if (url == nullptr) {
        connection->keepalive_client = 0;
        return;
    }
    if (prefetch_section != nullptr)
        prefetch_section->queue_add(url, connection->request->lines,
                                    connection->download_allowance, 1);
    else
        url_free(url);

    page = request_command(connection, "template");
    if (page == nullptr)
        request_page(connection, "unknown", 404);
    else
        request_page(connection, request_template_name(page), 200);
}

// The URL commands: variables, statistics and the commands that answer at
// once.
static int request_url_commands(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    LogEntry &entry = connection->logentry;
    url_command_t *page;

    request_url_variables(connection, true);
    logentry_set(&entry.method, request->method);
    logentry_set(&entry.url, request->url);
    if (request->user_agent != nullptr)
        logentry_set(&entry.useragent, request->user_agent);
    if (request->referer != nullptr)
        logentry_set(&entry.referer, request->referer);
    statincr_hosts(connection);

    if (request_command(connection, "prefetch") != nullptr) {
        request_prefetch(connection);
        return REQUEST_END;
    }
    page = request_command(connection, "template");
    if (page != nullptr) {
        request_page(connection, request_template_name(page), 200);
        return REQUEST_END;
    }
    if (request_command(connection, "profiles") != nullptr) {
        show_profiles(connection);
        return REQUEST_END;
    }
    if (request_command(connection, "offline") != nullptr)
        connection->flags |= CONN_OFFLINE;
    if (request_command(connection, "cache") != nullptr) {
        cache_show(connection);
        return REQUEST_END;
    }
    if (request_command(connection, "filter") != nullptr) {
        filter_show(connection);
        return REQUEST_END;
    }
    return REQUEST_GO_ON;
}

// The request filters: the URL filter, the DNS blacklist and the URL
// blacklist.
static int request_filters(CONNECTION_T *connection)
{
    if (processors.Execute(PROCESSOR_REQCHECK, connection, nullptr) != 1)
        return REQUEST_GO_ON;
    refusal_send(connection, { .cache_code = CACHE_CODE_DENIED });
    return REQUEST_END;
}

// A cache hit; it is revalidated when the cache says so. The flags are
// read after check, in the same hold of the cache lock (hit_read), which
// marks the entry CACHE_VALIDATE when its age or the client's
// Cache-Control asks for revalidation, and keeps what the exchange reads
// of a complete copy in connection->cache_hit. False when the entry was
// invalidated meanwhile (its writer failed, or another client's
// revalidation did): nothing was sent yet, so the request goes on as a
// miss.
static bool request_cache_hit(CONNECTION_T *connection, CACHEMAP *entry)
{
    // The hit's line goes to the file with the request's line that follows
    // it; a request that goes on to the origin writes it now.
    log_hold();
    putlog(LOG_CACHE, "hit: %s", connection->request->url);
    bool offline = (connection->flags & CONN_OFFLINE) != 0;
    uint32_t flags = cache_section->hit_read(entry, offline ? nullptr : connection->request,
                                             &connection->cache_hit);
    if (!offline) {
        if (flags & CACHE_INVALID) {
            log_hold_flush();
            return false;
        }
        if (flags & CACHE_VALIDATE) {
            log_hold_flush();
            connection->flags |= CONN_REVALIDATE;
            conditional_header(connection->request, entry);
        }
    }
    connection->logentry.set_cachecode(CACHE_CODE_HIT);
    statincr_cachehit(connection);
    return true;
}

// The object of the request's URL, with a reference, and its flags (*flags,
// read by the look-up in the same hold of the cache lock), or null. The
// cache never gives out an invalid object; should one come, that is a
// miss, never the error page of an object the rules refused, and the
// reference goes back at once. One invalidated after the look-up is found
// by request_cache_hit.
static CACHEMAP *request_cache_open(CONNECTION_T *connection, uint32_t *flags)
{
    uint32_t open_flags = (connection->flags & CONN_OFFLINE) ? CACHE_OFFLINE : 0;
    CACHEMAP *entry = cache_section->cache_open(connection, connection->request->url, nullptr,
                                                open_flags, flags);

    if (entry == nullptr)
        return nullptr;
    if (!(*flags & CACHE_INVALID))
        return entry;
    cache_section->cache_close(entry, false);
    return nullptr;
}

// Gives back an entry found invalid before anything was sent from it.
static void request_cache_drop(CONNECTION_T *connection)
{
    cache_section->cache_close(connection->cache_entry, false);
    connection->cache_entry = nullptr;
    connection->cache_hit = CacheHit();
    connection->flags &= ~(CONN_READ_ALONG | CONN_REVALIDATE);
}

// The cache look-up.
static int request_cache(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    CACHEMAP *entry;
    uint32_t flags;

    if (request_command(connection, "fresh") != nullptr || cache_section == nullptr ||
        !cacheable(request) || request->url == nullptr) {
        connection->logentry.set_cachecode(CACHE_CODE_MISS);
    } else {
        entry = request_cache_open(connection, &flags);
        connection->cache_entry = entry;
        if (entry == nullptr) {
            connection->logentry.set_cachecode(CACHE_CODE_MISS);
            statincr_cachemiss(connection);
        } else {
            if (flags & CACHE_BUFFERWAIT) {
                cache_section->send_status(connection, entry);
                return REQUEST_END;
            }
            if (flags & CACHE_WRITING)
                connection->flags |= CONN_READ_ALONG;
            if (!request_cache_hit(connection, entry)) {
                request_cache_drop(connection);
                connection->logentry.set_cachecode(CACHE_CODE_MISS);
                statincr_cachemiss(connection);
            }
        }
    }

    if ((connection->flags & CONN_OFFLINE) && connection->cache_entry == nullptr) {
        request_page(connection, "nocache", 404);
        return REQUEST_END;
    }
    return REQUEST_GO_ON;
}

// The content coding: the proxy asks for encoded content and decodes it
// itself, or asks for none.
static void request_coding(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    int compressin = general_compressin(connection);

    if (compressin == 1) {
        if (accepts_encoded_content(connection))
            return;
        connection->flags |= CONN_ENCODE_ASKED;
        free(request->accept_encoding);
        request->accept_encoding = xstrdup("gzip, deflate");
        putlog(LOG_DEBUG, "request: asking server for encoded content");
        return;
    }
    free(request->accept_encoding);
    request->accept_encoding = nullptr;
}

// The server connection, unless one is held or the cache answers without
// revalidation.
static int request_connect(CONNECTION_T *connection)
{
    const char *page;
    int result;

    if (connection->server != nullptr)
        return REQUEST_GO_ON;
    if (connection->cache_entry != nullptr && (connection->flags & CONN_REVALIDATE) == 0)
        return REQUEST_GO_ON;

    connection->flags &= ~CONN_POOLED_SERVER;
    connection->forward_type = FORWARD_DIRECT;
    if (forward_section != nullptr)
        forward_section->forward_do(connection);

    result = protocol_start(connection);
    if (result >= 0)
        return REQUEST_GO_ON;
    // A peer's login already answered the client (and wrote the log).
    if (result == TUNNEL_CLIENT_ANSWERED) {
        connection->keepalive_client = 0;
        return REQUEST_END;
    }

    if (connection->cache_entry != nullptr) {
        connection->flags &= ~CONN_REVALIDATE;
        putlog(LOG_WARNING, "cache: using unvalidated cache for failed connection");
        return REQUEST_GO_ON;
    }

    putlog(LOG_ERROR, "[IP:%s] network: connection failed host: %s", connection_ip(connection),
           connection->request->host != nullptr ? connection->request->host : "");
    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    page = error_to_template(result);
    refusal_send(connection, { .page = page != nullptr ? page : "unknown", .page_status = 503,
                               .cache_code = CACHE_CODE_UNSPECIFIED, .log_status = 503,
                               .flags = REFUSAL_SELF });
    return REQUEST_END;
}

// The bad-protocol refusal: a scheme no engine serves.
static void request_bad_scheme(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    const char *scheme = request->scheme != nullptr ? request->scheme : "";

    putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", connection_ip(connection), scheme);
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", connection_ip(connection),
           request->host != nullptr ? request->host : "", request->path != nullptr ? request->path : "");
    refusal_filter_set(connection, "Security", "URL Filtering Policy");
    refusal_send(connection, { .page = "badprotocol", .page_status = 200,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .filter = "security", .reason = "bad protocol",
                               .flags = REFUSAL_CLOSE | REFUSAL_SELF });
}

// The dispatch: the engine that answers.
static void request_dispatch(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    const char *scheme = request->scheme != nullptr ? request->scheme : "";

    if (request->type == HEADER_CONNECT) {
        protocol_connect(connection);
        return;
    }
    if (request_command(connection, "proxytest") != nullptr) {
        show_proxytest(connection);
        return;
    }
    connection->flags |= CONN_PROCESSING;
    if (connection->forward_type == FORWARD_HTTP_PROXY) {
        protocol_http(connection);
        return;
    }
    if (connection->cache_entry != nullptr && (connection->flags & CONN_REVALIDATE) == 0) {
        protocol_http(connection);
        return;
    }
    if (protocols.Execute(scheme, connection) != -1)
        return;
    if (strcasecmp(scheme, "http") == 0) {
        protocol_http(connection);
        return;
    }
    if (strcasecmp(scheme, "ftp") == 0) {
        protocol_ftp(connection);
        return;
    }
    request_bad_scheme(connection);
}

// The road of one request, step by step; each returns REQUEST_END when the
// request is over.
static void request_serve(CONNECTION_T *connection)
{
    if (request_header(connection) == REQUEST_END)
        return;
    if (request_body(connection) == REQUEST_END)
        return;
    request_url_variables(connection, false);
    if (request_admit(connection) == REQUEST_END)
        return;
    if (request_permitted(connection) == REQUEST_END)
        return;
    if (request_url_commands(connection) == REQUEST_END)
        return;
    if (request_filters(connection) == REQUEST_END)
        return;
    if (request_cache(connection) == REQUEST_END)
        return;
    request_coding(connection);
    if (request_connect(connection) == REQUEST_END)
        return;
    request_dispatch(connection);
}

// Bytes handed to the client socket so far, sent or pending.
static uint64_t request_client_output(CONNECTION_T *connection)
{
    Socket *client = connection->client;

    if (client == nullptr)
        return 0;
    return static_cast<uint64_t>(client->bytes_out) + client->out_count;
}

void handle_request(CONNECTION_T *connection)
{
    uint64_t before;

    // The end-of-request work of the previous request left nothing behind.
    assert(connection->request == nullptr);
    assert(connection->body == nullptr);
    assert(connection->url_commands == nullptr);
    assert(connection->cache_entry == nullptr);
    assert(connection->cache_hit.entry == nullptr);

    request_start(connection);
    before = request_client_output(connection);
    request_serve(connection);
    log_hold_flush();

    // A request that ended with nothing written leaves the client waiting
    // for an answer that never comes: close the connection instead.
    if (connection->keepalive_client != 0 && (connection->flags & CONN_NOCLIENT) == 0 &&
        request_client_output(connection) == before)
        connection->keepalive_client = 0;
}
