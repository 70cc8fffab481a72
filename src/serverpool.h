// ServerPool: idle server connections kept for reuse.
//
// Only Clean() exists so far, and it does nothing: the pool comes with the
// network layer. The process-wide pool is reached through serverpool_get(),
// which returns null while no pool exists.
#pragma once

class ServerPool {
public:
    // Drops stale entries; with flag non-zero every entry not pinned to a
    // client.
    void Clean(int flag);
};

ServerPool *serverpool_get(void);
