// The URL blacklist, empty (see urlbl.h).
#include "urlbl.h"

#include "processors.h"

URLBLSection *urlbl_section = nullptr;

int urlbl_reqcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

URLBLSection::URLBLSection() : Section("urlblacklist", SECTION_RWLOCK)
{
    processors.Add(urlbl_reqcheck, PROCESSOR_REQCHECK);
}

void URLBLSection::update()
{
}

void URLBLSection::load()
{
}
