// Configuration sync (see sync.h).
#include "sync.h"

void config_sync(void *argument)
{
    (void) argument;
}
