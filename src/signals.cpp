// The fatal-stop guard, the watchdog, sigterm(), the signal handlers and
// the shutdown sequence.
#include "signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "compat.h"
#include "log.h"
#include "logqueue.h"
#include "mem.h"
#include "threads.h"

#define SHUTDOWN_STEPS_MAX 16

// Frames written by the backtrace of sigiot and sigsegv.
#define SIGNALS_BACKTRACE_FRAMES 20

// Set once by the first fatal stop of the process; never cleared.
static std::atomic<int> fatal_started(0);
// Set in the one thread that runs the first fatal stop.
static thread_local int fatal_owner;
// Set while the calling thread runs sigterm().
static thread_local int sigterm_running;
// Set while the calling thread runs the SIGPIPE handler, so a line that
// raises SIGPIPE again (standard error a closed pipe) does not recurse.
static thread_local int sigpipe_running;

static std::atomic<unsigned int> fatal_watchdog_seconds(FATAL_WATCHDOG_SECONDS);

// The exit status the running stop is due; the watchdog ends with it.
static std::atomic<int> shutdown_status(1);

// The shutdown sequence: filled by the main thread during start-up, read only
// afterwards, so it needs no lock. Static, never freed.
static void (*shutdown_steps[SHUTDOWN_STEPS_MAX])(void);
static int shutdown_steps_count;

// The clean-up half of the sequence, which the hang-up signal runs too:
// registered like the steps, by the main thread during start-up.
static void (*cleanup_steps[SHUTDOWN_STEPS_MAX])(void);
static int cleanup_steps_count;

// The self-pipe of HUP/TERM/USR1/USR2: the handlers write the signal's
// number as one byte into [1] (non-blocking; a full pipe drops it), the
// accept loop polls [0] and signals_dispatch() reads it. Made once by
// signal_setup(), never closed.
static int signals_pipe[2] = {-1, -1};

static void fatal_watchdog_handler(int sig)
{
    (void) sig;
    _exit(shutdown_status.load());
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

void shutdown_cleanup_add(void (*step)(void))
{
    if (step == nullptr || cleanup_steps_count == SHUTDOWN_STEPS_MAX)
        FATAL_ASSERT();

    cleanup_steps[cleanup_steps_count++] = step;
    shutdown_step_add(step);
}

// 1 when none of the locks putlog() takes is held by anyone: the thread
// table's, the ring's, the log file's, its queue's and standard output's.
static int putlog_free(void)
{
    LOGBUFFER *ring = log_ring();

    if (pthread_mutex_trylock(&threadlistlock) != 0)
        return 0;
    pthread_mutex_unlock(&threadlistlock);

    if (pthread_mutex_trylock(&ring->writers) != 0)
        return 0;
    pthread_mutex_unlock(&ring->writers);
    if (pthread_rwlock_trywrlock(&ring->lock) != 0)
        return 0;
    pthread_rwlock_unlock(&ring->lock);

    if (pthread_mutex_trylock(&logfile_lock) != 0)
        return 0;
    pthread_mutex_unlock(&logfile_lock);

    if (!logqueue_free(&log_native_queue) || !logqueue_free(&log_echo_queue))
        return 0;

    if (ftrylockfile(stdout) != 0)
        return 0;
    funlockfile(stdout);
    return 1;
}

// Milliseconds putlog_try() waits for busy log locks before it falls back
// to standard error: 0 in a signal handler, which must not wait for a
// thread it may have interrupted; PUTLOG_WAIT_MS once the work of a
// forwarded signal runs in the accept loop, where waiting is safe.
static std::atomic<int> putlog_wait_ms{0};

static long long signals_clock_ms(void)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void putlog_try(int category, const char *format, ...)
{
    char text[LOG_LINE_MAX];
    va_list ap;

    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);

    long long deadline = signals_clock_ms() + putlog_wait_ms.load();
    while (!putlog_free()) {
        if (signals_clock_ms() >= deadline) {
            log_stderr(category, "%s", text);
            return;
        }
        usleep(1000);
    }
    putlog(category, "%s", text);
}

// The end of every orderly stop: the steps in order, then exit with the
// status due. The caller holds the fatal-stop guard.
[[noreturn]] static void shutdown_sequence(int status)
{
    // a step that ends up here again must not run the sequence twice
    if (sigterm_running)
        _exit(status);
    sigterm_running = 1;
    shutdown_status.store(status);

    for (int i = 0; i < shutdown_steps_count; i++)
        shutdown_steps[i]();

    // Other threads may still be serving: leave without running the static
    // destructors of records they use, once standard output is flushed.
    fflush(nullptr);
    _exit(status);
}

