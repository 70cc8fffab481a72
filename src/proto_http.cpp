// The HTTP exchange (see proto_http.h).
//
// Everything here runs in the worker (or prefetch thread) that owns the
// connection. The response HEADER is made here from the server's (or the
// cache's) header text and freed here on every path: connection->response
// is cleared with it. Cache entries are shared; every CacheSection call
// takes the cache section's mutex itself, and this file never takes it
// directly (a stored body is copied out before the HTML stream sees it).
#include "proto_http.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include <string>

#include "cache.h"
#include "coding.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "headerio.h"
#include "headersection.h"
#include "htmlstream.h"
#include "interface.h"
#include "log.h"
#include "logline.h"
#include "logentry.h"
#include "mem.h"
#include "mime.h"
#include "misc.h"
#include "network.h"
#include "prefetch.h"
#include "processors.h"
#include "profiles.h"
#include "protocol.h"
#include "proxyauth.h"
#include "refusal.h"
#include "redirect.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "timewin.h"
#include "urlcommand.h"

// Largest count handed to one call of the transfer loops, which count in
// int; longer bodies are moved in several calls.
#define HTTP_MOVE_STEP (1 << 30)

// How the body being read is framed.
enum {
    HTTP_BODY_LENGTH,   // content-length bytes
    HTTP_BODY_CLOSE,    // until the sending side closes
    HTTP_BODY_CHUNKED,  // chunks, a last chunk of size 0 and trailers
};

// Where one body being read stands. Lives on the stack of the function
// moving the body; a held body that grew past its bound keeps its state
// so that the rest is streamed.
struct http_body_t {
    int side;          // SIDE_SERVER or SIDE_CLIENT: the socket read
    int framing;       // HTTP_BODY_*
    uint64_t left;     // LENGTH: bytes still due; CHUNKED: bytes of the chunk still due
    bool in_chunk;     // CHUNKED: the data of a chunk is being read
    bool done;         // the end of the body was read
    int callback;      // read callback on the server socket, -1 none
    int timeout;       // wait for one block, looked up once when opened
    int line_timeout;  // CHUNKED: wait for a framing line, looked up once
};

static int http_timeout(CONNECTION_T *connection)
{
    return general_timeout(connection);
}

// A broken body: the transfer failed, and neither side's connection can
// be used again.
static void http_body_broken(CONNECTION_T *connection)
{
    connection->flags |= CONN_FAILED;
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
}

// A body sent to the client without a length or chunks was cut: its end
// must not look like the whole body's orderly close, so the client
// connection is reset when it closes (linger 0), not kept or shut.
static void http_client_cut(CONNECTION_T *connection)
{
    connection->keepalive_client = 0;
    connection->flags |= CONN_CLIENT_CUT;
    Socket *client = connection->client;
    if (client == nullptr || client->fd < 0 || (connection->flags & CONN_NOCLIENT))
        return;
    struct linger reset = { 1, 0 };
    if (setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)) != 0)
        putlog(LOG_ERROR, "[system: setsockopt:%d:%s], in %s, unable to reset the client",
               errno, strerror(errno), "http_client_cut");
}

// ---------------------------------------------------------------------------
// Chunk framing

int http_chunksize_parse(const char *line)
{
    uint64_t value = 0;
    int digits = 0;
    const char *p = line;

    if (line == nullptr)
        return -1;
    for (int digit; (digit = hex_value((unsigned char) *p)) >= 0; p++, digits++) {
        value = value * 16 + (uint64_t) digit;
        if (value > HTTP_CHUNK_SIZE_MAX)
            return -1;
    }
    if (digits == 0)
        return -1;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == ';')
        return (int) value;
    if (*p == '\r')
        p++;
    if (*p == '\n')
        p++;
    return *p == '\0' ? (int) value : -1;
}

// One line of the side into line (room for HTTP_CHUNK_LINE_MAX + 1 bytes,
// zero-terminated, line end kept), waiting at most timeout seconds: its
// length, or -1 when no line came or it is longer than HTTP_CHUNK_LINE_MAX.
// A long line is consumed whole.
static int http_line_read(CONNECTION_T *connection, int side, char *line, int timeout)
{
    Socket *socket = connection_reader(connection, side);
    int n;

    if (socket == nullptr)
        return -1;
    n = socket->GetLine(line, HTTP_CHUNK_LINE_MAX + 1, timeout);
    if (n <= 0 || n > HTTP_CHUNK_LINE_MAX)
        return -1;
    return n;
}

static bool http_line_empty(const char *line)
{
    return strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0;
}

static int http_chunksize_read(CONNECTION_T *connection, int side, int timeout)
{
    char line[HTTP_CHUNK_LINE_MAX + 2];

    if (http_line_read(connection, side, line, timeout) < 0)
        return -1;
    return http_chunksize_parse(line);
}

int next_chunksize(CONNECTION_T *connection, int side)
{
    return http_chunksize_read(connection, side, http_timeout(connection));
}

// Reads and drops the trailer lines through the empty line: 1, or -1 when
// they break off or run past HTTP_TRAILER_MAX bytes.
static int http_trailers_drop(CONNECTION_T *connection, int side, int timeout)
{
    char line[HTTP_CHUNK_LINE_MAX + 2];
    int total = 0;

    for (;;) {
        int n = http_line_read(connection, side, line, timeout);
        if (n < 0)
            return -1;
        total += n;
        if (total > HTTP_TRAILER_MAX)
            return -1;
        if (http_line_empty(line))
            return 1;
    }
}

// The read callback sees body bytes only: it is off while framing lines
// are read.
static void http_callback_mask(CONNECTION_T *connection, http_body_t *body, int mask)
{
    if (body->callback >= 0 && connection->server != nullptr)
        connection->server->CallBackMaskSet(body->callback, mask);
}

// Reads the size line of the next chunk: 1 a chunk follows, 0 the last
// chunk and the trailers were read, -1 broken.
static int http_chunk_begin(CONNECTION_T *connection, http_body_t *body)
{
    int size, result = 1;

    http_callback_mask(connection, body, 0);
    size = http_chunksize_read(connection, body->side, body->line_timeout);
    if (size < 0) {
        result = -1;
    } else if (size == 0) {
        result = http_trailers_drop(connection, body->side, body->line_timeout) == 1 ? 0 : -1;
        body->done = result == 0;
    } else {
        body->left = (uint64_t) size;
        body->in_chunk = true;
    }
    http_callback_mask(connection, body, SOCKET_EVENT_READ);
    return result;
}

// Reads the line after a chunk's data, which must be empty: 1, or -1.
static int http_chunk_end(CONNECTION_T *connection, http_body_t *body)
{
    char line[HTTP_CHUNK_LINE_MAX + 2];
    int n;

    http_callback_mask(connection, body, 0);
    n = http_line_read(connection, body->side, line, body->line_timeout);
    http_callback_mask(connection, body, SOCKET_EVENT_READ);
    body->in_chunk = false;
    return n >= 0 && http_line_empty(line) ? 1 : -1;
}

// ---------------------------------------------------------------------------
// Bodies

