// The native log: putlog's line, its routing to the ring, standard output
// and the native log file, the file's rotation, and the ring itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compat.h"
#include "log.h"
#include "socket.h"
#include "test_util.h"
#include "threads.h"
#include "test_threads.h"

namespace {

// Reports whether stat() succeeds on the path, so a path that cannot be reached counts as missing.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Splits the text into lines that keep their '\n'. A last piece with no newline is kept as it is,
// and empty content gives no lines. For example, "a\nb" becomes {"a\n", "b"}.
std::vector<std::string> split_lines(const std::string &content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// "2024 01 31 12:00:00 [0] " is 24 characters with client identifier 0.
const size_t STAMP = 24;

// The text after "YYYY mm dd HH:MM:SS [id] ", or "?" when the line does not
// start with a well-formed stamp.
std::string after_stamp(const std::string &line)
{
    // In this pattern each 'd' stands for one decimal digit and every other character must match
    // exactly, up to and including the '['.
    static const char shape[] = "dddd dd dd dd:dd:dd [";
    size_t i;

    for (i = 0; shape[i] != '\0'; i++) {
        if (i >= line.size())
            return "?";
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return "?";
    }
    // Marks where the identifier's digits begin. The identifier must have at least one digit and
    // be followed by "] ".
    size_t digits = i;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i])))
        i++;
    // If i has not moved past digits, there was no identifier. compare() also fails when the line
    // ends before "] ", so "...[12" gives "?".
    if (i == digits || line.compare(i, 2, "] ") != 0)
        return "?";
    return line.substr(i + 2);
}

// Ring lines, newest first, without stamp; checks the links both ways.
std::vector<std::string> ring_texts_checked()
{
    // Walks from newest to oldest under the read lock. Each entry's newer link must point at the
    // entry visited just before it, the last one visited must be the ring's oldest, and the count
    // must match. An empty ring therefore needs both ends null and a count of 0.
    std::vector<std::string> texts;
    LOGBUFFER *ring = log_ring();
    LOGBUFFER_ENTRY *newer = nullptr;
    int count = 0;

    pthread_rwlock_rdlock(&ring->lock);
    for (LOGBUFFER_ENTRY *e = ring->newest; e != nullptr; e = e->older) {
        EXPECT_EQ(e->newer, newer);
        texts.push_back(after_stamp(e->text));
        newer = e;
        count++;
    }
    EXPECT_EQ(ring->oldest, newer);
    EXPECT_EQ(ring->count, count);
    pthread_rwlock_unlock(&ring->lock);
    return texts;
}

// Gives each test its own temporary directory with native.log inside it. The capture is started
// and putlog is pointed at that file.
class Log : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        char tmpl[] = "/tmp/log_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/native.log";
        // 134217727 is 2^27 - 1, so every category bit below debug (134217728) is set. Debug and
        // verify (268435456) are left out.
        log_capture.start(134217727);
        // use_file() closes any open descriptor before setting the name. This ensures the first
        // line opens this test's file and not one left over from an earlier test.
        use_file(true);
        // 52428800 bytes is 50 MiB. Tests lower this to force rotation, and TearDown puts it back.
        LOG_SIZE_LIMIT = 52428800;
        PROCESS_OLD_LOGS = 0;
        // A created file's mode is masked by the umask. Mask 022 leaves 0640 unchanged for the
        // mode check in FileIsAppendedAndCloseOnExec.
        umask(022);
    }

    void TearDown() override
    {
        // Closes the descriptor and clears the name before the directory is removed, so no later
        // test writes into a deleted path.
        close_file();
        logfile[0] = '\0';
        LOG_SIZE_LIMIT = 52428800;
        // EnfileWhileOpeningTheLog replaces open64_call. Restoring the whole table here undoes
        // that even when the test stops early at an ASSERT.
        compat_calls = compat_calls_default;
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    void close_file()
    {
        // After the descriptor is set to -1, the next putlog opens the file at logfile again. That
        // is how tests start a fresh file after an unlink.
        if (logfd != -1)
            close(logfd);
        logfd = -1;
    }

    void use_file(bool on)
    {
        close_file();
        // An empty name means no file at all. The "no log file" routing case relies on this, and
        // standard output and the ring still get the line.
        snprintf(logfile, sizeof(logfile), "%s", on ? path.c_str() : "");
    }

    std::string dir, path;
};

// ---------------------------------------------------------------------------
// Routing of one line

struct RouteCase {
    const char *name;
    int category;
    uint32_t level;
    bool with_file;
    std::string text;
    // expected text after the stamp; "" = nothing arrives there
    std::string file;
    std::string out;
    std::string ring;
};

