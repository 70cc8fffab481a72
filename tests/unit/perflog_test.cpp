// The performance counters, the rows and legend of the performance log, its
// file and the /proc readers, on fixed sources.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <unistd.h>

#include "globals.h"
#include "perflog.h"
#include "test_util.h"
#include "threads.h"

namespace {

// The sources of a row.
struct timeval fake_clock = {1000, 0};
// Returned by fake_rusage; SetUp gives it 1.5 s of user and 0.25 s of system time, which a row
// prints as 1.500000, 0.250000 and their sum 1.750000.
struct rusage fake_usage;
// When set, fake_rusage fails, and the row keeps the times it last read.
bool usage_fails = false;
// Copied into the thread report; the five numbers become row fields 7 to 11 in this order: spare,
// in use, waiting, starting up, prefetching.
thread_repo_t fake_threads = {50, 4, 6, 3, 1};
// When set, fake_write returns -1 without writing, which the log reports as a failed write.
bool write_fails = false;

int fake_time(struct timeval *now, void *)
{
    *now = fake_clock;
    return 0;
}

// Fills the same broken-down time for any input (tm_year counts from 1900, tm_mon from 0), so
// every row has the same stamp and only the elapsed field follows fake_clock.
struct tm *fake_localtime(const time_t *, struct tm *out)
{
    *out = {};
    out->tm_year = 126;
    out->tm_mon = 11;
    out->tm_mday = 12;
    out->tm_hour = 19;
    return out;
}

int fake_rusage(struct rusage *usage)
{
    if (usage_fails)
        return -1;
    *usage = fake_usage;
    return 0;
}

void fake_report(thread_repo_t *repo)
{
    *repo = fake_threads;
}

// 4096-byte pages, 1000 physical and 250 available, give 1000*4096/1024 = 4000 KiB total and 250*4
// = 1000 KiB free in the row; other names get -1.
long fake_sysconf(int name)
{
    if (name == _SC_PAGESIZE)
        return 4096;
    if (name == _SC_PHYS_PAGES)
        return 1000;
    if (name == _SC_AVPHYS_PAGES)
        return 250;
    return -1;
}

ssize_t fake_write(int fd, const void *bytes, size_t count)
{
    if (write_fails)
        return -1;
    return write(fd, bytes, count);
}

// Fixture files for statm and loadavg, fixed sources, and plogfile in a
// temporary directory.
class PerfLogTest : public ::testing::Test {
protected:
    // Declared before the paths below because members initialise in declaration order and each
    // path is built from this directory.
    TempDir dir{"perflog_test"};
    std::string statm = dir.file("statm");
    std::string loadavg = dir.file("loadavg");
    std::string logpath = dir.file("perf.log");
    // Sized from plogfile, a character array; SetUp copies it here and TearDown copies it back, so
    // each test leaves the process's path as it found it.
    char saved_plogfile[sizeof(plogfile)];

    void SetUp() override
    {
        memcpy(saved_plogfile, plogfile, sizeof(plogfile));
        // statm counts pages: with 4096-byte pages, 100, 50, 20 and 10 become 400, 200, 80 and 40
        // KiB, and the library and data fields 5 and 30 become 20 and 120.
        write_file(statm, "100 50 20 10 5 30 0\n");
        // Gives loads 0.50, 0.40 and 0.30 and 2 running of 345 processes; the last number is not
        // part of the row.
        write_file(loadavg, "0.50 0.40 0.30 2/345 6789\n");
        // Every source of a row goes through perflog_calls, so the expected rows are exact on any
        // machine; TearDown puts back perflog_calls_default.
        perflog_calls = perflog_calls_t{statm.c_str(), loadavg.c_str(), fake_rusage,
                                        fake_time,     fake_localtime,  fake_report,
                                        fake_sysconf,  fake_write};
        fake_clock = {1000, 0};
        fake_usage = {};
        fake_usage.ru_utime = {1, 500000};
        fake_usage.ru_stime = {0, 250000};
        fake_threads = {50, 4, 6, 3, 1};
        usage_fails = false;
        write_fails = false;
        set_plogfile(logpath);
        // Emptied so that ring_count and ring_texts see only this test's messages.
        logbuffer_clear(log_ring());
    }
    void TearDown() override
    {
        perflog_calls = perflog_calls_default;
        memcpy(plogfile, saved_plogfile, sizeof(plogfile));
    }

    static void set_plogfile(const std::string &path)
    {
        snprintf(plogfile, sizeof(plogfile), "%s", path.c_str());
    }

