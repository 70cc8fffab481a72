// Signals: the handlers, the shutdown sequence and its exit statuses, the
// hang-up clean-up, and the guards that keep a shutdown from blocking when
// the signal hits a thread holding a log or thread-table lock.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "log.h"
#include "signals.h"
#include "threads.h"
#include "test_daemon.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

std::string source_file(const char *name)
{
    return std::string(TALLOWFEN_SOURCE_DIR) + "/" + name;
}

// The foreground daemon on a free loopback port with the sample
// configuration; extra arguments are appended. Every log, the performance
// log too, is in the run's directory: a log the daemon cannot open puts an
// error line into the daemon's log every time it tries.
std::vector<std::string> daemon_args(DaemonRun &run, int port,
                                     const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args = {
        "-f", "-s", source_file("conf/section.xml"), "-c", source_file("conf/tallowfen.xml"),
        "-a", run.dir.file("access.log"), "-l", run.log, "-e", run.dir.file("extended.log"),
        "-r", run.dir.file("performance.log"), "-m", run.dir.path + "/",
        "-L", "127.0.0.1:" + std::to_string(port),
    };
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Main plus the six service threads that keep running, the three helpers
// of the cache's deleter, the log closer, the four log writers, the cache's
// writer (which syncs), its cleaner, the maker of the cache's file stock
// and the sample's two prefetch threads.
const int DAEMON_TASKS = 20;

bool has_line(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &line : lines)
        if (line == text)
            return true;
    return false;
}

// Index of the first line equal to text, or -1.
int line_index(const std::vector<std::string> &lines, const std::string &text)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == text)
            return static_cast<int>(i);
    return -1;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(SignalsDaemon, TermWhileIdleRunsTheSequenceAndExitsZero)
{
    DaemonRun run;
    ASSERT_TRUE(run.start(daemon_args(run, daemon_free_port())));
    ASSERT_TRUE(run.wait_tasks(DAEMON_TASKS)) << read_file(run.err);

    kill(run.pid, SIGTERM);
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 0);

    std::vector<std::string> lines = run.log_lines();
    int term = line_index(lines, "advice: Recieved TERM Signal to EXIT");
    ASSERT_GE(term, 0) << read_file(run.log);
    ASSERT_LT(term + 2, static_cast<int>(lines.size()));
    EXPECT_EQ(lines[term + 1], "advice: cache: starting graceful exit");
    EXPECT_EQ(lines[term + 2], "advice: cache: graceful exit done");
}

TEST(SignalsDaemon, TermInDaemonModeRemovesThePidFile)
{
    DaemonRun run;
    std::string pidfile = run.dir.file("tallowfen.pid");
    std::vector<std::string> args = daemon_args(run, daemon_free_port(), {"-p", pidfile});
    args.erase(args.begin()); // no -f

    ASSERT_TRUE(run.start(args));
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 0); // the parent
    ASSERT_TRUE(run.wait_log("network: listening on")) << read_file(run.err);

    pid_t daemon = 0;
    for (int i = 0; i < 250 && daemon <= 0; i++) {
        daemon = static_cast<pid_t>(atoi(read_file(pidfile).c_str()));
        usleep(20 * 1000);
    }
    ASSERT_GT(daemon, 0);
    for (int i = 0; i < 250 && daemon_tasks(daemon) != DAEMON_TASKS; i++)
        usleep(20 * 1000);

    kill(daemon, SIGTERM);
    for (int i = 0; i < 250 && daemon_tasks(daemon) >= 0; i++)
        usleep(20 * 1000);
    EXPECT_EQ(daemon_tasks(daemon), -1);
    EXPECT_FALSE(file_exists(pidfile));
    EXPECT_TRUE(has_line(run.log_lines(), "advice: Recieved TERM Signal to EXIT"));
}

TEST(SignalsDaemon, IntInDaemonModeLeavesThePidFile)
{
    DaemonRun run;
    std::string pidfile = run.dir.file("tallowfen.pid");
    std::vector<std::string> args = daemon_args(run, daemon_free_port(), {"-p", pidfile});
    args.erase(args.begin());

    ASSERT_TRUE(run.start(args));
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 0);
    ASSERT_TRUE(run.wait_log("network: listening on"));
    pid_t daemon = 0;
    for (int i = 0; i < 250 && daemon <= 0; i++) {
        daemon = static_cast<pid_t>(atoi(read_file(pidfile).c_str()));
        usleep(20 * 1000);
    }
    ASSERT_GT(daemon, 0);

    kill(daemon, SIGINT);
    for (int i = 0; i < 250 && daemon_tasks(daemon) >= 0; i++)
        usleep(20 * 1000);
    EXPECT_EQ(daemon_tasks(daemon), -1);
    EXPECT_TRUE(file_exists(pidfile));
    EXPECT_FALSE(has_line(run.log_lines(), "advice: cache: starting graceful exit"));
    unlink(pidfile.c_str());
}

