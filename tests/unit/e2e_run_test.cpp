// The daemon end to end, as `make run` starts it: the sample configuration,
// one listener on the loopback, and a client asking it for a page from a
// port where nothing listens: curl gets the connection-failure page, and the
// native log shows the listener and the disconnect of client 1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_daemon.h"
#include "test_net.h"

namespace {

bool executable(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

// Waits until the file holds text; false after timeout_ms.
bool wait_for(const std::string &path, const std::string &text, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        usleep(50 * 1000);
    }
    return false;
}

// A daemon started as `make run` does, on a free loopback port, with its
// files in a temporary directory. nofile > 0 bounds its descriptors.
struct Daemon {
    std::string var, log, listen;
    pid_t pid = -1;

    bool start(int nofile = 0)
    {
        char dir[] = "/tmp/tallowfen-e2e-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return false;
        var = dir;
        log = var + "/tallowfen.log";
        listen = "127.0.0.1:" + std::to_string(daemon_free_port());

        std::vector<std::string> args = {
            TALLOWFEN_BINARY_DIR "/tallowfen", "-f",
            "-s", TALLOWFEN_SOURCE_DIR "/conf/section.xml",
            "-c", TALLOWFEN_SOURCE_DIR "/conf/tallowfen.xml",
            "-L", listen,
            "-a", var + "/access.log",
            "-l", log,
            "-e", var + "/extended.log",
            "-r", var + "/performance.log",
            "-m", TALLOWFEN_BINARY_DIR "/modules/",
        };

        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            std::vector<char *> argv;
            for (std::string &arg : args)
                argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            // What system construction makes lives until exit, by design:
            // a sanitizer build of the daemon must not fail its exit on it.
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            if (nofile > 0) {
                struct rlimit limit = { static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile) };
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        return wait_for(log, "network: listening on " + listen, 10000);
    }

    int port() const { return atoi(listen.c_str() + listen.find(':') + 1); }

    // CPU time of the main thread so far, in clock ticks.
    long main_thread_ticks() const
    {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/task/" +
                                     std::to_string(pid) + "/stat");
        size_t end = stat.rfind(')');
        if (end == std::string::npos)
            return -1;
        std::istringstream fields(stat.substr(end + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; i++) {
            if (i == 14)
                utime = atol(field.c_str());
            if (i == 15)
                stime = atol(field.c_str());
        }
        return utime + stime;
    }

    int count(const std::string &text) const
    {
        std::string all = read_file(log);
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            n++;
        return n;
    }

