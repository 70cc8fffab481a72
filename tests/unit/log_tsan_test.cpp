// Rotation from many threads at once, under ThreadSanitizer: writers of the
// native and access logs fill them over and over while the log closer
// syncs and closes the full files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "logentry.h"
#include "logqueue.h"

#include "test_threads.h"
#include "test_util.h"

namespace {

// Counts of each number found after marker in text; a number is the
// digits that follow it.
void count_marked(const std::string &text, const std::string &marker,
                  std::map<long, int> *counts)
{
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1))
        (*counts)[strtol(text.c_str() + at + marker.size(), nullptr, 10)]++;
}

// Four writers put 400 access records and 400 native lines each into logs
// rotated every few kilobytes (moved aside, -j 2), while the closer runs.
// Every record and line is found exactly once across the current and the
// moved files, whole.
TEST(LogTsan, WritersRotateWhileTheCloserSyncs)
{
    const int writers = 4;
    const int records = 400 / TEST_VOLUME_DIVISOR;
    TempDir dir("log_tsan_test");
    LogCapture capture;
    capture.start();
    snprintf(slogfile, sizeof(slogfile), "%s", dir.file("access.log").c_str());
    snprintf(logfile, sizeof(logfile), "%s", dir.file("native.log").c_str());
    LOG_SIZE_LIMIT = 4096;
    PROCESS_OLD_LOGS = 2;

    // The closer waits for descriptors for ever; it ends with the process.
    std::thread(log_closer_thread, nullptr).detach();
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; t++) {
        threads.emplace_back([t, records] {
            ThreadSlot slot;
            for (int i = 0; i < records; i++) {
                long n = 100000 + t * 10000 + i;
                LogEntry entry;
                entry.size = static_cast<uint32_t>(n);
                entry.Write();
                putlog(LOG_ALWAYS, "record #%ld#", n);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    log_closer_drain();

    std::map<long, int> access, native;
    size_t files = 0;
    for (const std::string &name : dir.entries()) {
        std::string text = read_file(dir.file(name.c_str()));
        files++;
        if (name.find("access.log") != std::string::npos)
            count_marked(text, " ", &access);
        else
            count_marked(text, "record #", &native);
    }
    EXPECT_GT(files, 4u) << "both logs were rotated";
    for (int t = 0; t < writers; t++) {
        for (int i = 0; i < records; i++) {
            long n = 100000 + t * 10000 + i;
            EXPECT_EQ(access[n], 1) << n;
            EXPECT_EQ(native[n], 1) << n;
        }
    }

    test_records_close();
    test_native_log_close();
    slogfile[0] = '\0';
    LOG_SIZE_LIMIT = 52428800;
    PROCESS_OLD_LOGS = 0;
}

// The moved native logs and the current one in the order they were
// written: "<stamp>-native.log", then the same stamp with ".1", ".2", ...
std::vector<std::string> native_files_in_order(const TempDir &dir)
{
    std::vector<std::pair<std::pair<std::string, long>, std::string>> keyed;
    for (const std::string &name : dir.entries()) {
        size_t at = name.find("native.log");
        if (at == std::string::npos)
            continue;
        std::string stamp = at == 0 ? "~" : name.substr(0, at);
        long suffix = 0;
        if (name.size() > at + 11 && name[at + 10] == '.')
            suffix = strtol(name.c_str() + at + 11, nullptr, 10);
        keyed.push_back({{stamp, suffix}, name});
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> names;
    for (const auto &entry : keyed)
        names.push_back(entry.second);
    return names;
}

// The text of writer t's line i: its length varies with both.
std::string native_text(int t, int i)
{
    return "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
           std::string(static_cast<size_t>((t * 37 + i * 11) % 300), static_cast<char>('a' + t));
}

// Six writers put lines of varying length into a native log rotated every
// 2 KiB, every other line held and written with the next in one write,
// while a seventh fills the log with 1,500-byte lines. Across the moved
// files and the current one, in the order they were written, every line is
// found exactly once, whole, and each writer's lines in the order it wrote
// them.
TEST(LogTsan, LinesStayWholeAndInOrderAcrossRotations)
{
    const int writers = 6;
    const int lines = 600 / TEST_VOLUME_DIVISOR;
    const int filler = writers;
    TempDir dir("log_tsan_order");
    LogCapture capture;
    capture.start();
    snprintf(logfile, sizeof(logfile), "%s", dir.file("native.log").c_str());
    LOG_SIZE_LIMIT = 2048;
    PROCESS_OLD_LOGS = 2;

    std::thread(log_closer_thread, nullptr).detach();
    std::vector<std::thread> threads;
    for (int t = 0; t <= writers; t++) {
        threads.emplace_back([t, lines, filler] {
            ThreadSlot slot;
            for (int i = 0; i < lines; i++) {
                if (t == filler) {
                    putlog(LOG_ALWAYS, "writer %d line %d %s", t, i, std::string(1500, 'z').c_str());
                    continue;
                }
                if (i % 2 == 0)
                    log_hold();
                putlog(LOG_ALWAYS, "%s", native_text(t, i).c_str());
            }
            log_hold_flush();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    log_closer_drain();

    std::vector<int> next(writers + 1, 0);
    int bad = 0;
    std::vector<std::string> names = native_files_in_order(dir);
    EXPECT_GT(names.size(), 10u) << "the log was rotated";
    for (const std::string &name : names) {
        std::string text = read_file(dir.file(name.c_str()));
        EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
        for (const std::string &line : text_lines(text)) {
            size_t at = line.find("advice: writer ");
            int t = -1, i = -1;
            if (at != std::string::npos)
                sscanf(line.c_str() + at, "advice: writer %d line %d", &t, &i);
            bool whole = t >= 0 && t <= writers && i == next[t] &&
                         line.substr(at + 8) == (t == filler ? "writer " + std::to_string(t) +
                                                                   " line " + std::to_string(i) +
                                                                   " " + std::string(1500, 'z')
                                                             : native_text(t, i));
            if (!whole) {
                if (bad++ < 5)
                    ADD_FAILURE() << name << ": " << line.substr(0, 120);
                continue;
            }
            next[t]++;
        }
    }
    EXPECT_EQ(bad, 0);
    for (int t = 0; t <= writers; t++)
        EXPECT_EQ(next[t], lines) << "writer " << t;

    test_native_log_close();
    logfile[0] = '\0';
    LOG_SIZE_LIMIT = 52428800;
    PROCESS_OLD_LOGS = 0;
}

// The access record of writer t's line i is told by its size.
long writer_record(int t, int i)
{
    return 100000 + t * 10000 + i;
}

// Six threads log through the three writer threads while the native and
// access logs are rotated every 2 KiB; the logs are drained (as at a stop)
// while they still log, and what they log after that is written as it
// comes. Across every file, in the order written, each native line and
// access record is found exactly once, whole, and each thread's in the
// order it logged them; the extended log holds every request.
TEST(LogTsan, QueuedLinesStayWholeAndInOrderThroughRotationsAndTheStop)
{
    const int writers = 6;
    const int lines = 600 / TEST_VOLUME_DIVISOR;
    TempDir dir("log_tsan_queue");
    LogCapture capture;
    capture.start();
    snprintf(logfile, sizeof(logfile), "%s", dir.file("native.log").c_str());
    snprintf(slogfile, sizeof(slogfile), "%s", dir.file("access.log").c_str());
    snprintf(elogfile, sizeof(elogfile), "%s", dir.file("extended").c_str());
    LOG_SIZE_LIMIT = 2048;
    PROCESS_OLD_LOGS = 2;

    std::thread(log_closer_thread, nullptr).detach();
    for (logqueue_t *queue :
         {&log_native_queue, &logentry_access_queue, &logentry_extended_queue})
        std::thread(logqueue_thread, queue).detach();
    std::atomic<int> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; t++) {
        threads.emplace_back([t, lines, &logged] {
            ThreadSlot slot;
            for (int i = 0; i < lines; i++) {
                LogEntry entry;
                entry.size = static_cast<uint32_t>(writer_record(t, i));
                entry.Write();
                entry.apache_Write();
                if (i % 2 == 0)
                    log_hold();
                putlog(LOG_ALWAYS, "%s", native_text(t, i).c_str());
                logged++;
            }
            log_hold_flush();
        });
    }
    // the stop comes half-way
    while (logged.load() < writers * lines / 2)
        std::this_thread::yield();
    log_writers_drain();
    for (std::thread &thread : threads)
        thread.join();
    log_closer_drain();

    std::vector<int> next(writers, 0);
    int bad = 0;
    std::vector<std::string> names = native_files_in_order(dir);
    EXPECT_GT(names.size(), 10u) << "the native log was rotated";
    for (const std::string &name : names) {
        for (const std::string &line : text_lines(read_file(dir.file(name.c_str())))) {
            size_t at = line.find("advice: writer ");
            int t = -1, i = -1;
            if (at != std::string::npos)
                sscanf(line.c_str() + at, "advice: writer %d line %d", &t, &i);
            if (t < 0 || t >= writers || i != next[t] || line.substr(at + 8) != native_text(t, i)) {
                if (bad++ < 5)
                    ADD_FAILURE() << name << ": " << line.substr(0, 120);
                continue;
            }
            next[t]++;
        }
    }
    EXPECT_EQ(bad, 0);
    for (int t = 0; t < writers; t++)
        EXPECT_EQ(next[t], lines) << "native lines of writer " << t;

    // access records (told by their size, the fifth field): each writer's
    // in order across the files in the order written; extended records:
    // each once
    std::vector<std::pair<std::pair<std::string, long>, std::string>> keyed;
    std::map<long, int> extended;
    for (const std::string &name : dir.entries()) {
        if (name.find("extended") != std::string::npos)
            count_marked(read_file(dir.file(name.c_str())), " ", &extended);
        size_t at = name.find("access.log");
        if (at == std::string::npos)
            continue;
        long suffix = name.size() > at + 11 ? strtol(name.c_str() + at + 11, nullptr, 10) : 0;
        keyed.push_back({{at == 0 ? "~" : name.substr(0, at), suffix}, name});
    }
    std::sort(keyed.begin(), keyed.end());
    EXPECT_GT(keyed.size(), 4u) << "the access log was rotated";
    std::vector<int> records(writers, 0);
    for (const auto &file : keyed) {
        for (const std::string &line : text_lines(read_file(dir.file(file.second.c_str())))) {
            if (line.empty() || line[0] == '#')
                continue;
            long n = 0;
            sscanf(line.c_str(), "%*s %*s %*s %*s %ld", &n);
            int t = static_cast<int>((n - 100000) / 10000);
            if (t < 0 || t >= writers || n != writer_record(t, records[t])) {
                if (bad++ < 5)
                    ADD_FAILURE() << file.second << ": " << line.substr(0, 120);
                continue;
            }
            records[t]++;
        }
    }
    EXPECT_EQ(bad, 0);
    for (int t = 0; t < writers; t++) {
        EXPECT_EQ(records[t], lines) << "access records of writer " << t;
        for (int i = 0; i < lines; i++)
            EXPECT_EQ(extended[writer_record(t, i)], 1) << writer_record(t, i);
    }

    test_records_close();
    test_native_log_close();
    logfile[0] = '\0';
    slogfile[0] = '\0';
    elogfile[0] = '\0';
    LOG_SIZE_LIMIT = 52428800;
    PROCESS_OLD_LOGS = 0;
}

} // namespace
