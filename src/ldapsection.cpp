// The LDAP section without a directory connection (see ldapsection.h).
#include "ldapsection.h"

#include "connection.h"
#include "processors.h"

LdapSection *ldap_section = nullptr;

LdapSection::LdapSection() : Section("ldap", SECTION_RWLOCK)
{
    hooks.Add(ldap_configure, HOOK_CONFIGURE);
}

void LdapSection::update()
{
}

// LDAP is never enabled here, so there is no pool to clean and no cache
// to refill.
int ldap_configure(void *first, void *second)
{
    (void) first;
    (void) second;
    return 0;
}

void ldap_configure(void *argument)
{
    ldap_configure(argument, nullptr);
}

int set_connection_dn(const char *user, CONNECTION_T *connection)
{
    (void) user;
    connection->dn.clear();
    connection->dirlist.clear();
    return -1;
}

int auth_ldap(const char *user, const char *password, CONNECTION_T *connection)
{
    (void) user;
    (void) password;
    (void) connection;
    return 1;
}

// ---------------------------------------------------------------------------
// Stand-ins until the directory pages land: each writes nothing.
void LdapSection::interface_page_sendldap(Filebuf *out)
{
    (void) out;
}

void interface_page_ldap(Filebuf *buffer, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) buffer;
    (void) arguments;
    (void) connection;
}

void interface_page_password(Filebuf *buffer, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) buffer;
    (void) arguments;
    (void) connection;
}
