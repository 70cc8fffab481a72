// The access section without rules (see access.h).
#include "access.h"

#include "connection.h"
#include "processors.h"

AccessSection *access_section = nullptr;

// What every client is allowed while no access rule exists.
#define ACCESS_PERMISSIONS_DEFAULT \
    (PERMIT_PROXY | PERMIT_TRANSPARENT | PERMIT_HOSTHEADER | PERMIT_CONNECT)

int access_auth(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) buffer;
    if (connection == nullptr)
        return 0;
    connection->permissions = ACCESS_PERMISSIONS_DEFAULT;
    connection->authflags &= ~AUTH_REQUIRED;
    return 0;
}

AccessSection::AccessSection() : Section("access", SECTION_RWLOCK)
{
    processors.Add(access_auth, PROCESSOR_AUTH);
}

void AccessSection::update()
{
}
