// System construction: the start of the daemon binary (definition file
// errors, threads, log lines, timers), the construction run in-process
// (sections, timers, thread table, registries, the switch to `global`),
// the host feed file and the client-identifier counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cache.h"
#include "clamav.h"
#include "clientpool.h"
#include "config.h"
#include "external.h"
#include "field.h"
#include "filter.h"
#include "global.h"
#include "globals.h"
#include "dnsbl.h"
#include "keyword.h"
#include "access.h"
#include "ldap_profile.h"
#include "limits.h"
#include "logentry.h"
#include "modules.h"
#include "network.h"
#include "password_cache.h"
#include "processors.h"
#include "section.h"
#include "serverpool.h"
#include "sync.h"
#include "threads.h"
#include "timers.h"
#include "urlbl.h"
#include "test_daemon.h"
#include "test_util.h"

namespace {

// Builds an absolute path under the directory given by TALLOWFEN_SOURCE_DIR, so the sample
// configuration files are found whatever the working directory of the test run is.
std::string source_file(const char *name)
{
    return std::string(TALLOWFEN_SOURCE_DIR) + "/" + name;
}

// Builds the argument list shared by every daemon run, with the access log, the log, the
// performance log and the -m directory all inside the run's own temporary directory. The value
// after "-s" sits at index 2, and a test replaces it there, so the order of the first items must
// not change. The -m directory keeps its trailing slash.
std::vector<std::string> run_args(DaemonRun &run, const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {
        "-f", "-s", source_file("conf/section.xml"),
        "-a", run.dir.file("access.log"), "-l", run.log,
        "-r", run.dir.file("performance.log"), "-m", run.dir.path + "/",
    };
    // The caller's arguments (-c, -L, -d, -j, -M) go after the shared ones.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Main, the six service threads that keep running, the three helpers of
// the cache's deleter, the log closer, the four log writers, the cache's
// writer (which syncs), its cleaner, the maker of the cache's file stock
// and the sample's two prefetch threads.
const int DAEMON_TASKS = 20;

// ---------------------------------------------------------------------------
// The binary

TEST(StartupDaemon, MalformedSectionFileEndsWithOne)
{
    DaemonRun run;
    int port = daemon_free_port();
    std::string broken = run.dir.file("section.xml");
    // The access element is never closed, so parsing the section file fails.
    write_file(broken, "<section><access></section>");

    std::vector<std::string> args = run_args(run, {"-c", source_file("conf/tallowfen.xml"),
                                                   "-L", "127.0.0.1:" + std::to_string(port)});
    // Index 2 is the value that follows "-s" in the list from run_args.
    args[2] = broken;
    ASSERT_TRUE(run.start(args));
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 1);

    std::vector<std::string> lines = run.log_lines();
    bool error = false, advice = false;
    for (const std::string &line : lines) {
        // An rfind at position 0 only matches at the start, so this is a prefix test: other text
        // may follow the colon.
        error |= line.rfind("error: Error when parsing section.xml: ", 0) == 0;
        advice |= line.rfind("advice: Please correct errors in section.xml: ", 0) == 0;
    }
    EXPECT_TRUE(error) << read_file(run.log);
    EXPECT_TRUE(advice) << read_file(run.log);
    // Even with -L given, the port refuses connections: the daemon stopped before it opened any
    // listener.
    EXPECT_EQ(daemon_connect_error(port), ECONNREFUSED);
}

TEST(StartupDaemon, NormalStartThreadsLinesAndOneClient)
{
    DaemonRun run;
    int port = daemon_free_port();
    std::string listen = "127.0.0.1:" + std::to_string(port);

    ASSERT_TRUE(run.start(run_args(run, {"-c", source_file("conf/tallowfen.xml"), "-L", listen})));
    // main and the service threads; the ICP thread has ended
    ASSERT_TRUE(run.wait_tasks(DAEMON_TASKS)) << read_file(run.err) << read_file(run.log);
    // Waits 200 ms and then counts again, so a count that only passed DAEMON_TASKS on its way
    // somewhere else does not satisfy the test: the number must hold once the short-lived ICP
    // thread is gone.
    usleep(200 * 1000);
    EXPECT_EQ(daemon_tasks(run.pid), DAEMON_TASKS);

    std::vector<std::string> lines = run.log_lines();
    // regex_match must cover the whole line, so nothing may follow the byte count.
    std::regex memory("advice: network: Memory allocation: per socket R/W: [0-9]+ bytes");
    bool hostname = false, memory_line = false, listening = false;
    for (const std::string &line : lines) {
        hostname |= line.rfind("network: proxy hostname: ", 0) == 0;
        memory_line |= std::regex_match(line, memory);
        // An exact comparison: the log line names the address and port as given to -L.
        listening |= line == "network: listening on " + listen;
    }
    EXPECT_TRUE(hostname) << read_file(run.log);
    EXPECT_TRUE(memory_line) << read_file(run.log);
    EXPECT_TRUE(listening) << read_file(run.log);

    // the first client gets identifier 1, the connection-failure page (nothing
    // listens on port 1) and the close
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The address is zero-filled before the family, port and loopback address are set.
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
    // An absolute-URI request to port 1 on loopback. The proxy's onward connection fails there,
    // which gives the 503 page checked below.
    const char request[] = "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n";
    // sizeof minus one leaves the terminating NUL out of what is written.
    ASSERT_EQ(write(fd, request, sizeof(request) - 1), static_cast<ssize_t>(sizeof(request) - 1));
    EXPECT_TRUE(daemon_reply_status(daemon_read_reply(fd, 10000), 503));
    close(fd);
    // "[1]" is the client identifier: the first client of a fresh daemon gets 1, and the line
    // comes only after the client's socket is closed.
    EXPECT_TRUE(run.wait_log("[1] network: 127.0.0.1 disconnected after making 1 requests"))
        << read_file(run.log);

    // SIGTERM is the normal stop, and it must end with exit code 0.
    kill(run.pid, SIGTERM);
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 0);
}

