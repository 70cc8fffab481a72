// Reading header blocks off a connection's sockets, writing HEADER records
// in their three forms, and the editors of the Via, X-Cache and
// If-Modified-Since values and of the header template variables (see
// headerio.h).
#include "headerio.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <charconv>
#include <initializer_list>
#include <string_view>

#include "cache.h"
#include "cmdline.h"
#include "compat.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "log.h"
#include "logline.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "socket.h"
#include "timewin.h"

// ---------------------------------------------------------------------------
// The cookie filter as the writer calls it

static bool header_cookie_check(int direction, CONNECTION_T *connection, CookieHeader *cookie)
{
    if (cookie_section == nullptr)
        return true;
    return cookie_section->check(direction, connection, cookie);
}

// Whether the parsed cookie holds pairs (flags count); one without is
// written as it came.
static bool header_cookie_pairs(CookieHeader *cookie, const char *value)
{
    (void) value;
    return !cookie->pairs.empty();
}

static std::string header_cookie_build(CookieHeader *cookie)
{
    return cookie->Build();
}

const header_cookie_calls_t header_cookie_calls_default = {
    header_cookie_check,
    header_cookie_pairs,
    header_cookie_build,
};

header_cookie_calls_t header_cookie_calls = header_cookie_calls_default;

// ---------------------------------------------------------------------------
// Reading a header block

// What one step on the reading socket gave.
enum {
    HEADER_STEP_MORE,     // go on: a line was stored or skipped, or input was read
    HEADER_STEP_DONE,     // the empty line closed the block
    HEADER_STEP_STOP,     // the read yielded nothing: end of stream or failure
    HEADER_STEP_LONG,     // the block does not fit HEADER_BLOCK_MAX
};

static long long header_clock_ms(void)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The line feed of the first whole line waiting in the input buffer, or
// null.
static char *header_buffered_line(Socket *socket)
{
    if (socket->in_count == 0)
        return nullptr;
    return (char *) memchr(socket->in_buffer, '\n', socket->in_count);
}

// Whether a step can go on without waiting: a whole line is buffered, or
// TLS holds decrypted bytes the descriptor does not show. A partial line in
// the buffer waits for the descriptor.
static bool header_input_ready(Socket *socket)
{
    if (header_buffered_line(socket) != nullptr)
        return true;
    return socket->tls && socket->ssl != nullptr && SSL_pending(socket->ssl) > 0;
}

static bool header_retry_errno(void)
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

static bool header_empty_line(const char *line, int length)
{
    return (length == 1 && line[0] == '\n') ||
           (length == 2 && line[0] == '\r' && line[1] == '\n');
}

// Takes one whole line starting at line (its line feed at lf) into block at
// *length. A line that does not fit the room left, or a closing empty line
// that does not, makes the block too long.
static int header_take_line(const char *line, const char *lf, char *block, int *length,
                            int *lines)
{
    int room = HEADER_BLOCK_ROOM - *length;
    int got = (int) (lf - line) + 1;

    if (got >= room)
        return HEADER_STEP_LONG;
    char *to = block + *length;
    memcpy(to, line, (size_t) got);
    for (char *nul; (nul = (char *) memchr(to, '\0', (size_t) got)) != nullptr;)
        *nul = 0x7f;

    if (!header_empty_line(to, got)) {
        *length += got;
        (*lines)++;
        return HEADER_STEP_MORE;
    }
    if (*lines == 0)
        return HEADER_STEP_MORE;
    if (*length + 2 > HEADER_BLOCK_MAX)
        return HEADER_STEP_LONG;
    memcpy(block + *length, "\r\n", 2);
    *length += 2;
    return HEADER_STEP_DONE;
}

