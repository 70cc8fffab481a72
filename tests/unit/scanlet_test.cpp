// The scanner plug-in as the daemon loads it: the built library is opened
// with module_load() into this executable, which exports the framework,
// and its registered callbacks run on hand-built connections against a
// scripted scanning daemon on 127.0.0.1:10200-10204.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "clamav.h"
#include "config.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "modules.h"
#include "processors.h"
#include "section.h"
#include "xml.h"

#include "../../modules/scanlet/scanlet.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_util.h"

namespace {

// The body sent in the infected cases; tests compare the bytes the daemon read against it.
const char EICAR[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// reply_xml("clean") gives a scanlet-results root holding only the summary; detected is inserted
// after it as given.
std::string reply_xml(const std::string &summary, const std::string &detected = "")
{
    return "<?xml version=\"1.0\"?><scanlet-results><summary>" + summary + "</summary>" + detected +
           "</scanlet-results>";
}

const std::string CLEAN = reply_xml("clean");
const std::string INFECTED = reply_xml("infected", "<detected><name>EICAR-Test-File</name></detected>");

// What one port of the scripted daemon does with a connection.
enum Mode {
    PORT_CLOSED,   // nothing listens
    PORT_HANGUP,   // accepts and closes at once
    PORT_SILENT,   // accepts and never answers
    PORT_ANSWER,   // reads the request and sends the reply
};

// One connection the scripted daemon accepted.
struct Seen {
    // The port number, SCANLET_PORT_FIRST plus the port's index in the modes.
    int port;
    std::string line;     // request line; empty for a port that does not answer
    // Set from a stat() of the decoded path while the request is being handled.
    bool file = false;    // the file named by the path existed
    mode_t mode = 0;      // its permission bits
    std::string content;  // its bytes
};

// Turns each "%" followed by two characters into the byte those hex digits give, e.g. "a%20b" into
// "a b"; a "%" near the end without two characters after it is kept as it is.
std::string percent_decode(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A scanning daemon on the five fixed ports, one thread serving them in
// turn. Owned by the test that makes it; the end closes everything.
class FakeDaemon {
public:
    // Port i of the list is SCANLET_PORT_FIRST + i. A closed port gets no listener, so a
    // connection to it is refused; a busy port records a failure and is skipped. The serving
    // thread starts only after the listener list is complete and never changes it.
    FakeDaemon(std::vector<Mode> modes, std::string reply) : reply(std::move(reply))
    {
        if (pipe2(stop, O_CLOEXEC) != 0)
            ADD_FAILURE() << "pipe";
        for (size_t i = 0; i < modes.size(); i++) {
            int port = SCANLET_PORT_FIRST + static_cast<int>(i);
            if (modes[i] == PORT_CLOSED)
                continue;
            int fd = listener(port);
            if (fd < 0) {
                ADD_FAILURE() << "port " << port << " is busy";
                continue;
            }
            listeners.push_back({ fd, port, modes[i] });
        }
        thread = std::thread([this] { serve(); });
    }
    // One byte on the stop pipe wakes the poll and serve() returns; the join comes before the
    // listeners are closed, so the thread never polls a closed descriptor. Held connections of
    // silent ports are closed only here.
    ~FakeDaemon()
    {
        if (write(stop[1], "x", 1) != 1)
            ADD_FAILURE() << "stop";
        thread.join();
        for (const Listener &l : listeners)
            close(l.fd);
        for (int fd : held)
            close(fd);
        close(stop[0]);
        close(stop[1]);
    }

    // A copy under the lock, since the serving thread appends as it accepts.
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return connections;
    }

    // Binds to the loopback address with a backlog of 8 and returns -1 when the port cannot be
    // taken. SO_REUSEADDR lets a port be bound again right after a previous test closed it; SetUp
    // also uses this to check that all ports are free.
    static int listener(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

private:
    struct Listener {
        int fd;
        int port;
        Mode mode;
    };

    // The poll set is rebuilt each round, with the stop pipe at index 0, so fds[i] belongs to
    // listeners[i - 1]. A stop wins over pending connections. Connections are handled one at a
    // time on this thread, so a slow answer delays the next accept.
    void serve()
    {
        for (;;) {
            std::vector<struct pollfd> fds;
            fds.push_back({ stop[0], POLLIN, 0 });
            for (const Listener &l : listeners)
                fds.push_back({ l.fd, POLLIN, 0 });
            if (poll(fds.data(), fds.size(), -1) < 0)
                return;
            if (fds[0].revents != 0)
                return;
            for (size_t i = 1; i < fds.size(); i++) {
                if (fds[i].revents != 0)
                    take(listeners[i - 1]);
            }
        }
    }

    // Silent and hangup ports are recorded with an empty line; a silent one keeps the connection
    // open until the daemon ends, a hangup one closes it at once.
    void take(const Listener &l)
    {
        int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        Seen seen;
        seen.port = l.port;
        if (l.mode == PORT_ANSWER) {
            answer(fd, &seen);
            close(fd);
            return;
        }
        record(seen);
        if (l.mode == PORT_SILENT)
            held.push_back(fd);
        else
            close(fd);
    }

    void record(const Seen &seen)
    {
        std::lock_guard<std::mutex> guard(lock);
        connections.push_back(seen);
    }

    void answer(int fd, Seen *seen)
    {
        std::string head;
        char c;
        // Reads one byte at a time until the blank line that ends the head, up to 65536 bytes;
        // each byte may wait at most 10 seconds, and a timeout or end of stream records the
        // connection without a line.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            struct pollfd p = { fd, POLLIN, 0 };
            if (poll(&p, 1, 10000) <= 0 || read(fd, &c, 1) != 1) {
                record(*seen);
                return;
            }
            head.push_back(c);
        }
        seen->line = head.substr(0, head.find("\r\n"));
        // The path lies between the first blank and "?": "GET /t/a%20b/x?-q HTTP/1.0" gives "/t/a
        // b/x". Without a "?" the rest of the line is taken.
        size_t start = seen->line.find(' ') + 1;
        std::string path = percent_decode(seen->line.substr(start, seen->line.find('?') - start));
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            seen->file = true;
            // Only the permission bits are kept, so a file created as 0600 reads 0600.
            seen->mode = st.st_mode & 07777;
            seen->content = read_file(path);
        }
        // Recorded before the reply, which ends the scan under test.
        record(*seen);
        // The reply is HTTP/1.0 with a Content-Length, and the connection is closed right after
        // it.
        send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                         "\r\n\r\n" + reply);
    }