// The numbers of the "added timer %d" lines.
std::vector<int> added_timers(const std::vector<std::string> &lines)
{
    // Collects the timer numbers in the order their lines appear in the log, so a test can compare
    // both the set of timers and their order.
    std::vector<int> numbers;
    std::regex added("debug: added timer ([0-9]+)");
    std::smatch m;
    for (const std::string &line : lines)
        if (std::regex_match(line, m, added))
            numbers.push_back(std::stoi(m[1]));
    return numbers;
}

TEST(StartupDaemon, DebugShowsTimersAndTheGmtOffset)
{
    // -d takes the syslog level as a number, so LOG_DEBUG is passed as its decimal text.
    const std::string debug = std::to_string(LOG_DEBUG);
    // With -j 1 a sixth timer (number 5) is added. Without -j, and with -j 2, only timers 0 to 4
    // appear.
    const struct {
        std::vector<std::string> extra;
        std::vector<int> timers;
    } cases[] = {
        {{"-j", "1"}, {0, 1, 2, 3, 4, 5}},
        {{}, {0, 1, 2, 3, 4}},
        {{"-j", "2"}, {0, 1, 2, 3, 4}},
    };

    for (const auto &c : cases) {
        DaemonRun run;
        std::vector<std::string> extra = {"-c", source_file("conf/tallowfen.xml"), "-d", debug,
                                          "-L", "127.0.0.1:" + std::to_string(daemon_free_port())};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        // TZ=UTC makes the offset zero, which the daemon prints as "-0 seconds".
        ASSERT_TRUE(run.start(run_args(run, extra), {"TZ=UTC"}));
        // The log is read only after the offset line has been written.
        ASSERT_TRUE(run.wait_log("GMT offset is")) << read_file(run.err);

        std::vector<std::string> lines = run.log_lines();
        EXPECT_EQ(added_timers(lines), c.timers);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "debug: GMT offset is -0 seconds"),
                  lines.end());
        kill(run.pid, SIGTERM);
        EXPECT_EQ(daemon_exit_code(run.wait_exit()), 0);
    }
}

// A process that serves nobody must not look like a running proxy.
TEST(StartupDaemon, WithoutListenersItLogsWhyAndEndsWithOne)
{
    DaemonRun run;

    // No -L is given, and the sample's listen item is disabled, so no listener can be opened.
    ASSERT_TRUE(run.start(run_args(run, {"-c", source_file("conf/tallowfen.xml")})));
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 1) << read_file(run.log);
    std::string log = read_file(run.log);
    // Not one "listening on" line may appear.
    EXPECT_EQ(log.find("listening on"), std::string::npos);
    // why, then the shutdown sequence
    size_t why = log.find("] error: no listener could be opened (-L and the network section's "
                          "listen items): nothing to serve, stopping\n");
    ASSERT_NE(why, std::string::npos) << log;
    // The search starts at the reason line, so the shutdown message must come after it.
    EXPECT_NE(log.find("cache: graceful exit done", why), std::string::npos) << log;
}

