// Upstream proxy login stand-in (see proxyauth.h).
#include "proxyauth.h"

int proxy_authenticate(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}
