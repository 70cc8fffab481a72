// Running the daemon binary from a test: start it with chosen arguments
// and its files in a temporary directory, wait until it runs, signal it,
// wait for its exit status, read its log.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_net.h"
#include "test_util.h"

// Path of the daemon of this build.
inline std::string daemon_binary()
{
    return std::string(TALLOWFEN_BINARY_DIR) + "/tallowfen";
}

// A loopback port nobody listens on right now.
inline int daemon_free_port()
{
    return loopback_free_port(SOCK_STREAM);
}

// 0 when a TCP connection to 127.0.0.1:port is accepted, else the errno.
inline int daemon_connect_error(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    int err = 0;

    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0)
        err = errno;
    close(fd);
    return err;
}

// Threads of a process (entries of /proc/PID/task); -1 when it is gone.
inline int daemon_tasks(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(path.c_str());
    int count = 0;
    struct dirent *e;

    if (dir == nullptr)
        return -1;
    while ((e = readdir(dir)) != nullptr) {
        if (e->d_name[0] != '.')
            count++;
    }
    closedir(dir);
    return count;
}

// User plus system time of one thread of a process, in clock ticks.
inline long daemon_cpu_ticks(pid_t pid, pid_t tid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/task/" +
                                 std::to_string(tid) + "/stat");
    size_t at = stat.rfind(')');
    unsigned long utime = 0, stime = 0;

    if (at == std::string::npos)
        return -1;
    // fields after the command: state(3) ... utime(14) stime(15)
    if (sscanf(stat.c_str() + at + 2,
               "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<long>(utime + stime);
}

// One run of the daemon in the foreground, its standard output and error
// in files of a temporary directory. The object kills a daemon still
// running when it goes.
class DaemonRun {
public:
    explicit DaemonRun(const char *prefix = "tallowfen-run") : dir(prefix)
    {
        log = dir.file("tallowfen.log");
        out = dir.file("stdout");
        err = dir.file("stderr");
    }

    ~DaemonRun()
    {
        if (stdout_pipe >= 0)
            close(stdout_pipe);
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    DaemonRun(const DaemonRun &) = delete;
    DaemonRun &operator=(const DaemonRun &) = delete;

    // Starts the binary with args (the program name is added). With
    // pipe_stdout its standard output is a pipe whose read end is
    // stdout_pipe. false when the fork failed.
    bool start(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
               bool pipe_stdout = false)
    {
        int ends[2] = {-1, -1};

        if (pipe_stdout && pipe(ends) != 0)
            return false;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            std::vector<char *> argv;
            std::string program = daemon_binary();
            argv.push_back(const_cast<char *>(program.c_str()));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            for (const std::string &e : env)
                putenv(const_cast<char *>(e.c_str()));
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(ends[1] >= 0 ? ends[1] : o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            if (ends[0] >= 0) {
                close(ends[0]);
                close(ends[1]);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (ends[1] >= 0)
            close(ends[1]);
        stdout_pipe = ends[0];
        return true;
    }

    // Waits until the process has count threads; false when it ended or
    // after timeout_ms.
    bool wait_tasks(int count, int timeout_ms = 10000)
    {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            int tasks = daemon_tasks(pid);
            if (tasks == count)
                return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                this->status = status;
                return false;
            }
            usleep(20 * 1000);
        }
        return false;
    }

    // Waits until the log holds text. The default wait only detects a line
    // that never comes: a sanitized daemon's start on a busy machine takes
    // many seconds.
    bool wait_log(const std::string &text, int timeout_ms = 60000)
    {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if (read_file(log).find(text) != std::string::npos)
                return true;
            usleep(20 * 1000);
        }
        return false;
    }

    // Waits until construction is over and the main thread accepts: the
    // service threads run and one client on port has been served. A signal
    // sent earlier could find the main thread inside a construction step
    // that holds the thread table or the log.
    bool wait_serving(int port, int tasks, int timeout_ms = 10000)
    {
        if (!wait_tasks(tasks, timeout_ms))
            return false;
        if (daemon_connect_error(port) != 0)
            return false;
        return wait_log("127.0.0.1 disconnected after making", timeout_ms);
    }

    // The exit status (waitpid's), or -1 after timeout_ms.
    int wait_exit(int timeout_ms = 10000)
    {
        for (int waited = 0; !reaped && waited <= timeout_ms; waited += 10) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                this->status = status;
                break;
            }
            usleep(10 * 1000);
        }
        return reaped ? status : -1;
    }

    // Whether the process still runs.
    bool running()
    {
        int st;

        if (reaped)
            return false;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            reaped = true;
            status = st;
            return false;
        }
        return true;
    }

    // Log lines without their stamps ("advice: ..."), oldest first.
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::stringstream in(read_file(log));
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("] ");
            lines.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return lines;
    }

    TempDir dir;
    std::string log, out, err;
    pid_t pid = -1;
    int stdout_pipe = -1;
    bool reaped = false;
    int status = 0;
};

// The exit code of a waitpid status, or -1 for a process killed by a
// signal (or not reaped).
// Everything the peer sends on fd until it closes, waiting at most
// timeout_ms for each read.
inline std::string daemon_read_reply(int fd, int timeout_ms)
{
    struct timeval tv = { timeout_ms / 1000, (timeout_ms % 1000) * 1000 };
    std::string reply;
    char buffer[4096];
    ssize_t n;

    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
        reply.append(buffer, static_cast<size_t>(n));
    return reply;
}

// Whether reply begins with the status line of status.
inline bool daemon_reply_status(const std::string &reply, int status)
{
    return reply.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0;
}

inline int daemon_exit_code(int status)
{
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