TEST_F(Log, RoutingTable)
{
    const uint32_t DEFAULT = 134217727;
    // Each case logs one text and names what must arrive where. Cache and warning lines reach only
    // the ring when their bit is off. Category 0 (advice) arrives everywhere even at level 0.
    // Debug reaches the file and standard output but never the ring. A text's own newline is not
    // doubled.
    const RouteCase cases[] = {
        { "debug off", LOG_DEBUG, DEFAULT, true, "d", "", "", "" },
        { "debug on", LOG_DEBUG, DEFAULT | LOG_DEBUG, true, "d", "debug: d\n", "debug: d\n", "" },
        { "cache at level 0", LOG_CACHE, 0, true, "c", "", "", "cache: c" },
        { "always at level 0", LOG_ALWAYS, 0, true, "a", "advice: a\n", "advice: a\n", "advice: a" },
        { "own newline", LOG_ALWAYS, DEFAULT, true, "n\n", "advice: n\n", "advice: n\n",
          "advice: n\n" },
        { "error selected", LOG_ERROR, LOG_ERROR, true, "e", "error: e\n", "error: e\n", "error: e" },
        { "warning not selected", LOG_WARNING, LOG_ERROR, true, "w", "", "", "warning: w" },
        { "no log file", LOG_ALWAYS, DEFAULT, false, "f", "", "advice: f\n", "advice: f" },
        { "verify not in default", LOG_VERIFY, DEFAULT, true, "v", "", "", "verify: v" },
        { "empty text", LOG_ALWAYS, DEFAULT, true, "", "advice: \n", "advice: \n", "advice: " },
    };

    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first lets the exists() check below tell "nothing written" apart from
        // "written empty".
        unlink(path.c_str());
        use_file(c.with_file);
        logbuffer_clear(log_ring());
        loglevel = c.level;
        // With daemonize cleared, putlog also copies the line to standard output. It is set back
        // to 1 right after the capture.
        daemonize = 0;

        testing::internal::CaptureStdout();
        putlog(c.category, "%s", c.text.c_str());
        // Standard output is buffered. Flushing before GetCapturedStdout makes sure the captured
        // text holds the line.
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        daemonize = 1;

        std::string file = read_file(path);
        EXPECT_EQ(exists(path), !c.file.empty());
        // after_stamp() turns an empty string into "?". This guard maps "nothing arrived" to "" so
        // it can match the table's empty field.
        EXPECT_EQ(file.empty() ? "" : after_stamp(file), c.file);
        EXPECT_EQ(out.empty() ? "" : after_stamp(out), c.out);

        std::vector<std::string> ring = ring_texts_checked();
        if (c.ring.empty()) {
            EXPECT_TRUE(ring.empty());
        } else {
            EXPECT_EQ(ring, std::vector<std::string>{ c.ring });
        }
    }
}

// daemonize is not cleared here, so the line must reach the file while standard output stays
// empty.
TEST_F(Log, DaemonWritesNothingToStdout)
{
    testing::internal::CaptureStdout();
    putlog(LOG_ALWAYS, "quiet");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(after_stamp(read_file(path)), "advice: quiet\n");
}

TEST_F(Log, LongTextIsCut)
{
    std::string text(10000, 'a');
    putlog(LOG_ALWAYS, "%s", text.c_str());

    std::string file = read_file(path);
    // The file line is cut to LOG_LINE_MAX - 1 bytes including its newline. That is 8190 bytes of
    // line plus the '\n', which leaves 8190 - 24 - 8 = 8158 'a's after "advice: ".
    ASSERT_EQ(file.size(), static_cast<size_t>(LOG_LINE_MAX - 1));
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(after_stamp(file),
              "advice: " + std::string(LOG_LINE_MAX - 2 - STAMP - 8, 'a') + "\n");

    std::vector<std::string> ring = ring_texts_checked();
    ASSERT_EQ(ring.size(), 1u);
    // The ring copy has the same 8190 bytes but no newline.
    EXPECT_EQ(ring[0].size() + STAMP, static_cast<size_t>(LOG_LINE_MAX - 2));

    // a cut text that ended in a newline keeps just the one the line gets
    text = std::string(9000, 'b') + "\n";
    // The 9000 'b's are cut like the 'a's, so the text's own newline falls past the bound. The
    // line gets only the added newline, and the file grows by exactly one more full line.
    putlog(LOG_ALWAYS, "%s", text.c_str());
    EXPECT_EQ(read_file(path).size(), 2u * (LOG_LINE_MAX - 1));
}

// ---------------------------------------------------------------------------
// The exact bytes of a line

std::string stamp_at(time_t when)
{
    // Formats a time the way the log stamps it: 19 characters, "YYYY mm dd HH:MM:SS", in local
    // time.
    struct tm tm;
    char text[64];
    localtime_r(&when, &tm);
    strftime(text, sizeof(text), "%Y %m %d %H:%M:%S", &tm);
    return text;
}

// The line that line should be: the stamp of a second between before and
// after, then tail. Both come from time(), which reads a coarse clock that
// lags the log's own (gettimeofday) by up to a tick: a line stamped just
// past a second's edge may come before time() has reached that second, so
// the second after `after` counts too.
std::string stamped(const std::string &line, time_t before, time_t after, const std::string &tail)
{
    // Tries every second from before to after + 1 against the line's first 19 bytes. For example,
    // with before = after = 100, seconds 100 and 101 are tried.
    for (time_t t = before; t <= after + 1; t++) {
        if (line.compare(0, 19, stamp_at(t)) == 0)
            return stamp_at(t) + tail;
    }
    // When no second matches, the stamp of after is returned anyway, so the EXPECT_EQ that follows
    // fails with both strings shown.
    return stamp_at(after) + tail;
}

