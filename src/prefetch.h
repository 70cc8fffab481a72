// The prefetcher as the engine sees it: the prefetch section, its threads,
// its queue and its HTML callbacks.
//
// Prefetching is off here: init_threads starts no thread, queue_add frees
// the URL it is given, setup_callbacks registers nothing.
//
// PrefetchSection is made once by system construction as the 3rd built-in
// section (a SECTION_MUTEX section) and stored in prefetch_section; never
// freed.
#pragma once

#include <cstdint>

#include "header.h"
#include "section.h"

struct CONNECTION_T;
struct URL;

class PrefetchSection : public Section {
public:
    PrefetchSection();
    void update() override;

    // Starts the prefetch threads the thread-count option asks for.
    void init_threads();
    // Queues a prefetch of url and takes ownership of it (freed when it is
    // not queued).
    void queue_add(URL *url, const HTTP_HEADER_LIST &lines, uint32_t size_limit, int depth);
    // Registers the prefetcher's link callbacks on the connection's HTML
    // stream for an HTML response.
    void setup_callbacks(CONNECTION_T *connection);
};

extern PrefetchSection *prefetch_section;
