// The FTP gateway: ftp URLs asked for through the proxy, answered as
// ordinary HTTP responses.
//
// protocol_ftp speaks FTP on the control connection that the protocol core
// opened (connection->server, or a pooled one that is already logged in),
// logs in, changes to the requested directory and either sends the
// directory's listing as an HTML page (with simple file actions taken from
// the query) or retrieves the file over a data connection in passive
// (PASV) or active (PORT) mode, through the same response road as an HTTP
// body: download limit, cache storing and validation, buffering with the
// response checks and the log lines.
//
// Everything here runs in the worker (or prefetch thread) that owns the
// connection and keeps no state across calls; data connections live for
// one transfer. The ftp section is read under its read lock for the
// default credentials and through its option getters for the rest.
#pragma once

#include <cstdint>

struct CONNECTION_T;
class Socket;
class Filebuf;

// Longest reply line ftp_code_wait reads, and the PASV wait, in bytes; a
// longer line is cut to it.
#define FTP_REPLY_LINE_MAX 128
#define FTP_PASV_LINE_MAX 1024
// Reply lines one wait reads at most before it gives up (as no reply).
#define FTP_REPLY_LINES_MAX 1000
// Longest transfer command, in characters; a longer one is refused.
#define FTP_COMMAND_MAX 255
// Most bytes of a directory listing read; the rest is left unread.
#define FTP_LISTING_MAX (32 * 1024 * 1024)
// The bound in force, FTP_LISTING_MAX; a test lowers it so that the bound
// is reached with little data.
extern int ftp_listing_max;
// Most bytes of a file held whole for the response checks.
#define FTP_BUFFER_MAX (1024 * 1024 * 1024)

// 1 when the exchange was answered (page, listing, redirect or file); -1
// on failure (the client has been sent a page where one applies).
int protocol_ftp(CONNECTION_T *connection);

// Reads reply lines from the control connection (at most
// FTP_REPLY_LINE_MAX bytes each, the ftp time-out for each) until one whose
// code (the number at its start, 0 without one) equals code or code2, and
// returns that code. When no further line comes: the code of the last line
// read, or -1 when none was read (or the server talked past
// FTP_REPLY_LINES_MAX lines).
int ftp_code_wait(CONNECTION_T *connection, int code, int code2);

// Opens a data connection (passive or active as the ftp section says) and
// writes the transfer command made from format. The new socket (the caller
// deletes it), or null when the connection could not be made or the
// server refused the command.
Socket *ftp_transfer_setup(CONNECTION_T *connection, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Reads the data connection into a new buffer (the caller deletes it):
// until it closes or the ftp time-out passes without data, at most length
// bytes (-1: at most FTP_BUFFER_MAX).
Filebuf *ftp_transfer_filebuf(CONNECTION_T *connection, int side, Socket *data, int length);

// Streams the data connection to the client (net_transfer with the data
// socket in the place of the server socket); the byte count, -1 on failure.
int ftp_transfer(CONNECTION_T *connection, int side, Socket *data, int length);

// Read callback of a file's data socket (user data: the connection):
// stores the block in the cache entry, counts it into server_bytes and
// down from download_allowance. 0 goes on, -1 stops the read.
int protocol_ftp_read_callback(void *data, int length, const char *bytes);
