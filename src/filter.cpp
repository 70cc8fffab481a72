// The URL filter, passing everything (see filter.h).
#include "filter.h"

#include "processors.h"

FilterSection *filter_section = nullptr;

int filter_reqcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

FilterSection::FilterSection() : Section("url-filtering", SECTION_RWLOCK)
{
    processors.Add(filter_reqcheck, PROCESSOR_REQCHECK);
}

void FilterSection::update()
{
}

void FilterSection::check_show(CONNECTION_T *connection)
{
    (void) connection;
}
