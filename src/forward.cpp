// Forwarding without rules, and the ICP server thread (see forward.h).
#include "forward.h"

ForwardSection *forward_section = nullptr;

ForwardSection::ForwardSection() : Section("forward", SECTION_RWLOCK)
{
}

void ForwardSection::update()
{
}

// Direct access: the connection keeps the kind the caller set.
int ForwardSection::forward_do(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}

// No ICP server: the thread ends at once; its table slot stays claimed,
// as for any service thread that returns.
void *icp_thread(void *argument)
{
    (void) argument;
    return nullptr;
}
