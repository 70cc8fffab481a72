// CONNECT tunnels stand-in (see tunnel.h).
#include "tunnel.h"

#include "connection.h"
#include "templates.h"

int protocol_connect(CONNECTION_T *connection)
{
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    if (template_section != nullptr)
        template_section->send("noconnect", connection, 200);
    return -1;
}

int proxy_connect(CONNECTION_T *connection)
{
    (void) connection;
    return -1;
}
