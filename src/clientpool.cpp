// ClientPool stand-in: an empty pool whose Clean() has nothing to close.
#include "clientpool.h"

// The process-wide pool; static, never freed, holds no state and needs no
// lock.
static ClientPool clientpool_global;

void ClientPool::Clean()
{
}

ClientPool *clientpool_get(void)
{
    return &clientpool_global;
}
