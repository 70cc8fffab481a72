// A test request handler and the harness of the worker and client-pool
// tests.
//
// pong_handle_request() stands in for handle_request(): it reads one line
// per request and answers "PONG <slot>", keeping the connection alive
// unless the line is "QUIT". A few lines ask for more:
//   "FAIL"                  the transfer fails (CONN_FAILED) with a server
//                           socket that asked for keep-alive;
//   "POOL <type> <h|-> <p>" a parsed request (http://origin.test:8080, URL
//                           user "u", password "p") and a server socket
//                           with keep-alive, forward kind <type>, peer
//                           host <h> ("-" for none) and port <p>;
//   "BYPASS"                sets bypass 0x5 and permissions 0x2;
//   "STATE"                 answers "STATE <bypass> <permissions>" before
//                           the PONG line;
//   "BURN"                  spends 30 ms of the thread's CPU time.
// The server sockets are socketpairs; their far ends are kept in
// pong_far_ends so that a test can see what became of them.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "clientpool.h"
#include "conn.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "socket.h"
#include "threads.h"
#include "test_net.h"
#include "test_util.h"
#include "worker.h"

inline std::atomic<int> pong_requests{ 0 };
inline std::mutex pong_lock;
inline std::vector<int> pong_far_ends;

inline Socket *pong_server_socket()
{
    int pair[2];

    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return nullptr;
    std::lock_guard<std::mutex> hold(pong_lock);
    pong_far_ends.push_back(pair[1]);
    return new Socket(pair[0]);
}

inline void pong_handle_request(CONNECTION_T *c)
{
    char line[256];
    int n;

    pong_requests++;
    c->keepalive_client = 0;
    n = c->client->GetLine(line, sizeof(line), 5);
    if (n <= 0)
        return;
    line[strcspn(line, "\r\n")] = '\0';

    if (strcmp(line, "FAIL") == 0) {
        c->flags |= CONN_FAILED;
        c->server = pong_server_socket();
        c->keepalive_server = 1;
    } else if (strncmp(line, "POOL ", 5) == 0) {
        int type = 0, port = 0;
        char host[64] = "";
        sscanf(line + 5, "%d %63s %d", &type, host, &port);
        c->request = new HEADER();
        c->request->scheme = strdup("http");
        c->request->host = strdup("origin.test");
        c->request->port = 8080;
        c->request->url_user = strdup("u");
        c->request->url_password = strdup("p");
        c->forward_type = type;
        c->forward_host = strcmp(host, "-") != 0 ? strdup(host) : nullptr;
        c->forward_port = port;
        c->server = pong_server_socket();
        c->keepalive_server = 1;
    } else if (strcmp(line, "BYPASS") == 0) {
        c->bypass |= 0x5;
        c->permissions |= 0x2;
    } else if (strcmp(line, "BURN") == 0) {
        struct timespec start, now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        do
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) <
               30000000L);
    } else if (strcmp(line, "STATE") == 0) {
        c->client->PutSock("STATE %u %u\n", c->bypass, c->permissions);
    }

    c->client->PutSock("PONG %d\n", c->slot);
    c->keepalive_client = strcmp(line, "QUIT") != 0 ? 1 : 0;
}

// A client of the harness: the test's end of a socketpair whose other end
// is the connection's client socket.
struct PongClient {
    int fd = -1;
    CONNECTION_T *connection = nullptr;

    // A new connection record (requests 0) with the given identifier.
    explicit PongClient(uint32_t clientid)
    {
        Socket *client = socket_pair_new(&fd);
        if (client == nullptr)
            return;
        connection = connection_new();
        connection->client = client;
        connection->ip = strdup("127.0.0.1");
        connection->clientid = clientid;
    }

    ~PongClient()
    {
        if (fd != -1)
            close(fd);
    }

    bool send(const std::string &text)
    {
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // One line without its line feed; "" on time-out, "EOF" at the end of
    // the stream.
    std::string line(int timeout_ms = 5000)
    {
        std::string text;
        char byte;
        for (;;) {
            struct pollfd p = { fd, POLLIN, 0 };
            if (poll(&p, 1, timeout_ms) <= 0)
                return "";
            ssize_t n = read(fd, &byte, 1);
            if (n <= 0)
                return text.empty() ? "EOF" : text;
            if (byte == '\n')
                return text;
            text += byte;
        }
    }
};

// Threads of the process (/proc/self/task).
inline int task_count()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr)
        if (entry->d_name[0] != '.')
            n++;
    closedir(dir);
    return n;
}

// Waits until task_count() is at most count; false after timeout_ms.
inline bool task_count_settles(int count, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (task_count() <= count)
            return true;
        usleep(20 * 1000);
    }
    return task_count() <= count;
}

// Runs passes of the process-wide client pool in a thread of its own
// until stopped.
class PoolRunner {
public:
    PoolRunner() : thread([this] { run(); }) {}

    ~PoolRunner()
    {
        stop = true;
        clientpool_get()->Wakeup();
        thread.join();
    }

private:
    std::atomic<bool> stop{ false };
    std::thread thread;

    void run()
    {
        thread_test_claim(1);
        while (!stop)
            clientpool_get()->Pass();
        pthread_mutex_lock(&threadlistlock);
        thread_slot_free();
        pthread_mutex_unlock(&threadlistlock);
    }
};

// The native log file of a test, with debug lines: lines are appended to
// a temporary file that contains() searches.
class DebugLog {
public:
    DebugLog()
    {
        snprintf(path, sizeof(path), "/tmp/tallowfen-log-XXXXXX");
        int fd = mkstemp(path);
        close(fd);
        saved_level = loglevel;
        loglevel |= LOG_DEBUG;
        pthread_mutex_lock(&logfile_lock);
        snprintf(logfile, sizeof(logfile), "%s", path);
        logfd = -1;
        pthread_mutex_unlock(&logfile_lock);
    }

    ~DebugLog()
    {
        test_native_log_close();
        logfile[0] = '\0';
        loglevel = saved_level;
        unlink(path);
    }

    std::string text()
    {
        std::string all;
        char buffer[4096];
        FILE *file = fopen(path, "r");
        size_t n;
        while (file != nullptr && (n = fread(buffer, 1, sizeof(buffer), file)) > 0)
            all.append(buffer, n);
        if (file != nullptr)
            fclose(file);
        return all;
    }

    bool contains(const std::string &needle) { return text().find(needle) != std::string::npos; }

    int count(const std::string &needle)
    {
        std::string all = text();
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            n++;
        return n;
    }

private:
    char path[64];
    uint32_t saved_level;
};
