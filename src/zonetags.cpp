// The category add-on, never enabled (see zonetags.h).
#include "zonetags.h"

#include <unistd.h>

ZONETAGS_Section *zonetags_section = nullptr;

ZONETAGS_Section::ZONETAGS_Section() : Section("zoneTags", SECTION_RWLOCK)
{
}

void ZONETAGS_Section::update()
{
}

void ZONETAGS_Section::zonetag_dnstofile_insert()
{
}

int zonetags_first(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}

int zonetags_second(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}

// Waits for an add-on that is never enabled; the host feed file stays.
void *zonetags_cachedump(void *argument)
{
    (void) argument;
    for (;;)
        pause();
    return nullptr;
}