// Takes every whole line the input buffer holds, up to the block's end,
// and drops them from the buffer at once: a header that came in one read
// is copied once, not moved down the buffer line by line.
static int header_take_buffered(Socket *socket, char *block, int *length, int *lines)
{
    const char *start = socket->in_buffer;
    const char *end = start + socket->in_count;
    const char *line = start;
    int step = HEADER_STEP_MORE;

    while (step == HEADER_STEP_MORE && line < end) {
        const char *lf = (const char *) memchr(line, '\n', (size_t) (end - line));
        if (lf == nullptr)
            break;
        step = header_take_line(line, lf, block, length, lines);
        if (step != HEADER_STEP_LONG)
            line = lf + 1;
    }
    socket->Consume((uint32_t) (line - start));
    return step;
}

// Reads more input when no whole line is buffered, else takes the
// buffered lines into block at *length.
static int header_step(Socket *socket, char *block, int *length, int *lines)
{
    int room = HEADER_BLOCK_ROOM - *length;

    if (header_buffered_line(socket) == nullptr) {
        int r = socket->Read(nullptr, -1, -1);
        if (r == 0 || (r < 0 && !header_retry_errno()))
            return HEADER_STEP_STOP;
        if (header_buffered_line(socket) == nullptr && socket->in_count >= (uint32_t) room)
            return HEADER_STEP_LONG;
        return HEADER_STEP_MORE;
    }
    return header_take_buffered(socket, block, length, lines);
}

// The other socket of a read, while it is watched: none once its input
// buffer holds HEADER_OTHER_MAX bytes, nor a client that shut its side.
static Socket *header_other(CONNECTION_T *connection, int side)
{
    Socket *other = side == SIDE_SERVER ? connection->client : connection->server;

    if (other == nullptr || other->fd == -1 || other->in_count >= HEADER_OTHER_MAX)
        return nullptr;
    if (side == SIDE_SERVER && (connection->flags & CONN_CLIENT_SHUT))
        return nullptr;
    return other;
}

// Keeps the other socket's input for later. -1 when the read must stop:
// the client's socket failed while the server is read, or the other socket
// failed. A client that shut its side while the server is read waits for
// its answer; a server that goes while the client is read is released.
static int header_watch_other(CONNECTION_T *connection, int side, Socket *other, short revents)
{
    if (revents & POLLIN) {
        int r = other->Read(nullptr, -1, -1);
        if (r > 0 || (r < 0 && header_retry_errno()))
            return 0;
        if (side == SIDE_SERVER && r == 0 && !(revents & (POLLERR | POLLHUP))) {
            connection->flags |= CONN_CLIENT_SHUT;
            connection->keepalive_client = 0;
            return 0;
        }
        if (side == SIDE_SERVER)
            return -1;
        delete connection->server;
        connection->server = nullptr;
        return 0;
    }
    if (revents & (POLLERR | POLLHUP | POLLNVAL))
        return -1;
    return 0;
}

static void header_too_long(CONNECTION_T *connection, int side)
{
    const char *from;

    if (side == SIDE_SERVER)
        from = connection->request != nullptr ? connection->request->host : nullptr;
    else
        from = connection->ip;
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    putlog(LOG_ERROR, "security: header too long from %s", from != nullptr ? from : "unknown");
}

// The poll set of one cycle: the reading socket, then the other one when
// it is watched. The number of entries.
static nfds_t header_poll_set(struct pollfd *fds, Socket *reading, Socket *other)
{
    fds[0].fd = reading->fd;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    if (other == nullptr)
        return 1;
    fds[1].fd = other->fd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    return 2;
}

// Milliseconds the next wait may take: -1 without a time-out, 0 once it
// has passed (the caller then stops).
static int header_wait_ms(long long start, int timeout)
{
    if (timeout <= 0)
        return -1;
    long long left = (long long) timeout * 1000 - (header_clock_ms() - start);
    if (left <= 0)
        return 0;
    return left > 2147483647LL ? 2147483647 : (int) left;
}

