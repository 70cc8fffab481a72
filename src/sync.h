// Configuration sync from a master.
#pragma once

// Timer callback (every syncinterval seconds, registered on every process)
// and the one call after the start-up load on a slave. Returns at once
// unless the process is a slave; the fetch from the master is not built
// yet, so a slave returns at once too.
void config_sync(void *argument);
