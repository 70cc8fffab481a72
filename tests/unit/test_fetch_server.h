// The canned-reply HTTP server of tests/peers/fetch_server.py, started per
// object and stopped with it, and the request heads it logged.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../peers/scripted_peer.h"
#include "test_util.h"

inline std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// The server process and the requests it logged.
class FetchServer {
public:
    // mode as fetch_server.py takes it; "master" with the directory the
    // stub reads its replies from.
    explicit FetchServer(const std::string &mode = "", const std::string &directory = "")
    {
        char name[] = "/tmp/fetch_server_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        logfile = name;
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         TALLOWFEN_SOURCE_DIR "/tests/peers/fetch_server.py",
                                         logfile};
        if (!mode.empty())
            argv.push_back(mode);
        if (!directory.empty())
            argv.push_back(directory);
        if (process.start(argv))
            port = atoi(process.line().c_str());
    }
    ~FetchServer()
    {
        process.stop();
        unlink(logfile.c_str());
    }

    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // Every request head logged: (connection number, head).
    std::vector<std::pair<int, std::string>> requests() const
    {
        std::vector<std::pair<int, std::string>> out;
        std::string text = read_file(logfile);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                break;
            std::string line = text.substr(at, end - at);
            size_t space = line.find(' ');
            out.push_back({atoi(line.c_str()), unhex(line.substr(space + 1))});
            at = end + 1;
        }
        return out;
    }

    peers::Process process;
    std::string logfile;
    int port = 0;
};