    std::string reply;
    int stop[2] = { -1, -1 };
    std::vector<Listener> listeners;
    std::vector<int> held;
    std::mutex lock;
    std::vector<Seen> connections;
    std::thread thread;
};

typedef int (*verdict_fn)(const char *, size_t, scanlet_verdict_t *);
typedef void (*wait_fn)(int);

// These four are filled by plugin_once from the loaded library.
processor_callback_t respcheck;
processor_callback_t buffcheck;
verdict_fn verdict;
wait_fn port_wait_set;

// Built-in sections once per process, then the plug-in from the build.
void plugin_once()
{
    // done is set only after every step passed, so a failed assertion leaves it false and the next
    // test tries the whole load again.
    static bool done = false;
    if (done)
        return;
    ASSERT_NO_FATAL_FAILURE(sections_conf_load());
    sections_create();
    std::string dir = std::string(TALLOWFEN_BINARY_DIR) + "/modules/";
    ASSERT_EQ(module_load("scanlet", (dir + "libscanlet.so").c_str(), (dir + "scanlet.xml").c_str()), 1);
    // RTLD_NOLOAD gives a handle only if module_load already loaded the library; it never loads a
    // second copy.
    void *handle = dlopen((dir + "libscanlet.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    // The two stage callbacks are C++ functions and are found by their mangled names; the other
    // two are found by plain names.
    respcheck = reinterpret_cast<processor_callback_t>(
        dlsym(handle, "_Z17scanlet_respcheckP12CONNECTION_TP7Filebuf"));
    buffcheck = reinterpret_cast<processor_callback_t>(
        dlsym(handle, "_Z17scanlet_buffcheckP12CONNECTION_TP7Filebuf"));
    verdict = reinterpret_cast<verdict_fn>(dlsym(handle, "scanlet_verdict"));
    port_wait_set = reinterpret_cast<wait_fn>(dlsym(handle, "scanlet_port_wait_set"));
    ASSERT_TRUE(respcheck && buffcheck && verdict && port_wait_set);
    dlclose(handle);  // the loader's reference keeps it
    done = true;
}

struct Rule {
    // These defaults, with no profiles and no page, produce the query
    // "?-archive=3%20-noheur%20-remote-dtd%20".
    bool enabled = true;
    std::string profiles;
    std::string page;
    int depth = 3;
    std::string options = "archive,noheur";
};

Rule rule_of(bool enabled, const std::string &profiles = "")
{
    Rule rule;
    rule.enabled = enabled;
    rule.profiles = profiles;
    return rule;
}

class Scanlets : public testing::Test {
protected:
    LogCapture log_capture;
    TempDir dir{ "scanlet" };
    CONNECTION_T *c = nullptr;
    int browser = -1;

    // SIGPIPE is ignored so a write to a socket whose other end has closed, such as a hangup port,
    // returns an error instead of ending the process. Each port is bound and released first, so a
    // busy port fails the test before the plug-in is loaded.
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        global_create();
        section_lock_check = true;
        for (int port = SCANLET_PORT_FIRST; port <= SCANLET_PORT_LAST; port++) {
            int fd = FakeDaemon::listener(port);
            ASSERT_GE(fd, 0) << "port " << port << " is busy";
            close(fd);
        }
        ASSERT_NO_FATAL_FAILURE(plugin_once());
        log_capture.start(LOG_ANTIVIRUS | LOG_ERROR | LOG_MODULE);
        port_wait_set(SCANLET_PORT_WAIT);
        tempdir_set(dir.path);
        load(true, "", { Rule() });
        c = connection_new();
        c->ip = xstrdup("10.0.0.1");
        // Marked as fetched, so a cache entry, when one is set, does not count as a clean hit.
        c->flags |= CONN_FETCHED;
        c->keepalive_client = 1;
        // The client side of a socket pair; browser is the other end, where pending_bytes reads
        // the pages sent.
        c->client = socket_pair_new(&browser);
        ASSERT_NE(c->client, nullptr);
    }

    // Also after a set-up that stopped early (a busy port): nothing made
    // is left, nothing unmade is touched.
    void TearDown() override
    {
        if (c != nullptr) {
            // Tests point cache_entry at a CACHEMAP local to the test, so it is detached before
            // the connection is freed.
            c->cache_entry = nullptr;
            connection_test_free(c);
        }
        if (browser >= 0)
            close(browser);
    }

    static void tempdir_set(const std::string &path)
    {
        // The temporary directory option is changed under the section's write lock.
        general_section->write_lock();
        general_section->options[GENERAL_OPTION_TEMPDIR].text = path;
        general_section->unlock();
    }

    static void load(bool enabled, const std::string &page, const std::vector<Rule> &rules)
    {
        // load(true, "", { Rule() }) gives one enabled rule with empty profiles and page, depth 3
        // and options "archive,noheur", under a switched-on section with no page of its own.
        std::string xml = "<tallowfen><scanlet><enabled>" + std::string(enabled ? "true" : "false") +
                          "</enabled><page>" + page + "</page>";
        for (const Rule &r : rules) {
            xml += "<rule><enabled>" + std::string(r.enabled ? "true" : "false") +
                   "</enabled><comment></comment><profiles>" + r.profiles + "</profiles><page>" +
                   r.page + "</page><depth>" + std::to_string(r.depth) + "</depth><options>" +
                   r.options + "</options></rule>";
        }
        xml += "</scanlet></tallowfen>";
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
        Section::map_get("scanlet")->load(&doc, 1);
    }

    // Runs stage 2 on a body; the callback's answer.
    int scan(const std::string &bytes)
    {
        // The body is wrapped in a Filebuf and handed to the stage-2 callback with the fixture's
        // connection.
        Filebuf body;
        body.Add(bytes.data(), bytes.size());
        return respcheck(c, &body);
    }
};

}  // namespace

