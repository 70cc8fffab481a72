// Helpers the unit tests share: whole files, a temporary directory, the
// capture and texts of the log ring, owned heap strings and the set-up of
// a death-test statement.
//
// Each test file is its own binary; these are inline so that a file pays
// only for what it uses.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "logentry.h"

extern "C" void __lsan_disable() __attribute__((weak));

// Heavy volumes (records, operations) are divided by this in a sanitizer
// build, where each costs several times more, so that a test reaches the
// bound it checks with less work and holds on a loaded machine.
#ifdef __SANITIZE_ADDRESS__
constexpr int TEST_VOLUME_DIVISOR = 10;
#else
constexpr int TEST_VOLUME_DIVISOR = 1;
#endif

// Closes a log's file under its lock; the next line written opens the
// file by its name again.
inline void test_log_file_close(pthread_mutex_t *lock, int *fd)
{
    pthread_mutex_lock(lock);
    if (*fd != -1)
        close(*fd);
    *fd = -1;
    pthread_mutex_unlock(lock);
}

// The native log's file.
inline void test_native_log_close()
{
    test_log_file_close(&logfile_lock, &logfd);
}

// The access and extended record files.
inline void test_records_close()
{
    test_log_file_close(&slogfile_lock, &slogfd);
    test_log_file_close(&elogfile_lock, &elogfd);
}

// Descriptors open in the process (-1 without /proc).
inline int open_descriptors()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (readdir(dir) != nullptr)
        n++;
    closedir(dir);
    return n;
}

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The lines of text without their newlines (a last line without one too).
inline std::vector<std::string> text_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Replaces the content of a file.
inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A temporary directory "/tmp/<prefix>.XXXXXX", removed with its files
// (not subdirectories) when the object goes.
class TempDir {
public:
    explicit TempDir(const char *prefix)
    {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data());
    }
    ~TempDir()
    {
        for (const std::string &name : entries())
            unlink(file(name.c_str()).c_str());
        rmdir(path.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const char *name) const { return path + "/" + name; }

    // Names in the directory, without "." and "..", in directory order.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        DIR *dir = opendir(path.c_str());
        struct dirent *e;
        while (dir && (e = readdir(dir)) != nullptr) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        if (dir)
            closedir(dir);
        return names;
    }

    std::string path;
};

// The log ring as a test reads it, as a member of the test's fixture.
// start(), called in SetUp() after any set-up whose lines the test does not
// want, saves the log level, daemonize and the native log's name; sets the
// level (the current one when none is given); keeps lines off standard
// output and out of any native log file; and empties the ring at its full
// capacity. The end of the object gives the three back and empties the
// ring again.
class LogCapture {
public:
    LogCapture() = default;
    ~LogCapture()
    {
        if (!started)
            return;
        loglevel = saved_level;
        daemonize = saved_daemonize;
        memcpy(logfile, saved_logfile, sizeof(logfile));
        logbuffer_clear(log_ring());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void start() { start(loglevel); }

    void start(uint32_t level)
    {
        if (!started) {
            saved_level = loglevel;
            saved_daemonize = daemonize;
            memcpy(saved_logfile, logfile, sizeof(logfile));
            started = true;
        }
        loglevel = level;
        daemonize = 1;
        logfile[0] = '\0';
        logbuffer_resize(log_ring(), LOGBUFFER_CAPACITY);
        logbuffer_clear(log_ring());
    }

private:
    bool started = false;
    uint32_t saved_level = 0;
    int saved_daemonize = 1;
    char saved_logfile[sizeof(logfile)] = "";
};

// Ring lines, newest first, from after the "[id] " of the stamp.
inline std::vector<std::string> ring_texts()
{
    std::vector<std::string> texts;
    LOGBUFFER *ring = log_ring();

    pthread_rwlock_rdlock(&ring->lock);
    for (LOGBUFFER_ENTRY *e = ring->newest; e != nullptr; e = e->older) {
        const char *text = strstr(e->text, "] ");
        texts.push_back(text != nullptr ? text + 2 : e->text);
    }
    pthread_rwlock_unlock(&ring->lock);
    return texts;
}

// How many ring lines are exactly this text.
inline int ring_count(const std::string &text)
{
    int n = 0;
    for (const std::string &line : ring_texts())
        if (line == text)
            n++;
    return n;
}

// How many ring lines, stamp included, contain this text.
inline int ring_lines_with(const std::string &text)
{
    int n = 0;
    LOGBUFFER *ring = log_ring();

    pthread_rwlock_rdlock(&ring->lock);
    for (LOGBUFFER_ENTRY *e = ring->oldest; e != nullptr; e = e->newer)
        if (strstr(e->text, text.c_str()) != nullptr)
            n++;
    pthread_rwlock_unlock(&ring->lock);
    return n;
}

// Owns a heap string returned by the code under test.
struct Text {
    char *s;
    explicit Text(char *p) : s(p) {}
    ~Text() { free(s); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    std::string str() const { return s ? std::string(s) : std::string("(null)"); }
};

// Inside a death statement: log lines go to standard error, where the
// death test looks for them.
inline void die_loudly()
{
    if (__lsan_disable)
        __lsan_disable();
    daemonize = 0;
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
}

// Runs a statement that must end in a fatal stop, with the log lines on
// standard error where the death test can see them.
inline void fatal_child(void (*body)())
{
    if (__lsan_disable != nullptr)
        __lsan_disable();
    daemonize = 0;
    dup2(STDERR_FILENO, STDOUT_FILENO);
    body();
}