TEST(SignalsDaemon, HupClosesTheListenersForGood)
{
    DaemonRun run;
    int port = daemon_free_port();
    ASSERT_TRUE(run.start(daemon_args(run, port)));
    ASSERT_TRUE(run.wait_tasks(DAEMON_TASKS)) << read_file(run.err);
    ASSERT_EQ(daemon_connect_error(port), 0);

    kill(run.pid, SIGHUP);
    ASSERT_TRUE(run.wait_log("attempting to free resources"));

    std::vector<std::string> lines = run.log_lines();
    int hup = line_index(lines, "advice: Recieved HUP Signal for cleaning cache and closing all FDs");
    int fd = line_index(lines, "error: failure opening file descriptor, attempting to free resources");
    ASSERT_GE(hup, 0);
    EXPECT_GT(fd, hup);
    EXPECT_EQ(daemon_connect_error(port), ECONNREFUSED);

    // the accept loop now waits on nothing but the signals: no spinning
    long before = daemon_cpu_ticks(run.pid, run.pid);
    sleep(2);
    long after = daemon_cpu_ticks(run.pid, run.pid);
    EXPECT_LE(after - before, 5);

    // a second hang-up is harmless, and TERM still ends the process
    kill(run.pid, SIGHUP);
    usleep(200 * 1000);
    EXPECT_TRUE(run.running());
    kill(run.pid, SIGTERM);
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 0);
}

TEST(SignalsDaemon, UsrSignalsAndPipeOnlyLog)
{
    DaemonRun run;
    ASSERT_TRUE(run.start(daemon_args(run, daemon_free_port())));
    ASSERT_TRUE(run.wait_tasks(DAEMON_TASKS)) << read_file(run.err);

    kill(run.pid, SIGUSR1);
    ASSERT_TRUE(run.wait_log("Recieved Signal for Log Rotation"));
    kill(run.pid, SIGUSR2);
    ASSERT_TRUE(run.wait_log("Recieved Test Signal for USR2"));
    kill(run.pid, SIGPIPE);
    ASSERT_TRUE(run.wait_log("Recieved Signal for Broken pipe"));
    usleep(100 * 1000);
    EXPECT_TRUE(run.running());

    std::vector<std::string> lines = run.log_lines();
    EXPECT_TRUE(has_line(lines, "advice: Recieved Signal for Log Rotation"));
    EXPECT_TRUE(has_line(lines, "advice: Recieved Test Signal for USR2"));
    EXPECT_TRUE(has_line(lines, "error: Recieved Signal for Broken pipe"));
    EXPECT_FALSE(has_line(lines, "advice: cache: starting graceful exit"));
    kill(run.pid, SIGTERM);
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 0);
}

// One request line to the listener, read to the end: true when the daemon
// accepted the client and closed it.
bool served(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    bool ok;

    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return false;
    }
    const char request[] = "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n";
    ok = write(fd, request, sizeof(request) - 1) == static_cast<ssize_t>(sizeof(request) - 1);
    // nothing listens on port 1: the connection-failure page, then the close
    ok = ok && daemon_reply_status(daemon_read_reply(fd, 10000), 503);
    close(fd);
    return ok;
}

