// The outside authentication service without its relay (see httpauth.h).
#include "httpauth.h"

#include "connection.h"

int ntlm_communicate(CONNECTION_T *connection, char *scratch)
{
    (void) connection;
    (void) scratch;
    return 407;
}
