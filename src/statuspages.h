// The status pages of the web interface: what the proxy is doing right now.
//
// Eight rows of the interface's page table call these functions after the
// permission step and the web login: the transferring threads and the idle
// client connections ("/connections"), the DNS cache ("/dnscache"), the
// headers of the administrator's own request ("/headers"), the idle server
// connections ("/pool"), the global statistics ("/stats"), the log ring
// ("/log", which can also clear and resize it), the prefetch queue
// ("/prefetch", which can add a URL) and the URL blacklist ("/urlbl",
// searchable). Each appends HTML to the content cell of the page frame.
//
// The pages keep nothing. Each holds one lock at a time, for the whole time
// it reads and formats what that lock guards: threadlistlock (nothing is
// logged while it is held), the DNS cache mutex, the server pool's mutex,
// the log ring's read lock, the prefetch lock (inside queue_walk) or the URL
// blacklist's read lock (inside map_read). "/headers" reads only the
// connection's own request and takes none. Every text that came from the
// network, a file or the configuration is written escaped.
#pragma once

#include <string>

struct CONNECTION_T;
class CGIMap;
class Filebuf;

void interface_page_connections(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);
void interface_page_dnscache(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);
void interface_page_headers(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);
void interface_page_pool(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);
void interface_page_stats(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);
void interface_page_log(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);
void interface_page_prefetch(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);
void interface_page_urlbl(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);

// The capacity the "/log" page gives the ring for its "size" argument, or
// STATUS_LOG_SIZE_KEEP when the ring keeps its capacity: an empty text and
// a negative number keep it; otherwise the leading decimal number, clamped
// to int (a text that does not begin with one is 0, which empties the ring
// and stops collecting).
#define STATUS_LOG_SIZE_KEEP (-1)
int status_log_size(const std::string &text);