struct BytesCase {
    const char *name;
    int category;
    uint32_t clientid;
    // Each case's lambda captures nothing, so it converts to this plain function pointer. It gets
    // the case's category so that one table column drives both the call and the prefix.
    void (*call)(int category);
    // the bytes after "[id] " up to the newline putlog adds (or the text's own)
    std::string text;
};

const char LONG_URL_HEAD[] = "http://www.example.com/";

// A null string the compiler cannot see at the call.
const char *volatile no_text = nullptr;

// The text of a line that is cut: 8190 bytes of line at most.
std::string cut_to(const std::string &head, const std::string &text, size_t stamp_id)
{
    // stamp_id is the 19-byte time plus " [id] ". For client 123456 that is 19 + 10 = 29, which
    // leaves 8190 - 29 - 13 = 8148 bytes of URL after "request: GET ".
    size_t room = LOG_LINE_MAX - 2 - stamp_id - head.size();
    return head + text.substr(0, room);
}

// Client 4294967295 checks that the identifier prints unsigned. Category 3 is not a single
// category, so it gets no prefix. A byte 0 from %c stays in the file but ends the line on standard
// output and in the ring.
const BytesCase bytes_cases[] = {
    { "request line of a hit", LOG_REQUEST, 17,
      [](int c) { putlog(c, "%s %s", "GET", "http://www.example.com/a?b=%20c&d=%s"); },
      "request: GET http://www.example.com/a?b=%20c&d=%s" },
    { "cache hit", LOG_CACHE, 17,
      [](int c) { putlog(c, "hit: %s", "http://www.example.com/index.html"); },
      "cache: hit: http://www.example.com/index.html" },
    { "FTP", LOG_CACHE, 4294967295u,
      [](int c) { putlog(c, "ftp: [IP:%s] create: %s", "10.1.2.3", "ftp://ftp.example.org/pub/x.tgz"); },
      "cache: ftp: [IP:10.1.2.3] create: ftp://ftp.example.org/pub/x.tgz" },
    { "disconnect", LOG_NETWORK, 0,
      [](int c) { putlog(c, "%s disconnected after making %d requests", "::1", 12); },
      "network: ::1 disconnected after making 12 requests" },
    { "integers at their bounds", LOG_ALWAYS, 1,
      [](int c) {
          // Every length modifier is given its extreme value. The line must match what printf
          // gives, for example LLONG_MIN as -9223372036854775808.
          putlog(c, "%d %d %i %u %u %ld %lu %lld %llu %zu %zd", INT_MIN, INT_MAX, -7, 0u,
                 4294967295u, -9223372036854775807L - 1, 18446744073709551615UL,
                 -1LL, 18446744073709551615ULL, static_cast<size_t>(-1), static_cast<ssize_t>(-2));
      },
      "advice: -2147483648 2147483647 -7 0 4294967295 -9223372036854775808 "
      "18446744073709551615 -1 18446744073709551615 18446744073709551615 -2" },
    { "characters and percent", LOG_ALWAYS, 1,
      [](int c) { putlog(c, "%c%c 100%% %s%%", 'x', '"', "done"); },
      "advice: x\" 100% done%" },
    { "a null string", LOG_ERROR, 1,
      [](int c) { putlog(c, "[%s] in %s", no_text, "f"); },
      "error: [(null)] in f" },
    { "widths, flags and precisions", LOG_ALWAYS, 1,
      [](int c) {
          // Checks widths, '-', '0', '#', '+' and ' ' flags, '*' widths and precisions, and h/hh
          // sizes, for integers, strings, pointers and doubles alike.
          putlog(c, "%5d|%-5d|%05d|%.3s|%x|%X|%o|%#x|%+d|% d|%*d|%.*s|%-4s|%6.2f|%p|%hd|%hhu|%e|%g",
                 42, 42, 42, "abcdef", 255u, 255u, 8u, 255u, 3, 3, 4, 7, 2, "xyz", "ab", 3.14159,
                 reinterpret_cast<void *>(0x1234), static_cast<short>(-3),
                 static_cast<unsigned char>(200), 1.5, 0.25);
      },
      "advice:    42|42   |00042|abc|ff|FF|10|0xff|+3| 3|   7|xy|ab  |  3.14|0x1234|-3|200|"
      "1.500000e+00|0.25" },
    { "control and high bytes pass unchanged", LOG_HEADER, 1,
      [](int c) { putlog(c, "%s", "a\tb\rc\x7f\x01 \xc3\xa9\xff"); },
      "header: a\tb\rc\x7f\x01 \xc3\xa9\xff" },
    { "a byte 0 from %c", LOG_ALWAYS, 1,
      [](int c) { putlog(c, "a%cb", 0); },
      std::string("advice: a\0b", 11) },
    { "empty text", LOG_WARNING, 1, [](int c) { putlog(c, "%s", ""); }, "warning: " },
    { "own newline", LOG_ALWAYS, 1, [](int c) { putlog(c, "%s\n", "end"); }, "advice: end\n" },
    { "no prefix", 3, 1, [](int c) { putlog(c, "odd %s", "category"); }, "odd category" },
    { "long URL cut at the bound", LOG_REQUEST, 123456,
      [](int c) { putlog(c, "%s %s", "GET", (LONG_URL_HEAD + std::string(9000, 'u')).c_str()); },
      cut_to("request: GET ", LONG_URL_HEAD + std::string(9000, 'u'), 19 + 10) },
    { "number cut in its middle", LOG_ALWAYS, 1,
      [](int c) { putlog(c, "%s%d", std::string(8190 - STAMP - 8 - 3, 'n').c_str(), 123456); },
      "advice: " + std::string(8190 - STAMP - 8 - 3, 'n') + "123" },
    { "text that just fits", LOG_ALWAYS, 1,
      [](int c) { putlog(c, "%s", std::string(8190 - STAMP - 8, 'f').c_str()); },
      "advice: " + std::string(8190 - STAMP - 8, 'f') },
    { "own newline that just fits", LOG_ALWAYS, 1,
      [](int c) { putlog(c, "%s\n", std::string(8190 - STAMP - 8 - 1, 'f').c_str()); },
      "advice: " + std::string(8190 - STAMP - 8 - 1, 'f') + "\n" },
    { "own newline cut off", LOG_ALWAYS, 1,
      [](int c) { putlog(c, "%s\n", std::string(8190 - STAMP - 8, 'f').c_str()); },
      "advice: " + std::string(8190 - STAMP - 8, 'f') },
};