// Sets up the reading of the side's body; with callback, the server read
// callback is installed (not for the internal fetch).
static void http_body_open(CONNECTION_T *connection, int side, http_body_t *body, bool callback)
{
    HEADER *header = side == SIDE_SERVER ? connection->response : connection->request;

    body->side = side;
    body->left = 0;
    body->in_chunk = false;
    body->done = false;
    body->callback = -1;
    body->timeout = transfer_timeout(connection, side);
    body->line_timeout = http_timeout(connection);
    if (header != nullptr && (header->flags & HEADER_LENGTH)) {
        body->framing = HTTP_BODY_LENGTH;
        body->left = header->content_length;
    } else if (header != nullptr && header->chunked) {
        body->framing = HTTP_BODY_CHUNKED;
    } else {
        body->framing = HTTP_BODY_CLOSE;
    }
    // A request without length or chunks has no body.
    if (side == SIDE_CLIENT && body->framing == HTTP_BODY_CLOSE)
        body->done = true;

    if (callback && side == SIDE_SERVER && connection->server != nullptr &&
        !(connection->flags & CONN_INTERNAL))
        body->callback = connection->server->CallBackAdd(protocol_http_read_callback, connection,
                                                         SOCKET_EVENT_READ);
}

static void http_body_close(CONNECTION_T *connection, http_body_t *body)
{
    if (body->callback >= 0 && connection->server != nullptr)
        connection->server->CallBackRemove(body->callback);
    body->callback = -1;
}

// Streams count bytes from the side to the other side: the bytes moved.
// head, when given, is the client's response header, sent with the first
// bytes (net_transfer_after).
static uint64_t http_stream_count(CONNECTION_T *connection, int side, uint64_t count,
                                  Filebuf *head = nullptr)
{
    uint64_t total = 0;

    if (count == 0 && head != nullptr)
        net_transfer_after(connection, side, 0, head);
    while (total < count) {
        int step = count - total > HTTP_MOVE_STEP ? HTTP_MOVE_STEP : (int) (count - total);
        int moved = net_transfer_after(connection, side, step, head);
        head = nullptr;
        if (moved > 0)
            total += (uint64_t) moved;
        if (moved != step)
            break;
    }
    return total;
}

// Reads count bytes of the side into filebuf (null: drops them): 1 when
// all came.
static int http_read_count(CONNECTION_T *connection, int side, Filebuf *filebuf, uint64_t count)
{
    while (count > 0) {
        int step = count > HTTP_MOVE_STEP ? HTTP_MOVE_STEP : (int) count;
        if (net_filebuf_read(filebuf, connection, side, step) != 1)
            return 0;
        count -= (uint64_t) step;
    }
    return 1;
}

// Streams the rest of the body to the other side's socket, with chunk
// framing of its own when out_chunked (the body must be chunked then):
// 1 done, -1 broken (no final chunk is written). head, when given, is the
// client's response header, not yet sent: it goes out with the body's
// first bytes when they are at hand, else alone before the body.
static int http_body_stream(CONNECTION_T *connection, http_body_t *body, bool out_chunked,
                            Filebuf *head = nullptr)
{
    int side = body->side;
    Socket *writer;

    if (head != nullptr && (body->framing == HTTP_BODY_CHUNKED || body->done)) {
        net_transfer_after(connection, side, 0, head);
        head = nullptr;
    }
    switch (body->framing) {
    case HTTP_BODY_LENGTH: {
        uint64_t moved = http_stream_count(connection, side, body->left, head);
        bool whole = moved == body->left;
        body->left -= moved;
        body->done = whole;
        return whole ? 1 : -1;
    }
    case HTTP_BODY_CLOSE:
        if (!body->done)
            net_transfer_after(connection, side, -1, head);
        body->done = true;
        if (side == SIDE_SERVER && (connection->flags & CONN_FAILED))
            http_client_cut(connection);
        // A reset is no close: the body was cut.
        return (connection->flags & CONN_SERVER_RESET) ? -1 : 1;
    default:
        break;
    }

    while (!body->done) {
        if (!body->in_chunk) {
            int begun = http_chunk_begin(connection, body);
            if (begun < 0) {
                http_body_broken(connection);
                return -1;
            }
            if (begun == 0)
                break;
        }
        writer = connection_writer(connection, side);
        if (out_chunked && writer != nullptr)
            writer->PutSock("%x\r\n", (unsigned) body->left);
        uint64_t moved = http_stream_count(connection, side, body->left);
        if (moved != body->left || http_chunk_end(connection, body) < 0) {
            http_body_broken(connection);
            return -1;
        }
        body->left = 0;
        writer = connection_writer(connection, side);
        if (out_chunked && writer != nullptr)
            writer->Write("\r\n", 2);
    }
    writer = connection_writer(connection, side);
    if (out_chunked && writer != nullptr) {
        writer->Write("0\r\n\r\n", 5);
        writer->Flush();
    }
    return 1;
}

// Reads the body into filebuf (null: drops it) while it holds at most cap
// bytes: 1 the whole body was read, 0 the rest would pass cap (the state
// stays in body), -1 broken.
static int http_body_hold(CONNECTION_T *connection, http_body_t *body, Filebuf *filebuf,
                          uint64_t cap)
{
    int side = body->side;
    uint64_t held = filebuf != nullptr ? (uint64_t) filebuf->size : 0;

    if (body->done)
        return 1;
    switch (body->framing) {
    case HTTP_BODY_LENGTH:
        if (body->left > cap - held)
            return 0;
        if (!http_read_count(connection, side, filebuf, body->left)) {
            http_body_broken(connection);
            return -1;
        }
        body->left = 0;
        body->done = true;
        return 1;

    case HTTP_BODY_CLOSE: {
        uint32_t failed = connection->flags & CONN_FAILED;
        if (cap == UINT64_MAX) {
            net_filebuf_read(filebuf, connection, side, -1);
        } else {
            // One byte more than the room shows a body past the bound; a
            // body ending before it is complete.
            uint64_t room = cap - held + 1;
            int count = room > INT_MAX ? INT_MAX : (int) room;
            if (net_filebuf_read(filebuf, connection, side, count) == 1)
                return 0;
            connection->flags = (connection->flags & ~CONN_FAILED) | failed;
        }
        if (connection->flags & CONN_SERVER_RESET) {
            http_body_broken(connection);
            return -1;
        }
        body->done = true;
        return 1;
    }
    default:
        break;
    }

    for (;;) {
        if (!body->in_chunk) {
            int begun = http_chunk_begin(connection, body);
            if (begun < 0) {
                http_body_broken(connection);
                return -1;
            }
            if (begun == 0)
                return 1;
        }
        held = filebuf != nullptr ? (uint64_t) filebuf->size : 0;
        uint64_t take = body->left < cap - held ? body->left : cap - held;
        if (take > 0 && !http_read_count(connection, side, filebuf, take)) {
            http_body_broken(connection);
            return -1;
        }
        body->left -= take;
        if (body->left > 0)
            return 0;
        if (http_chunk_end(connection, body) < 0) {
            http_body_broken(connection);
            return -1;
        }
    }
}

// Some bytes of the socket: what it holds without waiting, else what one
// read brings within the time-out.
static int http_read_some(Socket *socket, char *block, int length, int timeout)
{
    if (socket->in_count > 0) {
        if ((uint32_t) length > socket->in_count)
            length = (int) socket->in_count;
        return socket->Read(block, length, -1);
    }
    return socket->Read(block, length, timeout);
}

