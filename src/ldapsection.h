// The LDAP section and its configure callback.
//
// This section has no directory connection yet: ldap_configure does
// nothing while LDAP is disabled, and LDAP is never enabled here. The two
// login calls answer as they do while LDAP is off: set_connection_dn finds
// no user, and auth_ldap (never reached while set_connection_dn answers
// below 2) reports an error that is not cached.
//
// LdapSection is made once by system construction as the 11th built-in
// section and stored in ldap_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;

class LdapSection : public Section {
public:
    // Builds "ldap" and registers ldap_configure under HOOK_CONFIGURE.
    LdapSection();
    void update() override;

    // Stand-ins until the directory-name cache lands: the dump writes
    // nothing and the refresh time stays 0.
    void interface_page_sendldap(Filebuf *out);
    time_t dn_refresh_time = 0;
};

extern LdapSection *ldap_section;

// Hook 0 callback, run once with two null arguments after the
// configuration is loaded. Always 0.
int ldap_configure(void *first, void *second);
// The same work as a timer callback (every 10 s, null argument).
void ldap_configure(void *argument);

// Refills the connection's dn and dirlist for the user from the
// directory-name cache: the number of dirlist entries, or -1 when LDAP is
// off, the user is empty or the cache does not know the user. Here: both
// lists emptied, -1.
int set_connection_dn(const char *user, CONNECTION_T *connection);

// Verifies a login against the directory: 0 accepted, -1 the directory
// refused the credentials, any other value an error. Here: 1.
int auth_ldap(const char *user, const char *password, CONNECTION_T *connection);

// ---------------------------------------------------------------------------
// Stand-ins until the directory pages land: each writes nothing.
class Filebuf;
class CGIMap;
void interface_page_ldap(Filebuf *buffer, CGIMap &arguments, CONNECTION_T *connection);
void interface_page_password(Filebuf *buffer, CGIMap &arguments, CONNECTION_T *connection);
