// The end of the process on a fatal stop: the one-shot guard, the watchdog
// and sigterm() with its ordered list of shutdown steps.
//
// A fatal stop (fatal_assert, fatal_alloc, and later the SIGABRT and SIGSEGV
// handling) first takes the guard with fatal_stop_begin():
//   FATAL_STOP_FIRST   the first stop of the process: it logs its lines and
//                      calls sigterm(); the watchdog is armed;
//   FATAL_STOP_NESTED  a second stop in the thread that already runs the
//                      first one: it writes its lines to standard error and
//                      calls _exit(1);
//   FATAL_STOP_OTHER   a stop in another thread while the first one runs: it
//                      logs its lines and waits (fatal_stop_wait) for the end.
// The watchdog is alarm() with a SIGALRM handler that calls _exit(1), so a
// shutdown step that blocks cannot keep the process alive.
#pragma once

enum {
    FATAL_STOP_FIRST = 0,
    FATAL_STOP_NESTED = 1,
    FATAL_STOP_OTHER = 2,
};

// Seconds the watchdog gives the shutdown sequence.
#define FATAL_WATCHDOG_SECONDS 10

int fatal_stop_begin(void);
[[noreturn]] void fatal_stop_wait(void);

// Test seam: shortens (or restores) the watchdog time used by the next
// fatal stop.
void fatal_watchdog_set(unsigned int seconds);

// Appends a step to the shutdown sequence. Called by the main thread during
// start-up only; the steps run in the order they were added.
void shutdown_step_add(void (*step)(void));

// The end of a fatal stop: logs "Recieved Signal for Termination", runs the
// shutdown steps and exits with status 1. Never returns.
[[noreturn]] void sigterm(void);