// Each cycle tests the time-out, takes every whole line already buffered
// without polling, then waits for either socket, takes one step on the
// reading socket and keeps what the other socket sent.
char *header_get(CONNECTION_T *connection, int side, int timeout, int *ended)
{
    if (ended != nullptr)
        *ended = HEADER_ENDED_READ;
    if (connection == nullptr)
        return nullptr;
    if (side != SIDE_SERVER)
        side = SIDE_CLIENT;
    Socket *reading = side == SIDE_SERVER ? connection->server : connection->client;
    if (reading == nullptr || reading->fd == -1)
        return nullptr;

    char block[HEADER_BLOCK_ROOM];
    int length = 0, lines = 0, step = HEADER_STEP_MORE;
    long long start = header_clock_ms();

    for (;;) {
        int wait = header_wait_ms(start, timeout);
        if (wait == 0)
            break;
        if (header_input_ready(reading)) {
            step = header_step(reading, block, &length, &lines);
            if (step != HEADER_STEP_MORE)
                break;
            continue;
        }

        Socket *other = header_other(connection, side);
        struct pollfd fds[2];
        nfds_t count = header_poll_set(fds, reading, other);

        if (p_poll(fds, count, wait) == -1) {
            if (errno == EINTR)
                continue;
            int error = errno;
            putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, poll failed, socket unavailable",
                   error, strerror(error), "header_get");
            break;
        }

        if (header_input_ready(reading) || (fds[0].revents & POLLIN)) {
            step = header_step(reading, block, &length, &lines);
            if (step != HEADER_STEP_MORE)
                break;
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            break;
        }

        if (other != nullptr && header_watch_other(connection, side, other, fds[1].revents) == -1) {
            if (ended != nullptr && side == SIDE_SERVER)
                *ended = HEADER_ENDED_CLIENT;
            break;
        }
    }

    if (step == HEADER_STEP_LONG) {
        header_too_long(connection, side);
        return nullptr;
    }
    if (lines == 0)
        return nullptr;
    return xstrndup(block, (size_t) length);
}

// ---------------------------------------------------------------------------
// Writing a header

static const char *header_text(const char *s)
{
    return s != nullptr ? s : "";
}

// Appends the parts one after another, the buffer grown once. The parts
// are never all empty.
static void header_add(Filebuf *out, std::initializer_list<std::string_view> parts)
{
    size_t length = 0;
    for (std::string_view part : parts)
        length += part.size();
    assert(length > 0);
    if (length > (size_t)FILEBUF_MAX - (size_t)out->size)
        FATAL_ASSERT();

    int old = out->size;
    out->Resize(old + (int)length);
    char *at = out->data + old;
    for (std::string_view part : parts) {
        memcpy(at, part.data(), part.size());
        at += part.size();
    }
}

// "name: value\r\n"; nothing when the value is absent.
static void header_put(Filebuf *out, const char *name, const char *value)
{
    if (value == nullptr)
        return;
    header_add(out, {name, ": ", value, "\r\n"});
}

// A number as printf's "%d" or "%zu" writes it, in the caller's area.
template <typename Number>
static std::string_view header_number(char (&area)[24], Number number)
{
    char *end = std::to_chars(area, area + sizeof(area), number).ptr;
    return std::string_view(area, (size_t)(end - area));
}

static void header_put_literal(Filebuf *out, const char *text)
{
    out->Add(text, strlen(text));
}

// The request line of a request for a peer proxy: the absolute URL with
// the host as the client wrote it, and the URL credentials when the target
// named both.
static void header_first_line_proxy(Filebuf *out, HEADER *header)
{
    const char *host = header_host_sent(header);
    if (host == header->host && (header->url_user == nullptr || header->url_password == nullptr)) {
        out->Addf("%s %s HTTP/1.1\r\n", header_text(header->method), header_text(header->url));
        return;
    }
    if (header->url_user == nullptr || header->url_password == nullptr) {
        out->Addf("%s %s://%s:%d%s HTTP/1.1\r\n", header_text(header->method),
                  header_text(header->scheme), host, header->port, header_text(header->path));
        return;
    }
    char *user = url_encode(header->url_user, strlen(header->url_user));
    char *password = url_encode(header->url_password, strlen(header->url_password));
    out->Addf("%s %s://%s:%s@%s:%d%s HTTP/1.1\r\n", header_text(header->method),
              header_text(header->scheme), header_text(user), header_text(password),
              header_text(host), header->port, header_text(header->path));
    free(user);
    free(password);
}

