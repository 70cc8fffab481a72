// The word a daemon's start-up sends back to the command that started it
// (see startup.h).
#include "startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "log.h"

// The pipe: [0] read by the first process, [1] written by the daemon. Made
// by startup_pipe_open(); each process closes the end it does not use.
static int startup_pipe[2] = {-1, -1};

std::atomic<int> startup_echo_errors(0);

// Set in the daemon while descriptor 2 is the pipe's write end.
static int startup_holding;

int startup_pipe_open(void)
{
    if (pipe2(startup_pipe, O_CLOEXEC) != 0) {
        fprintf(stderr, "failed to fork daemon: [system: pipe2:%d:%s]\n", errno, strerror(errno));
        return -1;
    }
    return 0;
}

static void startup_close(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Writes all of text to standard error; what cannot be written is dropped.
static void startup_echo(const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// The line of a daemon that did not report that it serves.
[[noreturn]] static void startup_failed(const char *what)
{
    if (logfile[0] != '\0')
        fprintf(stderr, "tallowfen: %s; see the native log %s\n", what, logfile);
    else
        fprintf(stderr, "tallowfen: %s (no native log: -l not given)\n", what);
    exit(1);
}

// Milliseconds left until deadline (CLOCK_MONOTONIC), at least 0.
static int startup_left_ms(const struct timespec *deadline)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (deadline->tv_sec - now.tv_sec) * 1000LL +
                   (deadline->tv_nsec - now.tv_nsec) / 1000000;
    return ms > 0 ? static_cast<int>(ms) : 0;
}

void startup_wait(int wait_seconds)
{
    struct timespec deadline;
    char buffer[4096];

    startup_close(&startup_pipe[1]);
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += wait_seconds;

    for (;;) {
        struct pollfd pfd = { startup_pipe[0], POLLIN, 0 };
        int left = startup_left_ms(&deadline);
        int rc = poll(&pfd, 1, left);

        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            startup_failed("the daemon did not report that it serves within its time");

        ssize_t n = read(startup_pipe[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            startup_failed("the daemon did not start");

        const char *ready = static_cast<const char *>(memchr(buffer, STARTUP_READY, n));
        startup_echo(buffer, ready != nullptr ? static_cast<size_t>(ready - buffer)
                                              : static_cast<size_t>(n));
        if (ready != nullptr)
            exit(0);
    }
}

// Puts /dev/null on descriptor fd; 0, or -1.
static int startup_null(int fd)
{
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);

    if (null < 0)
        return -1;
    if (null == fd) {
        // O_CLOEXEC is right for the spare; the standard descriptors are
        // inherited by the programs the daemon starts.
        fcntl(fd, F_SETFD, 0);
        return 0;
    }
    int rc = dup2(null, fd);
    close(null);
    return rc == fd ? 0 : -1;
}

int startup_detached(void)
{
    if (startup_pipe[1] < 0)
        return 0;
    startup_close(&startup_pipe[0]);
    if (startup_null(STDIN_FILENO) != 0 || startup_null(STDOUT_FILENO) != 0)
        return -1;
    if (dup3(startup_pipe[1], STDERR_FILENO, O_CLOEXEC) != STDERR_FILENO)
        return -1;
    startup_close(&startup_pipe[1]);

    // A word written after the first process gave up must not end the
    // daemon before its own handler is installed.
    signal(SIGPIPE, SIG_IGN);
    startup_holding = 1;
    startup_echo_errors.store(1);
    return 0;
}

void startup_ready(void)
{
    const char byte = STARTUP_READY;

    if (!startup_holding)
        return;
    startup_holding = 0;
    startup_echo_errors.store(0);
    if (write(STDERR_FILENO, &byte, 1) != 1) {
        // the first process is gone: nobody waits for the word
    }
    startup_null(STDERR_FILENO);
}
