// The HTTP exchange (see proto_http.h). Stand-in bodies until it lands.
#include "proto_http.h"

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "network.h"

int protocol_http(CONNECTION_T *connection) { (void) connection; return -1; }
void http_transfer(CONNECTION_T *connection, int side) { (void) connection; (void) side; }
Filebuf *http_transfer_filebuf(CONNECTION_T *connection, int side) { (void) connection; (void) side; return new Filebuf(); }
int http_transfer_discard(CONNECTION_T *connection, int side) { (void) connection; (void) side; return -1; }
int next_chunksize(CONNECTION_T *connection, int side) { (void) connection; (void) side; return 0; }
int http_send_body(CONNECTION_T *connection, Filebuf *body)
{
    if (connection->flags & CONN_HEAD)
        return 0;
    return net_filebuf_send(body, connection, SIDE_CLIENT);
}
int protocol_http_read_callback(void *data, int length, const char *bytes) { (void) data; (void) length; (void) bytes; return 0; }