static void header_first_line(Filebuf *out, HEADER *header, int form)
{
    switch (header->type) {
    case HEADER_RESPONSE: {
        char status[24];
        header_add(out, {"HTTP/1.1 ", header_number(status, header->status), " ",
                         code_to_error(header->status), "\r\n"});
        return;
    }
    case HEADER_ICAP_REQUEST:
        out->Addf("%s %s ICAP/1.0\r\n", header_text(header->method), header_text(header->url));
        return;
    case HEADER_ICAP_RESPONSE:
    case HEADER_ICAP_RESPONSE2:
        out->Addf("ICAP/1.0 %d %s\r\n", header->status, code_to_error(header->status));
        return;
    default:
        break;
    }
    if (form == SEND_ORIGIN_REQUEST)
        header_add(out, {header_text(header->method), " ", header_text(header->path),
                         " HTTP/1.1\r\n"});
    else if (header->type == HEADER_CONNECT)
        out->Addf("CONNECT %s:%d HTTP/1.1\r\n", header_text(header_host_sent(header)),
                  header->port);
    else
        header_first_line_proxy(out, header);
}

static bool header_is_cookie(const std::string &name)
{
    return strncasecmp(name.c_str(), "Set-Cookie", 10) == 0 ||
           strncasecmp(name.c_str(), "Cookie", 6) == 0;
}

// A cookie line of an HTTP header through the cookie filter: left out and
// logged when refused, rebuilt when it holds pairs, else written like any
// other line.
static void header_put_cookie(Filebuf *out, HEADER *header, CONNECTION_T *connection,
                              const HTTP_HEADER &line)
{
    int direction = header->type == HEADER_RESPONSE ? 0 : 1;
    CookieHeader cookie(line.value);

    if (!header_cookie_calls.check(direction, connection, &cookie)) {
        putlog(LOG_COOKIE, direction == 0 ? "blocked: incoming from %s" : "blocked: outgoing to %s",
               header_text(header->host));
        return;
    }
    if (header_cookie_calls.pairs(&cookie, line.value.c_str())) {
        std::string built = header_cookie_calls.build(&cookie);
        header_put(out, line.name.c_str(), built.c_str());
        return;
    }
    if (line.pass == 1)
        header_put(out, line.name.c_str(), line.value.c_str());
}

// A framing line of the list, written only while the header frames its
// body with neither a length nor chunks of its own: a message leaves with
// one framing at most.
static bool header_framing_line(HEADER *header, const std::string &name)
{
    if (!(header->flags & HEADER_LENGTH) && !header->chunked)
        return false;
    return strcasecmp(name.c_str(), "Transfer-Encoding") == 0 ||
           strcasecmp(name.c_str(), "Content-Length") == 0;
}

static void header_put_lines(Filebuf *out, HEADER *header, CONNECTION_T *connection)
{
    HTTP_HEADER_LIST &list = (header->flags & HEADER_FILTERED) ? header->filtered_lines : header->lines;
    bool http = header->type >= HEADER_CONNECT && header->type <= HEADER_DIRECT_REQUEST;

    for (const HTTP_HEADER &line : list) {
        if (header_framing_line(header, line.name))
            continue;
        // A cookie line that a Connection line named is this hop's alone.
        bool hop = line.pass == 0 && (header->flags & HEADER_HOP_NAMED);
        if (http && header_is_cookie(line.name)) {
            if (!hop)
                header_put_cookie(out, header, connection, line);
        } else if (line.pass == 1) {
            header_put(out, line.name.c_str(), line.value.c_str());
        }
    }
}

