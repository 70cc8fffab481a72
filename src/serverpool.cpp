// ServerPool stand-in: an empty pool whose Clean() has nothing to drop.
#include "serverpool.h"

// The process-wide pool; static, never freed, holds no state and needs no
// lock.
static ServerPool serverpool_global;

void ServerPool::Clean(int flag)
{
    (void) flag;
}

ServerPool *serverpool_get(void)
{
    return &serverpool_global;
}