    // A known first interval: 1536 bytes in and 3071 out print as 1 and 2 KiB, which shows the
    // division truncates.
    static void count_first_row(PerformanceLog &log)
    {
        log.set_connections_handled(3);
        log.set_connections_closed(2);
        log.set_requests_completed(5);
        log.set_clients_in_pool(7);
        log.set_threading_error(1);
        log.set_new_connection(8);
        log.set_connection_fail(2);
        log.set_connection_pool_hit(4);
        log.set_connection_pool_size(6);
        log.set_bytes_in(1536);
        log.set_bytes_out(3071);
        log.set_dns_hit(9);
        log.set_dns_miss(10);
        log.set_dns_fail(1);
    }
};

// Stamp, elapsed 0 (no file is open), the counters and thread figures, memory in KiB, then 21
// deltas equal to the figures because the previous row counted zero, then loads, processes and
// times. The line feed leads each row, so a written file never ends with one.
const char *const first_row =
    "\n20261212190000,0,3,2,5,7,50,4,6,3,1,1,8,2,4,6,1,2,0,0,9,10,1,4000,1000,"
    "400,200,80,40,120,20,"
    "3,2,5,7,50,4,6,3,1,1,8,2,4,6,1,2,0,0,9,10,1,"
    "0.50,0.40,0.30,2,345,1.500000,0.250000,1.750000,1.500000,0.250000,1.750000";

// Counts commas, so the legend, whose separators carry spaces, counts the same way as a row.
int fields(const std::string &row)
{
    return int(std::count(row.begin(), row.end(), ',')) + 1;
}

// Field n of a row, counted from 1 after its leading line feed.
std::string field(const std::string &row, int n)
{
    // Starts at 1 to skip the leading line feed; the last field has no comma after it, and substr
    // with npos then reaches the end.
    size_t start = 1;
    for (int i = 1; i < n; i++)
        start = row.find(',', start) + 1;
    return row.substr(start, row.find(',', start) - start);
}

TEST_F(PerfLogTest, TwoRowsOnFixedSources)
{
    PerformanceLog log;
    count_first_row(log);
    std::string row = log.Build();
    EXPECT_EQ(row, first_row);
    EXPECT_EQ(fields(row), 63);

    // the second interval: two more handled, a smaller pool, one KiB more
    // in, a thread from spare to busy, half a second of user time
    log.set_connections_handled(2);
    // Counter setters add: handled becomes 3+2 = 5 and bytes in 1536+1024 = 2560, printed as 2 KiB
    // with delta 1. The pool size replaces, 6 to 4, giving delta -2.
    log.set_connection_pool_size(4);
    log.set_bytes_in(1024);
    // Spare 50 to 49 and in use 4 to 5 give deltas -1 and 1; user time 2.0 after 1.5 gives delta
    // 0.5.
    fake_threads = {49, 5, 6, 3, 1};
    fake_usage.ru_utime = {2, 0};
    // The clock moves but elapsed stays 0, since Build alone never opens the file.
    fake_clock = {1004, 0};
    EXPECT_EQ(log.Build(),
              "\n20261212190000,0,5,2,5,7,49,5,6,3,1,1,8,2,4,4,2,2,0,0,9,10,1,4000,1000,"
              "400,200,80,40,120,20,"
              "2,0,0,0,-1,1,0,0,0,0,0,0,0,-2,1,0,0,0,0,0,0,"
              "0.50,0.40,0.30,2,345,2.000000,0.250000,2.250000,0.500000,0.000000,0.500000");
}

// 64-bit deltas are taken modulo 2^64 and printed signed.
TEST_F(PerfLogTest, DeltasWrapSigned)
{
    PerformanceLog log;
    log.set_connection_pool_size(UINT64_MAX);
    log.Build();
    log.set_connection_pool_size(1);
    std::string row = log.Build();
    // Field 16 is the outbound connection pool size and field 45 its delta.
    EXPECT_EQ(field(row, 16), "1");
    EXPECT_EQ(field(row, 45), "2");   // 1 - (2^64 - 1), modulo 2^64
}

TEST_F(PerfLogTest, LegendByteForByte)
{
    const char *copy =
        "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , Client "
        "Connections Closed , Client Transactions Handled , Client Connections in Pool , Spare "
        "Client Threads , Client Threads in Use , Client Threads in Waiting , Threads Starting "
        "up , Threads Reserved for Prefetching , Threading Errors , Outbound Connections "
        "created , Outbound Connections Failed , Outbound Connection Pool Reused , Outbound "
        "Connections in Pool , Bytes in (KBytes) , Bytes Out (KBytes) , Caching Objects "
        "Created in Memory , Caching Objects Removed from Memory , DNS Queries Reused , New DNS "
        "Queries , DNS Query failures , Total System Memory (KBytes) , Free System Memory "
        "(KBytes) , TallowFen Virtual Memory (KBytes) , TallowFen Resident Memory (KBytes) , "
        "TallowFen Shared Memory (KBytes) , TallowFen Code Memory (KBytes) , TallowFen Data "
        "Memory (KBytes) , TallowFen Library Memory (KBytes) , Connections Handled Delta , "
        "Connections Closed Delta , Transactions Handled Delta , Client Pool Delta , Spare "
        "Threads Delta , Active Threads Delta , Threads Waiting Delta , Threads Starting up "
        "Delta , Threads Prefetching Delta , Threading Errors Delta , Outbound Connections "
        "created Delta , Outbound Connections Failed Delta , Outbound Connection Pool Reused "
        "Delta , Outbound Connections in Pool Delta , Bytes in (KBytes) Delta , Bytes Out "
        "(KBytes) Delta , Caching Objects Created in Memory Delta , Caching Objects Removed "
        "from Memory Delta , DNS Queries Reused Delta , New DNS Queries Delta , DNS Query "
        "failures Delta, load avg.(1 min), load avg.(5 min), load avg.(15 min), Running "
        "Processes, Waiting Processes, User Time, System Time, Total (user + system) Time , "
        "User Time Delta , System Time Delta , Total Time Delta\n";
    // Compared byte for byte, spacing around the commas included, since the legend is written into
    // the file as is.
    EXPECT_EQ(std::string(performance_legend), copy);
    EXPECT_EQ(fields(performance_legend), 63);
}

// The descriptor of the open performance log, -1 when none is open.
int open_log_fd(const std::string &path)
{
    // Scans descriptors 3 to 1023 through /proc/self/fd; readlink puts no zero after its result,
    // so its returned length bounds the string.
    for (int fd = 3; fd < 1024; fd++) {
        char link[64], target[1024];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n > 0 && std::string(target, size_t(n)) == path)
            return fd;
    }
    return -1;
}

