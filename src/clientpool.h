// ClientPool: the idle client connections waiting for their next request.
//
// Only Clean() exists so far, and it does nothing: the pool and its thread
// come with the accept loop. The process-wide pool is reached through
// clientpool_get(), which returns null while no pool exists.
#pragma once

class ClientPool {
public:
    // Closes every idle client connection.
    void Clean();
};

ClientPool *clientpool_get(void);