// Each line reaches the file, standard output and the ring byte for byte:
// stamp, client identifier, prefix and text, cut at the bound.
TEST_F(Log, LineBytesTable)
{
    // For each case: a fresh file, no open descriptor, an empty ring and the case's client
    // identifier. The line's bytes are then checked in all three places.
    for (const BytesCase &c : bytes_cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        close_file();
        logbuffer_clear(log_ring());
        // The identifier set here is what the line shows in brackets. Resetting it to 0 afterwards
        // keeps the 24-byte STAMP right for later tests.
        thread_set_clientid(c.clientid);
        daemonize = 0;

        // before and after bracket the call, so stamped() can accept the one second the line was
        // written in.
        time_t before = time(nullptr);
        testing::internal::CaptureStdout();
        c.call(c.category);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        time_t after = time(nullptr);
        daemonize = 1;
        thread_set_clientid(0);

        std::string file = read_file(path);
        std::string head = " [" + std::to_string(c.clientid) + "] ";
        // putlog adds a newline only when the kept text does not already end in one. "own newline
        // cut off" loses its '\n' to the cut, so it gets the added one.
        std::string tail = head + c.text + (c.text.empty() || c.text.back() != '\n' ? "\n" : "");
        std::string want = stamped(file, before, after, tail);
        EXPECT_EQ(file, want);
        EXPECT_LE(file.size(), static_cast<size_t>(LOG_LINE_MAX - 1));
        // standard output gets the line as a C string
        EXPECT_EQ(out, want.substr(0, strlen(want.c_str())));

        // the ring holds the line without the newline putlog adds, up to a byte 0
        std::string ring_want = want.substr(0, strlen(want.c_str()));
        // The ring holds the line with the added newline dropped. The min keeps an earlier cut at
        // a byte 0: for "a\0b" the byte-0 cut is the shorter and wins, and for a plain line size -
        // 1 drops the '\n'.
        if (c.text.empty() || c.text.back() != '\n')
            ring_want = want.substr(0, std::min(want.size() - 1, ring_want.size()));
        LOGBUFFER *ring = log_ring();
        pthread_rwlock_rdlock(&ring->lock);
        // ASSERT stops this case before newest is read if the line never reached the ring.
        ASSERT_NE(ring->newest, nullptr);
        EXPECT_EQ(std::string(ring->newest->text), ring_want);
        pthread_rwlock_unlock(&ring->lock);
    }
}

// Lines raised inside the log go to standard error in the same shape, with
// the client identifier of the thread's last line.
TEST_F(Log, NestedLineBytes)
{
    // putlog records client 99 as the thread's last identifier. Setting 0 afterwards shows that
    // log_stderr uses the recorded 99, not the current id.
    thread_set_clientid(99);
    putlog(LOG_ALWAYS, "first");
    thread_set_clientid(0);

    time_t before = time(nullptr);
    testing::internal::CaptureStderr();
    // This is the shape of the system error line that EnfileWhileOpeningTheLog expects on standard
    // error.
    log_stderr(LOG_ERROR, "[system: %s:%d:%s], in %s", "open64", 23, "Too many", "s_open64");
    log_stderr(LOG_CACHE, "%s\n", "own newline");
    std::string err = testing::internal::GetCapturedStderr();
    time_t after = time(nullptr);

    // Each line keeps its newline, so the text that already ended in '\n' must still give just two
    // lines.
    std::vector<std::string> lines = split_lines(err);
    ASSERT_EQ(lines.size(), 2u) << err;
    std::string tail = " [99] error: [system: open64:23:Too many], in s_open64\n";
    EXPECT_EQ(lines[0], stamped(lines[0], before, after, tail));
    tail = " [99] cache: own newline\n";
    EXPECT_EQ(lines[1], stamped(lines[1], before, after, tail));
}