TEST(StartupDaemon, EveryListenerTakenEndsWithOneAndTheSystemsReason)
{
    DaemonRun run;
    int port;
    // Keeps the port bound on loopback for the whole run, so the daemon's bind fails with
    // EADDRINUSE (errno 98 on Linux).
    int taken = loopback_listener(&port);
    std::string listen = "127.0.0.1:" + std::to_string(port);

    ASSERT_TRUE(run.start(run_args(run, {"-c", source_file("conf/tallowfen.xml"), "-L", listen})));
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 1) << read_file(run.log);
    // Closed only after the daemon has exited, so the port stays taken throughout its start.
    close(taken);

    std::vector<std::string> lines = run.log_lines();
    auto failed = std::find(lines.begin(), lines.end(),
                            "network: error: failed to bind to " + listen);
    ASSERT_NE(failed, lines.end()) << read_file(run.log);
    // The line with the system's reason must come directly after the bind failure line.
    ASSERT_NE(failed + 1, lines.end());
    EXPECT_EQ(failed[1], "error: network: [system: bind:98:Address already in use], in "
                         "net_listen, no listener on " + listen);
}

TEST(StartupDaemon, SlaveWithoutConfigurationStarts)
{
    DaemonRun run;
    std::string listen = "127.0.0.1:" + std::to_string(daemon_free_port());

    // Starts with -M and no -c file at all, and the daemon must still reach the full set of
    // running threads.
    ASSERT_TRUE(run.start(run_args(run, {"-M", "127.0.0.1:1", "-L", listen})));
    ASSERT_TRUE(run.wait_tasks(DAEMON_TASKS)) << read_file(run.err) << read_file(run.log);
    kill(run.pid, SIGTERM);
    EXPECT_EQ(daemon_exit_code(run.wait_exit()), 0);
}

// ---------------------------------------------------------------------------
// The construction in this process (no listener: no -L, and the sample's
// listen item is disabled)

void config_in_process()
{
    // Its files stay in use until the process ends; the directory goes
    // with the other statics at exit.
    static TempDir config_dir("startup-config");
    // config() runs once per test process. Every StartupConfig test calls this function, and all
    // of them share the state it builds.
    static bool done;
    if (done)
        return;
    done = true;

    // snprintf copies the path into the fixed global buffer and cuts it at the buffer's size.
    snprintf(sectionfile, sizeof(sectionfile), "%s", source_file("conf/section.xml").c_str());
    snprintf(configfile, sizeof(configfile), "%s", source_file("conf/tallowfen.xml").c_str());
    snprintf(slogfile, sizeof(slogfile), "%s", config_dir.file("access.log").c_str());
    snprintf(ztfeed, sizeof(ztfeed), "%s", config_dir.file("access.log.ztfeed").c_str());
    // The module directory keeps a trailing slash, as in run_args.
    snprintf(moduledir, sizeof(moduledir), "%s/", config_dir.path.c_str());
    // Builds the sections, timers, threads, registries and the global records that the tests below
    // inspect.
    config();
}

TEST(StartupConfig, SectionMapHoldsTheBuiltInSections)
{
    config_in_process();
    const std::set<std::string> expected = {
        "access", "url-filtering", "prefetch", "cache", "general", "dnsbl", "network",
        "header-filtering", "templates", "cookies-filtering", "ldap", "zoneTags", "external",
        "ftp", "profiles", "mime-filtering", "redirect", "keywords-filtering", "forward",
        "limits", "clamav", "urlblacklist",
    };
    std::set<std::string> names;
    // The set compares names without regard to order, and the size check ties the map to exactly
    // these 22 entries.
    for (const auto &entry : Section::map)
        names.insert(entry.first);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(Section::map.size(), 22u);
    // The startup flag is cleared once construction has finished.
    EXPECT_FALSE(config_startup.load());
}

