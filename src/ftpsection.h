// The FTP section: the options of the FTP gateway, read by position:
// passive (0), time-out (1), user (2), password (3), sort order (4), sort
// field (5). It has no rules.
//
// Made once by system construction as the 14th built-in section and stored
// in ftp_section; never freed. Options are guarded by the section's
// reader/writer lock.
#pragma once

#include <string>

#include "section.h"

class FtpSection : public Section {
public:
    FtpSection();
    void update() override;

    int passive_get();
    int timeout_get();
    int sortorder_get();
    int sortfield_get();
    // The login name and password used when the URL gives none, copied
    // under the read lock.
    std::string user_get();
    std::string password_get();
};

extern FtpSection *ftp_section;

// Seconds of every FTP wait when the section is absent or its time-out is
// not above 0.
#define FTPSECTION_TIMEOUT_DEFAULT 120

// The options through ftp_section, for the gateway. While the section is
// absent: passive mode, the default time-out, listings not sorted (order
// and field 0), and no login (0, the strings untouched). Each takes the
// section's read lock; a caller must not hold it.
int ftpsection_passive();
int ftpsection_timeout();
int ftpsection_sortorder();
int ftpsection_sortfield();
int ftpsection_login(std::string *user, std::string *password);