// ---------------------------------------------------------------------------
// Categories

struct CategoryCase {
    int value;
    const char *prefix;
    const char *word;  // -d word, null when -d offers none
    uint32_t level;    // a level that selects the category
};

// Rows run in bit order; value 0 has level 0 because advice arrives at any level. The final row,
// 3, covers a value made of two bits: it has no prefix and no word.
const CategoryCase category_cases[] = {
    { 0, "advice: ", nullptr, 0 },
    { 1, "request: ", "requests", 1 },
    { 2, "network: ", "network", 2 },
    { 4, "url filter: ", "url filtering", 4 },
    { 8, "header: ", "header filtering", 8 },
    { 16, "mime filter: ", "mime filtering", 16 },
    { 32, "cookie filter: ", "cookie filtering", 32 },
    { 64, "redirect: ", "redirections", 64 },
    { 128, "template: ", "templates", 128 },
    { 256, "keyword filter: ", "keyword filtering", 256 },
    { 512, "rewriting: ", "rewriting", 512 },
    { 1024, "limits: ", "limits", 1024 },
    { 2048, "cache: ", "caching", 2048 },
    { 4096, "prefetch: ", "prefetching", 4096 },
    { 8192, "ICP: ", "ICP", 8192 },
    { 16384, "forwarding: ", "forwarding", 16384 },
    { 32768, "sync: ", "config syncronization", 32768 },
    { 65536, "antivirus: ", "antivirus", 65536 },
    { 131072, "external: ", "external parsers", 131072 },
    { 262144, "ICAP: ", "ICAP", 262144 },
    { 524288, "dnsbl: ", "DNS blacklist", 524288 },
    { 1048576, "URL blacklist: ", "URL blacklist", 1048576 },
    { 2097152, "URL command: ", "URL commands", 2097152 },
    { 4194304, "module: ", "modules", 4194304 },
    { 8388608, "security: ", "security", 8388608 },
    { 16777216, "warning: ", "warnings", 16777216 },
    { 33554432, "error: ", "errors", 33554432 },
    { 67108864, "profiles: ", "profiles", 67108864 },
    { 134217728, "debug: ", "debug", 134217728 },
    { 268435456, "verify: ", nullptr, 268435456 },
    { 3, "", nullptr, 1 },
};

TEST_F(Log, CategoryTable)
{
    // That is thirty rows for the categories in log_categories plus the extra row for 3.
    ASSERT_EQ(sizeof(category_cases) / sizeof(category_cases[0]), 31u);
    static const std::regex stamp(R"(^\d{4} \d\d \d\d \d\d:\d\d:\d\d \[\d+\] )");
    time_t before = time(nullptr);

    for (const CategoryCase &c : category_cases) {
        SCOPED_TRACE(c.value);
        // log_prefix is checked against the table first, then the same prefix must appear in the
        // file line.
        EXPECT_STREQ(log_prefix(c.value), c.prefix);

        unlink(path.c_str());
        close_file();
        logbuffer_clear(log_ring());

        // selected: the file gets prefix and text
        loglevel = c.level;
        putlog(c.value, "selected %d", c.value);
        std::string file = read_file(path);
        EXPECT_TRUE(std::regex_search(file, stamp)) << file;
        EXPECT_EQ(after_stamp(file), std::string(c.prefix) + "selected " +
                                         std::to_string(c.value) + "\n");

        // not selected (every other bit set): only category 0 still arrives
        loglevel = ~static_cast<uint32_t>(c.value);
        putlog(c.value, "other");
        std::vector<std::string> lines = split_lines(read_file(path));
        EXPECT_EQ(lines.size(), c.value == 0 ? 2u : 1u);

        // the ring takes every line but debug ones, whatever the level
        EXPECT_EQ(ring_texts_checked().size(), c.value == LOG_DEBUG ? 0u : 2u);
    }

    // the time stamp is local time, now
    std::string line = read_file(path);
    struct tm tm = {};
    ASSERT_NE(strptime(line.c_str(), "%Y %m %d %H:%M:%S", &tm), nullptr);
    // -1 lets mktime work out daylight saving for the parsed local time, so the stamp converts
    // back to the right second.
    tm.tm_isdst = -1;
    time_t stamped = mktime(&tm);
    // One second of slack on each side covers the coarse time() against the log's own clock.
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, time(nullptr) + 1);
}

TEST_F(Log, DebugWordsTable)
{
    // The first thirty table rows must match log_categories row for row, in order. Row 3 is not in
    // that list.
    ASSERT_EQ(log_categories_count, 30);
    for (int i = 0; i < log_categories_count; i++) {
        const CategoryCase &c = category_cases[i];
        SCOPED_TRACE(c.value);
        EXPECT_EQ(log_categories[i].value, static_cast<uint32_t>(c.value));
        EXPECT_STREQ(log_categories[i].prefix, c.prefix);
        if (c.word == nullptr) {
            EXPECT_EQ(log_categories[i].word, nullptr);
        } else {
            EXPECT_STREQ(log_categories[i].word, c.word);
        }
    }
}

// ---------------------------------------------------------------------------
// The ring

struct RingStep {
    char op;  // 'a' add a line, 'r' resize, 'c' clear
    int value;
};