TEST(SignalsDaemon, StandardOutputClosedLikeHeadKeepsServing)
{
    DaemonRun run;
    int port = daemon_free_port();
    ASSERT_TRUE(run.start(daemon_args(run, port), {}, true));
    ASSERT_TRUE(run.wait_tasks(DAEMON_TASKS)) << read_file(run.err);

    // standard output is a pipe, so its lines arrive a buffer at a time:
    // log until some arrive, read the first line, then go away as
    // `head -1` does
    struct pollfd pfd = {run.stdout_pipe, POLLIN, 0};
    for (int i = 0; i < 400 && poll(&pfd, 1, 0) == 0; i++) {
        kill(run.pid, SIGUSR2);
        usleep(3000);
    }
    char c = 0;
    while (poll(&pfd, 1, 1000) == 1 && read(run.stdout_pipe, &c, 1) == 1 && c != '\n') {
    }
    ASSERT_EQ(c, '\n');
    close(run.stdout_pipe);
    run.stdout_pipe = -1;

    // the next buffer goes into the closed pipe; the handler's line is
    // raised inside a log line, so it goes to standard error
    auto broken = [&run]() {
        return (read_file(run.log) + read_file(run.err)).find(
                   "error: Recieved Signal for Broken pipe") != std::string::npos;
    };
    for (int i = 0; i < 400 && !broken(); i++) {
        kill(run.pid, SIGUSR2);
        usleep(3000);
    }
    ASSERT_TRUE(broken()) << read_file(run.err);

    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(served(port)) << i;
    EXPECT_TRUE(run.wait_log("[3] network: 127.0.0.1 disconnected after making 1 requests"));
    EXPECT_TRUE(run.running());
    kill(run.pid, SIGTERM);
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 0);
}

// Lines before text that are not the daemon's own (stamped) lines: the
// backtrace.
int backtrace_lines_before(const std::string &content, const std::string &text)
{
    std::stringstream in(content);
    std::string line;
    int count = 0;
    std::regex stamped("^[0-9]{4} [0-9]{2} [0-9]{2} ");

    while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos)
            return count;
        if (!std::regex_search(line, stamped))
            count++;
    }
    return -1;
}

TEST(SignalsDaemon, SegvWritesABacktraceThenItsLineAndExitsOne)
{
    DaemonRun run;
    int port = daemon_free_port();
    ASSERT_TRUE(run.start(daemon_args(run, port)));
    ASSERT_TRUE(run.wait_serving(port, DAEMON_TASKS)) << read_file(run.err);

    auto start = std::chrono::steady_clock::now();
    kill(run.pid, SIGSEGV);
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    std::string content = read_file(run.log);
    int frames = backtrace_lines_before(content, "advice: Recieved Signal for Segmentation violation");
    EXPECT_GE(frames, 1) << content;
    EXPECT_LE(frames, 20) << content;
    EXPECT_TRUE(has_line(run.log_lines(), "advice: cache: graceful exit done"));
}

TEST(SignalsDaemon, AbrtWritesABacktraceThenItsLineAndExitsOne)
{
    DaemonRun run;
    int port = daemon_free_port();
    ASSERT_TRUE(run.start(daemon_args(run, port)));
    ASSERT_TRUE(run.wait_serving(port, DAEMON_TASKS)) << read_file(run.err);

    kill(run.pid, SIGABRT);
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 1);

    std::string content = read_file(run.log);
    int frames = backtrace_lines_before(content, "error: Recieved Signal for IOT trap ");
    EXPECT_GE(frames, 1) << content;
    EXPECT_LE(frames, 20) << content;
    EXPECT_TRUE(has_line(run.log_lines(), "error: Recieved Signal for IOT trap "));
}

TEST(SignalsDaemon, ValueThatDoesNotLoadEndsThroughSigtermWithOne)
{
    DaemonRun run;
    std::string sample = read_file(source_file("conf/tallowfen.xml"));
    size_t at = sample.find("<linelength>80</linelength>");
    ASSERT_NE(at, std::string::npos);
    sample.replace(at, strlen("<linelength>80</linelength>"), "<linelength>eighty</linelength>");
    std::string config = run.dir.file("bad.xml");
    write_file(config, sample);

    std::vector<std::string> args = daemon_args(run, daemon_free_port());
    args[4] = config;
    ASSERT_TRUE(run.start(args));
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 1);

    std::vector<std::string> lines = run.log_lines();
    int term = line_index(lines, "advice: Recieved Signal for Termination");
    ASSERT_GE(term, 0) << read_file(run.log);
    EXPECT_GT(line_index(lines, "advice: cache: starting graceful exit"), term);
    EXPECT_EQ(line_index(lines, "network: listening on"), -1);
}

// In-process: the hand-over of HUP/TERM/USR1/USR2 to the accept loop.

std::vector<std::string> ring_since(size_t count_before)
{
    std::vector<std::string> all = ring_texts(); // newest first
    std::vector<std::string> added;
    size_t now = all.size();
    for (size_t i = 0; i + count_before < now && i < all.size(); i++)
        added.insert(added.begin(), all[i]);
    return added;
}

int cleanup_runs;

void count_cleanup()
{
    cleanup_runs++;
}

