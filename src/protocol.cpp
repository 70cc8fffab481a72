// The protocol core (see protocol.h). Stand-in bodies until the core lands.
#include "protocol.h"

#include "connection.h"

int protocol_start(CONNECTION_T *connection) { (void) connection; return -1; }
int protocol_reconnect(CONNECTION_T *connection) { (void) connection; return -1; }
char *header_get_reconnect(CONNECTION_T *connection, int timeout) { (void) connection; (void) timeout; return nullptr; }
void keepalive_check_client(CONNECTION_T *connection) { connection->keepalive_client = 0; }
void keepalive_check_server(CONNECTION_T *connection) { connection->keepalive_server = 0; }
int accepts_encoded_content(CONNECTION_T *connection) { (void) connection; return 0; }
int buffer_check(CONNECTION_T *connection) { (void) connection; return 0; }
void buffertimeout_set(CONNECTION_T *connection) { connection->buffer_deadline = 0; }
void buffertimeout_check(CONNECTION_T *connection) { (void) connection; }
int process_request(CONNECTION_T *connection, Filebuf *body) { (void) connection; (void) body; return 1; }
int process_response(CONNECTION_T *connection, Filebuf *body) { (void) connection; (void) body; return 1; }
int transfer_limit_check(CONNECTION_T *connection) { (void) connection; return 1; }
void proxy_test(CONNECTION_T *connection) { (void) connection; }