TEST_F(Scanlets, RegistersItsSectionAndCallbacksAfterTheBuiltIns)
{
    Section *section = Section::map_get("scanlet");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->lock_kind, SECTION_RWLOCK);
    std::vector<processor_callback_t> stage2, stage4;
    for (const Processor &p : processors.entries) {
        if (p.stage == PROCESSOR_RESPCHECK)
            stage2.push_back(p.callback);
        if (p.stage == PROCESSOR_BUFFCHECK)
            stage4.push_back(p.callback);
    }
    ASSERT_GE(stage2.size(), 2u);
    ASSERT_GE(stage4.size(), 2u);
    // The plug-in's callbacks are the last ones in each stage, directly after the built-in
    // scanner's.
    EXPECT_EQ(stage2[stage2.size() - 2], clamav_respcheck);
    EXPECT_EQ(stage2.back(), respcheck);
    EXPECT_EQ(stage4[stage4.size() - 2], clamav_buffcheck);
    EXPECT_EQ(stage4.back(), buffcheck);
    // The daemon's own definitions are current again.
    ASSERT_NE(sectionxml, nullptr);
    EXPECT_NE(sectionxml->FirstChildElement("section")->FirstChildElement("general"), nullptr);
    EXPECT_EQ(sectionxml->FirstChildElement("section")->FirstChildElement("scanlet"), nullptr);
}

