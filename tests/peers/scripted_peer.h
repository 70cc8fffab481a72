// Peers the network tests start themselves: the python3 scripted peer
// (scripted_peer.py, next to this file) and any other program run as a
// child process (danted, microsocks). Each is started by the test and
// stopped by the destructor at the latest; all listen on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../unit/test_net.h"

namespace peers {

// A free TCP port on 127.0.0.1 (bound and released at once).
inline int free_port()
{
    return loopback_free_port(SOCK_STREAM);
}

// Whether a TCP connection to 127.0.0.1:port succeeds.
inline bool port_open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A child process; its standard output is readable through out_fd.
class Process {
public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() { stop(); }

    bool start(const std::vector<std::string> &argv)
    {
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(pipefd[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(pipefd[1]);
        out_fd = pipefd[0];
        return pid > 0;
    }

    // One line of its standard output (without the line feed), "" on a
    // time-out or end. The default wait only detects a peer that never
    // speaks: a peer's start on a busy machine takes seconds.
    std::string line(int timeout_ms = 30000)
    {
        std::string text;
        char c;
        struct pollfd p = { out_fd, POLLIN, 0 };
        while (poll(&p, 1, timeout_ms) == 1 && read(out_fd, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }

    // Waits for the exit; true when it ended by itself in time.
    bool wait(int timeout_ms = 10000)
    {
        for (int waited = 0; pid > 0 && waited < timeout_ms; waited += 10) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            usleep(10000);
        }
        return pid <= 0;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (!wait(3000)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            pid = -1;
        }
        if (out_fd >= 0)
            close(out_fd);
        out_fd = -1;
    }

    pid_t pid = -1;
    int out_fd = -1;
};

// The python3 scripted peer: one connection, a list of steps, and every
// byte it received.
class ScriptedPeer {
public:
    explicit ScriptedPeer(const std::vector<std::string> &steps)
    {
        char name[] = "/tmp/scripted_peer_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        outfile = name;
        std::vector<std::string> argv = {
            "/usr/bin/python3", std::string(TALLOWFEN_SOURCE_DIR) + "/tests/peers/scripted_peer.py",
            outfile
        };
        argv.insert(argv.end(), steps.begin(), steps.end());
        if (process.start(argv))
            port = atoi(process.line().c_str());
    }

    ~ScriptedPeer() { unlink(outfile.c_str()); }

    // Waits for the script to end; the bytes received, in hex.
    std::string received(int timeout_ms = 10000)
    {
        process.wait(timeout_ms);
        std::string hex;
        FILE *f = fopen(outfile.c_str(), "r");
        if (f == nullptr)
            return hex;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
            hex.append(buffer, n);
        fclose(f);
        return hex;
    }

    Process process;
    std::string outfile;
    int port = 0;
};

}  // namespace peers
