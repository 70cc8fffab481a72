// Making and releasing connection records.
//
// A record is made by connection_new() (accept path, internal fetch,
// prefetcher) and freed by connection_free(), which net_close() calls after
// destroying the client socket. It has no lock: one owner at a time.
#include "conn.h"

#include <cstdlib>

#include "atom.h"
#include "connection.h"
#include "log.h"
#include "perflog.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"

// The member initialisers of CONNECTION_T hold the initial values; a
// refused allocation ends in the out-of-memory handler of operator new.
CONNECTION_T *connection_new(void)
{
    return new CONNECTION_T();
}

static void connection_text_free(char **text)
{
    free(*text);
    *text = nullptr;
}

// Drops the record's reference on its user's statistics set; the last
// reference destroys the set.
static void connection_userstats_release(CONNECTION_T *connection)
{
    Stats *stats = connection->userstats;

    if (stats == nullptr)
        return;
    connection->userstats = nullptr;

    pthread_mutex_lock(&atomlock);
    if (stats->Delete()) {
        stats->Clear();
        delete stats;
    }
    pthread_mutex_unlock(&atomlock);
}

void connection_free(CONNECTION_T *connection)
{
    if (connection == nullptr)
        return;

    serverpool_get()->CloseMyTunnel(connection->server_owner);

    connection->profiles.clear();
    connection->dirlist.clear();
    connection->dn.clear();

    connection_text_free(&connection->ip);
    connection_text_free(&connection->interface);
    connection_text_free(&connection->user);
    connection_text_free(&connection->authservice_user);
    connection_text_free(&connection->authservice_challenge);
    connection_text_free(&connection->forward_host);
    connection_text_free(&connection->proxy_user);
    connection_text_free(&connection->proxy_password);
    connection_text_free(&connection->proxy_domain);
    connection_text_free(&connection->proxy_authorization);

    connection_userstats_release(connection);

    // The log entry, the template map, the two strings and the lists go
    // with the record.
    delete connection;
}

void net_close(CONNECTION_T *connection)
{
    performance_log->set_connections_closed(1);

    if (connection == nullptr)
        return;

    // Only a connection with a client has one to disconnect; the system's
    // own fetches are released silently.
    if (connection->client != nullptr) {
        putlog(LOG_NETWORK, "%s disconnected after making %d requests",
               connection_ip(connection), connection->requests);
        delete connection->client;
        connection->client = nullptr;
    }

    connection_free(connection);
}