// The stage-4 answer: whether a rule applies and the body must be held.
TEST_F(Scanlets, RuleChoiceAndCacheState)
{
    // held is buffcheck's answer for the row; a cache_flags of 0 means no cache entry at all. A
    // clean entry is skipped and logged only when the connection did not fetch the object anew;
    // "!a" applies when profile a is not active.
    CACHEMAP entry;
    struct Row {
        const char *name;
        bool enabled;
        std::vector<Rule> rules;
        uint32_t bypass;
        std::vector<std::string> active;
        uint32_t cache_flags;  // 0: no cache entry
        bool fetched;
        int held;
        bool cached_line;
    } rows[] = {
        { "switch off", false, { Rule() }, 0, {}, 0, true, 0, false },
        { "bypass a", true, { Rule() }, BYPASS_ANTIVIRUS, {}, 0, true, 0, false },
        { "disabled rule skipped", true, { rule_of(false) }, 0, {}, 0, true, 0, false },
        { "no profiles", true, { Rule() }, 0, {}, 0, true, 1, false },
        { "profile a, active a", true, { rule_of(true, "a") }, 0, { "a" }, 0, true, 1, false },
        { "profile a, none active", true, { rule_of(true, "a") }, 0, {}, 0, true, 0, false },
        { "profile !a, none active", true, { rule_of(true, "!a") }, 0, {}, 0, true, 1, false },
        { "clean hit not held", true, { Rule() }, 0, {}, CACHE_CLEAN, false, 0, true },
        { "clean object fetched anew", true, { Rule() }, 0, {}, CACHE_CLEAN, true, 1, false },
        { "hit not yet clean", true, { Rule() }, 0, {}, 0x1, false, 1, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        load(row.enabled, "", row.rules);
        c->bypass = row.bypass;
        c->profiles.clear();
        for (const std::string &p : row.active)
            c->profiles.push_back(p);
        entry.flags = row.cache_flags;
        // The local entry is attached only in rows that use the cache.
        c->cache_entry = row.cache_flags != 0 ? &entry : nullptr;
        c->flags = row.fetched ? CONN_FETCHED : 0;
        logbuffer_clear(log_ring());
        EXPECT_EQ(buffcheck(c, nullptr), row.held);
        EXPECT_EQ(ring_count("antivirus: cached file already checked for viruses"), row.cached_line ? 1 : 0);
    }
    // The disabled rule stays in the list: the second one decides.
    load(true, "", { rule_of(false), rule_of(true, "a") });
    c->profiles.clear();
    c->cache_entry = nullptr;
    c->bypass = 0;
    EXPECT_EQ(buffcheck(c, nullptr), 0);
    c->profiles.push_back("a");
    EXPECT_EQ(buffcheck(c, nullptr), 1);
}

// The first matching rule decides the query of the scan; a clean cache hit
// is not scanned at all.
TEST_F(Scanlets, OptionTextAndFirstRule)
{
    // Options appear in the order given, archive carrying the depth as it is, negative or the
    // largest int alike, and "-remote-dtd" always closes the query. The second rule, the default
    // one, must not be used.
    struct Row {
        const char *name;
        std::string options;
        int depth;
        const char *query;
    } rows[] = {
        { "none", "", 3, "?-remote-dtd%20" },
        { "archive and noheur", "archive,noheur", 3, "?-archive=3%20-noheur%20-remote-dtd%20" },
        { "all six", "archive,packed,ai,noheur,nomacro,onlymacro", 0,
          "?-archive=0%20-packed%20-ai%20-noheur%20-nomacro%20-onlymacro%20-remote-dtd%20" },
        { "negative depth", "archive", -5, "?-archive=-5%20-remote-dtd%20" },
        { "largest depth", "archive", 2147483647, "?-archive=2147483647%20-remote-dtd%20" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rule first;
        first.options = row.options;
        first.depth = row.depth;
        load(true, "", { first, Rule() });
        FakeDaemon daemon({ PORT_ANSWER }, CLEAN);
        EXPECT_EQ(scan("body"), 0);
        std::vector<Seen> seen = daemon.seen();
        ASSERT_EQ(seen.size(), 1u);
        std::string line = seen[0].line;
        std::string want = std::string(row.query) + " HTTP/1.";
        // The query directly precedes the protocol, so nothing follows the options.
        EXPECT_NE(line.find(want), std::string::npos) << line;
        std::string start = "GET " + dir.path + "/scanlet";
        EXPECT_EQ(line.compare(0, start.size(), start), 0) << line;
    }

    // A clean cache entry on a connection that did not fetch: stage 2 sends no request even for
    // the infected body, and logs no cache line.
    CACHEMAP entry;
    entry.flags = CACHE_CLEAN;
    c->cache_entry = &entry;
    c->flags = 0;
    FakeDaemon daemon({ PORT_ANSWER }, INFECTED);
    EXPECT_EQ(scan(EICAR), 0);
    EXPECT_TRUE(daemon.seen().empty());
    EXPECT_EQ(ring_count("antivirus: cached file already checked for viruses"), 0);
}

// An infected reply: the page the rule chooses, the log entry's fields,
// the file the daemon read, and the file gone afterwards.
TEST_F(Scanlets, InfectedBodyIsRefused)
{
    FakeDaemon daemon({ PORT_ANSWER }, INFECTED);
    c->logentry.Reset();
    EXPECT_EQ(scan(EICAR), 1);
    std::vector<Seen> seen = daemon.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The daemon found the file while the scan waited for its reply, with mode 0600 and the body's
    // bytes; afterwards the temporary directory is empty again.
    EXPECT_TRUE(seen[0].file);
    EXPECT_EQ(seen[0].mode, 0600u);
    EXPECT_EQ(seen[0].content, EICAR);
    EXPECT_TRUE(dir.entries().empty());

    std::string page = pending_bytes(browser);
    // The page reaches the browser with status 200, while the log entry records 403 and a denied
    // cache code.
    EXPECT_EQ(page.compare(0, 13, "HTTP/1.1 200 "), 0) << page;
    EXPECT_NE(page.find("F-Prot detected:"), std::string::npos) << page;
    EXPECT_NE(page.find("EICAR-Test-File"), std::string::npos) << page;
    EXPECT_EQ(c->logentry.cache_code, CACHE_CODE_DENIED);
    EXPECT_EQ(c->logentry.status, 403);
    EXPECT_STREQ(c->logentry.filter, "f-prot");
    EXPECT_STREQ(c->logentry.reason, "EICAR-Test-File");
    EXPECT_STREQ(c->logentry.peer, "tallowfen");
    EXPECT_EQ(c->variables["AVSCANNER"], "F-Prot");
    EXPECT_EQ(c->variables["VIRUSNAME"], "EICAR-Test-File");
    EXPECT_EQ(c->variables.count("FILTER"), 0u);
    EXPECT_EQ(ring_count("antivirus: detected EICAR-Test-File virus with F-Prot"), 1);
}

// What a scan leaves on the connection for the cache's clean mark: a
// clean answer CONN_SCAN_CLEAN, a scan without one CONN_SCAN_UNSURE, no
// rule nothing.
TEST_F(Scanlets, ScanOutcomeMarksTheConnection)
{
    // Only these two bits are compared; other connection flags do not matter.
    const uint32_t marks = CONN_SCAN_CLEAN | CONN_SCAN_UNSURE;
    struct Row {
        const char *name;
        std::vector<Mode> modes;
        std::string reply;
        bool enabled;
        uint32_t mark;
    } rows[] = {
        { "clean answer", { PORT_ANSWER }, CLEAN, true, CONN_SCAN_CLEAN },
        { "no daemon", { PORT_CLOSED }, CLEAN, true, CONN_SCAN_UNSURE },
        { "unreadable answer", { PORT_ANSWER }, "not xml", true, CONN_SCAN_UNSURE },
        { "switched off", { PORT_ANSWER }, CLEAN, false, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        load(row.enabled, "", { Rule() });
        FakeDaemon daemon(row.modes, row.reply);
        // Both marks are cleared first, so each row sees only what its scan set.
        c->flags &= ~marks;
        EXPECT_EQ(scan("body"), 0);
        EXPECT_EQ(c->flags & marks, row.mark);
    }
}

// A body still in a coding the proxy cannot read is refused unscanned.
TEST_F(Scanlets, UnreadableCodingIsRefusedUnscanned)
{
    FakeDaemon daemon({ PORT_ANSWER }, CLEAN);
    // A response header naming a coding the proxy cannot read; the test frees it at the end.
    c->response = header_new();
    c->response->content_encoding = xstrdup("zstd");
    c->logentry.Reset();
    EXPECT_EQ(scan(EICAR), 1);
    EXPECT_TRUE(daemon.seen().empty());
    EXPECT_NE(pending_bytes(browser).find("F-Prot detected:"), std::string::npos);
    EXPECT_EQ(c->logentry.status, 403);
    EXPECT_STREQ(c->logentry.filter, "f-prot");
    EXPECT_STREQ(c->logentry.reason, "unreadable content coding");
    EXPECT_EQ(ring_count("antivirus: F-Prot: unreadable content coding: zstd"), 1);
    http_header_free(c->response);
    c->response = nullptr;
}

TEST_F(Scanlets, PageChoice)
{
    // The rule's page wins over the section's; with neither, the virus page is sent.
    struct Row {
        const char *name;
        std::string rule_page, section_page;
        const char *text;
    } rows[] = {
        { "the rule's page", "blocked", "noaccess", "is blocked" },
        { "the section's page", "", "noaccess", "Access denied" },
        { "virus", "", "", "F-Prot detected:" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rule rule;
        rule.page = row.rule_page;
        load(true, row.section_page, { rule });
        FakeDaemon daemon({ PORT_ANSWER }, INFECTED);
        EXPECT_EQ(scan(EICAR), 1);
        std::string page = pending_bytes(browser);
        EXPECT_NE(page.find(row.text), std::string::npos) << page;
    }
}

// Every port is tried in order on every scan; a hung one costs one wait.
TEST_F(Scanlets, PortWalkAndWaitBound)
{
    // Each port now waits at most one second.
    port_wait_set(1);
    {
        // Five silent ports cost five waits, so the scan takes between 4.5 and 8 seconds; every
        // port is tried in order, a single failure line is logged and the body passes.
        FakeDaemon daemon(std::vector<Mode>(5, PORT_SILENT), CLEAN);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(scan(EICAR), 0);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(took, 8.0);
        EXPECT_GE(took, 4.5);
        std::vector<Seen> seen = daemon.seen();
        ASSERT_EQ(seen.size(), 5u);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(seen[i].port, SCANLET_PORT_FIRST + i);
        EXPECT_EQ(ring_count("antivirus: connection to F-Prot daemon scanner failed"), 1);
        EXPECT_TRUE(dir.entries().empty());
    }
    {
        // One silent port costs one wait before the second port answers.
        FakeDaemon daemon({ PORT_SILENT, PORT_ANSWER }, INFECTED);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(scan(EICAR), 1);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 5.0);
        EXPECT_TRUE(dir.entries().empty());
    }
    // Two rounds show every scan starts again at the first port, even after a hangup there.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        FakeDaemon daemon({ PORT_HANGUP, PORT_HANGUP, PORT_HANGUP, PORT_ANSWER }, INFECTED);
        EXPECT_EQ(scan(EICAR), 1);
        std::vector<Seen> seen = daemon.seen();
        ASSERT_EQ(seen.size(), 4u);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(seen[i].port, SCANLET_PORT_FIRST + i);
    }
    {
        logbuffer_clear(log_ring());
        // A refused connection is reported like a silent one and also lets the body pass.
        FakeDaemon daemon({ PORT_CLOSED }, CLEAN);
        EXPECT_EQ(scan(EICAR), 0);
        EXPECT_EQ(ring_count("antivirus: connection to F-Prot daemon scanner failed"), 1);
        EXPECT_TRUE(dir.entries().empty());
    }
}

// Temporary directories: odd names reach the daemon as the same file;
// a missing one lets the body pass without a line or a request.
TEST_F(Scanlets, TemporaryDirectoryNames)
{
    // A blank, "#", "?" and "%" in the directory's name must reach the daemon encoded so that its
    // decoding finds the same file.
    for (const char *name : { "a b#c", "q?x%y" }) {
        SCOPED_TRACE(name);
        std::string odd = dir.file(name);
        ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
        tempdir_set(odd);
        FakeDaemon daemon({ PORT_ANSWER }, INFECTED);
        EXPECT_EQ(scan(EICAR), 1);
        std::vector<Seen> seen = daemon.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].file) << seen[0].line;
        EXPECT_EQ(seen[0].content, EICAR);
        // rmdir() succeeds only on an empty directory, so the temporary file was removed.
        EXPECT_EQ(rmdir(odd.c_str()), 0);  // empty again
    }
    // A missing directory and a 1000-byte relative name both let the body pass with no request and
    // no line in the ring.
    for (const std::string &bad : { dir.file("missing"), std::string(1000, 'd') }) {
        tempdir_set(bad);
        logbuffer_clear(log_ring());
        FakeDaemon daemon({ PORT_ANSWER }, INFECTED);
        EXPECT_EQ(scan(EICAR), 0);
        EXPECT_TRUE(daemon.seen().empty());
        EXPECT_TRUE(ring_texts().empty());
    }
}

