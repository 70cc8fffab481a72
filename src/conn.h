// Making and releasing connection records (CONNECTION_T, connection.h).
//
// connection_new() is called by the accept path, the internal fetch and the
// prefetcher; net_close() ends a client connection (client pool, the end of
// a request, a worker that cannot be started); connection_free() releases a
// record directly for the system's own fetches, which have no client
// socket.
#pragma once

struct CONNECTION_T;

// A new record with the initial values of connection.h: flags 0, both
// allowances and server_owner all ones, forward_type FORWARD_DIRECT, every
// category score -1, the lists, strings, template map and log entry
// constructed. A refused allocation is the out-of-memory stop.
CONNECTION_T *connection_new(void);

// Releases the record's own contents and the record: the idle pooled
// server sockets pinned to its server_owner, the three string lists, the
// texts, its reference on userstats (the set goes with the last one), then
// the record. The per-request members (server, request, response, body,
// htmlstream, url_commands, cache_entry) are left alone: the end of the
// request has released them. The client socket is left too: net_close()
// destroys it.
void connection_free(CONNECTION_T *connection);

// Ends a client connection: counts one closed connection (also for null),
// logs "%s disconnected after making %d requests", destroys the client
// socket when there is one, then connection_free().
void net_close(CONNECTION_T *connection);
