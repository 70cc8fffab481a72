// Refusals and failures the proxy answers itself: the one way a request is
// refused with a page and its access-log and extended-log records are
// written.
//
// refusal_send() sends the page (through the templates section; none when
// the section is absent), fills the connection's log entry and writes both
// records. refusal_records_write() writes the two records of any request.
//
// Locks: sending the page takes the templates section's read lock (and a
// program page runs with it); writing the records takes slogfile_lock,
// then elogfile_lock, one after the other. A caller holds none of them,
// nor any other section lock that a page's variables would read. Runs in
// the worker that owns the connection; the log entry belongs to it.
#pragma once

struct CONNECTION_T;

// Flags of a refusal.
#define REFUSAL_CLOSE      0x1   // the client connection is not kept (set before the page)
#define REFUSAL_SELF       0x2   // peer code DIRECT and the proxy's own peer word
#define REFUSAL_NO_RECORDS 0x4   // the caller writes the records later

// What one refusal sends and records; written with designated
// initializers. A field left at its default leaves the log entry's value
// as the page (or the request before it) set it.
struct refusal_t {
    const char *page = nullptr;    // template name; null sends no page
    int page_status = 200;         // status of the page
    int cache_code = 0;            // CACHE_CODE_* (logentry.h); 0 keeps the entry's
    int log_status = 0;            // status in the records; 0 keeps the entry's
    int size = -1;                 // bytes in the records; -1 keeps the entry's
    const char *filter = nullptr;  // the records' filter; null keeps the entry's
    const char *reason = nullptr;  // the records' reason; null keeps the entry's
    int flags = 0;                 // REFUSAL_*
};

// Sends the refusal's page, fills the log entry and writes both records
// (unless REFUSAL_NO_RECORDS). A page that could not be sent leaves the
// client nothing to wait for: the connection is not kept. Nor is it while
// the request's body is still on the client socket (refusal_body_pending),
// since its bytes would be read as the next request. 1 when the page
// was sent, 0 when not (or when the refusal names none).
int refusal_send(CONNECTION_T *connection, const refusal_t &refusal);

// 1 while a streamed request body is still unread on the client socket:
// the request answered before the body went to a server.
int refusal_body_pending(const CONNECTION_T *connection);

// Appends the access-log and then the extended-log record of the request.
void refusal_records_write(CONNECTION_T *connection);

// Sets the template variables FILTER and REASON afresh for a refusal's
// page: both are erased, then FILTER is set, and REASON when reason is not
// null. Call it before refusal_send(), since the page reads them.
void refusal_filter_set(CONNECTION_T *connection, const char *filter, const char *reason);