TEST_F(PerfLogTest, WriteTable)
{
    std::string legend = performance_legend;
    struct {
        const char *label;
        // A null leaves no file at all, while "" creates an empty one; both get the legend first.
        const char *before;   // null: no file
        bool empty_path;
        std::string expected;
    } cases[] = {
        {"new file", nullptr, false, legend + first_row},
        {"empty file", "", false, legend + first_row},
        {"file with data", "old", false, std::string("old") + first_row},
        {"no path", nullptr, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(logpath.c_str());
        if (c.before != nullptr)
            write_file(logpath, c.before);
        // With an empty path nothing is written and, as checked below, nothing is logged.
        set_plogfile(c.empty_path ? "" : logpath);
        {
            PerformanceLog log;
            count_first_row(log);
            log.Write();
            EXPECT_EQ(read_file(logpath), c.expected);
            if (!c.empty_path) {
                int fd = open_log_fd(logpath);
                ASSERT_NE(fd, -1);
                // The log's descriptor is expected to carry close-on-exec.
                EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            }
            // the row was built: the next one's deltas are 0
            std::string next = log.Build();
            // ",20," is the library memory field, just before the deltas; all zero shows Write
            // built the row and took it as the new base.
            EXPECT_NE(next.find(",20,0,0,0,0,0,"), std::string::npos) << next;
        }
        EXPECT_TRUE(ring_texts().empty());
    }
}

TEST_F(PerfLogTest, ElapsedCountsOnceTheFileIsOpen)
{
    PerformanceLog log;
    log.Write();
    // The first Write opens the file and starts elapsed; 6 s later the second row reads 6. The 18
    // characters compared are the line feed, the 14-digit stamp, a comma, the 6 and a comma.
    fake_clock = {1006, 0};
    log.Write();
    std::string text = read_file(logpath);
    size_t second = text.rfind('\n');
    EXPECT_EQ(text.substr(second, 18), "\n20261212190000,6,");
    EXPECT_NE(text.find("\n20261212190000,0,"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
}

TEST_F(PerfLogTest, UnopenablePathIsLoggedEveryRowAndRecovers)
{
    std::string sub = dir.path + "/missing";
    std::string path = sub + "/perf.log";
    set_plogfile(path);
    PerformanceLog log;

    // Each Write tries the open again and logs its failure again: two rows, two errors.
    log.Write();
    log.Write();
    EXPECT_EQ(ring_count("error: failed to open " + path), 2);

    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // Once the directory exists the next Write opens the new, empty file, writes the legend first
    // and logs nothing more.
    log.Write();
    std::string text = read_file(path);
    EXPECT_EQ(text.rfind(performance_legend, 0), 0u);
    EXPECT_EQ(ring_count("error: failed to open " + path), 2);
    unlink(path.c_str());
    rmdir(sub.c_str());
}

TEST_F(PerfLogTest, FailedWriteClosesAndTheNextRowReopens)
{
    PerformanceLog log;
    log.Write();   // legend and a row
    write_fails = true;
    // A failed write is logged once and the descriptor is closed.
    log.Write();
    EXPECT_EQ(ring_count("error: failed to write into " + logpath), 1);
    EXPECT_EQ(open_log_fd(logpath), -1);
    write_fails = false;

    fake_clock = {1010, 0};
    // Reopening a file that already holds data writes no legend, and elapsed starts again from 0
    // at the new open.
    log.Write();   // reopened: no second legend, elapsed 0 again
    std::string text = read_file(logpath);
    EXPECT_EQ(text.find(performance_legend, 1), std::string::npos);
    EXPECT_EQ(text.substr(text.rfind('\n'), 18), "\n20261212190000,0,");

    // a failure on the legend of an empty file: the next row writes it
    unlink(logpath.c_str());
    // With the file removed, the reopened file is empty, so the failing write is the legend's; the
    // later unlink clears what that attempt left, and the next Write begins with the legend again.
    write_fails = true;
    log.Write();
    EXPECT_EQ(ring_count("error: failed to write into " + logpath), 2);
    write_fails = false;
    unlink(logpath.c_str());
    log.Write();
    EXPECT_EQ(read_file(logpath).rfind(performance_legend, 0), 0u);
}

TEST_F(PerfLogTest, ProcReaders)
{
    PerformanceLog log;
    // Reads the fixture's loadavg; "2/345" is split at the slash into running and total.
    EXPECT_EQ(log.set_read_load_avg(), 1);
    EXPECT_FLOAT_EQ(log.load_1, 0.50f);
    EXPECT_FLOAT_EQ(log.load_5, 0.40f);
    EXPECT_FLOAT_EQ(log.load_15, 0.30f);
    EXPECT_EQ(log.processes_running, 2u);
    EXPECT_EQ(log.processes_total, 345u);

    struct {
        const char *content;
        int result;
        float load_1;
        uint32_t running, total;
    } loads[] = {
        {"0.1 0.2\n", 1, 0.1f, 2, 345},
        {"a b c d/e\n", 1, 0.1f, 2, 345},
        {"1 2 3 4 5\n", 1, 1.0f, 4, 345},
        {"", 0, 1.0f, 4, 345},
    };
    // The table expects 1 whenever the file has text, even text that doesn't parse, and 0 for an
    // empty file; fields that fail keep their values, e.g. "1 2 3 4 5" sets running to 4 and keeps
    // total 345 for lack of a slash.
    for (const auto &c : loads) {
        SCOPED_TRACE(c.content);
        write_file(loadavg, c.content);
        EXPECT_EQ(log.set_read_load_avg(), c.result);
        EXPECT_FLOAT_EQ(log.load_1, c.load_1);
        EXPECT_EQ(log.processes_running, c.running);
        EXPECT_EQ(log.processes_total, c.total);
    }

    statm_t kib;
    EXPECT_EQ(log.read_memory_usage(&kib), 1);
    EXPECT_EQ(kib.size, 400u);
    EXPECT_EQ(kib.data, 120u);
    const char *garbage[] = {"", "12 3", "letters", "1 2 3 4 5 6 x"};
    // Empty, short, non-numeric and partly non-numeric statm texts each return 0.
    for (const char *content : garbage) {
        write_file(statm, content);
        EXPECT_EQ(log.read_memory_usage(&kib), 0) << content;
    }
    std::string row = log.Build();
    // After the last unparsable statm the six process memory fields print 0, right after the free
    // memory of 1000.
    EXPECT_NE(row.find(",1000,0,0,0,0,0,0,"), std::string::npos) << row;
}

TEST_F(PerfLogTest, MissingSourcesKeepThePreviousFigures)
{
    PerformanceLog log;
    log.Build();
    unlink(loadavg.c_str());
    // With neither source answering, the row repeats the previous loads and times with zero time
    // deltas, and the 9 s put into fake_usage never reaches it.
    usage_fails = true;
    fake_usage.ru_utime = {9, 0};
    std::string row = log.Build();
    EXPECT_NE(row.find(",0.50,0.40,0.30,2,345,1.500000,0.250000,1.750000,"
                       "0.000000,0.000000,0.000000"),
              std::string::npos)
        << row;
    EXPECT_EQ(log.set_read_load_avg(), 0);
}

TEST_F(PerfLogTest, SettersAddExceptThePoolSizes)
{
    using setter = void (PerformanceLog::*)(uint64_t);
    using getter = uint64_t (PerformanceLog::*)();
    struct {
        const char *name;
        setter set;
        getter get;
        bool stores;
    } cases[] = {
        {"connections_closed", &PerformanceLog::set_connections_closed,
         &PerformanceLog::get_connections_closed, false},
        {"new_connection", &PerformanceLog::set_new_connection,
         &PerformanceLog::get_new_connection, false},
        {"connection_fail", &PerformanceLog::set_connection_fail,
         &PerformanceLog::get_connection_fail, false},
        {"dns_hit", &PerformanceLog::set_dns_hit, &PerformanceLog::get_dns_hit, false},
        {"dns_miss", &PerformanceLog::set_dns_miss, &PerformanceLog::get_dns_miss, false},
        {"dns_fail", &PerformanceLog::set_dns_fail, &PerformanceLog::get_dns_fail, false},
        {"bytes_in", &PerformanceLog::set_bytes_in, &PerformanceLog::get_bytes_in, false},
        {"bytes_out", &PerformanceLog::set_bytes_out, &PerformanceLog::get_bytes_out, false},
        {"connections_handled", &PerformanceLog::set_connections_handled,
         &PerformanceLog::get_connections_handled, false},
        {"threading_error", &PerformanceLog::set_threading_error,
         &PerformanceLog::get_threading_error, false},
        {"connection_pool_hit", &PerformanceLog::set_connection_pool_hit,
         &PerformanceLog::get_connection_pool_hit, false},
        {"requests_completed", &PerformanceLog::set_requests_completed,
         &PerformanceLog::get_requests_completed, false},
        {"cache_mmaps_created", &PerformanceLog::set_cache_mmaps_created,
         &PerformanceLog::get_cache_mmaps_created, false},
        {"cache_mmaps_deleted", &PerformanceLog::set_cache_mmaps_deleted,
         &PerformanceLog::get_cache_mmaps_deleted, false},
        {"clients_in_pool", &PerformanceLog::set_clients_in_pool,
         &PerformanceLog::get_clients_in_pool, true},
        {"connection_pool_size", &PerformanceLog::set_connection_pool_size,
         &PerformanceLog::get_connection_pool_size, true},
    };
    PerformanceLog log;
    // Each setter gets 9 then 2^40: adders end at 2^40+9 and the two pool sizes at 2^40, so the
    // values are held in 64 bits.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        (log.*c.set)(9);
        (log.*c.set)(uint64_t(1) << 40);
        EXPECT_EQ((log.*c.get)(), c.stores ? uint64_t(1) << 40 : (uint64_t(1) << 40) + 9);
    }
}

TEST_F(PerfLogTest, PerformanceCountersAddAndReplace)
{
    PerformanceLog log;

    log.set_bytes_in(5);
    log.set_bytes_in(7);
    log.set_connection_fail(1);
    log.set_clients_in_pool(9);
    log.set_clients_in_pool(3);
    log.set_connection_pool_size(4);
    log.set_bytes_out(uint64_t(1) << 40);
    log.set_bytes_out(1);

    EXPECT_EQ(log.get(PERF_BYTES_IN), 12u);
    EXPECT_EQ(log.get(PERF_CONNECTION_FAIL), 1u);
    EXPECT_EQ(log.get(PERF_CLIENTS_IN_POOL), 3u);
    EXPECT_EQ(log.get(PERF_CONNECTION_POOL_SIZE), 4u);
    EXPECT_EQ(log.get(PERF_BYTES_OUT), (uint64_t(1) << 40) + 1);
    EXPECT_EQ(log.get(PERF_DNS_FAIL), 0u);
    // An index equal to PERF_COUNTERS reads 0.
    EXPECT_EQ(log.get(PERF_COUNTERS), 0u);

    log.reset();
    EXPECT_EQ(log.get(PERF_BYTES_IN), 0u);
}

TEST(PerfLog, PerformanceLogExistsBeforeConstruction)
{
    // performance_log is usable without any fixture; earlier tests may already have counted, so
    // the check is relative to the value read first.
    ASSERT_NE(performance_log, nullptr);
    uint64_t before = performance_log->get(PERF_REQUESTS_COMPLETED);
    performance_log->set_requests_completed(1);
    EXPECT_EQ(performance_log->get(PERF_REQUESTS_COMPLETED), before + 1);
    EXPECT_EQ(performance_log->get_requests_completed(), before + 1);
}

}  // namespace
