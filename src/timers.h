// Timers: the once-a-second housekeeping list.
//
// Periodic work (limit resets, DNS cache clean-up, compression of rotated
// logs, ...) is registered once at start-up with timers_add() and run by
// timer_thread(), which calls timers_check() on the process-wide list every
// second. Callbacks run one after another in the timer thread with the
// list's mutex held, so a callback must not add, remove or check timers of
// its own list.
#pragma once

#include <atomic>
#include <ctime>
#include <pthread.h>

typedef void (*timer_function_t)(void *argument);

// One timer. Created by timers_add(); released by timers_check() after its
// single run when it does not repeat, or by timers_remove(). Guarded by the
// owning list's lock.
struct TIMERS_LIST {
    TIMERS_LIST *prev;
    TIMERS_LIST *next;
    int number;            // identifier, 0, 1, 2, ... in order of addition
    int interval;          // seconds between runs
    time_t due;            // seconds since the epoch of the next run
    int repeat;            // bit 0 set: runs again after every interval
    timer_function_t function;
    void *argument;
};

// A list of timers ordered by due time, earliest first; equal due times keep
// their order of insertion. Created by timers_init(); lives until the
// process ends. lock guards counter, the entries and every callback.
struct TIMERS {
    pthread_mutex_t lock;
    int counter;           // identifier the next timer gets
    TIMERS_LIST *first;
};

// The process-wide timer list that timer_thread() checks. System
// construction sets it (with timers_init) before it registers the timers
// and starts the thread.
struct TIMERS_GLOBAL_T {
    TIMERS *timers;
};
extern TIMERS_GLOBAL_T timers_global;

// The clock of timers_add() and timers_check(timers): time(). Tests replace
// it to place timers at chosen times.
extern std::atomic<time_t (*)(void)> timers_clock;

TIMERS *timers_init(void);
int timers_add(TIMERS *timers, int interval, int repeat,
               timer_function_t function, void *argument);

// Runs every timer due at the current time (timers_clock).
void timers_check(TIMERS *timers);
// Runs every timer due at now: the work of timers_check(timers), with the
// time read by the caller.
void timers_check(TIMERS *timers, time_t now);

int timers_remove(TIMERS *timers, int identifier);

// Returns the timer with the identifier, or null, with the list's mutex
// held in either case; the caller unlocks timers->lock.
TIMERS_LIST *timers_find(TIMERS *timers, int identifier);

// Links entry in by its due time. The caller holds timers->lock.
void timers_insert(TIMERS *timers, TIMERS_LIST *entry);

// Thread body: forever sleeps a second and checks timers_global.timers.
void *timer_thread(void *argument);
