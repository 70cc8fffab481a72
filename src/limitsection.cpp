// The limits section without rules (see limitsection.h).
#include "limitsection.h"

#include "connection.h"

LimitSection *limit_section = nullptr;

LimitSection::LimitSection() : Section("limits", SECTION_RWLOCK)
{
}

void LimitSection::update()
{
}

// The start of the rule walk: the per-request counters are reset, the
// request body size is kept for the upload accounting. No rule refuses.
bool LimitSection::check_and_block(CONNECTION_T *connection)
{
    if (connection == nullptr)
        return false;
    connection->server_bytes = 0;
    connection->download_allowance = CONNECTION_UNLIMITED;
    connection->upload_allowance = CONNECTION_UNLIMITED;
    return false;
}

void LimitSection::update(CONNECTION_T *connection)
{
    (void) connection;
}

void limits_reset(void *argument)
{
    (void) argument;
}
