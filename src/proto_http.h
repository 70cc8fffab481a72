// The HTTP exchange with servers: protocol_http carries one request to the
// origin or the HTTP peer proxy (or takes the response from the cache) and
// runs the whole response road; the body movers here are shared by the
// rest of the engine.
//
// Runs in the worker (or prefetch thread) that owns the connection.
#pragma once

#include <cstddef>
#include <cstdint>

struct CACHEMAP;
struct CONNECTION_T;
struct HEADER;
class Filebuf;

// 1 when the exchange is finished (a response or a page went out, or
// nothing more is to be sent); -1 when no response could be had.
int protocol_http(CONNECTION_T *connection);
// Streams the body of the side that is read (SIDE_SERVER: the response to
// the client; SIDE_CLIENT: the request body to the server). A chunked body
// is re-framed with the same chunk sizes; a broken one sets CONN_FAILED,
// clears both keep-alives and gets no final chunk.
void http_transfer(CONNECTION_T *connection, int side);
// Reads the body of the side into a new buffer (the caller frees it); a
// short or broken body, or one past BODY_HOLD_MAX, sets CONN_FAILED.
Filebuf *http_transfer_filebuf(CONNECTION_T *connection, int side);
// Reads and drops the body of the side: 1, or -1 when the body was broken
// (CONN_FAILED set, both keep-alives cleared).
int http_transfer_discard(CONNECTION_T *connection, int side);
// Longest chunk-size line and trailer line taken, line end included; most
// bytes of trailer lines after the last chunk; largest chunk size.
#define HTTP_CHUNK_LINE_MAX 4096
#define HTTP_TRAILER_MAX 16381
#define HTTP_CHUNK_SIZE_MAX 0x7fffffff

// The size a chunk-size line gives (hexadecimal digits only, below 2^31,
// blanks and an extension after ";" ignored, then the line end), or -1.
int http_chunksize_parse(const char *line);
// The size of the next chunk of the side's chunked body; 0 at the end;
// -1 when the size line is broken.
int next_chunksize(CONNECTION_T *connection, int side);
// 0 for a HEAD request, else the result of net_filebuf_send to the client.
int http_send_body(CONNECTION_T *connection, Filebuf *body);
// The server socket's read callback: feeds the HTML stream, the cache
// entry, the byte count and the download allowance. 0 goes on, -1 stops.
int protocol_http_read_callback(void *data, int length, const char *bytes);

// Copies served from the cache, for the HTTP exchange and the FTP gateway.
// The Age of a cached copy: the Age its response came with plus the seconds
// since it was stored or last confirmed, on the cache clock (the received
// part alone when the clock went back); *received tells whether the stored
// response had an Age line, which the copy then does not pass on; *flags,
// when given, gets the object's flags read with it.
uint32_t http_cached_age_value(CACHEMAP *entry, bool *received = nullptr, uint32_t *flags = nullptr);
// True when a Last-Modified text confirms the stored copy's: both dates
// parse and the stored one is not 0 (none).
bool http_lastmodified_confirms(const char *text, CACHEMAP *entry);
// The whole body of the connection's cache entry, waiting for its writer
// (the caller frees it). Null when the writer failed or was invalidated
// while the body was written: that is a failed transfer (CONN_FAILED set,
// keep-alives cleared), never an empty or short body. A copy that was
// complete stays whole, even when another client invalidates it.
Filebuf *http_cached_body(CONNECTION_T *connection);
// Sends the body of the connection's cache entry to the client, reading
// along while it is written; the bytes sent. A writer that fails meanwhile
// leaves the client a short body: a failed transfer as above. head, when
// given, is the response header for the client, sent with the body.
int64_t http_cached_send(CONNECTION_T *connection, HEADER *head = nullptr);
