// The limits section: time, request-count, transfer and rate limits per
// client.
//
// This section has no rules yet. check_and_block resets the per-request
// counters the way the real walk begins (bytes from the server 0, both
// allowances all ones; the request body size is left as the request set
// it, so an upload quota can still count it) and refuses nothing; update
// and limits_reset do nothing.
//
// Made once by system construction as the 20th built-in section and stored
// in limit_section; never freed. Rules are guarded by the section's
// reader/writer lock.
#pragma once

#include "section.h"

struct CONNECTION_T;

class LimitSection : public Section {
public:
    LimitSection();
    void update() override;

    // true when the request was refused and its page sent; here false.
    bool check_and_block(CONNECTION_T *connection);
    // Adds the finished request to the matching items' counters.
    void update(CONNECTION_T *connection);
};

extern LimitSection *limit_section;

// Timer callback (every second): clears the counters of limits items whose
// time window is not active.
void limits_reset(void *argument);