// The next data bytes of the body into block (at most length): the count,
// 0 at the end of the body, -1 broken.
static int http_body_block(CONNECTION_T *connection, http_body_t *body, char *block, int length)
{
    Socket *socket = connection_reader(connection, body->side);
    int timeout = body->timeout;
    int got;

    if (body->done)
        return 0;
    if (socket == nullptr)
        return -1;
    if (body->framing == HTTP_BODY_CLOSE) {
        errno = 0;
        got = http_read_some(socket, block, length, timeout);
        if (got < 0 && errno != ETIMEDOUT && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (got <= 0) {
            body->done = true;
            return 0;
        }
        return got;
    }
    if (body->framing == HTTP_BODY_CHUNKED && !body->in_chunk) {
        int begun = http_chunk_begin(connection, body);
        if (begun <= 0)
            return begun;
    }
    if (body->left == 0) {
        body->done = true;
        return 0;
    }
    if ((uint64_t) length > body->left)
        length = (int) body->left;
    got = http_read_some(socket, block, length, timeout);
    if (got <= 0)
        return -1;
    body->left -= (uint64_t) got;
    if (body->framing == HTTP_BODY_CHUNKED && body->left == 0 &&
        http_chunk_end(connection, body) < 0)
        return -1;
    if (body->framing == HTTP_BODY_LENGTH && body->left == 0)
        body->done = true;
    return got;
}

// Writes length bytes to the client socket, as one chunk when chunked,
// and flushes them: 1, or 0 when the write failed. Bytes the socket could
// not send at once wait in its output buffer until the flush.
static int http_client_put(CONNECTION_T *connection, const char *bytes, size_t length,
                           bool chunked)
{
    Socket *socket = connection->client;
    char head[32];
    int n = 0;

    if (length == 0 || (connection->flags & CONN_NOCLIENT))
        return 1;
    if (socket == nullptr || length > (size_t) INT_MAX)
        return 0;
    if (chunked)
        n = snprintf(head, sizeof(head), "%zx\r\n", length);
    // Delay on while the three parts are written, so that the chunk lines
    // do not leave as packets of their own; the flush turns it off, which
    // pushes out what is left.
    socket->NoDelay(false);
    socket->Blocking(false);
    errno = 0;
    if ((n > 0 && socket->Write(head, n) < 0 && errno != EAGAIN) ||
        (socket->Write(bytes, (int) length) < 0 && errno != EAGAIN) ||
        (chunked && socket->Write("\r\n", 2) < 0 && errno != EAGAIN))
        return 0;
    socket->Flush();
    return 1;
}

// Hands each window a decoder makes straight to the client; made on the
// stack by http_emit for one block of the server's body.
class HttpClientSink : public CodingSink {
public:
    HttpClientSink(CONNECTION_T *connection, bool chunked)
        : connection(connection), chunked(chunked) {}
    int Put(const char *bytes, size_t length) override
    {
        return http_client_put(connection, bytes, length, chunked);
    }

private:
    CONNECTION_T *connection;
    bool chunked;
};

// Writes bytes of a streamed body to the client, decoded first when a
// decoder is given, as chunks when chunked: 1, or 0 when the decoding or
// the write failed. Decoded output goes out one inflate window at a time,
// so a body that inflates far beyond its size is never held.
static int http_emit(CONNECTION_T *connection, const char *bytes, size_t length, bool chunked,
                     CodingStream *decoder)
{
    if (decoder != nullptr) {
        HttpClientSink sink(connection, chunked);
        return decoder->Feed(bytes, length, &sink);
    }
    return http_client_put(connection, bytes, length, chunked);
}

// Ends a body written through http_emit: the coded stream must have
// ended, and a chunked body gets its last chunk. 1, or -1 when it failed.
static int http_stream_end(CONNECTION_T *connection, bool chunked, CodingStream *decoder)
{
    if (decoder != nullptr && !decoder->Finish()) {
        http_body_broken(connection);
        return -1;
    }
    if (chunked) {
        Filebuf last;
        last.Add("0\r\n\r\n", 5);
        net_filebuf_send(&last, connection, SIDE_CLIENT);
    }
    return 1;
}

// Streams the rest of the server's body block by block through http_emit,
// ending it as its framing asks: 1, or -1 when it failed.
static int http_body_pump(CONNECTION_T *connection, http_body_t *body, bool chunked,
                          CodingStream *decoder)
{
    char *block = net_block();

    for (;;) {
        int got = http_body_block(connection, body, block, BLOCKSIZE);
        if (got < 0) {
            http_body_broken(connection);
            if (!chunked)
                http_client_cut(connection);
            return -1;
        }
        if (got == 0)
            break;
        if (!http_emit(connection, block, (size_t) got, chunked, decoder)) {
            http_body_broken(connection);
            return -1;
        }
    }
    return http_stream_end(connection, chunked, decoder);
}

void http_transfer(CONNECTION_T *connection, int side)
{
    http_body_t body;

    http_body_open(connection, side, &body, true);
    http_body_stream(connection, &body, body.framing == HTTP_BODY_CHUNKED);
    http_body_close(connection, &body);
    if (side == SIDE_SERVER && connection->htmlstream != nullptr)
        connection->htmlstream->Add(nullptr, 0);
}

Filebuf *http_transfer_filebuf(CONNECTION_T *connection, int side)
{
    http_body_t body;
    Filebuf *filebuf = new Filebuf();

    http_body_open(connection, side, &body, true);
    // A body past the bound is not held: the transfer fails.
    if (http_body_hold(connection, &body, filebuf, BODY_HOLD_MAX) == 0)
        http_body_broken(connection);
    http_body_close(connection, &body);
    return filebuf;
}

int http_transfer_discard(CONNECTION_T *connection, int side)
{
    http_body_t body;

    http_body_open(connection, side, &body, false);
    return http_body_hold(connection, &body, nullptr, UINT64_MAX) < 0 ? -1 : 1;
}

int http_send_body(CONNECTION_T *connection, Filebuf *body)
{
    if (connection->flags & CONN_HEAD)
        return 0;
    return net_filebuf_send(body, connection, SIDE_CLIENT);
}

int protocol_http_read_callback(void *data, int length, const char *bytes)
{
    CONNECTION_T *connection = static_cast<CONNECTION_T *>(data);

    if (length <= 0 || bytes == nullptr)
        return 0;
    if (connection->htmlstream != nullptr && connection->response != nullptr &&
        connection->response->content_encoding == nullptr)
        connection->htmlstream->Add(bytes, (size_t) length);
    if (connection->cache_entry != nullptr && cache_section != nullptr &&
        cache_section->add(connection->cache_entry, bytes, length) == -1 &&
        (connection->flags & CONN_PREFETCH))
        return -1;
    connection->server_bytes += (uint32_t) length;

    if (download_allowance_take(connection, (uint32_t) length) != 0)
        return -1;
    buffertimeout_check(connection);
    return 0;
}

// ---------------------------------------------------------------------------
// The exchange

// What one call of protocol_http carries from step to step.
struct http_exchange_t {
    int sent;       // result of writing a buffered request body
    char *text;     // the response header text at hand (owned)
    HEADER *parsed; // that header already parsed (owned), taken instead of
                    // the text by the next http_response_take; null: none
};

// Next step after a response header was taken.
enum {
    HTTP_STEP_ON,      // go on with the response
    HTTP_STEP_SEND,    // send the body again and read the next header
    HTTP_STEP_READ,    // read the next header
    HTTP_STEP_END,     // the exchange ends (keepalive_server 0)
    HTTP_STEP_FAIL,    // no response could be had
};

static void http_text_set(http_exchange_t *x, char *text)
{
    free(x->text);
    x->text = text;
}

static bool http_command(CONNECTION_T *connection, const char *name)
{
    return connection->url_commands != nullptr &&
           url_command_find(connection->url_commands, name) != nullptr;
}

static void http_response_free(CONNECTION_T *connection)
{
    http_header_free(connection->response);
    connection->response = nullptr;
}

// Drops the connection's cache entry as invalid.
static void http_entry_drop(CONNECTION_T *connection)
{
    if (connection->cache_entry != nullptr && cache_section != nullptr)
        cache_section->invalidate(connection->cache_entry);
    connection->cache_entry = nullptr;
    connection->cache_hit = CacheHit();
    connection->flags &= ~CONN_READ_ALONG;
}

// The body comes from the connection's cache entry, not from the network.
static bool http_from_cache(CONNECTION_T *connection)
{
    return connection->cache_entry != nullptr && !(connection->flags & CONN_FETCHED);
}

// What the look-up read of the connection's entry (hit_read), when it
// serves: the copy was complete at that read and is served as it is, so
// its body size, its stored header and its cleared CACHE_WRITING cannot
// have changed since, and the reads below take them from here instead of
// the cache lock. Its age and CACHE_EXPIRED are those of the moment check
// judged the copy fresh enough to serve; another client's revalidation
// meanwhile may move them, and the copy served is still the one judged.
// Null, and every read goes to the cache as it is now, for a copy read
// along its writer (CONN_READ_ALONG: its writer may fail or finish during
// the send), one revalidated or being revalidated, and a fetched one.
static const CacheHit *http_hit_snapshot(CONNECTION_T *connection)
{
    const CacheHit *hit = &connection->cache_hit;
    const uint32_t not_as_is = CONN_FETCHED | CONN_READ_ALONG | CONN_REVALIDATE | CONN_VALIDATED;
    if (hit->entry == nullptr || hit->entry != connection->cache_entry ||
        (connection->flags & not_as_is))
        return nullptr;
    return hit;
}

// A copy served from the cache records the stored body bytes it hands to
// the client, as a fetched body records the bytes received.
static void http_log_cached_size(CONNECTION_T *connection, int64_t bytes)
{
    connection->logentry.size = bytes > 0 ? (int) bytes : 0;
}

// The log entry takes the size and the MIME type of the response; both
// log lines are written. with_status: the response's status too (a
// refusal keeps the status it recorded).
static void http_log_refused(CONNECTION_T *connection, bool with_status = false)
{
    HEADER *response = connection->response;
    LogEntry &log = connection->logentry;

    if (response != nullptr) {
        if (with_status)
            log.status = response->status;
        if (response->content_type_bare != nullptr) {
            logentry_set(&log.mime, response->content_type_bare);
            statincr_mimes(connection);
        }
    }
    // A body held whole records what went to the client (http_held_send).
    if (!http_from_cache(connection) && !(connection->flags & CONN_BUFFERING))
        log.size = (int) connection->server_bytes;
    protocol_log_write(connection);
}

// The exchange's own log lines: the log entry takes the response's status,
// size and MIME type; both log lines are written.
static void http_log(CONNECTION_T *connection)
{
    // Left while another client read along: the record made when it left.
    if (connection->flags & CONN_CLIENT_LEFT) {
        protocol_log_write(connection);
        return;
    }
    if (protocol_client_gone(connection)) {
        protocol_client_left(connection);
        return;
    }
    // A cut body: the client never got the whole answer.
    if (connection->flags & CONN_CLIENT_CUT) {
        connection->logentry.status = 0;
        http_log_refused(connection);
        return;
    }
    http_log_refused(connection, true);
}

// Reads the next response header: 1, or 0 when none came. After a body
// was sent or streamed it is awaited without a time-out.
static int http_header_read(CONNECTION_T *connection, http_exchange_t *x)
{
    int wait = -1;

    if (!(connection->flags & CONN_STREAMED_BODY) && x->sent == 0)
        wait = http_timeout(connection);
    http_text_set(x, header_get_reconnect(connection, wait));
    return x->text != nullptr;
}

// Sends the request body and reads the response header.
static int http_body_send(CONNECTION_T *connection, http_exchange_t *x)
{
    HEADER *request = connection->request;

    if (connection->flags & CONN_STREAMED_BODY) {
        if ((request->flags & HEADER_LENGTH) || request->chunked) {
            http_transfer(connection, SIDE_CLIENT);
            connection->flags |= CONN_BODY_STREAMED;
            // A body that did not come whole leaves the server waiting for
            // the rest: no answer will come.
            if (connection->flags & CONN_FAILED) {
                connection->keepalive_client = 0;
                connection->keepalive_server = 0;
                return 0;
            }
        }
    } else if ((request->flags & HEADER_LENGTH) && connection->body != nullptr) {
        x->sent = net_filebuf_send(connection->body, connection, SIDE_SERVER);
    }
    return http_header_read(connection, x);
}

// Sends the request header and body to the server and reads the response
// header.
static int http_request_send(CONNECTION_T *connection, http_exchange_t *x)
{
    int form = connection->forward_type == FORWARD_HTTP_PROXY ? SEND_PROXY_REQUEST
                                                               : SEND_ORIGIN_REQUEST;

    header_send(connection->request, connection, SIDE_SERVER, form);
    return http_body_send(connection, x);
}

// While a filter or scanner may read the reply's body (stage 4 asked
// before the reply is known), the server is offered only the codings the
// proxy decodes: the client's others are taken out of Accept-Encoding, and
// a value left empty goes.
static void http_codings_offered(CONNECTION_T *connection)
{
    HEADER *request = connection->request;

    if (request->accept_encoding == nullptr || connection->response != nullptr ||
        processors.Execute(PROCESSOR_BUFFCHECK, connection, nullptr) == 0)
        return;
    std::string kept = coding_offer_readable(request->accept_encoding);
    header_field_set(&request->accept_encoding, kept.empty() ? nullptr : kept.c_str());
}

// The request goes to the server, with the lines the general rule asks for
// and the codings the filters can read.
static int http_request_start(CONNECTION_T *connection, http_exchange_t *x)
{
    http_codings_offered(connection);
    if (general_xforwardedfor(connection) == 1)
        header_field_set(&connection->request->x_forwarded_for, connection->ip);
    if (general_via(connection) == 1)
        via_header_update(connection);
    return http_request_send(connection, x);
}

// The raw header text passes stage 6; the text it leaves,
// zero-terminated again, is taken back.
static void http_stage_header(CONNECTION_T *connection, http_exchange_t *x)
{
    Filebuf buffer;

    if (!processors.Has(PROCESSOR_RESPHEADER) || strncasecmp(x->text, "HTTP/", 5) != 0)
        return;
    buffer.Add(x->text, strlen(x->text) + 1);
    processors.Execute(PROCESSOR_RESPHEADER, connection, &buffer);
    size_t length = buffer.data != nullptr ? strnlen(buffer.data, (size_t) buffer.size) : 0;
    http_text_set(x, xstrndup(buffer.data != nullptr ? buffer.data : "", length));
}

// A peer proxy's login demand.
static int http_proxy_login(CONNECTION_T *connection)
{
    HEADER *response = connection->response;

    if (connection->forward_type != FORWARD_HTTP_PROXY || response->status != 407 ||
        (connection->flags & CONN_PROXYAUTH_TRIED))
        return HTTP_STEP_ON;
    // A streamed body cannot be sent twice: the 407 goes on unchanged.
    if (connection->flags & CONN_STREAMED_BODY)
        return HTTP_STEP_ON;
    if (connection->request->proxy_authorization == nullptr &&
        (connection->proxy_user == nullptr || connection->proxy_password == nullptr))
        return HTTP_STEP_ON;
    int login = proxy_authenticate(connection);
    // The login lost the peer and the client has had its page: nothing
    // more goes to it.
    if (login < 0)
        return HTTP_STEP_END;
    if (login > 0) {
        http_response_free(connection);
        connection->flags |= CONN_PROXYAUTH_TRIED;
        return HTTP_STEP_SEND;
    }
    // The login may have replaced the response with the peer's last one.
    header_field_set(&connection->response->proxy_authenticate, nullptr);
    return HTTP_STEP_ON;
}

// Takes the response header text at hand.
static int http_response_take(CONNECTION_T *connection, http_exchange_t *x)
{
    HEADER *response;

    http_response_free(connection);
    if (x->parsed != nullptr) {
        response = x->parsed;
        x->parsed = nullptr;
    } else {
        http_stage_header(connection, x);
        response = http_header_parse_response(x->text);
    }
    if (response == nullptr) {
        putlog(LOG_ERROR, "[IP:%s] Bad response from server", connection_ip(connection));
        connection->keepalive_server = 0;
        refusal_send(connection, { .page = "badresponse", .page_status = 400 });
        return HTTP_STEP_FAIL;
    }
    connection->response = response;

    // Without a status line everything read is body.
    if (response->version == HEADER_HTTP09 && connection->server != nullptr && x->text != nullptr)
        connection->server->PushFront(x->text, (int) strlen(x->text));
    if (response->status == 401)
        connection->server_owner = connection->clientid;
    header_field_set(&response->host, connection->request->host);
    header_field_set(&response->path, connection->request->path);
    header_variables(connection, "SERVER", &response->lines);
    if (!(connection->flags & CONN_PREFETCH))
        profiles_update(connection);

    if (http_command(connection, "cookies")) {
        interface_cookies_show(connection);
        return HTTP_STEP_END;
    }
    if (http_command(connection, "mimeprofiles")) {
        show_profiles(connection);
        return HTTP_STEP_END;
    }
    if (http_command(connection, "variables")) {
        show_variables(connection);
        return HTTP_STEP_END;
    }

    // Interim replies: the real one follows, and it decides keep-alive.
    if (response->status >= 100 && response->status <= 199 && connection->server != nullptr) {
        http_response_free(connection);
        return HTTP_STEP_READ;
    }
    keepalive_check_server(connection);
    return http_proxy_login(connection);
}

// Restores the client's own If-Modified-Since, which the conditional
// request replaced.
static void http_client_ims(HEADER *request)
{
    const char *value = nullptr;

    for (const HTTP_HEADER &line : request->lines)
        if (strcasecmp(line.name.c_str(), "If-Modified-Since") == 0)
            value = line.value.c_str();
    header_field_set(&request->if_modified_since, value);
}

// A 304 to the proxy's own conditional request is no answer for the
// client: the request goes out once more as the client sent it. 1 with
// the next header at hand, 0 when none came (the client was answered).
static int http_resend_unconditional(CONNECTION_T *connection, http_exchange_t *x)
{
    http_response_free(connection);
    if (connection->keepalive_server == 0) {
        int result = protocol_reconnect(connection);
        if (result < 0) {
            protocol_reconnect_page(connection, error_to_template(result));
            return 0;
        }
    }
    http_client_ims(connection->request);
    keepalive_check_client(connection);
    return http_request_send(connection, x);
}

// The answer to a conditional request. 1 with a header text to
// take (the stored one, or the answer to a request sent again), 0 to go on
// with the reply at hand, -1 when the exchange has ended.
static int http_revalidate(CONNECTION_T *connection, http_exchange_t *x)
{
    HEADER *response = connection->response;
    CACHEMAP *entry = connection->cache_entry;
    const char *key = connection->request->url != nullptr ? connection->request->url : "";

    putlog(LOG_DEBUG, "cache: validating: server response: %d last modified: %s",
           response->status, response->last_modified != nullptr ? response->last_modified : "NULL");
    if (response->status == 304 && http_lastmodified_confirms(response->last_modified, entry)) {
        connection->logentry.set_cachecode(CACHE_CODE_REFRESH_HIT);
        connection->flags &= ~CONN_REVALIDATE;
        connection->flags |= CONN_VALIDATED;
        cache_section->validated(entry);
        http_response_free(connection);
        http_text_set(x, cache_section->cachemap_headers(entry));
        putlog(LOG_CACHE, "validated: %s", key);
        statincr_cacherefreshhit(connection);
        return x->text != nullptr ? 1 : -1;
    }

    statdecr_cachehit(connection);
    statincr_cachemiss(connection);
    statincr_cacherefreshmiss(connection);
    connection->logentry.set_cachecode(CACHE_CODE_REFRESH_MISS);
    putlog(LOG_CACHE, "failed validation: %s", key);
    http_entry_drop(connection);
    if (response->status != 304)
        return 0;
    return http_resend_unconditional(connection, x) ? 1 : -1;
}

bool http_lastmodified_confirms(const char *text, CACHEMAP *entry)
{
    if (text == nullptr)
        return false;
    time_t stored = cache_section->get_lastmodified(entry);
    time_t given = cache_lastmodified_parse(text);
    return stored != 0 && given != -1 && given == stored;
}

uint32_t http_cached_age_value(CACHEMAP *entry, bool *received, uint32_t *flags)
{
    return cache_section->age_get(entry, utc_time(nullptr), received, flags);
}

// A copy served from the cache gets its age: the one it came with, which
// its own Age line no longer carries, and the time it has been stored.
static void http_cached_age(CONNECTION_T *connection)
{
    HEADER *response = connection->response;
    CACHEMAP *entry = connection->cache_entry;
    const CacheHit *hit = http_hit_snapshot(connection);
    char age[32];
    bool received = false;
    uint32_t flags = 0;
    uint32_t seconds;

    if (hit != nullptr) {
        seconds = cache_age_at(hit->age, hit->stored, utc_time(nullptr));
        received = hit->age_received;
        flags = hit->flags;
    } else {
        seconds = http_cached_age_value(entry, &received, &flags);
    }
    logline_number(age, sizeof(age), seconds);
    header_field_set(&response->age, age);
    if (received) {
        for (HTTP_HEADER &line : response->lines)
            if (strcasecmp(line.name.c_str(), "Age") == 0)
                line.pass = 0;
    }
    if (!(connection->flags & CONN_VALIDATED) && (flags & CACHE_EXPIRED))
        header_field_set(&response->warning, "110 stale cache");
}

// Opens a cache entry for storing the response, when both sides allow.
static void http_entry_open(CONNECTION_T *connection, http_exchange_t *x, uint32_t flags)
{
    if (cache_section == nullptr || x->text == nullptr || !cacheable(connection->request) ||
        !cacheable(connection->response))
        return;
    // Lines that the answer's Connection line named are not stored.
    char *stripped = (connection->response->flags & HEADER_HOP_NAMED)
                         ? header_hop_named_strip(connection->response, x->text) : nullptr;
    connection->cache_entry = cache_section->cache_open(
        connection, connection->request->url, stripped != nullptr ? stripped : x->text, flags);
    free(stripped);
    if (connection->cache_entry != nullptr)
        connection->flags |= CONN_FETCHED;
}

// Whether the connection's cache entry was cut: it was being written (at
// the look-up, or when its body was read) and is invalid now, so its
// writer failed.
static bool http_entry_cut(CONNECTION_T *connection, bool was_writing)
{
    if (!was_writing && !(connection->flags & CONN_READ_ALONG))
        return false;
    return (cache_section->flag_get(connection->cache_entry) & CACHE_INVALID) != 0;
}

// The framing of a copy from the cache, or a new entry to store the reply.
static int http_entry_setup(CONNECTION_T *connection, http_exchange_t *x)
{
    HEADER *response = connection->response;
    CACHEMAP *entry = connection->cache_entry;

    if (entry != nullptr) {
        // A copy whose writer failed after the look-up is never given the
        // length of its cut body.
        const CacheHit *hit = http_hit_snapshot(connection);
        uint32_t flags = hit != nullptr ? hit->flags : 0;
        uint64_t size = hit != nullptr ? hit->body_size
                                       : cache_section->get_cachemap_size(entry, &flags);
        bool writing = (flags & CACHE_WRITING) != 0;
        if (!writing && !http_entry_cut(connection, false)) {
            response->content_length = (uint32_t) size;
            response->flags |= HEADER_LENGTH;
        } else if (!(response->flags & HEADER_LENGTH)) {
            // Still being stored, de-chunked: it ends with the close.
            connection->keepalive_client = 0;
        }
        response->chunked = 0;
        xcache_header_update(connection, 0);
        return 1;
    }
    http_entry_open(connection, x, (connection->flags & CONN_PREFETCH)
                                       ? CACHE_WRITING | CACHE_PREFETCHED : CACHE_WRITING);
    if (connection->cache_entry == nullptr && (connection->flags & CONN_PREFETCH))
        return 0;
    xcache_header_update(connection, 1);
    return 1;
}

// Whether a reply with this method and status carries no body.
static bool http_header_only(CONNECTION_T *connection)
{
    int status = connection->response->status;
    const char *method = connection->request->method;

    return (method != nullptr && strcasecmp(method, "HEAD") == 0) || status == 304 ||
           status == 204 || (status >= 100 && status <= 199);
}

// Templates, redirects, header rules, header-only answers,
// diagnostic pages and the MIME filter. HTTP_STEP_ON goes on.
static int http_response_rules(CONNECTION_T *connection)
{
    HEADER *response = connection->response;
    char name[16];

    logline_number(name, sizeof(name), response->status);
    if (template_send(name, connection, response->status)) {
        http_entry_drop(connection);
        protocol_log_write(connection);
        return HTTP_STEP_END;
    }

    if (response->location != nullptr && (response->status == 301 || response->status == 302)) {
        redirect_apply(connection, 1);
        if (connection->url_commands != nullptr && connection->url_commands[0] != nullptr &&
            response->location != nullptr) {
            char *location = url_command_add(connection, response->location);
            free(response->location);
            response->location = location;
        }
    }
    if (header_section != nullptr)
        header_section->filter(connection, 2);

    if (http_header_only(connection)) {
        header_send(response, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
        http_entry_drop(connection);
        http_log(connection);
        return HTTP_STEP_END;
    }
    if (http_command(connection, "mime") || http_command(connection, "headers")) {
        if (http_command(connection, "mime")) {
            mime_show(connection);
        } else {
            show_headers(connection);
        }
        http_entry_drop(connection);
        return HTTP_STEP_END;
    }
    if (!mime_check_and_block(connection)) {
        http_log_refused(connection);
        http_entry_drop(connection);
        return HTTP_STEP_END;
    }
    return HTTP_STEP_ON;
}

// Whether the body is held whole.
static void http_buffer_decide(CONNECTION_T *connection, http_exchange_t *x)
{
    if (!(connection->flags & (CONN_PROCESSING | CONN_PREFETCH)) || !buffer_check(connection))
        return;
    connection->flags |= CONN_BUFFERING;
    if (connection->cache_entry != nullptr)
        cache_section->flag_set(connection->cache_entry, CACHE_FORCE);
    else
        http_entry_open(connection, x, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
}

// The coding a streamed reply is decoded from: that of a coded reply the
// proxy asked for on behalf of a client that takes none, else CODING_NONE.
static int http_stream_coding(CONNECTION_T *connection)
{
    if (!(connection->flags & CONN_ENCODE_ASKED))
        return CODING_NONE;
    return coding_decode_choose(connection->response->content_encoding);
}

// Writes the response header and streams the server's body to the client.
// held, when given, holds the body's first bytes, already read (or, with
// no body to read, the whole body): the reply goes with its own length, or
// chunked to an HTTP/1.1 client, or close-delimited. An encoded reply the
// proxy asked for on the client's behalf is decoded as it streams; the
// cache still gets it as received.
static void http_stream_out(CONNECTION_T *connection, http_body_t *body, Filebuf *held)
{
    HEADER *response = connection->response;
    bool http11 = connection->request->version == HEADER_HTTP11;
    int coding = http_stream_coding(connection);
    bool chunked = response->chunked != 0;

    if (coding != CODING_NONE || (held != nullptr && !(response->flags & HEADER_LENGTH))) {
        if (coding != CODING_NONE)
            response->flags &= ~HEADER_LENGTH;
        chunked = http11;
        if (!chunked)
            connection->keepalive_client = 0;
    }
    response->chunked = chunked ? 1 : 0;

    // The Content-Encoding line of a body decoded here is not sent; the
    // value stays while the body is read, so the HTML stream is not given
    // coded bytes.
    // A body streamed as it comes takes the header along with its first
    // bytes: one write instead of two for a small answer.
    bool joined = coding == CODING_NONE && held == nullptr && body != nullptr &&
                  body->side == SIDE_SERVER && !chunked && !(connection->flags & CONN_NOCLIENT);
    Filebuf head;
    if (joined) {
        header_send_filebuf(&head, response, connection, SEND_CLIENT_RESPONSE);
        http_body_stream(connection, body, false, &head);
        return;
    }
    char *encoding = response->content_encoding;
    if (coding != CODING_NONE)
        response->content_encoding = nullptr;
    header_send(response, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    response->content_encoding = encoding;

    if (coding != CODING_NONE) {
        CodingStream decoder(coding);
        if (held != nullptr && held->size > 0 &&
            !http_emit(connection, held->data, (size_t) held->size, chunked, &decoder)) {
            http_body_broken(connection);
            return;
        }
        int done = body != nullptr ? http_body_pump(connection, body, chunked, &decoder)
                                   : http_stream_end(connection, chunked, &decoder);
        if (done == 1)
            putlog(LOG_DEBUG, "decompressed %s encoded file",
                   coding == CODING_GZIP ? "gzip" : "deflate");
        return;
    }
    if (held != nullptr && held->size > 0 &&
        !http_emit(connection, held->data, (size_t) held->size, chunked, nullptr)) {
        http_body_broken(connection);
        return;
    }
    // A body that is not chunked gets chunks only from the pump.
    if (chunked && body->framing != HTTP_BODY_CHUNKED)
        http_body_pump(connection, body, true, nullptr);
    else
        http_body_stream(connection, body, chunked);
}

// Whether the connection's entry was being written when the exchange
// began to read it.
static bool http_entry_writing(CONNECTION_T *connection)
{
    const CacheHit *hit = http_hit_snapshot(connection);
    uint32_t flags = hit != nullptr ? hit->flags : cache_section->flag_get(connection->cache_entry);
    return (flags & CACHE_WRITING) != 0;
}

// A body read from the cache whose writer failed is a failed transfer.
static void http_entry_failed(CONNECTION_T *connection, bool was_writing)
{
    if (http_entry_cut(connection, was_writing))
        http_body_broken(connection);
}

Filebuf *http_cached_body(CONNECTION_T *connection)
{
    CACHEMAP *entry = connection->cache_entry;
    bool was_writing = http_entry_writing(connection);
    Filebuf *body = cache_section->read_filebuf(entry);

    // A complete copy that another client invalidated meanwhile is still
    // whole, and held for us by our reference.
    if (body == nullptr && !http_entry_cut(connection, was_writing))
        body = cache_section->body_copy(entry);
    if (body != nullptr && !http_entry_cut(connection, was_writing))
        return body;
    delete body;
    http_body_broken(connection);
    return nullptr;
}

int64_t http_cached_send(CONNECTION_T *connection, HEADER *head)
{
    CACHEMAP *entry = connection->cache_entry;
    bool was_writing = http_entry_writing(connection);
    Filebuf text;
    if (head != nullptr && !(connection->flags & CONN_NOCLIENT))
        header_send_filebuf(&text, head, connection, SEND_CLIENT_RESPONSE);
    int64_t sent = cache_section->send(entry, connection, SIDE_CLIENT, &text,
                                       http_hit_snapshot(connection));

    http_entry_failed(connection, was_writing);
    return sent;
}

// The body is streamed.
static void http_streamed(CONNECTION_T *connection)
{
    CACHEMAP *entry = connection->cache_entry;

    if (!http_from_cache(connection)) {
        http_body_t body;
        http_body_open(connection, SIDE_SERVER, &body, true);
        http_stream_out(connection, &body, nullptr);
        http_body_close(connection, &body);
        if (connection->htmlstream != nullptr)
            connection->htmlstream->Add(nullptr, 0);
        return;
    }

    // A coded copy for a client that takes none is decoded on its way out;
    // it needs the whole stored body.
    if (http_stream_coding(connection) != CODING_NONE) {
        Filebuf *copy = http_cached_body(connection);
        http_log_cached_size(connection, copy != nullptr ? copy->size : 0);
        if (copy != nullptr)
            http_stream_out(connection, nullptr, copy);
        delete copy;
        if (connection->htmlstream != nullptr)
            connection->htmlstream->Add(nullptr, 0);
        return;
    }

    if (connection->htmlstream != nullptr) {
        header_send(connection->response, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
        // Fed outside the cache lock: the stream's tag callbacks may use
        // the cache themselves.
        Filebuf *copy = cache_section->body_copy(entry);
        if (copy != nullptr && copy->size > 0)
            connection->htmlstream->Add(copy->data, (size_t) copy->size);
        delete copy;
        connection->htmlstream->Add(nullptr, 0);
        http_log_cached_size(connection, http_cached_send(connection));
        return;
    }
    http_log_cached_size(connection, http_cached_send(connection, connection->response));
}

// A held body that did not come whole is not sent: the client gets the
// "badresponse" page instead.
static void http_held_failed(CONNECTION_T *connection)
{
    refusal_send(connection, { .page = "badresponse", .page_status = 502, .log_status = 502,
                               .size = (int) connection->server_bytes,
                               .flags = REFUSAL_CLOSE });
    connection->keepalive_client = 0;
}

// Reads the body whole. Null when it passed the bound and
// was streamed instead (logged; the exchange is over).
static Filebuf *http_held_read(CONNECTION_T *connection)
{
    if (http_from_cache(connection)) {
        // A failed copy (CONN_FAILED) gets the "badresponse" page.
        Filebuf *body = http_cached_body(connection);
        if (body == nullptr)
            body = new Filebuf();
        http_log_cached_size(connection, body->size);
        return body;
    }

    http_body_t state;
    Filebuf *body = new Filebuf();
    http_body_open(connection, SIDE_SERVER, &state, true);
    if (http_body_hold(connection, &state, body, protocol_hold_cap(connection)) == 0) {
        // Too large to hold: what was read goes first, the rest streams.
        connection->flags &= ~CONN_BUFFERING;
        putlog(LOG_DEBUG, "request: warn: [IP:%s] response exceeds maximum download buffer size",
               connection_ip(connection));
        http_stream_out(connection, &state, body);
        http_body_close(connection, &state);
        if (connection->htmlstream != nullptr)
            connection->htmlstream->Add(nullptr, 0);
        delete body;
        protocol_unread_note(connection, connection->server_bytes);
        return nullptr;
    }
    http_body_close(connection, &state);
    return body;
}

// A coded page the prefetcher holds has no client, but its links are
// still read: the body is decoded for the HTML stream only (the stored
// object keeps its coding).
static void http_held_links(CONNECTION_T *connection, Filebuf *body)
{
    if (connection->htmlstream == nullptr || (connection->flags & CONN_FAILED))
        return;
    if (body->size > 0 && connection->response->content_encoding != nullptr &&
        body->Decode(connection))
        connection->htmlstream->Add(body->data, (size_t) body->size);
    connection->htmlstream->Add(nullptr, 0);
}

// Decoding, the stages and encoding of a body read whole, then sending it: HTTP_STEP_ON to log the
// exchange, HTTP_STEP_END when it ended otherwise.
static int http_held_send(CONNECTION_T *connection, Filebuf *body)
{
    HEADER *response = connection->response;

    if (connection->flags & CONN_NOCLIENT) {
        if (connection->flags & CONN_PREFETCH)
            http_held_links(connection, body);
        connection->logentry.size = (int) connection->server_bytes;
        return HTTP_STEP_ON;
    }
    if (connection->flags & CONN_FAILED) {
        http_held_failed(connection);
        return HTTP_STEP_END;
    }
    if (body->size > 0) {
        if (response->content_encoding != nullptr && body->Decode(connection)) {
            header_field_set(&response->content_encoding, nullptr);
            if (connection->htmlstream != nullptr)
                connection->htmlstream->Add(body->data, (size_t) body->size);
        } else if (coding_decode_choose(response->content_encoding) != CODING_NONE) {
            // A gzip or deflate body that does not decode is cut or broken:
            // it is neither sent nor stored as complete.
            http_body_broken(connection);
            http_held_failed(connection);
            return HTTP_STEP_END;
        }
        if (connection->htmlstream != nullptr)
            connection->htmlstream->Add(nullptr, 0);
        if (hooks.Execute(HOOK_PRERESPMOD, connection, body) == 1)
            return HTTP_STEP_END;
        // A refusal's records carry the page's size, which it recorded:
        // the held body leaves the size alone.
        if (!process_response(connection, body)) {
            http_log_refused(connection);
            return HTTP_STEP_END;
        }
        if (hooks.Execute(HOOK_POSTRESPMOD, connection, body) != 0)
            return HTTP_STEP_END;
        if (http_command(connection, "raw")) {
            show_filebuf(connection, body);
            return HTTP_STEP_END;
        }
        if (http_command(connection, "htmltree")) {
            show_htmltree(connection, body);
            return HTTP_STEP_END;
        }
        body->Encode(connection);
    }
    keepalive_check_client(connection);
    response->content_length = (uint32_t) body->size;
    response->flags |= HEADER_LENGTH;
    response->chunked = 0;
    header_send(response, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    http_send_body(connection, body);
    // The records carry the body the client got: rewritten by a program,
    // decoded or encoded here.
    connection->logentry.size = (int) body->size;
    return HTTP_STEP_ON;
}

// The body is held whole, then sent.
static int http_buffered(CONNECTION_T *connection)
{
    buffertimeout_set(connection);
    Filebuf *body = http_held_read(connection);
    if (body == nullptr)
        return HTTP_STEP_ON;
    int step = http_held_send(connection, body);
    delete body;
    return step;
}

// The response road.
static int http_response_road(CONNECTION_T *connection, http_exchange_t *x)
{
    if (!transfer_limit_check(connection))
        return HTTP_STEP_END;
    if (!http_entry_setup(connection, x))
        return HTTP_STEP_END;
    int step = http_response_rules(connection);
    if (step != HTTP_STEP_ON)
        return step;

    putlog((connection->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s",
           connection->request->method != nullptr ? connection->request->method : "",
           connection->request->url != nullptr ? connection->request->url : "");
    statincr_httprequests(connection);
    if (prefetch_section != nullptr)
        prefetch_section->setup_callbacks(connection);

    http_buffer_decide(connection, x);
    putlog(LOG_DEBUG, " [IP:%s]buffering: %d processing: %d", connection_ip(connection),
           (connection->flags & CONN_BUFFERING) ? 1 : 0,
           (connection->flags & CONN_PROCESSING) ? 1 : 0);

    if (!(connection->flags & CONN_BUFFERING)) {
        http_streamed(connection);
        return HTTP_STEP_ON;
    }
    return http_buffered(connection);
}

// Methods that change nothing at the origin. The success of any other
// makes stale what the cache holds of the URLs it touched.
static bool http_method_safe(const char *method)
{
    static const char *const safe[] = {"GET", "HEAD", "OPTIONS", "TRACE"};

    if (method == nullptr)
        return true;
    for (const char *name : safe)
        if (strcasecmp(method, name) == 0)
            return true;
    return false;
}

// The cache key of a Location or Content-Location value, or an empty
// string when it does not name the request's own scheme, host and port: an
// answer never reaches the cache of another site.
static std::string http_same_origin_key(const HEADER *request, const char *value)
{
    char port[16];

    if (value == nullptr || request->scheme == nullptr || request->host == nullptr)
        return "";
    snprintf(port, sizeof(port), ":%d", request->port);
    std::string origin = std::string(request->scheme) + "://" + request->host + port;
    if (value[0] == '/' && value[1] != '/') {
        size_t n = strcspn(value, "#");
        return n <= URL_PATH_MAX ? origin + std::string(value, n) : "";
    }
    URL *url = url_parse(value);
    if (url == nullptr)
        return "";
    std::string key;
    if (url->user == nullptr && strcmp(url->scheme, request->scheme) == 0 &&
        strcmp(url->host, request->host) == 0 && url->port == request->port)
        key = origin + url->path;
    url_free(url);
    return key;
}

// A successful answer to an unsafe method: the stored copies of the
// request URL and of a same-site Location and Content-Location go, held by
// readers or not.
static void http_unsafe_invalidate(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    HEADER *response = connection->response;

    if (cache_section == nullptr || http_method_safe(request->method) || response->status < 200 ||
        response->status > 399)
        return;
    if (request->url != nullptr)
        cache_section->invalidate_key(request->url);
    const char *content_location = nullptr;
    for (const HTTP_HEADER &line : response->lines)
        if (strcasecmp(line.name.c_str(), "Content-Location") == 0)
            content_location = line.value.c_str();
    for (const char *value : {(const char *) response->location, content_location}) {
        std::string key = http_same_origin_key(request, value);
        if (!key.empty() && (request->url == nullptr || key != request->url))
            cache_section->invalidate_key(key.c_str());
    }
}

// Takes every header text (interim replies, login demands, answers to a
// conditional request) until a response goes on along the road:
// HTTP_STEP_ON, HTTP_STEP_END or HTTP_STEP_FAIL.
static int http_response_find(CONNECTION_T *connection, http_exchange_t *x)
{
    for (;;) {
        int step = http_response_take(connection, x);
        if (step == HTTP_STEP_SEND) {
            if (!http_body_send(connection, x))
                return HTTP_STEP_FAIL;
            continue;
        }
        if (step == HTTP_STEP_READ) {
            if (!http_header_read(connection, x))
                return HTTP_STEP_FAIL;
            continue;
        }
        if (step != HTTP_STEP_ON)
            return step;

        if (connection->cache_entry == nullptr) {
            if (connection->server == nullptr)
                return HTTP_STEP_END;
            http_unsafe_invalidate(connection);
            return HTTP_STEP_ON;
        }
        if (!(connection->flags & CONN_REVALIDATE)) {
            http_cached_age(connection);
            return HTTP_STEP_ON;
        }
        int validated = http_revalidate(connection, x);
        if (validated < 0)
            return HTTP_STEP_FAIL;
        if (validated == 0)
            return HTTP_STEP_ON;
    }
}

int protocol_http(CONNECTION_T *connection)
{
    http_exchange_t x = {0, nullptr, nullptr};
    int step;

    if (connection == nullptr || connection->request == nullptr)
        return -1;
    connection->server_bytes = 0;

    if (connection->cache_entry != nullptr && !(connection->flags & CONN_REVALIDATE)) {
        if (cache_section == nullptr)
            return -1;
        // Without header stages the copy of the header parsed at the
        // object's first hit serves: the same record as a parse of the text.
        const CacheHit *hit = http_hit_snapshot(connection);
        if (!processors.Has(PROCESSOR_RESPHEADER))
            x.parsed = hit != nullptr && hit->header != nullptr
                           ? http_header_dup(hit->header.get())
                           : cache_section->hit_header_copy(connection->cache_entry);
        if (x.parsed == nullptr)
            x.text = cache_section->cachemap_headers(connection->cache_entry);
        if (x.parsed == nullptr && x.text == nullptr)
            return -1;
    } else if (!http_request_start(connection, &x)) {
        return -1;
    }

    step = http_response_find(connection, &x);
    if (step == HTTP_STEP_ON)
        step = http_response_road(connection, &x);
    free(x.text);
    http_header_free(x.parsed);

    if (step == HTTP_STEP_FAIL) {
        http_response_free(connection);
        return -1;
    }
    if (step == HTTP_STEP_ON) {
        http_log(connection);
    } else {
        connection->keepalive_server = 0;
    }
    http_response_free(connection);
    return 1;
}
