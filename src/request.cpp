// The least request handling: read what the client sent and end the
// request without a response. Also the release functions of the request's
// records whose components are not here yet.
#include "request.h"

#include <cstdlib>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "socket.h"
#include "threads.h"

// Reads at most one block from the client into its input buffer and leaves
// keepalive_client 0: the worker then closes the connection, so the client
// sees an empty reply.
void handle_request(CONNECTION_T *connection)
{
    int timeout = connection->timeout > 0 ? connection->timeout : GENERAL_TIMEOUT_DEFAULT;
    int slot = connection->slot;

    if (slot >= 0 && slot < THREADS_MAX) {
        pthread_mutex_lock(&threadlistlock);
        threads[slot].state = THREAD_BUSY;
        threads[slot].requests = connection->requests;
        pthread_mutex_unlock(&threadlistlock);
    }

    connection->keepalive_client = 0;
    if (connection->client != nullptr && !connection->client->Pending())
        connection->client->Read(nullptr, -1, timeout);
}
