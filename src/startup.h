// The word a daemon's start-up sends back to the command that started it.
//
// Started without -f, the command forks and its first process would end at
// once with status 0, whatever became of the daemon. Instead, a pipe made
// before the first fork carries the outcome: the daemon holds its write end
// as standard error until the system runs, so every message it writes to
// standard error during start-up (and every error-category log line, see
// startup_echo_errors) reaches the first process, which copies it to its own
// standard error. Once the listeners are open and the service threads run,
// the daemon writes one STARTUP_READY byte and lets go of the pipe; the
// first process then exits 0. When the pipe closes without that byte (the
// daemon ended) or nothing comes within STARTUP_WAIT_SECONDS, it exits 1.
//
// Everything here runs in the single thread that exists before the system
// is built, except startup_ready(), which the main thread calls once the
// system runs; no lock is taken. The foreground start makes no pipe and
// every call but startup_pipe_open() does nothing there.
#pragma once

#include <atomic>
#include <sys/types.h>

// The byte that says the daemon serves. Messages never hold it.
#define STARTUP_READY '\0'

// Set in the daemon from startup_detached() to startup_ready(): putlog()
// then also writes every error-category line to standard error, the way
// back to the first process. Written by the main thread only; atomic
// because the service threads already log when it is cleared.
extern std::atomic<int> startup_echo_errors;

// How long the first process waits for the daemon's word.
#define STARTUP_WAIT_SECONDS 60

// Makes the pipe (both ends close-on-exec). 0, or -1 after a message on
// standard error.
int startup_pipe_open(void);

// In the first process, after the fork: copies what the daemon writes to
// standard error and ends the process, with status 0 on STARTUP_READY, else
// 1 after a line that points to the native log. wait_seconds bounds the
// wait (STARTUP_WAIT_SECONDS at run time; tests pass less).
[[noreturn]] void startup_wait(int wait_seconds);

// In the detached child, after descriptors 0-2 are closed: 0 and 1 become
// /dev/null and 2 the pipe's write end (close-on-exec); the pipe's own
// descriptors are closed. Error-category log lines are copied to standard
// error from here on. Returns -1 when the descriptors cannot be set up.
int startup_detached(void);

// In the daemon once it serves: writes STARTUP_READY, replaces standard
// error with /dev/null (so later output goes nowhere and the descriptor is
// never taken by another file) and stops copying log lines. Does nothing
// when no pipe is held (foreground, or already called).
void startup_ready(void);
