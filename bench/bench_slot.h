// Thread-table slots for the threads the benchmark library starts.
#pragma once

#include <pthread.h>

#include "threads.h"

// Gives a benchmark thread a slot, the lowest free one from `from` on, for
// the time of one run (a failing claim logs); a thread that has a slot
// already (the main thread) keeps it and gives nothing back. Declared on
// the benchmark function's stack; the slot is freed under threadlistlock.
class BenchSlot {
public:
    explicit BenchSlot(int from) : owned(thread_test_claim(from) == 1) {}

    ~BenchSlot()
    {
        if (!owned)
            return;
        pthread_mutex_lock(&threadlistlock);
        thread_slot_free();
        pthread_mutex_unlock(&threadlistlock);
    }

    BenchSlot(const BenchSlot &) = delete;
    BenchSlot &operator=(const BenchSlot &) = delete;

private:
    bool owned;
};