static void header_put_entity(Filebuf *out, HEADER *header)
{
    if (header->content_type != nullptr && header->content_type[0] != '\0')
        header_put(out, "Content-Type", header->content_type);
    // Chunks frame the body; a length beside them is not written.
    if ((header->flags & HEADER_LENGTH) && !header->chunked) {
        char length[24];
        header_add(out, {"Content-Length: ", header_number(length, (size_t) header->content_length),
                         "\r\n"});
    }
    if (header->chunked)
        header_put_literal(out, "Transfer-Encoding: chunked\r\n");
}

static void header_put_origin(Filebuf *out, HEADER *header)
{
    header_put(out, "Authorization", header->authorization);
    header_put(out, "If-Modified-Since", header->if_modified_since);
    header_put(out, "Referer", header->referer);
    header_put(out, "User-Agent", header->user_agent);
    header_put(out, "Range", header->range);
    header_put(out, "Accept-Encoding", header->accept_encoding);
    const char *host = header_host_sent(header);
    if (host != nullptr) {
        if (header->type != HEADER_CONNECT && header->port == protocol_port(header->scheme))
            header_put(out, "Host", host);
        else {
            char port[24];
            header_add(out, {"Host: ", host, ":", header_number(port, header->port),
                             "\r\n"});
        }
    }
    header_put_literal(out, "Connection: keep-alive\r\n");
    header_put(out, "X-Forwarded-For", header->x_forwarded_for);
    header_put(out, "Via", header->via);
    header_put(out, "Encapsulated", header->encapsulated);
}

static void header_put_proxy(Filebuf *out, HEADER *header, CONNECTION_T *connection)
{
    const char *authorization = nullptr;

    header_put_literal(out, "Proxy-Connection: keep-alive\r\n");
    if (connection != nullptr) {
        authorization = connection->proxy_authorization;
        if (authorization == nullptr && connection->request != nullptr)
            authorization = connection->request->proxy_authorization;
    }
    header_put(out, "Proxy-Authorization", authorization);
    header_put(out, "Cache-Control", header->cache_control);
    header_put_origin(out, header);
}

// 1 when the response offers a WWW-Authenticate login: its field, or a
// line written as it stands (the challenges the system makes).
static int header_offers_login(const HEADER *header)
{
    if (header->www_authenticate != nullptr)
        return 1;
    const HTTP_HEADER_LIST &list =
        (header->flags & HEADER_FILTERED) ? header->filtered_lines : header->lines;
    for (const HTTP_HEADER &line : list) {
        if (line.pass == 1 && strcasecmp(line.name.c_str(), "WWW-Authenticate") == 0)
            return 1;
    }
    return 0;
}

// The system's own pages may be written before a request exists: without
// one, the proxy's word "Proxy-Connection" is used.
static void header_put_response(Filebuf *out, HEADER *header, CONNECTION_T *connection)
{
    bool direct = connection != nullptr && connection->request != nullptr &&
                  connection->request->type == HEADER_DIRECT_REQUEST;
    bool keep = connection != nullptr && connection->keepalive_client != 0;

    header_put(out, "Cache-Control", header->cache_control);
    header_put(out, "Expires", header->expires);
    header_put(out, "Last-Modified", header->last_modified);
    header_put(out, "Location", header->location);
    header_put(out, "WWW-Authenticate", header->www_authenticate);
    header_put(out, "Proxy-Authenticate", header->proxy_authenticate);
    header_put(out, "Content-Encoding", header->content_encoding);
    header_put(out, direct ? "Connection" : "Proxy-Connection", keep ? "keep-alive" : "close");
    header_put(out, "X-Cache", header->x_cache);
    header_put(out, "Age", header->age);
    header_put(out, "Warning", header->warning);
    if (header_offers_login(header))
        header_put_literal(out, "Proxy-support: Session-Based-Authentication\r\n");
}

