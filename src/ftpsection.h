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
