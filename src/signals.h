// The end of the process on a fatal stop: the one-shot guard, the watchdog
// and sigterm() with its ordered list of shutdown steps.
//
// A fatal stop (fatal_assert, fatal_alloc, the SIGTERM, SIGABRT and SIGSEGV
// handling) first takes the guard with fatal_stop_begin():
//   FATAL_STOP_FIRST   the first stop of the process: it logs its lines and
//                      calls sigterm(); the watchdog is armed;
//   FATAL_STOP_NESTED  a second stop in the thread that already runs the
//                      first one: it writes its lines to standard error and
//                      calls _exit(1);
//   FATAL_STOP_OTHER   a stop in another thread while the first one runs: it
//                      logs its lines and waits (fatal_stop_wait) for the end.
// The watchdog is alarm() with a SIGALRM handler that calls _exit() with the
// status the stop is due (1, or 0 for SIGTERM), so a shutdown step that
// blocks cannot keep the process alive.
#pragma once

enum {
    FATAL_STOP_FIRST = 0,
    FATAL_STOP_NESTED = 1,
    FATAL_STOP_OTHER = 2,
};

// Seconds the watchdog gives the shutdown sequence.
#define FATAL_WATCHDOG_SECONDS 4

int fatal_stop_begin(void);
[[noreturn]] void fatal_stop_wait(void);

// Test seam: shortens (or restores) the watchdog time used by the next
// fatal stop.
void fatal_watchdog_set(unsigned int seconds);

// Appends a step to the shutdown sequence. Called by the main thread during
// start-up only; the steps run in the order they were added.
void shutdown_step_add(void (*step)(void));

// Appends a step of the clean-up half: it runs in the shutdown sequence (it
// is added there too) and in the hang-up clean-up, in the order added.
void shutdown_cleanup_add(void (*step)(void));

// putlog() when none of the locks it takes is held, else the same line on
// standard error (log_stderr). For the handlers and the shutdown steps,
// which may run while a crashed or interrupted thread holds a log lock.
// Once signals_dispatch() has run (the work of a forwarded signal runs in
// the accept loop), busy locks are waited for up to PUTLOG_WAIT_MS first.
#define PUTLOG_WAIT_MS 1000
void putlog_try(int category, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The end of a fatal stop: logs "Recieved Signal for Termination", runs the
// shutdown steps and exits with status 1. Never returns.
[[noreturn]] void sigterm(void);

// The shutdown sequence with the given status, without a log line of its
// own: for a start-up that cannot go on once the shutdown steps exist (the
// caller has logged why). Never returns.
[[noreturn]] void shutdown_now(int status);

// Signals.
//
// signal_setup() (called once by system construction, in the main thread)
// installs, each with SA_RESTART:
//   SIGSEGV, SIGABRT, SIGPIPE  handlers that do their work at once, since
//                              they concern the thread that raised them;
//   SIGHUP, SIGTERM, SIGUSR1,  handlers that only write the signal's number
//   SIGUSR2                    into a non-blocking self-pipe, so their work
//                              (the shutdown sequence, the hang-up clean-up)
//                              runs in the main thread outside signal
//                              context, never inside a thread that holds
//                              a lock.
//
// The accept loop's poll watches signals_fd() (POLLIN) beside the
// listeners, also when no listener is open, and calls signals_dispatch()
// when it is readable. Every other signal keeps its default action.
void signal_setup(void);

// The read end of that pipe (close-on-exec, non-blocking); -1 before
// signal_setup().
int signals_fd(void);

// Reads every pending signal from signals_fd() and runs its handler.
// Non-blocking; returns after the hang-up clean-up and the log-only
// signals; does not return after SIGTERM. Called by the main thread only.
void signals_dispatch(void);

// The handlers.
//   on_signal  SIGTERM: "Recieved TERM Signal to EXIT", the shutdown
//              sequence, status 0.
//   sighup     "Recieved HUP Signal for cleaning cache and closing all FDs",
//              the clean-up half of the sequence, then fd_failure(); the
//              process goes on.
//   sigusr1    "Recieved Signal for Log Rotation".
//   sigusr2    "Recieved Test Signal for USR2".
//   sigiot     SIGABRT: backtrace, "Recieved Signal for IOT trap " (error),
//              the sequence, status 1.
//   sigsegv    backtrace, "Recieved Signal for Segmentation violation", the
//              sequence, status 1.
//   sigpipe    "Recieved Signal for Broken pipe" (error); nothing else.
[[noreturn]] void on_signal(void);
void sighup(void);
void sigusr1(void);
void sigusr2(void);
[[noreturn]] void sigiot(void);
[[noreturn]] void sigsegv(void);
void sigpipe(void);
