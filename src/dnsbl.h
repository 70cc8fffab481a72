// The DNS blacklist: its section and its stage-0 check, which passes
// everything here (0).
//
// DnsblSection is made once by system construction as the 6th built-in
// section and stored in dnsbl_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;
class Filebuf;

class DnsblSection : public Section {
public:
    // Builds "dnsbl" and registers dnsbl_reqcheck at stage 0.
    DnsblSection();
    void update() override;
};

extern DnsblSection *dnsbl_section;

int dnsbl_reqcheck(CONNECTION_T *connection, Filebuf *buffer);
