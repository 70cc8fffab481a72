// Timers: the once-a-second housekeeping list.
#include "timers.h"

#include <cstdlib>
#include <unistd.h>

#include "log.h"
#include "mem.h"

TIMERS_GLOBAL_T timers_global = {nullptr};

static time_t timers_time(void)
{
    return time(nullptr);
}

std::atomic<time_t (*)(void)> timers_clock{timers_time};

TIMERS *timers_init(void)
{
    TIMERS *timers = static_cast<TIMERS *>(xmalloc(sizeof(TIMERS)));

    if (!timers)
        FATAL_ALLOC(sizeof(TIMERS));
    pthread_mutex_init(&timers->lock, nullptr);
    timers->counter = 0;
    timers->first = nullptr;
    return timers;
}

void timers_insert(TIMERS *timers, TIMERS_LIST *entry)
{
    TIMERS_LIST *after = timers->first;

    if (!after || after->due > entry->due) {
        entry->prev = nullptr;
        entry->next = after;
        if (after)
            after->prev = entry;
        timers->first = entry;
        return;
    }

    // Go past every entry due no later than the new one, so ties keep
    // their order of insertion.
    while (after->next && after->next->due <= entry->due)
        after = after->next;

    entry->prev = after;
    entry->next = after->next;
    if (after->next)
        after->next->prev = entry;
    after->next = entry;
}

int timers_add(TIMERS *timers, int interval, int repeat,
               timer_function_t function, void *argument)
{
    pthread_mutex_lock(&timers->lock);

    TIMERS_LIST *entry = static_cast<TIMERS_LIST *>(xmalloc(sizeof(TIMERS_LIST)));
    if (!entry)
        FATAL_ALLOC(sizeof(TIMERS_LIST));

    int number = timers->counter++;
    entry->number = number;
    entry->function = function;
    entry->argument = argument;
    entry->interval = interval;
    entry->repeat = repeat;
    entry->due = timers_clock.load()() + interval;
    timers_insert(timers, entry);

    pthread_mutex_unlock(&timers->lock);

    putlog(LOG_DEBUG, "added timer %d", number);
    return number;
}

// Takes entry out of the list; the caller holds timers->lock.
static void timers_unlink(TIMERS *timers, TIMERS_LIST *entry)
{
    if (entry->prev)
        entry->prev->next = entry->next;
    else
        timers->first = entry->next;
    if (entry->next)
        entry->next->prev = entry->prev;
    entry->prev = nullptr;
    entry->next = nullptr;
}

void timers_check(TIMERS *timers, time_t now)
{
    pthread_mutex_lock(&timers->lock);

    TIMERS_LIST *entry = timers->first;
    while (entry && entry->due <= now) {
        TIMERS_LIST *next = entry->next;

        entry->function(entry->argument);
        timers_unlink(timers, entry);

        if (!(entry->repeat & 1)) {
            free(entry);
            entry = next;
            continue;
        }

        // A timer that fell behind runs once now and then keeps its rhythm
        // from now on; it never runs twice to catch up. Either way it is
        // due after now, so this check does not reach it again.
        entry->due += entry->interval;
        if (entry->due <= now)
            entry->due = now + 1;
        timers_insert(timers, entry);
        entry = next;
    }

    pthread_mutex_unlock(&timers->lock);
}

void timers_check(TIMERS *timers)
{
    timers_check(timers, timers_clock.load()());
}

TIMERS_LIST *timers_find(TIMERS *timers, int identifier)
{
    pthread_mutex_lock(&timers->lock);

    for (TIMERS_LIST *entry = timers->first; entry; entry = entry->next) {
        if (entry->number == identifier)
            return entry;
    }
    return nullptr;
}

int timers_remove(TIMERS *timers, int identifier)
{
    TIMERS_LIST *entry = timers_find(timers, identifier);

    if (entry) {
        timers_unlink(timers, entry);
        free(entry);
    }
    pthread_mutex_unlock(&timers->lock);
    return entry ? 1 : 0;
}

void *timer_thread(void *)
{
    if (!timers_global.timers)
        FATAL_ASSERT();

    for (;;) {
        sleep(1);
        timers_check(timers_global.timers);
    }
    return nullptr;
}
