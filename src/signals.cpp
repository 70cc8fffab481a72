// The fatal-stop guard, the watchdog and sigterm().
#include "signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "log.h"
#include "mem.h"

#define SHUTDOWN_STEPS_MAX 16

// Set once by the first fatal stop of the process; never cleared.
static std::atomic<int> fatal_started(0);
// Set in the one thread that runs the first fatal stop.
static thread_local int fatal_owner;
// Set while the calling thread runs sigterm().
static thread_local int sigterm_running;

static std::atomic<unsigned int> fatal_watchdog_seconds(FATAL_WATCHDOG_SECONDS);

// The shutdown sequence: filled by the main thread during start-up, read only
// afterwards, so it needs no lock. Static, never freed.
static void (*shutdown_steps[SHUTDOWN_STEPS_MAX])(void);
static int shutdown_steps_count;

static void fatal_watchdog_handler(int sig)
{
    (void) sig;
    _exit(1);
}

static void fatal_watchdog_arm(void)
{
    struct sigaction sa = {};
    sigset_t set;

    sa.sa_handler = fatal_watchdog_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);

    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    alarm(fatal_watchdog_seconds.load());
}

int fatal_stop_begin(void)
{
    if (fatal_owner)
        return FATAL_STOP_NESTED;

    if (fatal_started.exchange(1) != 0)
        return FATAL_STOP_OTHER;

    fatal_owner = 1;
    fatal_watchdog_arm();
    return FATAL_STOP_FIRST;
}

void fatal_stop_wait(void)
{
    for (;;)
        pause();
}

void fatal_watchdog_set(unsigned int seconds)
{
    fatal_watchdog_seconds.store(seconds ? seconds : FATAL_WATCHDOG_SECONDS);
}

void shutdown_step_add(void (*step)(void))
{
    if (step == nullptr || shutdown_steps_count == SHUTDOWN_STEPS_MAX)
        FATAL_ASSERT();

    shutdown_steps[shutdown_steps_count++] = step;
}

void sigterm(void)
{
    int i;

    if (!fatal_owner && fatal_stop_begin() == FATAL_STOP_OTHER)
        fatal_stop_wait();

    // a step that ends up here again must not run the sequence twice
    if (sigterm_running)
        _exit(1);
    sigterm_running = 1;

    putlog(LOG_ALWAYS, "Recieved Signal for Termination");

    for (i = 0; i < shutdown_steps_count; i++)
        shutdown_steps[i]();

    exit(1);
}
