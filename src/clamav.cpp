// The ClamAV scanner, refusing and holding nothing (see clamav.h).
#include "clamav.h"

#include "processors.h"

ClamAVSection *clamav_section = nullptr;

int clamav_respcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

int clamav_buffcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

ClamAVSection::ClamAVSection() : Section("clamav", SECTION_RWLOCK)
{
    processors.Add(clamav_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(clamav_buffcheck, PROCESSOR_BUFFCHECK);
}

void ClamAVSection::update()
{
}