// A body the file system cuts short is not scanned: a cut file would be
// found clean and then cached as clean.
TEST_F(Scanlets, CutTemporaryFileIsNotScanned)
{
    // The parent binds the first port and never accepts, so any connect stays pending in the
    // backlog and shows in the poll below.
    int listener = FakeDaemon::listener(SCANLET_PORT_FIRST);
    ASSERT_GE(listener, 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child may write at most 65536 bytes to a file, so the 100000-byte body is cut.
        // SIGXFSZ is ignored, so the write fails rather than ending the child, and _exit leaves
        // the parent's test state alone.
        struct rlimit limit = { 65536, 65536 };
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
        port_wait_set(1);
        int answer = scan(std::string(100000, 'x'));
        bool line = ring_lines_with("could not write temporary file " + dir.path + "/scanlet") == 1;
        // The exit status carries the result: 0 only if the body passed, one write failure was
        // logged and no temporary file is left.
        _exit(answer == 0 && line && dir.entries().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct pollfd p = { listener, POLLIN, 0 };
    // A zero-timeout poll finds no pending connection, so no request was made.
    EXPECT_EQ(poll(&p, 1, 0), 0);  // no request reached the daemon
    close(listener);
    EXPECT_TRUE(dir.entries().empty());
}

// A name forges no native-log line and carries no control byte: the parse
// collapses CR LF into a blank, and the name is cut at any other control
// byte a character reference makes.
TEST_F(Scanlets, VirusNameIsCut)
{
    struct Row {
        const char *name;
        const char *xml;
        const char *virus;
    } rows[] = {
        { "CR LF", "a\r\nerror: forged", "a error: forged" },
        { "CR LF as references", "a&#13;&#10;error: forged", "a error: forged" },
        { "escape", "a&#27;[2Jb", "a" },
        { "delete", "a&#127;b", "a" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        logbuffer_clear(log_ring());
        FakeDaemon daemon({ PORT_ANSWER },
                          reply_xml("infected", std::string("<detected><name>") + row.xml + "</name></detected>"));
        EXPECT_EQ(scan(EICAR), 1);
        std::string line = std::string("antivirus: detected ") + row.virus + " virus with F-Prot";
        EXPECT_EQ(ring_count(line), 1);
        // Only one antivirus line is written, so nothing after the cut starts a line of its own.
        EXPECT_EQ(ring_lines_with("antivirus: "), 1);
        EXPECT_EQ(c->variables["VIRUSNAME"], row.virus);
        EXPECT_STREQ(c->logentry.reason, row.virus);
        // Drains the page sent to the browser, so the next row reads only its own.
        pending_bytes(browser);
    }
}

// The reply parser over the replies a daemon (or anything else bound to
// its port) may send.
TEST_F(Scanlets, VerdictTable)
{
    std::string nested;
    // One hundred thousand open elements with no close.
    for (int i = 0; i < 100000; i++)
        nested += "<a>";
    std::string doctype_flood;
    // Repeated "<!DOCTYPE" cut to SCANLET_REPLY_MAX - 3 bytes, then "]x>", makes a reply of
    // exactly SCANLET_REPLY_MAX bytes.
    while (doctype_flood.size() < SCANLET_REPLY_MAX - 3)
        doctype_flood += "<!DOCTYPE";
    doctype_flood = doctype_flood.substr(0, SCANLET_REPLY_MAX - 3) + "]x>";
    std::string laughs = "<!DOCTYPE r [<!ENTITY lol \"lol\">";
    // Nine entities, each referring ten times to the one before; the expected name "&lol9;" shows
    // the parser leaves the reference unexpanded.
    for (int i = 1; i <= 9; i++) {
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; j++)
            laughs += "&lol" + (i > 1 ? std::to_string(i - 1) : std::string()) + ";";
        laughs += "\">";
    }
    laughs += "]>";

    // Short names keep the rows on one line each.
    enum { E = SCANLET_VERDICT_ERROR, C = SCANLET_VERDICT_CLEAN, I = SCANLET_VERDICT_INFECTED };
    struct Row {
        const char *name;
        std::string reply;
        int verdict;
        bool has_name;
        std::string virus;
        const char *reason;   // without a name; with one the name is the reason
        std::string line;
    } rows[] = {
        { "not XML", "hello", E, false, "", nullptr, "error parsing F-Prot result XML" },
        { "truncated", "<scanlet-results><summary>infected", E, false, "", nullptr, "error parsing F-Prot result XML" },
        { "wrong root", "<results><summary>infected</summary></results>", E, false, "", nullptr,
          "error parsing F-Prot result XML" },
        { "no summary", "<scanlet-results/>", E, false, "", nullptr, "error parsing F-Prot result XML" },
        { "over 64 KiB", reply_xml("infected", std::string(2 << 20, ' ')), E, false, "", nullptr,
          "error parsing F-Prot result XML" },
        { "100,000 levels", nested, E, false, "", nullptr, "error parsing F-Prot result XML" },
        { "DOCTYPE flood", doctype_flood, E, false, "", nullptr, "error parsing F-Prot result XML" },
        { "empty summary", reply_xml(""), C, false, "", nullptr, "no viruses detected by F-Prot" },
        { "clean", reply_xml("clean"), C, false, "", nullptr, "no viruses detected by F-Prot" },
        { "error", reply_xml("error"), C, false, "", nullptr, "no viruses detected by F-Prot" },
        { "infected!", reply_xml("infected!"), C, false, "", nullptr, "no viruses detected by F-Prot" },
        { "INFECTED", reply_xml("INFECTED"), I, false, "", "unknown", "detected unknown virus with F-Prot" },
        { "InFeCtEd", reply_xml("InFeCtEd", "<detected><name>v</name></detected>"), I, true, "v", nullptr,
          "detected v virus with F-Prot" },
        { "indented line", reply_xml("\n   infected\n"), I, false, "", "unknown",
          "detected unknown virus with F-Prot" },
        { "detected without name", reply_xml("infected", "<detected/>"), I, false, "", nullptr, "" },
        { "subset with > and entities",
          "<!DOCTYPE r [<!ENTITY e \"a>b\">]>" + reply_xml("infected", "<detected><name>&e;</name></detected>"),
          I, true, "&e;", nullptr, "detected &e; virus with F-Prot" },
        { "two DOCTYPEs", "<!DOCTYPE a [<!ENTITY x \"y\">]><!doctype b [ ]>" + INFECTED, I, true,
          "EICAR-Test-File", nullptr, "detected EICAR-Test-File virus with F-Prot" },
        { "billion laughs", laughs + reply_xml("infected", "<detected><name>&lol9;</name></detected>"), I,
          true, "&lol9;", nullptr, "detected &lol9; virus with F-Prot" },
        { "markup", reply_xml("infected", "<detected><name>&lt;b&gt;x&lt;/b&gt;</name></detected>"), I, true,
          "<b>x</b>", nullptr, "detected <b>x</b> virus with F-Prot" },
        { "10 KB name", reply_xml("infected", "<detected><name>" + std::string(10240, 'n') + "</name></detected>"),
          I, true, std::string(255, 'n'), nullptr, "detected " + std::string(255, 'n') + " virus with F-Prot" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        scanlet_verdict_t out;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(verdict(row.reply.data(), row.reply.size(), &out), row.verdict);
        // Every reply, the hostile ones too, must be judged within 10 seconds.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
        EXPECT_EQ(out.verdict, row.verdict);
        EXPECT_EQ(out.has_name, row.has_name);
        // Compared as a string, so an empty name must match row.virus exactly.
        EXPECT_EQ(out.name, row.virus);
        // With a name the reason is the name (set by the caller).
        if (out.has_name || row.reason == nullptr)
            EXPECT_EQ(out.reason, nullptr);
        else
            EXPECT_STREQ(out.reason, row.reason);
        EXPECT_EQ(out.line, row.line);
    }
}
