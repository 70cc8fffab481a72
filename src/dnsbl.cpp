// The DNS blacklist, passing everything (see dnsbl.h).
#include "dnsbl.h"

#include "processors.h"

DnsblSection *dnsbl_section = nullptr;

int dnsbl_reqcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

DnsblSection::DnsblSection() : Section("dnsbl", SECTION_RWLOCK)
{
    processors.Add(dnsbl_reqcheck, PROCESSOR_REQCHECK);
}

void DnsblSection::update()
{
}
