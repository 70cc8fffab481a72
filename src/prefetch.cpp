// The prefetcher, switched off (see prefetch.h).
#include "prefetch.h"

#include "misc.h"

PrefetchSection *prefetch_section = nullptr;

PrefetchSection::PrefetchSection() : Section("prefetch", SECTION_MUTEX)
{
}

void PrefetchSection::update()
{
}

void PrefetchSection::init_threads()
{
}

// Nothing is queued, so the URL is freed at once.
void PrefetchSection::queue_add(URL *url, const HTTP_HEADER_LIST &lines,
                                uint32_t size_limit, int depth)
{
    (void) lines;
    (void) size_limit;
    (void) depth;
    if (url != nullptr)
        url_free(url);
}

void PrefetchSection::setup_callbacks(CONNECTION_T *connection)
{
    (void) connection;
}
