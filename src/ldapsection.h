// The LDAP section and its configure callback.
//
// This section has no directory connection yet: ldap_configure does
// nothing while LDAP is disabled, and LDAP is never enabled here.
//
// LdapSection is made once by system construction as the 11th built-in
// section and stored in ldap_section; never freed.
#pragma once

#include "section.h"

class LdapSection : public Section {
public:
    // Builds "ldap" and registers ldap_configure under HOOK_CONFIGURE.
    LdapSection();
    void update() override;
};

extern LdapSection *ldap_section;

// Hook 0 callback, run once with two null arguments after the
// configuration is loaded. Always 0.
int ldap_configure(void *first, void *second);
// The same work as a timer callback (every 10 s, null argument).
void ldap_configure(void *argument);