    // SIGTERM, then the exit status (-1 when it had to be killed).
    int stop()
    {
        int status = 0;
        kill(pid, SIGTERM);
        for (int waited = 0; waited < 10000; waited += 50) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::string cleanup = "rm -rf " + var;
                if (system(cleanup.c_str()) != 0)
                    return -2;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(50 * 1000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
};

// Out of descriptors, the accept loop must not spin on
// the listener that stays readable; after SIGHUP, with no listener left,
// it must not spin either.
TEST(e2e_run, AcceptLoopDoesNotSpinOutOfDescriptorsOrAfterHangUp)
{
    if (!executable(TALLOWFEN_BINARY_DIR "/tallowfen"))
        GTEST_SKIP() << "no daemon binary";

    Daemon daemon;
    ASSERT_TRUE(daemon.start(64)) << read_file(daemon.log);

    // Clients that send nothing hold a worker and a descriptor each; the
    // rest wait in the listen queue.
    std::vector<int> clients;
    for (int i = 0; i < 100; i++) {
        int fd = loopback_connect(daemon.port());
        if (fd >= 0)
            clients.push_back(fd);
    }
    usleep(500 * 1000);

    long hz = sysconf(_SC_CLK_TCK);
    long before = daemon.main_thread_ticks();
    sleep(3);
    long spent = daemon.main_thread_ticks() - before;
    EXPECT_LT(spent, hz * 3 / 10) << "main thread CPU over 3 s, in ticks";
    int accept_errors = daemon.count("failed to accept a new connection");
    EXPECT_GT(accept_errors, 0) << "the descriptors did run out";
    EXPECT_LT(accept_errors, 100);

    kill(daemon.pid, SIGHUP);
    usleep(500 * 1000);
    before = daemon.main_thread_ticks();
    sleep(2);
    spent = daemon.main_thread_ticks() - before;
    EXPECT_LT(spent, hz * 2 / 10) << "main thread CPU over 2 s after SIGHUP, in ticks";
    EXPECT_LT(loopback_connect(daemon.port()), 0) << "no listener after SIGHUP";

    for (int fd : clients)
        close(fd);
    daemon.stop();
}

TEST(e2e_run, CurlGetsTheFailurePageAndTheLogShowsTheClient)
{
    const std::string curl = "/usr/bin/curl";
    if (!executable(TALLOWFEN_BINARY_DIR "/tallowfen"))
        GTEST_SKIP() << "no daemon binary";
    if (!executable(curl))
        GTEST_SKIP() << "curl is not installed";

    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << read_file(daemon.log);

    // nothing listens on port 1: the connection-failure page with status 503
    std::string command = curl + " -s -m 10 -o /dev/null -w '%{http_code}' -x http://" +
                          daemon.listen + " http://127.0.0.1:1/";
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char code[16] = "";
    EXPECT_NE(fgets(code, sizeof(code), out), nullptr);
    int rc = pclose(out);
    EXPECT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    EXPECT_STREQ(code, "503");

    EXPECT_TRUE(wait_for(daemon.log, "[1] network: 127.0.0.1 disconnected after making 1 requests",
                         5000)) << read_file(daemon.log);
    EXPECT_EQ(daemon.count("network: proxy hostname: "), 1);
    EXPECT_EQ(daemon.count("network: listening on "), 1) << "one listener only";
    EXPECT_EQ(daemon.count("failed to bind"), 0);
    EXPECT_EQ(daemon.stop(), 0) << "SIGTERM ends the daemon with status 0";
}

// Bad input from clients: resets before the accept, a 10 MB line, 2000
// connections at once. Each is closed after the one block the stand-in
// reads; the daemon keeps serving, and its memory stays flat.
long resident_kb(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

TEST(e2e_run, BadClientsLeaveTheDaemonServing)
{
    if (!executable(TALLOWFEN_BINARY_DIR "/tallowfen"))
        GTEST_SKIP() << "no daemon binary";

    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    int wanted = 2000 + 256;
    if (limit.rlim_cur < static_cast<rlim_t>(wanted) && limit.rlim_max >= static_cast<rlim_t>(wanted)) {
        limit.rlim_cur = static_cast<rlim_t>(wanted);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int many = limit.rlim_cur >= static_cast<rlim_t>(wanted) ? 2000 : 500;

    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << read_file(daemon.log);
    long rss_start = resident_kb(daemon.pid);

    // Connect, then reset at once.
    for (int i = 0; i < 200; i++) {
        int fd = loopback_connect(daemon.port());
        struct linger linger = { 1, 0 };
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
        close(fd);
    }

    // 10 MB without a line feed: the stand-in reads one block and closes.
    int big = loopback_connect(daemon.port());
    ASSERT_GE(big, 0);
    std::string block(65536, 'x');
    size_t sent = 0;
    struct timeval tv = { 5, 0 };
    setsockopt(big, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    while (sent < 10u * 1024 * 1024) {
        ssize_t n = send(big, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_LT(sent, 10u * 1024 * 1024) << "the daemon stops reading after one block";
    close(big);

    // Many connections at once; every one gets its page, then the end of the
    // stream.
    std::vector<int> clients;
    for (int i = 0; i < many; i++) {
        int fd = loopback_connect(daemon.port());
        if (fd < 0)
            continue;
        if (send(fd, "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n", 36, MSG_NOSIGNAL) != 36) {
            close(fd);
            continue;
        }
        clients.push_back(fd);
    }
    EXPECT_EQ(static_cast<int>(clients.size()), many);
    int ended = 0;
    for (int fd : clients) {
        if (daemon_reply_status(daemon_read_reply(fd, 20000), 503))
            ended++;
        close(fd);
    }
    EXPECT_EQ(ended, static_cast<int>(clients.size()));

    // The workers end after their idle second; the daemon still answers.
    sleep(3);
    int fd = loopback_connect(daemon.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    // origin form without a Host line, which the sample's rule for
    // 127.0.0.1 lets ask the proxy itself: its "File not found" page
    std::string reply = daemon_read_reply(fd, 10000);
    EXPECT_TRUE(daemon_reply_status(reply, 404)) << reply;
    EXPECT_NE(reply.find("<title>File not found</title>"), std::string::npos) << reply;
    close(fd);
    long rss_end = resident_kb(daemon.pid);
#ifndef __SANITIZE_ADDRESS__
    // (A sanitizer build keeps freed memory in quarantine.)
    EXPECT_LT(rss_end - rss_start, 64 * 1024) << "resident KiB " << rss_start << " -> " << rss_end;
#else
    (void)rss_start;
    (void)rss_end;
#endif

    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