TEST(Signals, ForwardedSignalsWaitForTheAcceptLoop)
{
    signal_setup();
    ASSERT_GE(signals_fd(), 0);
    shutdown_cleanup_add(count_cleanup);
    size_t before = ring_texts().size();

    raise(SIGUSR1);
    raise(SIGUSR2);
    raise(SIGHUP);
    // nothing happens in signal context
    EXPECT_EQ(ring_texts().size(), before);
    EXPECT_EQ(cleanup_runs, 0);

    struct pollfd pfd = {signals_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 1000), 1);
    signals_dispatch();

    std::vector<std::string> added = ring_since(before);
    ASSERT_GE(added.size(), 4u);
    EXPECT_EQ(added[0], "advice: Recieved Signal for Log Rotation");
    EXPECT_EQ(added[1], "advice: Recieved Test Signal for USR2");
    EXPECT_EQ(added[2], "advice: Recieved HUP Signal for cleaning cache and closing all FDs");
    EXPECT_EQ(added.back(), "error: failure opening file descriptor, attempting to free resources");
    EXPECT_EQ(cleanup_runs, 1);

    // the descriptor is close-on-exec and drained
    EXPECT_TRUE(fcntl(signals_fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
}

TEST(Signals, PipeDoesNotEndTheProcess)
{
    signal_setup();
    size_t before = ring_texts().size();
    raise(SIGPIPE);
    std::vector<std::string> added = ring_since(before);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], "error: Recieved Signal for Broken pipe");
}

// Death tests: a crash in a thread that holds a lock the shutdown needs
// must still end the process with 1, within a few seconds.

class SignalsDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void *segv_holding_log_lock(void *)
{
    ThreadSlot slot;
    pthread_mutex_lock(&logfile_lock);
    raise(SIGSEGV);
    return nullptr;
}

void *abrt_holding_thread_table(void *)
{
    ThreadSlot slot;
    pthread_mutex_lock(&threadlistlock);
    abort();
    return nullptr;
}

void crash_in_thread(void *(*body)(void *))
{
    pthread_t thread;

    die_loudly();
    signal_setup();
    pthread_create(&thread, nullptr, body, nullptr);
    pthread_join(thread, nullptr);
}

TEST_F(SignalsDeathTest, SegvWhileHoldingTheLogLockExitsOne)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(crash_in_thread(segv_holding_log_lock), testing::ExitedWithCode(1),
                "advice: Recieved Signal for Segmentation violation");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(SignalsDeathTest, AbrtWhileHoldingTheThreadTableExitsOne)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(crash_in_thread(abrt_holding_thread_table), testing::ExitedWithCode(1),
                "error: Recieved Signal for IOT trap ");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

void term_then_segv_step()
{
    raise(SIGSEGV);
}

TEST_F(SignalsDeathTest, TermDispatchedExitsZeroAndASecondSignalDoesNotRestart)
{
    EXPECT_EXIT(
        {
            die_loudly();
            signal_setup();
            raise(SIGTERM);
            signals_dispatch();
        },
        testing::ExitedWithCode(0), "advice: Recieved TERM Signal to EXIT");

    // a crash inside the sequence ends the process at once with 1, without
    // a second sequence (the crash handler's line never comes)
    EXPECT_EXIT(
        {
            die_loudly();
            signal_setup();
            shutdown_step_add(term_then_segv_step);
            raise(SIGTERM);
            signals_dispatch();
        },
        testing::ExitedWithCode(1), "Recieved TERM Signal to EXIT\n$");
}

void *hold_log_lock_a_while(void *)
{
    pthread_mutex_lock(&logfile_lock);
    usleep(300000);
    pthread_mutex_unlock(&logfile_lock);
    return nullptr;
}

// The work of TERM runs in the accept loop: a log lock held by a busy
// worker is waited for, so the line reaches the native log, not standard
// error.
TEST_F(SignalsDeathTest, TermLinesWaitForABusyLogLock)
{
    std::string path = testing::TempDir() + "tallowfen_signals_term_wait.log";
    unlink(path.c_str());
    EXPECT_EXIT(
        {
            die_loudly();
            daemonize = 1;
            snprintf(logfile, sizeof(logfile), "%s", path.c_str());
            signal_setup();
            pthread_t holder;
            pthread_create(&holder, nullptr, hold_log_lock_a_while, nullptr);
            usleep(50000);
            raise(SIGTERM);
            signals_dispatch();
        },
        testing::ExitedWithCode(0), "");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Recieved TERM Signal to EXIT"), std::string::npos) << text;
    unlink(path.c_str());
}

} // namespace