void header_send_filebuf(Filebuf *out, HEADER *header, CONNECTION_T *connection, int form)
{
    if (out == nullptr || header == nullptr)
        return;

    header_first_line(out, header, form);
    header_put_lines(out, header, connection);
    header_put_entity(out, header);

    if (form == SEND_PROXY_REQUEST)
        header_put_proxy(out, header, connection);
    else if (form == SEND_ORIGIN_REQUEST)
        header_put_origin(out, header);
    else if (form == SEND_CLIENT_RESPONSE || form == 5)
        header_put_response(out, header, connection);

    header_put_literal(out, "\r\n");
}

void header_send(HEADER *header, CONNECTION_T *connection, int side, int form)
{
    if (header == nullptr || connection == nullptr)
        return;
    if (side != SIDE_SERVER)
        side = SIDE_CLIENT;
    if (side == SIDE_CLIENT && (connection->flags & CONN_NOCLIENT))
        return;

    Filebuf out;
    header_send_filebuf(&out, header, connection, form);
    net_filebuf_send(&out, connection, side);

    Socket *socket = side == SIDE_SERVER ? connection->server : connection->client;
    if (socket != nullptr)
        socket->Flush();
}

// ---------------------------------------------------------------------------
// Field editors

void via_header_update(CONNECTION_T *connection)
{
    if (connection == nullptr || connection->request == nullptr)
        return;

    HEADER *request = connection->request;
    const char *address = header_text(connection->interface);
    char via[HEADER_VIA_MAX + 1];

    if (request->via != nullptr)
        snprintf(via, sizeof(via), "%s, %s:%d (Tallowfen %s)", request->via, address,
                 connection->port, TALLOWFEN_VERSION);
    else
        snprintf(via, sizeof(via), "%s:%d (Tallowfen %s)", address, connection->port,
                 TALLOWFEN_VERSION);
    header_field_set(&request->via, via);
}

void xcache_header_update(CONNECTION_T *connection, int miss)
{
    if (connection == nullptr || connection->response == nullptr)
        return;

    HEADER *response = connection->response;
    const char *word = miss != 0 ? "MISS" : "HIT";
    char xcache[HEADER_VIA_MAX + 1];

    logline_t line = logline_start(xcache, sizeof(xcache));
    if (response->x_cache != nullptr) {
        logline_text(&line, response->x_cache);
        logline_bytes(&line, ", ", 2);
    }
    logline_text(&line, word);
    logline_text(&line, " from Tallowfen " TALLOWFEN_VERSION);
    logline_end(&line);
    header_field_set(&response->x_cache, xcache);
}

// The cache keeps its times on its own clock, utc_time() (the system clock
// plus gmtoffset); the epoch seconds of such a time.
static time_t header_cache_time_to_epoch(time_t stored)
{
    return stored - gmtoffset;
}

void conditional_header(HEADER *header, CACHEMAP *entry)
{
    if (header == nullptr || entry == nullptr)
        return;

    time_t stored = cache_section != nullptr ? cache_section->atomic_read(&entry->stored)
                                             : entry->stored;
    time_t epoch = header_cache_time_to_epoch(stored);
    struct tm gmt;
    char date[HEADER_DATE_MAX + 1];

    if (gmtime_r(&epoch, &gmt) == nullptr)
        return;
    if (strftime(date, sizeof(date), "%a, %d %b %Y %T GMT", &gmt) == 0)
        return;
    header_field_set(&header->if_modified_since, date);
}

void header_variables(CONNECTION_T *connection, const char *prefix, HTTP_HEADER_LIST *lines)
{
    if (connection == nullptr || lines == nullptr)
        return;

    for (const HTTP_HEADER &line : *lines)
        connection->variables.defer_field(header_text(prefix), line.name, HEADER_VARIABLE_NAME_MAX,
                                          line.value);
}
