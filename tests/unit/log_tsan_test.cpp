// Rotation from many threads at once, under ThreadSanitizer: writers of the
// native and access logs fill them over and over while the log closer
// syncs and closes the full files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "logentry.h"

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

} // namespace