struct RingCase {
    const char *name;
    std::vector<RingStep> steps;
    std::vector<std::string> newest_first;
    int capacity;
};

TEST_F(Log, RingTable)
{
    // Resizing to 0 empties the ring, and later lines are dropped until it grows again. A negative
    // size changes neither the lines nor the capacity. Clear keeps the capacity, and shrinking
    // keeps the newest lines.
    const RingCase cases[] = {
        { "fourth drops first", { { 'r', 3 }, { 'a', 1 }, { 'a', 2 }, { 'a', 3 }, { 'a', 4 } },
          { "4", "3", "2" }, 3 },
        { "resize to 1 keeps newest", { { 'a', 1 }, { 'a', 2 }, { 'a', 3 }, { 'r', 1 } },
          { "3" }, 1 },
        { "resize to 0 empties and stops", { { 'a', 1 }, { 'r', 0 }, { 'a', 2 } }, {}, 0 },
        { "resize back on", { { 'r', 0 }, { 'a', 1 }, { 'r', 2 }, { 'a', 2 } }, { "2" }, 2 },
        { "negative changes nothing", { { 'r', 2 }, { 'a', 1 }, { 'a', 2 }, { 'r', -1 } },
          { "2", "1" }, 2 },
        { "clear keeps capacity", { { 'r', 2 }, { 'a', 1 }, { 'c', 0 }, { 'a', 2 }, { 'a', 3 },
                                    { 'a', 4 } },
          { "4", "3" }, 2 },
        { "grow keeps lines", { { 'r', 2 }, { 'a', 1 }, { 'a', 2 }, { 'r', 5 }, { 'a', 3 } },
          { "3", "2", "1" }, 5 },
    };

    LOGBUFFER *ring = log_ring();
    for (const RingCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the default capacity and an empty ring, whatever the previous case
        // left behind.
        logbuffer_resize(ring, LOGBUFFER_CAPACITY);
        logbuffer_clear(ring);

        for (const RingStep &s : c.steps) {
            if (s.op == 'a')
                putlog(LOG_ALWAYS, "%d", s.value);
            else if (s.op == 'r')
                logbuffer_resize(ring, s.value);
            else
                logbuffer_clear(ring);
        }

        std::vector<std::string> want;
        for (const std::string &w : c.newest_first)
            want.push_back("advice: " + w);
        EXPECT_EQ(ring_texts_checked(), want);
        // Checks the capacity too, because several cases check that clear or a negative size
        // leaves it alone.
        EXPECT_EQ(ring->capacity, c.capacity);
    }
    // Restores the default capacity for tests that run after this one.
    logbuffer_resize(ring, LOGBUFFER_CAPACITY);
}

// ---------------------------------------------------------------------------
// The native log file

TEST_F(Log, FileIsAppendedAndCloseOnExec)
{
    {
        std::ofstream old(path);
        old << "old line\n";
    }
    chmod(path.c_str(), 0600);

    putlog(LOG_ALWAYS, "new");
    std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line\n");
    EXPECT_EQ(after_stamp(lines[1]), "advice: new\n");
    // logsize counts the bytes already in the file as well as the new line, so rotation measures
    // the whole file.
    EXPECT_EQ(logsize, static_cast<int64_t>(read_file(path).size()));
    ASSERT_NE(logfd, -1);
    // FD_CLOEXEC keeps the log descriptor out of programs started with exec.
    EXPECT_TRUE(fcntl(logfd, F_GETFD) & FD_CLOEXEC);

    // a fresh file is made with mode 0640
    close_file();
    unlink(path.c_str());
    putlog(LOG_ALWAYS, "fresh");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The umask of 022 set in SetUp leaves the 0640 creation mode whole.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Log, RotationAfterTheLineThatReachesTheLimit)
{
    // 100 bytes, limit 150: each line is STAMP + "advice: " + 9 + "\n" = 42
    {
        std::ofstream old(path);
        old << std::string(99, 'o') << "\n";
    }
    std::string keep = dir + "/kept.log";
    // The hard link keeps the old contents readable after rotation removes native.log.
    ASSERT_EQ(link(path.c_str(), keep.c_str()), 0);
    LOG_SIZE_LIMIT = 150;

    putlog(LOG_ALWAYS, "line 0001");  // 142
    EXPECT_TRUE(exists(path));
    putlog(LOG_ALWAYS, "line 0002");  // 184: rotated
    // The second line takes the file from 142 to 184 bytes, past 150. It is written first, and
    // then the file is rotated away.
    EXPECT_FALSE(exists(path));
    // Rotation also closes the descriptor, so the next line opens a new file.
    EXPECT_EQ(logfd, -1);

    std::vector<std::string> old = split_lines(read_file(keep));
    ASSERT_EQ(old.size(), 3u);
    EXPECT_EQ(after_stamp(old.back()), "advice: line 0002\n");

    // The first line after rotation creates native.log again, holding only that line.
    putlog(LOG_ALWAYS, "line 0003");
    std::vector<std::string> fresh = split_lines(read_file(path));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(after_stamp(fresh[0]), "advice: line 0003\n");
}

