// Forwarding rules and the ICP server thread.
//
// No rule applies here: forward_do leaves the connection going direct, and
// icp_thread ends at once (no ICP server runs while the cache section's ICP
// port is 0, which it always is here).
//
// ForwardSection is made once by system construction as the 19th built-in
// section and stored in forward_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;

class ForwardSection : public Section {
public:
    ForwardSection();
    void update() override;

    // Picks a peer proxy or direct access and leaves the choice in the
    // connection; always 0.
    int forward_do(CONNECTION_T *connection);
};

extern ForwardSection *forward_section;

// Body of the ICP server thread (thread_create_internal, no argument).
void *icp_thread(void *argument);
