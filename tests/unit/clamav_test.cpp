// The ClamAV scanner: which connections are held and scanned, the page it
// refuses with, and the exchange with the daemon, played in process by a
// fake daemon (control listener, data listener) that answers each row's
// script: the clean and infected results, every failure the daemon can
// cause (each passing the body with its lines), the INSTREAM fallback and
// the time limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "clamav.h"
#include "filebuf.h"
#include "logentry.h"

#include "test_cache.h"
#include "test_filters.h"

namespace {

// How long the fake daemon waits for anything before it gives up.
constexpr int FAKE_WAIT_MS = 5000;

// True only when poll reports the one descriptor ready. A timeout (0) or an error (-1) gives
// false, so every reader below stops after FAKE_WAIT_MS of silence instead of blocking the daemon
// thread. A peer that has closed also counts as readable, and the read that follows returns 0 to
// end the caller's loop.
bool fake_readable(int fd, int ms = FAKE_WAIT_MS)
{
    struct pollfd p = { fd, POLLIN, 0 };
    return poll(&p, 1, ms) == 1;
}

// One line through its line feed ("" at the end of the stream or after
// the wait).
std::string fake_line(int fd)
{
    std::string line;
    char c;
    // Reads one byte at a time so nothing past the line feed is taken from the socket. This
    // matters for INSTREAM: after the command line, the chunk bytes must still be there for
    // chunks() to read.
    while (fake_readable(fd) && read(fd, &c, 1) == 1) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

// Exactly n bytes (fewer at the end of the stream or after the wait).
std::string fake_bytes(int fd, size_t n)
{
    std::string bytes;
    char block[65536];
    while (bytes.size() < n && fake_readable(fd)) {
        // Each read is capped at the block size. For n = 200000 the reads ask for 65536, 65536,
        // 65536 and then 3392 bytes.
        size_t want = n - bytes.size() < sizeof(block) ? n - bytes.size() : sizeof(block);
        ssize_t r = read(fd, block, want);
        // End of stream or an error returns the short string as it is. chunks() detects that by
        // comparing the size.
        if (r <= 0)
            break;
        bytes.append(block, static_cast<size_t>(r));
    }
    return bytes;
}

// Everything until the other end closes.
std::string fake_all(int fd)
{
    std::string bytes;
    char block[65536];
    // Stops at the peer's close or after FAKE_WAIT_MS with nothing new. A scanner that goes quiet
    // but keeps the socket open yields only what arrived before the wait ran out.
    while (fake_readable(fd)) {
        ssize_t r = read(fd, block, sizeof(block));
        if (r <= 0)
            break;
        bytes.append(block, static_cast<size_t>(r));
    }
    return bytes;
}

// A close that resets the connection.
void fake_reset(int fd)
{
    // l_onoff 1 with l_linger 0 makes close() send a reset instead of an orderly end. The rows use
    // this so the scanner sees a connection error, which the tables expect to draw a read or write
    // advice line.
    struct linger l = { 1, 0 };
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

int fake_accept(int listener)
{
    // Waits for a pending connection first, so a scanner that never connects leads to -1 after the
    // wait rather than an accept that blocks forever.
    if (!fake_readable(listener))
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The fake daemon: a control listener on 127.0.0.1 (or a local socket),
// a data listener on 127.0.0.1, and a thread that serves the control
// connections one after the other with the row's script, until the test
// ends it. It keeps the command of every control connection, and the body
// each STREAM data connection or INSTREAM stream brought.
class FakeClamd {
public:
    // A script gets the daemon, the control descriptor with the command line already read, and
    // that command. serve() never closes the descriptor, so every script here closes or resets it
    // itself.
    typedef std::function<void(FakeClamd &, int control, const std::string &command)> Script;

    explicit FakeClamd(const std::string &local = "")
    {
        data_listener = loopback_listener(&data_port);
        if (local.empty()) {
            control_listener = loopback_listener(&control_port);
            return;
        }
        struct sockaddr_un a;
        memset(&a, 0, sizeof(a));
        a.sun_family = AF_UNIX;
        // snprintf cuts a path too long for sun_path and always ends it with a NUL. On this branch
        // control_port stays 0.
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", local.c_str());
        control_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(control_listener, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        listen(control_listener, 4);
    }

    ~FakeClamd()
    {
        // Stops and joins the serving thread before the listeners are closed, so serve() never
        // polls a closed descriptor.
        stop();
        close(control_listener);
        close(data_listener);
    }

    void start(Script run)
    {
        // script is stored before the thread is created. Creating the thread orders that store
        // before serve() reads it, so script needs no lock.
        script = run;
        thread = std::thread([this] { serve(); });
    }

    void stop()
    {
        // serve() polls with a 20 ms timeout and checks done between connections, but a script
        // that is running must return first. A script blocked in fake_all can hold the join for up
        // to FAKE_WAIT_MS, and the script that never reads loops on done so that stop() ends it.
        done = true;
        if (thread.joinable())
            thread.join();
    }

    // The row scripts' steps.
    void send(int fd, const std::string &text) { send_all(fd, text); }
    std::string data_accept()
    {
        // Takes one data connection and reads it to its close. If the scanner never connects, the
        // marker string is what bodies_get shows.
        int fd = fake_accept(data_listener);
        if (fd < 0)
            return "(no data connection)";
        std::string bytes = fake_all(fd);
        close(fd);
        return bytes;
    }
    // The INSTREAM chunks up to the one of length 0.
    std::string chunks(int fd)
    {
        std::string body;
        for (;;) {
            // INSTREAM frames each chunk as a 4-byte length in network order followed by that many
            // bytes, and a length of 0 ends the stream. For example, "abc" sent as one chunk is 00
            // 00 00 03 'a' 'b' 'c' and then 00 00 00 00. A stream that ends before the zero length
            // is marked "(cut)".
            std::string head = fake_bytes(fd, 4);
            if (head.size() != 4)
                return body + "(cut)";
            uint32_t length;
            // memcpy avoids an unaligned read from the string's bytes, and ntohl turns network
            // order into host order.
            memcpy(&length, head.data(), 4);
            length = ntohl(length);
            if (length == 0)
                return body;
            body += fake_bytes(fd, length);
        }
    }

    void body_add(const std::string &bytes)
    {
        // The serving thread appends while the test may read. Both sides take the lock, and each
        // getter returns a copy.
        std::lock_guard<std::mutex> hold(lock);
        bodies.push_back(bytes);
    }
    std::vector<std::string> commands_get()
    {
        std::lock_guard<std::mutex> hold(lock);
        return commands;
    }
    std::vector<std::string> bodies_get()
    {
        std::lock_guard<std::mutex> hold(lock);
        return bodies;
    }

    int control_port = 0;
    int data_port = 0;
    // Also read by scripts running on the serving thread, which is why it is atomic.
    std::atomic<bool> done{false};   // set by stop()

private:
    void serve()
    {
        while (!done) {
            struct pollfd p = { control_listener, POLLIN, 0 };
            // A short poll keeps the loop checking done about every 20 ms while no scanner
            // connects.
            if (poll(&p, 1, 20) != 1)
                continue;
            int control = accept4(control_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (control < 0)
                continue;
            // The command is read and recorded before the script runs. A scanner that sends
            // nothing within the wait is recorded as "".
            std::string command = fake_line(control);
            {
                std::lock_guard<std::mutex> hold(lock);
                commands.push_back(command);
            }
            // Scripts run on this thread one connection at a time. A second control connection
            // waits in the backlog until the current script returns.
            script(*this, control, command);
        }
    }

    int control_listener = -1;
    int data_listener = -1;
    Script script;
    std::thread thread;
    std::mutex lock;
    std::vector<std::string> commands;   // guarded by lock
    std::vector<std::string> bodies;     // guarded by lock
};

// Scripts shared by the rows.
FakeClamd::Script stream_answer(const std::string &result)
{
    // The STREAM exchange: announce the data port, read the body until the scanner closes the data
    // connection, then send the result. Because data_accept reads to the close, the result goes
    // out only after the scanner has finished sending the body.
    return [result](FakeClamd &d, int control, const std::string &) {
        d.send(control, "PORT " + std::to_string(d.data_port) + "\n");
        d.body_add(d.data_accept());
        d.send(control, result);
        close(control);
    };
}

FakeClamd::Script instream_answer(const std::string &result)
{
    return [result](FakeClamd &d, int control, const std::string &command) {
        // Any command other than nINSTREAM gets UNKNOWN COMMAND. That reply to STREAM is what
        // drives the scanner's INSTREAM fallback.
        if (command != "nINSTREAM\n") {
            d.send(control, "UNKNOWN COMMAND\n");
            close(control);
            return;
        }
        d.body_add(d.chunks(control));
        d.send(control, result);
        close(control);
    };
}

// Sends line, then waits for the scanner to close the connection.
FakeClamd::Script answer_then_wait(const std::string &line)
{
    return [line](FakeClamd &d, int control, const std::string &) {
        d.send(control, line);
        // Keeps the control connection open until the scanner closes it. The failure in those rows
        // then comes from the PORT value, not from the daemon hanging up.
        fake_all(control);
        close(control);
    };
}

const char *ERROR_LINE = "antivirus: error: ClamAV: failed to check file for viruses";
const char *SWITCH_LINE = "antivirus: ClamAV: daemon does not accept STREAM, using INSTREAM";
const char *WRITE_ADVICE = "advice: ClamAV: Please Verify the Socket Write Permissions";
const char *READ_ADVICE = "advice: ClamAV: Please Verify the Socket Read Permissions";
// A marker compared by pointer, never searched for in the ring. It makes a row skip the check of
// which advice line appears.
const char *ANY_ADVICE = "(either)";

class ClamAVTest : public FilterTest {
protected:
    ClamAVSection *section = nullptr;
    Filebuf body;
    TempDir dir{"clamav_test"};
    // Byte offset into native.log at the last fresh(); native_count reads only what follows it.
    size_t native_mark = 0;

    void SetUp() override
    {
        FilterTest::SetUp();
        section = new ClamAVSection();
        clamav_section = section;
        // clamav_instream is process-wide and the fallback test sets it, so every test starts with
        // STREAM.
        clamav_instream = false;
        clamav_calls = clamav_calls_default;
        // 35 bytes: "an ordinary body\r\n" (18), the zero byte (1) and "with a zero byte" (16).
        // The size is given explicitly because the literal stops at the zero byte for any length
        // count.
        set_body("an ordinary body\r\n\0with a zero byte", 35);
        // Debug lines never reach the ring: they are read from a log file.
        test_native_log_close();
        // Points the native log at the temp directory so native_count can read it.
        snprintf(logfile, sizeof(logfile), "%s", dir.file("native.log").c_str());
    }

    void TearDown() override
    {
        // The global pointer is cleared before the section is deleted. The timeout and the
        // fallback flag go back to their defaults for the next test.
        clamav_section = nullptr;
        delete section;
        clamav_calls = clamav_calls_default;
        clamav_instream = false;
        test_native_log_close();
        FilterTest::TearDown();
    }


    // Lines of the log file since the last fresh() holding text.
    int native_count(const std::string &text)
    {
        std::string lines = read_file(dir.file("native.log")).substr(native_mark);
        int n = 0;
        // Searches again from one byte after each hit, so overlapping occurrences are counted too.
        for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1))
            n++;
        return n;
    }

    // Rules are (kind of filter_rule_head_xml, page).
    void configure(int enabled, const std::string &address, int port, const std::string &page,
                   const std::vector<std::pair<const char *, const char *>> &rules)
    {
        std::string xml = std::string("<enabled>") + (enabled ? "true" : "false") +
                          "</enabled><host>" + address + "</host><port>" +
                          std::to_string(port) + "</port><page>" + page + "</page>";
        for (const auto &rule : rules)
            xml += std::string("<rule>") + filter_rule_head_xml(rule.first, "") + "<page>" +
                   rule.second + "</page></rule>";
        ASSERT_NO_FATAL_FAILURE(load(section, xml));
    }

    void set_body(const char *bytes, size_t size)
    {
        body.Resize(0);
        body.Add(bytes, static_cast<int>(size));
    }
    // Built with the explicit size so the zero byte and what follows it are kept.
    std::string body_text() { return std::string(body.data, static_cast<size_t>(body.size)); }

    void fresh()
    {
        // Each row counts only its own output: later native lines are read from here on, and
        // variables, the log entry and the ring are emptied.
        native_mark = read_file(dir.file("native.log")).size();
        c->variables.clear();
        c->logentry.Reset();
        logbuffer_clear(log_ring());
    }
};

// ---------------------------------------------------------------------------
// Which connections are held and scanned.

TEST_F(ClamAVTest, RulesSwitchAndBypassDecideWhatIsHeld)
{
    struct Row {
        const char *name;
        int enabled;
        std::vector<std::pair<const char *, const char *>> rules;
        uint32_t bypass;
        int hold;
    } rows[] = {
        { "a rule with empty lists applies to every connection", 1, { { "match", "" } }, 0, 1 },
        { "switch off, rules present", 0, { { "match", "" } }, 0, 0 },
        { "no rule", 1, {}, 0, 0 },
        { "the bypass bit", 1, { { "match", "" } }, BYPASS_ANTIVIRUS, 0 },
        { "other bypass bits do nothing", 1, { { "match", "" } }, 0x3FFF & ~BYPASS_ANTIVIRUS, 1 },
        { "a disabled rule is skipped", 1, { { "off", "" } }, 0, 0 },
        { "the next rule after a disabled one", 1, { { "off", "" }, { "match", "" } }, 0, 1 },
        { "group held", 1, { { "group", "" } }, 0, 1 },
        { "group excluded", 1, { { "!group", "" } }, 0, 0 },
        { "profile held", 1, { { "profile", "" } }, 0, 1 },
        { "profile excluded", 1, { { "!profile", "" } }, 0, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Port 1 is enough here because nothing should connect. If respcheck tried, its ClamAV
        // error lines would show up in the ring and fail the check below.
        ASSERT_NO_FATAL_FAILURE(configure(row.enabled, "127.0.0.1", 1, "", row.rules));
        c->bypass = row.bypass;
        EXPECT_EQ(clamav_buffcheck(c, nullptr), row.hold);
        section->read_lock();
        // buffcheck's answer must agree with find() for the connection, which is looked up under
        // the read lock.
        EXPECT_EQ(section->find(c) != nullptr, row.hold == 1);
        section->unlock();
        // Not held, not scanned: no connection is tried, nothing logged.
        if (row.hold == 0) {
            fresh();
            EXPECT_EQ(clamav_respcheck(c, &body), 0);
            EXPECT_EQ(ring_lines_with("ClamAV"), 0);
        }
    }
    // Reset before the last check so that only the missing section explains the 0 results.
    c->bypass = 0;

    clamav_section = nullptr;
    // With no section at all, both checks return 0 and nothing is held or scanned.
    EXPECT_EQ(clamav_buffcheck(c, nullptr), 0);
    EXPECT_EQ(clamav_respcheck(c, &body), 0);
}

TEST_F(ClamAVTest, CacheHitScannedCleanIsNotHeldAgain)
{
    ASSERT_NO_FATAL_FAILURE(cache_test_section());
    ASSERT_NO_FATAL_FAILURE(configure(1, "127.0.0.1", 1, "", { { "match", "" } }));
    CACHEMAP entry;
    // Points at a local entry; it is cleared at the end so c keeps no pointer to this stack frame.
    c->cache_entry = &entry;

    struct Row {
        const char *name;
        uint32_t entry_flags, connection_flags;
        int hold;
    } rows[] = {
        { "a clean cache hit", CACHE_CLEAN, 0, 0 },
        { "a cache hit not yet clean", 0, 0, 1 },
        { "the same object fetched anew", CACHE_CLEAN, CONN_FETCHED, 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        entry.flags = row.entry_flags;
        c->flags = row.connection_flags;
        // CACHE_CLEAN alone skips holding, and CONN_FETCHED cancels that skip. The native line is
        // written only when the hold is skipped.
        EXPECT_EQ(clamav_buffcheck(c, nullptr), row.hold);
        EXPECT_EQ(native_count("ClamAV: cached file already checked for viruses"),
                  row.hold == 0 ? 1 : 0);
    }
    c->cache_entry = nullptr;
    c->flags = 0;
}

// ---------------------------------------------------------------------------
// The exchange.

TEST_F(ClamAVTest, CleanAndInfectedResults)
{
    struct Row {
        const char *name;
        std::string result;
        const char *section_page, *rule_page;
        const char *page_text;    // null: passes
    } rows[] = {
        { "two words are clean", "stream: OK\n", "", "", nullptr },
        { "two words with CR LF", "stream: OK\r\n", "", "", nullptr },
        { "a 5000-byte line is cut to its first 1023 bytes: two words",
          "stream: " + std::string(5000, 'x') + " FOUND\n", "", "", nullptr },
        { "three words: the second is the name", "stream: Eicar-Test FOUND\n", "", "",
          "Virus" },
        { "the section's page", "stream: Eicar-Test FOUND\n", "noaccess", "", "Access denied" },
        { "the rule's page wins", "stream: Eicar-Test FOUND\n", "virus", "noaccess",
          "Access denied" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh daemon for each row, so the recorded commands and bodies belong to that row
        // alone.
        FakeClamd daemon;
        daemon.start(stream_answer(row.result));
        ASSERT_NO_FATAL_FAILURE(configure(1, "127.0.0.1", daemon.control_port,
                                          row.section_page, { { "match", row.rule_page } }));
        fresh();
        std::string before = body_text();
        int refused = clamav_respcheck(c, &body);
        // Stopped before its records are read, so the serving thread has finished with them.
        daemon.stop();
        // STREAM comes first because SetUp clears clamav_instream.
        EXPECT_EQ(daemon.commands_get(), std::vector<std::string>{ "STREAM\n" });
        // The daemon received the whole body, zero byte included, and the scan left the body
        // unchanged.
        EXPECT_EQ(daemon.bodies_get(), std::vector<std::string>{ before });
        EXPECT_EQ(body_text(), before);
        EXPECT_EQ(ring_lines_with(ERROR_LINE), 0);
        std::string page = sent();
        if (row.page_text == nullptr) {
            EXPECT_EQ(refused, 0);
            EXPECT_EQ(page, "");
            EXPECT_EQ(native_count("ClamAV: no viruses found"), 1);
            EXPECT_FALSE(has_variable("VIRUSNAME"));
            EXPECT_EQ(c->logentry.cache_code, 0);
            continue;
        }
        EXPECT_EQ(refused, 1);
        EXPECT_NE(page.find(row.page_text), std::string::npos) << page;
        // The refusal page carries a 200 status line, while the log entry records 403.
        EXPECT_NE(page.find(" 200 "), std::string::npos) << page;
        if (std::string(row.page_text) == "Virus") {
            EXPECT_NE(page.find("ClamAV detected:<font color=\"red\"> Eicar-Test </font>"),
                      std::string::npos) << page;
        }
        EXPECT_EQ(ring_count("antivirus: ClamAV: detected Eicar-Test virus"), 1);
        EXPECT_EQ(variable("AVSCANNER"), "ClamAV");
        EXPECT_EQ(variable("VIRUSNAME"), "Eicar-Test");
        EXPECT_EQ(variable("FILTER"), "Antivirus");
        EXPECT_EQ(variable("REASON"), "Eicar-Test");
        EXPECT_STREQ(c->logentry.filter, "ClamAV");
        EXPECT_STREQ(c->logentry.reason, "Eicar-Test");
        EXPECT_EQ(c->logentry.cache_code, CACHE_CODE_DENIED);
        EXPECT_EQ(c->logentry.peer_code, PEER_CODE_DIRECT);
        EXPECT_STREQ(c->logentry.peer, "tallowfen");
        EXPECT_EQ(c->logentry.status, 403);
    }
}

// Every failure lets the body pass, with the row's lines; none falls back
// to INSTREAM.
TEST_F(ClamAVTest, FailuresPassTheBodyWithTheirLines)
{
    // A port with no listener, used for the row whose PORT line names it.
    int closed_port = loopback_free_port();
    struct Row {
        const char *name;
        FakeClamd::Script script;
        const char *advice;     // the "always" line before the error line, or null
        bool data;              // the body reached the data connection
    } rows[] = {
        { "reset before the PORT line",
          [](FakeClamd &, int control, const std::string &) { fake_reset(control); },
          WRITE_ADVICE, false },
        { "close before the PORT line",
          [](FakeClamd &, int control, const std::string &) { close(control); }, nullptr, false },
        { "PORT naming a closed port", answer_then_wait("PORT " + std::to_string(closed_port) + "\n"),
          nullptr, false },
        { "PORT 0", answer_then_wait("PORT 0\n"), nullptr, false },
        { "PORT 70000", answer_then_wait("PORT 70000\n"), nullptr, false },
        { "PORT -5", answer_then_wait("PORT -5\n"), nullptr, false },
        { "PORT 99999999999", answer_then_wait("PORT 99999999999\n"), nullptr, false },
        { "reset before the result",
          [](FakeClamd &d, int control, const std::string &) {
              d.send(control, "PORT " + std::to_string(d.data_port) + "\n");
              d.body_add(d.data_accept());
              fake_reset(control);
          },
          READ_ADVICE, true },
        { "close before the result",
          [](FakeClamd &d, int control, const std::string &) {
              d.send(control, "PORT " + std::to_string(d.data_port) + "\n");
              d.body_add(d.data_accept());
              close(control);
          },
          nullptr, true },
        { "a result without a line feed", stream_answer("stream: OK"), nullptr, true },
        { "a result of one word", stream_answer("OK\n"), nullptr, true },
        { "a result of four words (a name with a space)", stream_answer("stream: Bad Name FOUND\n"),
          nullptr, true },
        { "an empty result line", stream_answer("\n"), nullptr, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeClamd daemon;
        daemon.start(row.script);
        ASSERT_NO_FATAL_FAILURE(configure(1, "127.0.0.1", daemon.control_port, "",
                                          { { "match", "" } }));
        fresh();
        std::string before = body_text();
        EXPECT_EQ(clamav_respcheck(c, &body), 0);
        daemon.stop();
        EXPECT_EQ(sent(), "");
        EXPECT_EQ(body_text(), before);
        // Exactly one command in every row: no failure retries the scan, and none switches to
        // INSTREAM.
        EXPECT_EQ(daemon.commands_get(), std::vector<std::string>{ "STREAM\n" });
        // Only rows whose script accepts the data connection can check the body it received.
        if (row.data) {
            EXPECT_EQ(daemon.bodies_get(), std::vector<std::string>{ before });
        }
        EXPECT_EQ(ring_count(ERROR_LINE), 1);
        EXPECT_EQ(ring_lines_with("advice: ClamAV"), row.advice != nullptr ? 1 : 0);
        if (row.advice != nullptr) {
            EXPECT_EQ(ring_count(row.advice), 1);
        }
        EXPECT_EQ(native_count("no viruses found"), 0);
        EXPECT_EQ(ring_lines_with(SWITCH_LINE), 0);
        EXPECT_FALSE(clamav_instream.load());
        EXPECT_FALSE(has_variable("VIRUSNAME"));
    }
}

TEST_F(ClamAVTest, NoDaemonListening)
{
    // Neither the free port nor the missing socket file has a listener, so each connect fails.
    int port = loopback_free_port();
    std::string path = dir.file("no-such-socket");
    struct Row {
        const char *name;
        std::string address;
        std::string advice;
    } rows[] = {
        { "TCP", "127.0.0.1", "advice: ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:" +
                                  std::to_string(port) },
        { "local socket", path, "advice: ClamAV: Please Verify that ClamAV is listening on " + path },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(1, row.address, port, "", { { "match", "" } }));
        fresh();
        EXPECT_EQ(clamav_respcheck(c, &body), 0);
        EXPECT_EQ(ring_count(row.advice), 1);
        EXPECT_EQ(ring_count(ERROR_LINE), 1);
        EXPECT_EQ(sent(), "");
    }
}

// The control connection on a local socket; the data connection goes to
// 127.0.0.1 on the announced port, whatever option 2 says.
TEST_F(ClamAVTest, LocalSocketSendsTheDataTo127001)
{
    std::string path = dir.file("clamd.sock");
    // The control listener binds the path in the temp directory; the data listener is still on
    // loopback.
    FakeClamd daemon(path);
    daemon.start(stream_answer("stream: Eicar-Test FOUND\n"));
    // Port 1 plays no part: control goes to the path, and data goes to the port the daemon
    // announces.
    ASSERT_NO_FATAL_FAILURE(configure(1, path, 1, "", { { "match", "" } }));
    std::string before = body_text();
    EXPECT_EQ(clamav_respcheck(c, &body), 1);
    daemon.stop();
    EXPECT_EQ(daemon.commands_get(), std::vector<std::string>{ "STREAM\n" });
    EXPECT_EQ(daemon.bodies_get(), std::vector<std::string>{ before });
    EXPECT_EQ(variable("VIRUSNAME"), "Eicar-Test");
    unlink(path.c_str());
}

// A daemon that answers STREAM with "UNKNOWN COMMAND": the scan is made
// again with INSTREAM, and every later scan starts with INSTREAM.
TEST_F(ClamAVTest, InstreamFallbackIsTakenOnceForTheProcess)
{
    FakeClamd daemon;
    daemon.start(instream_answer("stream: OK\n"));
    ASSERT_NO_FATAL_FAILURE(configure(1, "127.0.0.1", daemon.control_port, "",
                                      { { "match", "" } }));
    // Each byte is i*7 cut to a char. Since 7 and 256 share no factor, every run of 256 bytes
    // holds each byte value once (i = 37 gives 259, stored as 3). A chunk that was lost, doubled
    // or reordered would change the body the daemon records.
    std::string large(200000, 'x');
    for (size_t i = 0; i < large.size(); i++)
        large[i] = static_cast<char>(i * 7);
    // The ordinary body, 200000 bytes and an empty body. The empty one reaches chunks() as just
    // the terminating zero length.
    std::vector<std::string> bodies = { body_text(), large, "" };
    for (const std::string &bytes : bodies) {
        set_body(bytes.data(), bytes.size());
        EXPECT_EQ(clamav_respcheck(c, &body), 0);
    }
    daemon.stop();
    // Four connections: STREAM is refused and the same scan is made again with nINSTREAM, then the
    // two later scans start with nINSTREAM. Three bodies are recorded because the refused STREAM
    // script reads none.
    EXPECT_EQ(daemon.commands_get(), (std::vector<std::string>{ "STREAM\n", "nINSTREAM\n",
                                                                "nINSTREAM\n", "nINSTREAM\n" }));
    EXPECT_EQ(daemon.bodies_get(), bodies);
    EXPECT_EQ(ring_count(SWITCH_LINE), 1);
    EXPECT_EQ(native_count("ClamAV: no viruses found"), 3);
    EXPECT_EQ(ring_lines_with(ERROR_LINE), 0);
    EXPECT_TRUE(clamav_instream.load());
}

TEST_F(ClamAVTest, InstreamResultsAndFailures)
{
    struct Row {
        const char *name;
        FakeClamd::Script script;
        int refused;
        const char *advice;
        bool error;
    } rows[] = {
        { "clean", instream_answer("stream: OK\n"), 0, nullptr, false },
        { "infected", instream_answer("stream: Tallowfen.Test.Sig.UNOFFICIAL FOUND\n"), 1, nullptr,
          false },
        { "size limit", instream_answer("INSTREAM size limit exceeded. ERROR\n"), 0, nullptr, true },
        { "reset before the result",
          [](FakeClamd &d, int control, const std::string &) {
              d.body_add(d.chunks(control));
              fake_reset(control);
          },
          0, READ_ADVICE, true },
        { "close before the result",
          [](FakeClamd &d, int control, const std::string &) {
              d.body_add(d.chunks(control));
              close(control);
          },
          0, nullptr, true },
        // The daemon stops the stream early with its reply and closes: the
        // reply, or the reset, is read.
        { "a reply and a close while the body is sent",
          [](FakeClamd &d, int control, const std::string &) {
              // Reads only 100 bytes, so the scanner may still be writing when the reply and the
              // reset arrive. It may see either one first, which is why this row accepts either
              // advice line.
              fake_bytes(control, 100);
              d.send(control, "INSTREAM size limit exceeded. ERROR\n");
              fake_reset(control);
          },
          0, ANY_ADVICE, true },
    };
    // 3 << 20 is 3145728 bytes, sent in many chunks.
    std::string large(3 << 20, 'v');
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeClamd daemon;
        daemon.start(row.script);
        ASSERT_NO_FATAL_FAILURE(configure(1, "127.0.0.1", daemon.control_port, "",
                                          { { "match", "" } }));
        // Set after configure and before the scan, so the first command is nINSTREAM.
        clamav_instream = true;
        fresh();
        set_body(large.data(), large.size());
        EXPECT_EQ(clamav_respcheck(c, &body), row.refused);
        daemon.stop();
        EXPECT_EQ(daemon.commands_get(), std::vector<std::string>{ "nINSTREAM\n" });
        // Whatever the daemon did, the body keeps all its bytes.
        EXPECT_EQ(body.size, static_cast<int>(large.size()));
        EXPECT_EQ(ring_count(ERROR_LINE), row.error ? 1 : 0);
        // ANY_ADVICE is compared by pointer here, never passed to ring_count.
        if (row.advice != ANY_ADVICE) {
            EXPECT_EQ(ring_lines_with("advice: ClamAV"), row.advice != nullptr ? 1 : 0);
        }
        if (row.advice != nullptr && row.advice != ANY_ADVICE) {
            EXPECT_EQ(ring_count(row.advice), 1);
        }
        if (row.refused) {
            EXPECT_EQ(variable("VIRUSNAME"), "Tallowfen.Test.Sig.UNOFFICIAL");
        }
        EXPECT_EQ(ring_lines_with(SWITCH_LINE), 0);
    }
}

// With the limit at 1 s, a daemon that accepts and never answers, and one
// that stops reading the body, cost the worker about a second each, and
// the body passes.
TEST_F(ClamAVTest, SilentDaemonEndsAtTheTimeLimit)
{
    // 32 << 20 is 33554432 bytes. Once the daemon stops reading, the scanner's writes fill the
    // socket buffers and stall until the time limit.
    std::string huge(32 << 20, 'h');
    struct Row {
        const char *name;
        bool instream;
        FakeClamd::Script script;
        const char *advice;
    } rows[] = {
        { "no PORT line", false,
          [](FakeClamd &, int control, const std::string &) {
              // Never sends a PORT line. fake_all returns once the scanner gives up and closes, or
              // after the fake's own wait.
              fake_all(control);
              close(control);
          },
          WRITE_ADVICE },
        { "no result line", false,
          [](FakeClamd &d, int control, const std::string &) {
              d.send(control, "PORT " + std::to_string(d.data_port) + "\n");
              d.body_add(d.data_accept());
              fake_all(control);
              close(control);
          },
          READ_ADVICE },
        { "the daemon stops reading the stream", true,
          [](FakeClamd &d, int control, const std::string &) {
              // Never reads the stream. The reset comes only when stop() sets done.
              while (!d.done)
                  usleep(10000);
              fake_reset(control);
          },
          nullptr },
    };
    // SetUp and TearDown both put clamav_calls back to its defaults, so the 1 s limit stays within
    // this test.
    clamav_calls.timeout = 1;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeClamd daemon;
        daemon.start(row.script);
        ASSERT_NO_FATAL_FAILURE(configure(1, "127.0.0.1", daemon.control_port, "",
                                          { { "match", "" } }));
        clamav_instream = row.instream;
        fresh();
        if (row.instream)
            set_body(huge.data(), huge.size());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(clamav_respcheck(c, &body), 0);
        auto took = std::chrono::steady_clock::now() - start;
        // 3 s leaves room above the 1 s limit for connecting and logging.
        EXPECT_LT(took, std::chrono::seconds(3));
        // Stopped after the time is taken, so the daemon's own shutdown is not counted.
        daemon.stop();
        EXPECT_EQ(ring_count(ERROR_LINE), 1);
        EXPECT_EQ(ring_lines_with("advice: ClamAV"), row.advice != nullptr ? 1 : 0);
        if (row.advice != nullptr) {
            EXPECT_EQ(ring_count(row.advice), 1);
        }
        EXPECT_EQ(sent(), "");
    }
}

// ---------------------------------------------------------------------------
// The line readers.

TEST_F(ClamAVTest, PortLines)
{
    struct Row {
        const char *line;
        int port;
    } rows[] = {
        { "PORT 3311\n", 3311 },
        { "PORT 1", 1 },
        { "PORT 65535\r\n", 65535 },
        { "PORT 12ab\n", 12 },
        { "PORT  \t 80\n", 80 },
        { "PORT+5\n", 5 },
        { "PORT 0\n", 0 },
        { "PORT 70000\n", 0 },
        { "PORT -5\n", 0 },
        { "PORT 99999999999999999999\n", 0 },
        { "PORTX 5\n", -1 },
        { "PORT \n", -1 },
        { "PORT x\n", -1 },
        { "UNKNOWN COMMAND\n", -1 },
        { "port 5\n", -1 },
        { "", -1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // From the rows: the prefix "PORT" is case-sensitive and must be followed by a number.
        // Blanks and a plus sign may come before the digits, and anything after them is ignored
        // (12ab gives 12). Values outside 1 to 65535 give 0, and a line with no number gives -1.
        EXPECT_EQ(clamav_port_parse(row.line), row.port);
    }
}

TEST_F(ClamAVTest, ResultLines)
{
    struct Row {
        const char *line;
        int verdict;
        const char *name;
    } rows[] = {
        { "stream: OK\n", CLAMAV_CLEAN, "" },
        { "stream:   OK\r\n", CLAMAV_CLEAN, "" },
        { "stream: Eicar FOUND\n", CLAMAV_INFECTED, "Eicar" },
        { " stream: Eicar\tSig FOUND\n", CLAMAV_INFECTED, "Eicar\tSig" },
        { "stream: Eicar FOUND \n", CLAMAV_FAILED, "" },
        { "stream: Bad Name FOUND\n", CLAMAV_FAILED, "" },
        { "INSTREAM size limit exceeded. ERROR\n", CLAMAV_FAILED, "" },
        { "OK\n", CLAMAV_FAILED, "" },
        { "\n", CLAMAV_FAILED, "" },
        { "", CLAMAV_FAILED, "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        std::string name;
        // From the rows: a result must be two or three words. Leading blanks are allowed, and a
        // tab does not split a word. A space before the line feed, or a name holding a space,
        // fails. The name is filled only when the result is infected.
        EXPECT_EQ(clamav_result_parse(row.line, &name), row.verdict);
        EXPECT_EQ(name, row.name);
    }
}

}  // namespace