TEST_F(Log, ReachingTheLimitExactlyRotates)
{
    putlog(LOG_ALWAYS, "x");
    // one is the size of a single "advice: x" line on a file that was empty.
    int64_t one = logsize;
    close_file();
    // Closing and unlinking lets the next putlog start a fresh, empty file.
    unlink(path.c_str());

    // With the limit at exactly two lines, the first line stays under it and the second lands on
    // it. Reaching the limit, not only passing it, rotates.
    LOG_SIZE_LIMIT = static_cast<int>(2 * one);
    putlog(LOG_ALWAYS, "x");
    EXPECT_TRUE(exists(path));
    putlog(LOG_ALWAYS, "x");
    EXPECT_FALSE(exists(path));
}

// ---------------------------------------------------------------------------
// A held line

TEST_F(Log, HeldLineIsWrittenWithTheNextLine)
{
    // The next line is held back: it reaches neither the ring nor the file until another line or a
    // flush comes.
    log_hold();
    putlog(LOG_CACHE, "hit: u");
    EXPECT_EQ(ring_texts_checked().size(), 0u);
    EXPECT_EQ(read_file(path), "");
    // The held line goes out before the new one, so the file shows them in the order they were
    // logged.
    putlog(LOG_REQUEST, "GET u");
    // both, in order, in the ring (newest first) and in the file
    std::vector<std::string> ring = ring_texts_checked();
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[0], "request: GET u");
    EXPECT_EQ(ring[1], "cache: hit: u");
    std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_stamp(lines[0]), "cache: hit: u\n");
    EXPECT_EQ(after_stamp(lines[1]), "request: GET u\n");
    // logsize covers both lines written together.
    EXPECT_EQ(logsize, static_cast<int64_t>(read_file(path).size()));

    // only one line is held: the next goes out at once
    putlog(LOG_REQUEST, "third");
    EXPECT_EQ(split_lines(read_file(path)).size(), 3u);

    // two lines linked at once into a ring of one keep the newest
    logbuffer_resize(log_ring(), 1);
    log_hold();
    putlog(LOG_CACHE, "a");
    putlog(LOG_CACHE, "b");
    EXPECT_EQ(ring_texts_checked(), std::vector<std::string>{"cache: b"});
    logbuffer_resize(log_ring(), LOGBUFFER_CAPACITY);
}

