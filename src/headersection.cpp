// The header filtering section without rules (see headersection.h).
#include "headersection.h"

HeaderSection *header_section = nullptr;

HeaderSection::HeaderSection() : Section("header-filtering", SECTION_RWLOCK)
{
}

void HeaderSection::update()
{
}

void HeaderSection::filter(CONNECTION_T *connection, int direction)
{
    (void) connection;
    (void) direction;
}
