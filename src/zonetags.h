// The category add-on: its section, the per-request category look-up, its
// cache thread and its shutdown step.
//
// The add-on is never enabled here: zonetags_first answers 0 and changes
// nothing, the cache thread waits for ever (it never reads or deletes the
// host feed file), and zonetag_dnstofile_insert writes nothing.
//
// ZONETAGS_Section is made once by system construction as the 12th built-in
// section and stored in zonetags_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;

class ZONETAGS_Section : public Section {
public:
    ZONETAGS_Section();
    void update() override;

    // Shutdown and hang-up step: writes the category cache file when the
    // add-on is enabled. Takes no lock here.
    void zonetag_dnstofile_insert();
};

extern ZONETAGS_Section *zonetags_section;

// Looks the request host's categories up once per connection; always 0.
int zonetags_first(CONNECTION_T *connection);
// The category rules' second pass, at the end of every profiles_update;
// always 0.
int zonetags_second(CONNECTION_T *connection);

// Body of the category cache thread (thread_create_internal, no argument).
// Never returns.
void *zonetags_cachedump(void *argument);
