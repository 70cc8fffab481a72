// The FTP gateway stand-in (see proto_ftp.h).
#include "proto_ftp.h"

#include "connection.h"
#include "templates.h"

int protocol_ftp(CONNECTION_T *connection)
{
    connection->keepalive_server = 0;
    if (template_section != nullptr)
        template_section->send("badprotocol", connection, 200);
    return 1;
}
