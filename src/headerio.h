// Moving HEADER records on and off the wire, and the small editors of
// single header fields.
//
// header_get() gathers one header block from the client or the server
// socket of a connection, under a time-out and a size bound, while watching
// the connection's other socket. header_send_filebuf() turns a HEADER into
// header text in one of the SEND_* forms (header.h) and header_send()
// writes that text to a socket. The lines that passed the parser are
// written as they came, Cookie and Set-Cookie lines go through the cookie
// filter, and every line the system took over into a field is regenerated
// from that field.
//
// Everything here runs in the worker that owns the connection and takes no
// lock of its own; the cookie filter takes its section's read lock per
// cookie line, and conditional_header() reads the store time under the
// cache section's lock.
#pragma once

#include <string>

#include "header.h"

struct CONNECTION_T;
struct CACHEMAP;
class Filebuf;
class CookieHeader;

// Room of the buffer header_get() gathers a block in; a block holds at
// most HEADER_BLOCK_MAX characters, its closing empty line included.
#define HEADER_BLOCK_ROOM     16382
#define HEADER_BLOCK_MAX      (HEADER_BLOCK_ROOM - 1)

// Most bytes header_get() lets wait in the other socket's input buffer;
// past it that socket is no longer watched during the read.
#define HEADER_OTHER_MAX      65536

// Longest Via and X-Cache value the editors make, and longest
// If-Modified-Since value, in characters.
#define HEADER_VIA_MAX        1022
#define HEADER_DATE_MAX       127

// Longest line name used in a template-variable name, in characters.
#define HEADER_VARIABLE_NAME_MAX 1023

// One header block from the side's socket (SIDE_SERVER: the server socket,
// any other value: the client socket) as a new string owned by the caller,
// ending in "\r\n" after its last line; or the lines gathered when the
// time-out (seconds, 0 or less: none) ends the read, or null when nothing
// was gathered. A block longer than HEADER_BLOCK_MAX gives null, both
// keep-alives of the connection 0 and the error line "security: header
// too long from %s". When the client is read and the server socket ends,
// the server socket is deleted and connection->server set to null.
//
// A NUL byte cannot travel in the returned text: it is handed on as DEL
// (0x7f), which no request may hold and which a response line is left out
// for, so a NUL never cuts a header short.
//
// While the server is read the client is watched: a client that shuts its
// sending side (a read of 0 bytes) has sent its request whole and waits
// for the answer, so the read goes on without watching it
// (CONN_CLIENT_SHUT, keepalive_client 0); a client whose socket fails has
// left, and the read stops. When ended is given it tells which side ended
// the wait: HEADER_ENDED_CLIENT when the client left while the server was
// read, else HEADER_ENDED_READ.
#define HEADER_ENDED_READ     0
#define HEADER_ENDED_CLIENT   1
char *header_get(CONNECTION_T *connection, int side, int timeout, int *ended = nullptr);

// Appends the header text of header in the given SEND_* form to out.
void header_send_filebuf(Filebuf *out, HEADER *header, CONNECTION_T *connection, int form);

// Writes the header text to the side's socket and flushes it; nothing for
// SIDE_CLIENT when the connection has CONN_NOCLIENT. Write failures are
// left to the socket.
void header_send(HEADER *header, CONNECTION_T *connection, int side, int form);

// Extends (or sets) the Via value of connection->request with this proxy's
// "interface:port (Tallowfen version)".
void via_header_update(CONNECTION_T *connection);

// Extends (or sets) the X-Cache value of connection->response with this
// proxy's "HIT" (miss 0) or "MISS" entry.
void xcache_header_update(CONNECTION_T *connection, int miss);

// Sets the If-Modified-Since value of header to the entry's store time, in
// GMT.
void conditional_header(HEADER *header, CACHEMAP *entry);

// Sets the connection's template variable "prefix[name]" to the value of
// every line of the list, names in lower case; of equal names the last
// wins.
void header_variables(CONNECTION_T *connection, const char *prefix, HTTP_HEADER_LIST *lines);

// Test seam: the cookie filter as the writer calls it. check answers
// whether the cookie passes (direction 0 from a server, 1 to one); pairs
// answers whether the parsed cookie holds a name=value pair (value is the
// line's value it was built from); build gives the cookie's header text.
// header_cookie_calls holds the system's functions; tests swap single
// members and put header_cookie_calls_default back. Not a run-time feature.
struct header_cookie_calls_t {
    bool (*check)(int direction, CONNECTION_T *connection, CookieHeader *cookie);
    bool (*pairs)(CookieHeader *cookie, const char *value);
    std::string (*build)(CookieHeader *cookie);
};
extern header_cookie_calls_t header_cookie_calls;
extern const header_cookie_calls_t header_cookie_calls_default;
