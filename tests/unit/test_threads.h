// Thread-table slots for threads a test starts itself.
//
// Every thread that logs needs a slot. A thread started with pthread_create
// or std::thread declares a ThreadSlot first: it claims the lowest free slot
// and gives it back when it goes out of scope. A thread that has a slot
// already (the main thread) keeps it and gives nothing back.
#pragma once

#include <pthread.h>

#include "threads.h"

class ThreadSlot {
public:
    explicit ThreadSlot(int from = 0) : owned(thread_test_claim(from) == 1) {}

    ~ThreadSlot()
    {
        if (!owned)
            return;
        pthread_mutex_lock(&threadlistlock);
        thread_slot_free();
        pthread_mutex_unlock(&threadlistlock);
    }

    ThreadSlot(const ThreadSlot &) = delete;
    ThreadSlot &operator=(const ThreadSlot &) = delete;

    // Whether a slot was claimed here (false: the thread had one already,
    // or the table was full).
    bool claimed() const { return owned; }

private:
    bool owned;
};