TEST_F(Log, FlushWritesTheHeldLineAndEndsTheHold)
{
    struct Case {
        const char *name;
        // Each case ends the hold in a different way: directly, or through a write on a Socket.
        std::function<void()> flush;
    };
    const Case cases[] = {
        {"flush", [] { log_hold_flush(); }},
        {"a socket send",
         [] {
             int pair[2];
             // The socket pair gives the Socket a live peer, so Write really sends its byte.
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
             {
                 Socket s(pair[0]);
                 EXPECT_EQ(s.Write("x", 1), 1);
             }
             // Closing the peer after the Socket's scope ends its lifetime; only the write matters
             // for the log.
             close(pair[1]);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close_file();
        unlink(path.c_str());
        log_hold();
        putlog(LOG_CACHE, "held");
        EXPECT_FALSE(exists(path));
        // The flush must write the held line to the file and the ring, and end the hold.
        c.flush();
        std::vector<std::string> lines = split_lines(read_file(path));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(after_stamp(lines[0]), "cache: held\n");
        ASSERT_FALSE(ring_texts_checked().empty());
        EXPECT_EQ(ring_texts_checked()[0], "cache: held");
        // After the flush the hold is over, so this line goes out at once as the second line.
        putlog(LOG_CACHE, "next");
        EXPECT_EQ(split_lines(read_file(path)).size(), 2u);
    }
    // a flush with nothing held writes nothing
    log_hold();
    log_hold_flush();
    EXPECT_EQ(split_lines(read_file(path)).size(), 2u);
}

TEST_F(Log, HeldLineThatFillsTheLogIsRotatedBeforeTheNext)
{
    putlog(LOG_ALWAYS, "size");
    // "held" and "next" are as long as "size", so each later line is also one byte count long.
    int64_t one = logsize;
    close_file();
    std::string keep = dir + "/kept.log";
    {
        std::ofstream old(path);
        old << "o\n";
    }
    ASSERT_EQ(link(path.c_str(), keep.c_str()), 0);
    // the held line reaches the limit, the next one alone would not
    LOG_SIZE_LIMIT = static_cast<int>(2 + one);

    log_hold();
    putlog(LOG_ALWAYS, "held");  // reaches the limit on its own
    // The held line is written and rotated away before "next" is written. That leaves the kept
    // file with "o" and "held" and a fresh file with "next".
    putlog(LOG_ALWAYS, "next");
    std::vector<std::string> old = split_lines(read_file(keep));
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(after_stamp(old[1]), "advice: held\n");
    std::vector<std::string> fresh = split_lines(read_file(path));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(after_stamp(fresh[0]), "advice: next\n");
}

TEST_F(Log, LimitZeroNeverRotates)
{
    // A limit of 0 turns rotation off: all 100 lines stay in one file.
    LOG_SIZE_LIMIT = 0;
    for (int i = 0; i < 100; i++)
        putlog(LOG_ALWAYS, "line %d", i);
    EXPECT_EQ(split_lines(read_file(path)).size(), 100u);
}

TEST_F(Log, SparseThreeGigabyteLogIsRotatedByFirstLine)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    // ftruncate makes a sparse file of 3 GiB. That is past what a 32-bit size can hold and past
    // the limit set below.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(3) << 30), 0);
    close(fd);

    // 2147483647 is INT_MAX, the largest limit that fits in the int.
    LOG_SIZE_LIMIT = 2147483647;
    putlog(LOG_ALWAYS, "first");
    // The first line already finds the file over the limit, so it is rotated away and the
    // descriptor closed.
    ASSERT_FALSE(exists(path));
    EXPECT_EQ(logfd, -1);

    // The next line creates a fresh file holding only itself.
    putlog(LOG_ALWAYS, "second");
    EXPECT_EQ(after_stamp(read_file(path)), "advice: second\n");
}

// ---------------------------------------------------------------------------
// Threads

const int THREADS = 32;
const int LINES = 10000;

void *log_lines(void *arg)
{
    // The thread number travels in the pointer argument and becomes the "thread %d" of each line.
    int t = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    ThreadSlot slot;
    for (int i = 0; i < LINES; i++)
        putlog(LOG_ALWAYS, "thread %d line %d", t, i);
    return nullptr;
}

TEST_F(Log, ThirtyTwoThreadsWriteWholeLines)
{
    // No rotation, so all 320000 lines can be counted in one file.
    LOG_SIZE_LIMIT = 0;
    pthread_t threads[THREADS];
    for (int t = 0; t < THREADS; t++)
        ASSERT_EQ(pthread_create(&threads[t], nullptr, log_lines,
                                 reinterpret_cast<void *>(static_cast<intptr_t>(t))),
                  0);
    for (int t = 0; t < THREADS; t++)
        pthread_join(threads[t], nullptr);

    std::vector<std::string> lines = split_lines(read_file(path));
    // Every line from every thread must be present: 32 * 10000.
    ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));

    // next[t] is the line number expected next from thread t. It checks that each thread's lines
    // are whole and in the order that thread wrote them.
    std::vector<int> next(THREADS, 0);
    int bad = 0;
    for (const std::string &line : lines) {
        std::string text = after_stamp(line);
        int t = -1, i = -1, end = 0;
        // %n gives how far sscanf read. It must reach the end of the text, so a line with anything
        // after "line N\n" counts as bad.
        if (sscanf(text.c_str(), "advice: thread %d line %d\n%n", &t, &i, &end) != 2 ||
            static_cast<size_t>(end) != text.size() || t < 0 || t >= THREADS || next[t] != i) {
            // Only the first five bad lines are reported, to keep the output short.
            if (bad++ < 5)
                ADD_FAILURE() << "bad line: " << line;
            continue;
        }
        next[t]++;
    }
    EXPECT_EQ(bad, 0);
    for (int t = 0; t < THREADS; t++)
        EXPECT_EQ(next[t], LINES) << t;

    std::vector<std::string> ring = ring_texts_checked();
    // After 320000 lines the ring must be exactly full, and its links must still check out both
    // ways.
    EXPECT_EQ(ring.size(), static_cast<size_t>(LOGBUFFER_CAPACITY));
    EXPECT_EQ(log_ring()->count, LOGBUFFER_CAPACITY);
}

// ---------------------------------------------------------------------------
// Lines raised while putlog opens its own file

int enfile_left;

// Fails with ENFILE while enfile_left is above 0, counting down each time. After that it calls the
// default open64.
int fake_open64(const char *file, int flags, mode_t mode)
{
    if (enfile_left > 0) {
        enfile_left--;
        errno = ENFILE;
        return -1;
    }
    return compat_calls_default.open64_call(file, flags, mode);
}

TEST_F(Log, EnfileWhileOpeningTheLog)
{
    // The fake stays in place only for this test; TearDown restores compat_calls.
    compat_calls.open64_call = fake_open64;

    // twice: both nested lines go to standard error, the file stays closed
    enfile_left = 2;
    testing::internal::CaptureStderr();
    putlog(LOG_ALWAYS, "first");
    std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> nested = split_lines(err);
    ASSERT_EQ(nested.size(), 2u) << err;
    EXPECT_EQ(after_stamp(nested[0]),
              "error: failure opening file descriptor, attempting to free resources\n");
    EXPECT_EQ(after_stamp(nested[1]),
              "error: [system: open64:23:Too many open files in system], in s_open64, "
              "failed to open file " + path + "\n");
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(logfd, -1);
    // The line still reaches the ring even though the file could not be opened.
    EXPECT_EQ(ring_texts_checked(), std::vector<std::string>{ "advice: first" });

    // once: the retry opens the file and the line arrives
    enfile_left = 1;
    testing::internal::CaptureStderr();
    putlog(LOG_ALWAYS, "second");
    err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(split_lines(err).size(), 1u) << err;
    EXPECT_EQ(after_stamp(err),
              "error: failure opening file descriptor, attempting to free resources\n");
    EXPECT_EQ(after_stamp(read_file(path)), "advice: second\n");
}

}  // namespace
