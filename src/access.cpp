// The access section without its rule walk (see access.h).
#include "access.h"

#include "connection.h"
#include "processors.h"

AccessSection *access_section = nullptr;

// What every client is allowed while no access rule exists.
#define ACCESS_PERMISSIONS_DEFAULT \
    (PERMIT_PROXY | PERMIT_TRANSPARENT | PERMIT_HOSTHEADER | PERMIT_CONNECT)

// Field position of a rule's permission bits.
#define ACCESS_FIELD_ENABLED     0
#define ACCESS_FIELD_PERMISSIONS 9

int access_auth(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) buffer;
    if (connection == nullptr)
        return 0;
    connection->permissions = ACCESS_PERMISSIONS_DEFAULT;
    if (access_section != nullptr) {
        int64_t rule = access_section->rule_permissions.load();
        if (rule >= 0)
            connection->permissions |= static_cast<uint32_t>(rule);
    }
    connection->authflags &= ~AUTH_REQUIRED;
    return 0;
}

AccessSection::AccessSection() : Section("access", SECTION_RWLOCK)
{
    processors.Add(access_auth, PROCESSOR_AUTH);
}

// Takes the permission bits of the first enabled rule, allow rules before
// deny rules. Runs under the write lock.
void AccessSection::update()
{
    int64_t found = -1;

    for (const Subsection &subsection : subsections) {
        for (const Item &item : subsection.items) {
            if (item.fields.size() <= ACCESS_FIELD_PERMISSIONS ||
                item.fields[ACCESS_FIELD_ENABLED].ivalue == 0)
                continue;
            found = static_cast<uint32_t>(item.fields[ACCESS_FIELD_PERMISSIONS].ivalue);
            break;
        }
        if (found >= 0)
            break;
    }
    rule_permissions.store(found);
}