// Takes the fatal-stop guard for a stop due status: returns in the thread
// that runs the stop; ends at once in a thread that already runs one;
// waits for the end in any other thread.
static void shutdown_begin(int status)
{
    int state;

    if (fatal_owner)
        _exit(status);

    shutdown_status.store(status);
    state = fatal_stop_begin();
    if (state == FATAL_STOP_OTHER)
        fatal_stop_wait();
}

void sigterm(void)
{
    if (!fatal_owner && fatal_stop_begin() == FATAL_STOP_OTHER)
        fatal_stop_wait();

    if (sigterm_running)
        _exit(1);

    putlog_try(LOG_ALWAYS, "Recieved Signal for Termination");
    shutdown_sequence(1);
}

void shutdown_now(int status)
{
    shutdown_begin(status);
    shutdown_sequence(status);
}

// Writes at most SIGNALS_BACKTRACE_FRAMES return addresses of the calling
// thread to the native log's descriptor, or to standard error without one.
static void signals_backtrace(void)
{
    void *frames[SIGNALS_BACKTRACE_FRAMES];
    int count = backtrace(frames, SIGNALS_BACKTRACE_FRAMES);
    int fd = logfd >= 0 ? logfd : STDERR_FILENO;

    backtrace_symbols_fd(frames, count, fd);
}

void on_signal(void)
{
    shutdown_begin(0);
    putlog_try(LOG_ALWAYS, "Recieved TERM Signal to EXIT");
    shutdown_sequence(0);
}

void sighup(void)
{
    putlog_try(LOG_ALWAYS, "Recieved HUP Signal for cleaning cache and closing all FDs");
    for (int i = 0; i < cleanup_steps_count; i++)
        cleanup_steps[i]();
    fd_failure();
}

void sigusr1(void)
{
    putlog_try(LOG_ALWAYS, "Recieved Signal for Log Rotation");
}

void sigusr2(void)
{
    putlog_try(LOG_ALWAYS, "Recieved Test Signal for USR2");
}

void sigiot(void)
{
    shutdown_begin(1);
    signals_backtrace();
    putlog_try(LOG_ERROR, "Recieved Signal for IOT trap ");
    shutdown_sequence(1);
}

void sigsegv(void)
{
    shutdown_begin(1);
    signals_backtrace();
    putlog_try(LOG_ALWAYS, "Recieved Signal for Segmentation violation");
    shutdown_sequence(1);
}

void sigpipe(void)
{
    if (sigpipe_running)
        return;
    sigpipe_running = 1;
    putlog_try(LOG_ERROR, "Recieved Signal for Broken pipe");
    sigpipe_running = 0;
}

// Handlers of the signals that concern the interrupted thread.
static void signals_abrt(int sig)
{
    (void) sig;
    sigiot();
}

static void signals_segv(int sig)
{
    (void) sig;
    sigsegv();
}

static void signals_pipe_handler(int sig)
{
    int saved = errno;

    (void) sig;
    sigpipe();
    errno = saved;
}

// Handler of HUP/TERM/USR1/USR2: hands the signal to the accept loop.
static void signals_forward(int sig)
{
    int saved = errno;
    unsigned char byte = (unsigned char) sig;

    if (write(signals_pipe[1], &byte, 1) < 0) {
        // pipe full: the signal is dropped
    }
    errno = saved;
}

static void signals_install(int sig, void (*handler)(int))
{
    struct sigaction sa = {};

    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void signal_setup(void)
{
    void *frames[1];

    if (signals_pipe[0] < 0) {
        if (pipe2(signals_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            FATAL_ASSERT();
    }

    // backtrace() loads its unwinder on first use; do that now, not in a
    // crashed thread
    backtrace(frames, 1);

    signals_install(SIGHUP, signals_forward);
    signals_install(SIGTERM, signals_forward);
    signals_install(SIGUSR1, signals_forward);
    signals_install(SIGUSR2, signals_forward);
    signals_install(SIGABRT, signals_abrt);
    signals_install(SIGSEGV, signals_segv);
    signals_install(SIGPIPE, signals_pipe_handler);
}

int signals_fd(void)
{
    return signals_pipe[0];
}

void signals_dispatch(void)
{
    unsigned char bytes[64];
    ssize_t count;

    if (signals_pipe[0] < 0)
        return;
    // The accept loop is no signal handler: busy log locks are waited for,
    // for a bounded time, so that the lines reach the native log.
    putlog_wait_ms.store(PUTLOG_WAIT_MS);

    while ((count = read(signals_pipe[0], bytes, sizeof(bytes))) > 0) {
        for (ssize_t i = 0; i < count; i++) {
            switch (bytes[i]) {
            case SIGHUP:
                sighup();
                break;
            case SIGTERM:
                on_signal();
                break;
            case SIGUSR1:
                sigusr1();
                break;
            case SIGUSR2:
                sigusr2();
                break;
            default:
                break;
            }
        }
    }
    putlog_wait_ms.store(0);
}