TEST(StartupConfig, TimersInTheirOrder)
{
    config_in_process();
    // Keyed by timer number, so the functions come out in number order whatever the order of the
    // list.
    std::map<int, timer_function_t> by_number;

    // The timer list is walked under its own lock.
    pthread_mutex_lock(&global->timers->lock);
    for (TIMERS_LIST *t = global->timers->first; t != nullptr; t = t->next)
        by_number[t->number] = t->function;
    pthread_mutex_unlock(&global->timers->lock);

    std::vector<timer_function_t> functions;
    for (const auto &entry : by_number)
        functions.push_back(entry.second);
    const std::vector<timer_function_t> expected = {
        limits_reset, dnscache_clean, password_cache_clean, config_sync,
        static_cast<timer_function_t>(ldap_configure),
    };
    EXPECT_EQ(functions, expected);
}

TEST(StartupConfig, ServiceThreadsHoldTheirSlots)
{
    config_in_process();
    thread_repo_t repo;
    thread_report(&repo);
    // the main thread, seven service threads (the ICP one ended), the three
    // helpers of the cache's deleter, the log closer, the four log writers,
    // the cache's writer (which syncs), its cleaner, the maker of the
    // cache's file stock and the sample's two prefetch threads
    EXPECT_EQ(repo.service, 21);
}

TEST(StartupConfig, RegistriesInSectionOrder)
{
    config_in_process();
    // Within each stage the vector keeps the order in which the processors were registered, which
    // follows the order of the sections.
    std::map<int, std::vector<processor_callback_t>> stages;
    for (const Processor &p : processors.entries)
        stages[p.stage].push_back(p.callback);

    EXPECT_EQ(stages[0], (std::vector<processor_callback_t>{filter_reqcheck, dnsbl_reqcheck,
                                                            urlbl_reqcheck}));
    EXPECT_EQ(stages[1], std::vector<processor_callback_t>{external_reqmod});
    EXPECT_EQ(stages[2], (std::vector<processor_callback_t>{keyword_respcheck, clamav_respcheck}));
    EXPECT_EQ(stages[3], std::vector<processor_callback_t>{external_respmod});
    EXPECT_EQ(stages[4], (std::vector<processor_callback_t>{external_buffcheck, keyword_buffcheck,
                                                            clamav_buffcheck}));
    EXPECT_EQ(stages[7], (std::vector<processor_callback_t>{access_auth, external_auth}));
    // operator[] above created only stages 0 to 4 and 7, all of them expected, so a size of six
    // shows there are no processors at any other stage.
    EXPECT_EQ(stages.size(), 6u);

    std::vector<std::pair<int, hook_callback_t>> hook_list;
    // Hooks are kept in their registration order, paired with the hook key.
    for (const Hook &h : hooks.entries)
        hook_list.push_back({h.key, h.callback});
    const std::vector<std::pair<int, hook_callback_t>> expected = {
        {HOOK_CONFIGURE, static_cast<hook_callback_t>(ldap_configure)},
        {HOOK_PRERESPMOD, keyword_prerespmod},
    };
    EXPECT_EQ(hook_list, expected);
}

TEST(StartupConfig, RuntimeRecordsSwitchToGlobal)
{
    config_in_process();
    ASSERT_NE(global, nullptr);
    // After construction, the log buffer, timers, client pool and server pool that the modules use
    // are the ones recorded in global.
    EXPECT_EQ(global->logbuffer, log_ring());
    EXPECT_EQ(timers_global.timers, global->timers);
    EXPECT_EQ(clientpool_get(), global->clientpool);
    EXPECT_EQ(serverpool_get(), global->serverpool);
    EXPECT_NE(global->password_cache, nullptr);
    EXPECT_NE(global->dn_cache, nullptr);
    EXPECT_NE(global->dnscache, nullptr);
    EXPECT_NE(global->stats, nullptr);
}

// ---------------------------------------------------------------------------
// The host feed file

class FeedLog : public testing::Test {
protected:
    // Each test gets its own directory, so the access log and the feed file start absent.
    TempDir dir{"startup-feed"};

    void SetUp() override
    {
        // Points the global file names at this test's directory, so that create_feedlog reads and
        // writes there.
        snprintf(slogfile, sizeof(slogfile), "%s", dir.file("access.log").c_str());
        snprintf(ztfeed, sizeof(ztfeed), "%s", dir.file("access.log.ztfeed").c_str());
    }

    std::string line(const std::string &url)
    {
        // A log line whose URL is the seventh whitespace-separated field, after the timestamp,
        // elapsed time, client, result code, size and method.
        return "1700000000.123 5 127.0.0.1 TCP_MISS/200 1234 GET " + url +
               " - DIRECT/10.0.0.1 text/html\n";
    }

    // The host lines of the feed file (its first line is empty).
    std::vector<std::string> feed_hosts()
    {
        std::string content = read_file(ztfeed);
        std::vector<std::string> hosts;
        // The feed file is either empty or starts with a newline.
        EXPECT_TRUE(content.empty() || content[0] == '\n');
        std::stringstream in(content);
        std::string host;
        // Throws away the first line, which is empty.
        std::getline(in, host);
        while (std::getline(in, host))
            hosts.push_back(host);
        return hosts;
    }
};

TEST_F(FeedLog, TwentyThousandLinesGiveTenThousandAndOneHosts)
{
    std::string log;
    // Writes 20,000 host lines, with an extra "-" line before every i where i % 7 == 3. Only the
    // first 10,001 hosts reach the feed, host0 to host10000, and the "-" lines do not count toward
    // that number.
    for (int i = 0; i < 20000; i++) {
        if (i % 7 == 3)
            log += line("-");   // no host: skipped, not counted
        log += line("http://host" + std::to_string(i) + ".example:80/page");
    }
    write_file(slogfile, log);

    create_feedlog();
    std::string content = read_file(ztfeed);
    ASSERT_FALSE(content.empty());
    // The feed's first byte is a newline.
    EXPECT_EQ(content[0], '\n');
    std::vector<std::string> hosts = feed_hosts();
    ASSERT_EQ(hosts.size(), 10001u);
    EXPECT_EQ(hosts.front(), "host0.example");
    EXPECT_EQ(hosts.back(), "host10000.example");
}

TEST_F(FeedLog, BadLinesAreSkippedOrCut)
{
    // A 1500-byte host name: the feed keeps its first 1023 bytes.
    std::string long_host(1500, 'h');
    // Seven bytes with an embedded NUL. The explicit length keeps the bytes that follow the NUL.
    std::string binary("\x01\x02\xff \x00 x", 7);
    std::string log;
    log += std::string(5000, 'x') + "\n";                          // over 4095, read in pieces
    log += "1 2 3 4 5\n";                                           // fewer than 7 fields
    log += line("example.com:80/no-scheme");                        // no "://"
    log += line("abcdefghijklmnop://toolong.example:80/");          // scheme of 16
    log += line("http://" + long_host + ":80/");                    // host cut at 1023
    log += binary + "\n";
    log += line("ftp://files.example:21/pub/");
    log += line("http://:80/");                                     // empty host
    write_file(slogfile, log);

    create_feedlog();
    std::vector<std::string> hosts = feed_hosts();
    // Of all these lines only the cut long host and the ftp host are written.
    ASSERT_EQ(hosts.size(), 2u) << read_file(ztfeed);
    EXPECT_EQ(hosts[0], std::string(1023, 'h'));
    EXPECT_EQ(hosts[1], "files.example");
}

TEST_F(FeedLog, MissingAccessLogWritesNoHost)
{
    // The fresh directory has no access.log. The feed then holds no host line, and it may be
    // empty.
    create_feedlog();
    EXPECT_TRUE(feed_hosts().empty());
}

// ---------------------------------------------------------------------------
// The client-identifier counter

TEST(Startup, ClientIdentifierWrapsPastTheLastValue)
{
    // clientid is global, so it is saved here and put back at the end for the other tests.
    uint32_t saved = clientid;

    // 4294967294 is one below the largest uint32_t. It is handed out, then the counter skips
    // 4294967295 and 0 and continues at 1.
    clientid = 4294967294u;
    EXPECT_EQ(clientid_take(), 4294967294u);
    EXPECT_EQ(clientid_take(), 1u);
    EXPECT_EQ(clientid_take(), 2u);

    // From 0 the first identifier is 1, so 0 is never handed out.
    clientid = 0;
    EXPECT_EQ(clientid_take(), 1u);
    EXPECT_EQ(clientid_take(), 2u);
    clientid = saved;
}

} // namespace
