// Command line and process start-up: the option parser, the help and
// version texts, the pid file, resource-limit texts, and the daemon binary
// itself (exit statuses, daemon mode, run-as identity).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cmdline.h"
#include "globals.h"
#include "log.h"
#include "logentry.h"
#include "modules.h"
#include "sync.h"
#include "startup.h"
#include "xml.h"
#include "test_net.h"

namespace {

// The binary's directory comes from a compile-time macro; CliBinary's SetUp checks that the file
// exists before any test that runs it.
const std::string binary = TALLOWFEN_BINARY_DIR "/tallowfen";
const std::string source_dir = TALLOWFEN_SOURCE_DIR;
// The sample configuration and section files that the start-up tests pass with -c and -s. They are
// always given as absolute paths, so they stay valid when a child changes its directory.
const std::string conf_file = source_dir + "/conf/tallowfen.xml";
const std::string section_file = source_dir + "/conf/section.xml";

// An argument vector that getopt may permute and the blanking may zero.
class Args {
public:
    // Slot 0 becomes "tallowfen" and the given arguments follow it. Each pointer refers into a
    // string in store, so store must not be resized after construction. Otherwise the strings
    // could move and argv would point at freed memory.
    explicit Args(const std::vector<std::string> &args)
    {
        store.push_back("tallowfen");
        store.insert(store.end(), args.begin(), args.end());
        for (auto &s : store)
            pointers.push_back(s.data());
        // getopt and execv both need argv to end with a null pointer at index argc.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
    // The pointers are mutable. A permutation by getopt or the zero-filling by blank_arguments
    // therefore writes straight into the strings in store.
    char **argv() { return pointers.data(); }

    // store is public so that the blanking test can read back what blank_arguments wrote through
    // argv.
    std::vector<std::string> store;

private:
    std::vector<char *> pointers;
};

// The bytes of every setting the command line writes, put back after each
// test so that tests do not see each other's options.
class SettingsSnapshot {
public:
    // Each global's raw bytes are copied at construction. Whatever a parse writes later is undone
    // by the destructor, including char arrays that were filled only in part.
    SettingsSnapshot()
    {
        add(configfile, sizeof(configfile));
        add(sectionfile, sizeof(sectionfile));
        add(logfile, sizeof(logfile));
        add(slogfile, sizeof(slogfile));
        add(elogfile, sizeof(elogfile));
        add(ztfeed, sizeof(ztfeed));
        add(proxyhost, sizeof(proxyhost));
        add(listenip, sizeof(listenip));
        add(&listenport, sizeof(listenport));
        add(masterhost, sizeof(masterhost));
        add(&masterport, sizeof(masterport));
        add(&slave, sizeof(slave));
        add(syncsections, sizeof(syncsections));
        add(nosyncsections, sizeof(nosyncsections));
        add(&syncinterval, sizeof(syncinterval));
        add(moduledir, sizeof(moduledir));
        add(pidfile, sizeof(pidfile));
        add(username, sizeof(username));
        add(group, sizeof(group));
        add(pamfile, sizeof(pamfile));
        add(&password_cachesize, sizeof(password_cachesize));
        add(&password_cachexpire, sizeof(password_cachexpire));
        add(&authflag, sizeof(authflag));
        add(&MAXTHREADS, sizeof(MAXTHREADS));
        add(&opt_stack, sizeof(opt_stack));
        add(&max_opt_stack, sizeof(max_opt_stack));
        add(&THREAD_TIMEOUT, sizeof(THREAD_TIMEOUT));
        add(&CLIENT_POOL_TIMEOUT, sizeof(CLIENT_POOL_TIMEOUT));
        add(&SND_BUF, sizeof(SND_BUF));
        add(&RCV_BUF, sizeof(RCV_BUF));
        add(&BLOCKSIZE, sizeof(BLOCKSIZE));
        add(&TCP_KEEPIDLE_TIME, sizeof(TCP_KEEPIDLE_TIME));
        add(&TCP_KEEPINTVL_TIME, sizeof(TCP_KEEPINTVL_TIME));
        add(&TCP_KEEPCNT_COUNTS, sizeof(TCP_KEEPCNT_COUNTS));
        add(&overload_factor, sizeof(overload_factor));
        add(&LOG_SIZE_LIMIT, sizeof(LOG_SIZE_LIMIT));
        add(&PROCESS_OLD_LOGS, sizeof(PROCESS_OLD_LOGS));
        add(plogfile, sizeof(plogfile));
        add(&loglevel, sizeof(loglevel));
        add(&daemonize, sizeof(daemonize));
        add(masterloginfile, sizeof(masterloginfile));
    }
    ~SettingsSnapshot()
    {
        // The copy back is a plain memcpy over the same addresses and sizes. This works only
        // because every registered setting is a char array or a scalar with no owned memory.
        for (auto &s : saved)
            memcpy(s.first, s.second.data(), s.second.size());
    }

private:
    // Records the address p together with a copy of its n bytes. n is always taken from sizeof, so
    // a whole array buffer is saved, not just its string.
    void add(void *p, size_t n)
    {
        const char *b = static_cast<const char *>(p);
        saved.emplace_back(p, std::vector<char>(b, b + n));
    }
    std::vector<std::pair<void *, std::vector<char>>> saved;
};

// The snapshot member is built before each test body and destroyed after it. Every global that
// parse_options or absolute_paths changes is therefore back to its earlier bytes for the next
// test.
class CliOptions : public testing::Test {
protected:
    // Runs parse_options over args; the help or diagnostics it writes to
    // standard error land in err.
    int parse(const std::vector<std::string> &args)
    {
        Args a(args);
        // Capture starts before the call, so getopt's diagnostics and the help text both land in
        // err. Each call replaces err, so only the last parse's output can be checked.
        testing::internal::CaptureStderr();
        int status = parse_options(a.argc(), a.argv());
        err = testing::internal::GetCapturedStderr();
        return status;
    }

    SettingsSnapshot snapshot;
    std::string err;
};

// One row of the option table: the arguments, the status parse_options
// must return, and the settings it must leave.
struct OptionRow {
    const char *name;
    std::vector<std::string> args;
    int status;
    // check runs after parse returns and reads the globals directly. Rows capture the long test
    // strings by reference for the length checks.
    std::function<void()> check;
};

TEST_F(CliOptions, OptionTable)
{
    // The strings sit on either side of the buffer limits. They are 15 and 16 characters for -L's
    // address, 255 and 256 for -M's host, 255 with a leading slash for -m, and 300 for names
    // longer than any buffer.
    const std::string c15(15, '1');
    const std::string c16(16, '1');
    const std::string h255(255, 'h');
    const std::string h256(256, 'h');
    const std::string d255 = "/" + std::string(254, 'd');
    const std::string long300(300, 'f');

    const std::vector<OptionRow> rows = {
        { "L with 15 characters before the colon", { "-L", c15 + ":8080" }, -1, [&] {
              // Status -1 is what the rows expect whenever parsing finishes without help or
              // version output. With 15 characters, both the address and the port after the colon
              // are stored.
              EXPECT_EQ(std::string(listenip), c15);
              EXPECT_EQ(listenport, 8080);
          } },
        { "L with 16 characters", { "-L", c16 + ":8080" }, 1, [&] {
              // At 16 characters the status is 1 (help). Neither the address nor the port receives
              // any part of the value.
              EXPECT_EQ(listenip[0], '\0');
              EXPECT_EQ(listenport, 0);
          } },
        { "L without colon", { "-L", "127.0.0.1" }, 1, [] { EXPECT_EQ(listenip[0], '\0'); } },
        { "L with a port that is not a number", { "-L", "127.0.0.1:abc" }, -1, [] {
              // A port that is not a number still leaves the address stored and the status at -1;
              // only the port stays 0.
              EXPECT_STREQ(listenip, "127.0.0.1");
              EXPECT_EQ(listenport, 0);
          } },
        { "M with 255 characters", { "-M", h255 + ":3128" }, -1, [&] {
              // A host of 255 characters fits, and a valid -M also sets slave to 1.
              EXPECT_EQ(std::string(masterhost), h255);
              EXPECT_EQ(masterport, 3128);
              EXPECT_EQ(slave, 1);
          } },
        { "M with 256 characters", { "-M", h256 + ":3128" }, 1, [] {
              // One character more gives status 1, and slave is not set.
              EXPECT_EQ(slave, 0);
              EXPECT_EQ(masterhost[0], '\0');
          } },
        { "M without colon is ignored", { "-M", "master" }, -1, [] {
              // Unlike -L, an -M value without a colon is not an error. It is dropped with status
              // -1, and slave, host and port keep their values.
              EXPECT_EQ(slave, 0);
              EXPECT_EQ(masterhost[0], '\0');
              EXPECT_EQ(masterport, 0);
          } },
        { "P 0:0 switches the look-up off", { "-P", "0:0" }, -1, [] {
              // The first -P in each of these rows is 0:0. It turns authflag to 1 and leaves the
              // cache values as the row expects them.
              EXPECT_EQ(authflag, 1);
              EXPECT_EQ(password_cachesize, 8111);
              EXPECT_EQ(password_cachexpire, 600);
          } },
        { "P -1:-1 changes nothing", { "-P", "0:0", "-P", "-1:-1" }, -1, [] {
              // -1:-1 given after 0:0 changes none of the three values, so the row's expectations
              // match the previous row's.
              EXPECT_EQ(authflag, 1);
              EXPECT_EQ(password_cachesize, 8111);
              EXPECT_EQ(password_cachexpire, 600);
          } },
        { "P 0:300", { "-P", "0:0", "-P", "0:300" }, -1, [] {
              // 0:300 after 0:0 clears authflag and stores both numbers: cache size 0, expiry 300.
              EXPECT_EQ(authflag, 0);
              EXPECT_EQ(password_cachesize, 0);
              EXPECT_EQ(password_cachexpire, 300);
          } },
        { "P without colon", { "-P", "5" }, 1, [] { EXPECT_EQ(password_cachesize, 8111); } },
        { "t 20000 keeps the earlier value", { "-t", "100", "-t", "20000" }, -1,
          [] { EXPECT_EQ(MAXTHREADS, 100); } },
        { "t 0 is ignored", { "-t", "100", "-t", "0" }, -1, [] { EXPECT_EQ(MAXTHREADS, 100); } },
        { "t -5 is ignored", { "-t", "100", "-t", "-5" }, -1, [] { EXPECT_EQ(MAXTHREADS, 100); } },
        { "t 16384", { "-t", "100", "-t", "16384" }, -1, [] { EXPECT_EQ(MAXTHREADS, 16384); } },
        { "z 21", { "-z", "21" }, -1, [] {
              // The -z value is a power of two: 21 gives 1 << 21 = 2097152 for both stack
              // settings. The next rows expect 1 for 0 and for -3, and 0 for a shift of 64.
              EXPECT_EQ(opt_stack, 2097152);
              EXPECT_EQ(max_opt_stack, 2097152);
          } },
        { "z 0", { "-z", "0" }, -1, [] { EXPECT_EQ(max_opt_stack, 1); } },
        { "z -3", { "-z", "-3" }, -1, [] { EXPECT_EQ(max_opt_stack, 1); } },
        { "z 64 does not fit an int", { "-z", "64" }, -1, [] { EXPECT_EQ(max_opt_stack, 0); } },
        { "b empty", { "-b", "" }, -1, [] {
              // An empty -b, or one made only of a colon, keeps all three sizes at 8192.
              EXPECT_EQ(SND_BUF, 8192u);
              EXPECT_EQ(RCV_BUF, 8192u);
              EXPECT_EQ(BLOCKSIZE, 8192);
          } },
        { "b colon only", { "-b", ":" }, -1, [] {
              EXPECT_EQ(SND_BUF, 8192u);
              EXPECT_EQ(RCV_BUF, 8192u);
              EXPECT_EQ(BLOCKSIZE, 8192);
          } },
        { "b :4096 sets the send size", { "-b", ":4096" }, -1, [] {
              // The empty field before the colon is dropped, as with -k, so 4096 lands in SND_BUF.
              EXPECT_EQ(SND_BUF, 4096u);
              EXPECT_EQ(RCV_BUF, 8192u);
              EXPECT_EQ(BLOCKSIZE, 8192);
          } },
        { "b 16384:4096", { "-b", "16384:4096" }, -1, [] {
              // In these rows BLOCKSIZE becomes the largest of 8192 and the two sizes. 16384:4096
              // gives 16384, 4096:20000 gives 20000, and 4096:4096 keeps 8192.
              EXPECT_EQ(SND_BUF, 16384u);
              EXPECT_EQ(RCV_BUF, 4096u);
              EXPECT_EQ(BLOCKSIZE, 16384);
          } },
        { "b 4096:20000", { "-b", "4096:20000" }, -1, [] { EXPECT_EQ(BLOCKSIZE, 20000); } },
        { "b 4096:4096", { "-b", "4096:4096" }, -1, [] {
              EXPECT_EQ(SND_BUF, 4096u);
              EXPECT_EQ(RCV_BUF, 4096u);
              EXPECT_EQ(BLOCKSIZE, 8192);
          } },
        { "b -1 compares unsigned", { "-b", "-1:4096" }, -1, [] {
              // -1 stored into the unsigned SND_BUF wraps to 2^32 - 1 = 4294967295. The row
              // expects only that BLOCKSIZE stays positive.
              EXPECT_EQ(SND_BUF, 4294967295u);
              EXPECT_GT(BLOCKSIZE, 0);
          } },
        { "b 99999999999", { "-b", "99999999999" }, -1, [] { EXPECT_GT(BLOCKSIZE, 0); } },
        { "k empty", { "-k", "" }, -1, [] {
              // Empty -k values keep idle 900, interval 75 and count 9.
              EXPECT_EQ(TCP_KEEPIDLE_TIME, 900);
              EXPECT_EQ(TCP_KEEPINTVL_TIME, 75);
              EXPECT_EQ(TCP_KEEPCNT_COUNTS, 9);
          } },
        { "k colons only", { "-k", "::" }, -1, [] {
              EXPECT_EQ(TCP_KEEPIDLE_TIME, 900);
              EXPECT_EQ(TCP_KEEPINTVL_TIME, 75);
              EXPECT_EQ(TCP_KEEPCNT_COUNTS, 9);
          } },
        { "k first field only", { "-k", "60" }, -1, [] {
              EXPECT_EQ(TCP_KEEPIDLE_TIME, 60);
              EXPECT_EQ(TCP_KEEPINTVL_TIME, 75);
              EXPECT_EQ(TCP_KEEPCNT_COUNTS, 9);
          } },
        { "k empty fields are dropped", { "-k", "::5" }, -1, [] {
              // Empty fields are skipped rather than counted. The 5 after two colons therefore
              // goes to the first field, the idle time, not the third.
              EXPECT_EQ(TCP_KEEPIDLE_TIME, 5);
              EXPECT_EQ(TCP_KEEPINTVL_TIME, 75);
              EXPECT_EQ(TCP_KEEPCNT_COUNTS, 9);
          } },
        { "k all fields", { "-k", "1:2:3" }, -1, [] {
              EXPECT_EQ(TCP_KEEPIDLE_TIME, 1);
              EXPECT_EQ(TCP_KEEPINTVL_TIME, 2);
              EXPECT_EQ(TCP_KEEPCNT_COUNTS, 3);
          } },
        { "m without final slash", { "-m", "/x/mods" }, -1,
          [] { EXPECT_STREQ(moduledir, "/x/mods/"); } },
        { "m with final slash", { "-m", "/x/mods/" }, -1,
          [] { EXPECT_STREQ(moduledir, "/x/mods/"); } },
        { "m of 255 characters without slash", { "-m", d255 }, -1, [&] {
              // A final slash cannot be appended after 255 characters. The row expects the slash
              // at index 254 in place of the last character, with the length staying 255.
              EXPECT_EQ(strlen(moduledir), 255u);
              EXPECT_EQ(moduledir[254], '/');
          } },
        { "a before l names the feed after the access log",
          { "-a", "/var/log/access.log", "-l", "/var/log/native.log" }, -1, [] {
              // The feed file is named from the access log when -a comes first, with ".ztfeed"
              // appended. In the next row, where -l comes first, only ".ztfeed" is expected.
              EXPECT_STREQ(ztfeed, "/var/log/access.log.ztfeed");
              EXPECT_STREQ(slogfile, "/var/log/access.log");
              EXPECT_STREQ(logfile, "/var/log/native.log");
          } },
        { "l before a", { "-l", "/var/log/native.log", "-a", "/var/log/access.log" }, -1,
          [] { EXPECT_STREQ(ztfeed, ".ztfeed"); } },
        { "a of 255 characters cuts the feed name at 254",
          { "-a", h255, "-l", "x" }, -1, [] { EXPECT_EQ(strlen(ztfeed), 254u); } },
        { "file names are cut at 255", { "-c", long300, "-r", long300 + long300 }, -1, [] {
              // -c is cut at 255 characters, while -r keeps up to 511 of the 600 it is given.
              EXPECT_EQ(strlen(configfile), 255u);
              EXPECT_EQ(strlen(plogfile), 511u);
          } },
        { "plain settings", { "-c", "c.xml", "-s", "s.xml", "-e", "e.log", "-H", "proxy.example",
                              "-S", "a,b", "-E", "c", "-I", "30", "-p", "/run/t.pid", "-u", "u",
                              "-g", "g", "-x", "pam", "-T", "4", "-C", "6", "-o", "0", "-J", "1000",
                              "-j", "1", "-r", "perf.log", "-d", "3", "-f" }, -1, [] {
              // -f sets daemonize to 0. This is the switch the binary tests use to keep the
              // process in the foreground.
              EXPECT_STREQ(configfile, "c.xml");
              EXPECT_STREQ(sectionfile, "s.xml");
              EXPECT_STREQ(elogfile, "e.log");
              EXPECT_STREQ(proxyhost, "proxy.example");
              EXPECT_STREQ(syncsections, "a,b");
              EXPECT_STREQ(nosyncsections, "c");
              EXPECT_EQ(syncinterval, 30);
              EXPECT_STREQ(pidfile, "/run/t.pid");
              EXPECT_STREQ(username, "u");
              EXPECT_STREQ(group, "g");
              EXPECT_STREQ(pamfile, "pam");
              EXPECT_EQ(THREAD_TIMEOUT, 4);
              EXPECT_EQ(CLIENT_POOL_TIMEOUT, 6);
              EXPECT_EQ(overload_factor, 0);
              EXPECT_EQ(LOG_SIZE_LIMIT, 1000);
              EXPECT_EQ(PROCESS_OLD_LOGS, 1);
              EXPECT_STREQ(plogfile, "perf.log");
              EXPECT_EQ(loglevel, 3u);
              EXPECT_EQ(daemonize, 0);
          } },
        { "a later option overrides", { "-T", "5", "-T", "7", "-d", "x9" }, -1, [] {
              // The later -T wins. A -d value that does not start with a digit leaves loglevel at
              // 0.
              EXPECT_EQ(THREAD_TIMEOUT, 7);
              EXPECT_EQ(loglevel, 0u);
          } },
        { "h ends with 0", { "-T", "5", "-h", "-T", "9" }, 0, [] { EXPECT_EQ(THREAD_TIMEOUT, 5); } },
        { "v ends with 0", { "-v" }, 0, [] {} },
    };

    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A snapshot per row resets every setting before the next row, so each row starts from the
        // same values. The fixture's own snapshot then covers the test as a whole.
        SettingsSnapshot per_row;
        // Standard output is captured separately because -v writes its line there, while help and
        // diagnostics go to standard error.
        testing::internal::CaptureStdout();
        int status = parse(row.args);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, row.status);
        row.check();
        // The help goes with status 1 and with -h, never otherwise.
        bool help = err.find("\nUsage: tallowfen [options]\n\n") != std::string::npos;
        // The usage line must appear for status 1 and for the -h row (status 0, last argument not
        // -v). It must not appear anywhere else, including the -v row.
        EXPECT_EQ(help, row.status == 1 || (row.status == 0 && row.args.back() != "-v"))
            << err;
        // Only the -v row may write to standard output; every other row must leave it empty.
        if (row.args.back() == "-v")
            EXPECT_EQ(out, TALLOWFEN_EDITION " - VERSION - " TALLOWFEN_VERSION
                           " - BUILD - 20120127\n");
        else
            EXPECT_EQ(out, "");
    }
}

// A daemon works from "/": every path the command line named is made
// absolute against the directory the command ran in, before it detaches.
TEST_F(CliOptions, PathsBecomeAbsoluteAgainstTheWorkingDirectory)
{
    char here[PATH_MAX];
    // getcwd fails if the directory name does not fit in PATH_MAX bytes, and the assertion stops
    // the test then.
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    const std::string cwd = here;

    ASSERT_EQ(parse({ "-c", "conf/t.xml", "-s", "/abs/section.xml", "-m", "build/modules",
                      "-l", "var/native.log", "-a", "var/access.log", "-e", "./e.log",
                      "-r", "var/perf.log", "-p", "var/t.pid", "-W", "conf/master.login" }), -1);
    // absolute_paths returns 0 when every named path was made absolute or left as it is.
    ASSERT_EQ(absolute_paths(), 0);
    EXPECT_EQ(std::string(configfile), cwd + "/conf/t.xml");
    EXPECT_EQ(std::string(sectionfile), "/abs/section.xml");
    EXPECT_EQ(std::string(moduledir), cwd + "/build/modules/");
    EXPECT_EQ(std::string(logfile), cwd + "/var/native.log");
    EXPECT_EQ(std::string(slogfile), cwd + "/var/access.log");
    // The working directory is only prefixed, with no normalising: "./e.log" keeps its "./".
    EXPECT_EQ(std::string(elogfile), cwd + "/./e.log");
    EXPECT_EQ(std::string(plogfile), cwd + "/var/perf.log");
    EXPECT_EQ(std::string(pidfile), cwd + "/var/t.pid");
    EXPECT_EQ(std::string(masterloginfile), cwd + "/conf/master.login");
    // -l came before -a: the feed file was named ".ztfeed"
    EXPECT_EQ(std::string(ztfeed), cwd + "/.ztfeed");

    // A configuration fetched from a master's URL is no path; empty stays empty.
    ASSERT_EQ(parse({ "-c", "http://127.0.0.1:8080/xml", "-e", "" }), -1);
    // The URL and the empty name pass through untouched, and the call still returns 0.
    ASSERT_EQ(absolute_paths(), 0);
    EXPECT_STREQ(configfile, "http://127.0.0.1:8080/xml");
    EXPECT_STREQ(elogfile, "");

    // A path that would no longer fit its buffer ends the start.
    const std::string long_name(255 - 1, 'n');
    // 254 characters fit on their own. Made absolute, they become at least "/" + "/" + 254 = 256
    // characters, one past the limit of 255. absolute_paths then returns 1 and prints the whole
    // would-be path.
    ASSERT_EQ(parse({ "-p", long_name }), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(absolute_paths(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "path too long once made absolute (at most 255 characters): " + cwd + "/" +
                  long_name + "\n");
}

TEST_F(CliOptions, UnknownOptionAndMissingArgumentAreDiagnosedAndSkipped)
{
    // -q is unknown, and -C comes last with no argument. getopt diagnoses both but the help is not
    // shown, the status stays -1, and -T between them is still applied.
    EXPECT_EQ(parse({ "-q", "-T", "3", "-C" }), -1);
    EXPECT_NE(err.find("invalid option -- 'q'"), std::string::npos) << err;
    EXPECT_NE(err.find("option requires an argument -- 'C'"), std::string::npos) << err;
    EXPECT_EQ(err.find("Usage:"), std::string::npos);
    EXPECT_EQ(THREAD_TIMEOUT, 3);
    // CLIENT_POOL_TIMEOUT keeps its earlier value, because the missing argument means nothing was
    // stored.
    EXPECT_EQ(CLIENT_POOL_TIMEOUT, 1);
}

TEST_F(CliOptions, ParsingRestartsOnASecondCall)
{
    // The second call reads its arguments from the start again. Settings from the first call are
    // not cleared, so both values are present afterwards.
    EXPECT_EQ(parse({ "-T", "3" }), -1);
    EXPECT_EQ(parse({ "-C", "4" }), -1);
    EXPECT_EQ(THREAD_TIMEOUT, 3);
    EXPECT_EQ(CLIENT_POOL_TIMEOUT, 4);
}

TEST_F(CliOptions, HelpShowsCurrentValuesWhereAsked)
{
    EXPECT_EQ(parse({ "-x", "other", "-P", "1:2", "-t", "10", "-z", "21", "-o", "3", "-T", "11",
                      "-C", "12", "-b", "16384:4096", "-k", "1:2:3", "-d", "5", "-J", "7",
                      "-h" }), 0);
    // Some fragments show the values just given (-x, -t, -T, -C, -b, -k, -d). Others keep fixed
    // texts even though an option was given (-P, -z, -o, -J). The test fixes both kinds.
    const char *expected[] = {
        "(default: tallowfen) \n",
        "password_cache (default: 8111:600)\n",
        "(less than: 16384)\n",
        "sets the stack size to 1048576) \n",
        "another connection (default: 11)\n",
        "presumed available (default: 12)\n",
        "Buffer sizes (default: 16384:4096)\n",
        "Keepalive parameters (default: 1:2:3)\n",
        "overload factor (default: 1)\n",
        "in bytes (default: 52428800)\n",
        "set log level (default: 5)\n\n",
    };
    for (const char *text : expected)
        EXPECT_NE(err.find(text), std::string::npos) << text;
    // The help text has no line for -r at all.
    EXPECT_EQ(err.find(" -r "), std::string::npos);
}

TEST(CliArguments, BlankedInPlaceExceptTheProgramName)
{
    // Argument lengths are recorded first, because blanking must keep each string's size while
    // zeroing its bytes.
    Args a({ "-c", "/etc/secret.xml", "-u", "nobody" });
    std::vector<size_t> lengths;
    for (auto &s : a.store)
        lengths.push_back(s.size());
    // blank_arguments writes through argv into store, which is what lets the test see the result.
    blank_arguments(a.argc(), a.argv());
    EXPECT_EQ(a.store[0], "tallowfen");
    for (size_t i = 1; i < a.store.size(); i++) {
        // Every argument after argv[0] becomes a run of NUL bytes as long as the original.
        EXPECT_EQ(a.store[i], std::string(lengths[i], '\0'));
    }
}

TEST(CliRlimit, Texts)
{
    // Both -1 and RLIM_INFINITY, cast to long, print as "unlimited"; any other value prints as its
    // number.
    const long infinity = static_cast<long>(RLIM_INFINITY);
    struct {
        long current, maximum;
        const char *text;
    } rows[] = {
        { 5, 10, "current: 5  maximum: 10" },
        { -1, 10, "current: unlimited  maximum: 10" },
        { 5, -1, "current: 5  maximum: unlimited" },
        { -1, -1, "current: unlimited  maximum: unlimited" },
        { infinity, 1024, "current: unlimited  maximum: 1024" },
        { 0, infinity, "current: 0  maximum: unlimited" },
    };
    for (const auto &row : rows) {
        // print_rlimit returns a string from malloc, which the caller releases with free.
        char *text = print_rlimit(row.current, row.maximum);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, row.text);
        free(text);
    }
}

TEST(CliVersion, BuildNumber)
{
    // The release build number is the same one the version line prints after "BUILD".
    EXPECT_EQ(get_my_release_build(), 20120127);
}

// A scratch directory, removed with what it holds.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/cli_test.XXXXXX";
        // mkdtemp replaces the six X characters in tmpl with a unique suffix and creates the
        // directory with mode 0700.
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // The path comes from the fixed template, so it holds no quote that could break the
        // single-quoted shell word.
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
            // Nothing to do: a left-over scratch directory harms no test.
        }
    }
    std::string file(const std::string &name) const { return path + "/" + name; }

    std::string path;
};

// A missing file reads as an empty string. The polling helpers rely on this to mean "not there
// yet".
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The counter is a volatile sig_atomic_t because the signal handler writes it asynchronously.
volatile sig_atomic_t sigchld_count = 0;

void count_sigchld(int)
{
    sigchld_count = sigchld_count + 1;
}

// A child that lives until killed.
pid_t live_child()
{
    // The child blocks in pause() until a signal kills it, so its pid stays valid until the test
    // kills it.
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}

TEST(CliPidFile, StaleOrRunningTable)
{
    TempDir dir;
    const std::string path = dir.file("t.pid");
    const std::string own = std::to_string(getpid()) + "\n";

    // A number that never names our process group or every process: with
    // "0" or "-1" nothing may be signalled, and the test process would get
    // SIGCHLD if "0" were taken as a process.
    struct sigaction sa = {}, old = {};
    // The handler counts SIGCHLD. The old disposition is kept and restored at the end, so later
    // tests see the default again.
    sa.sa_handler = count_sigchld;
    sigaction(SIGCHLD, &sa, &old);

    // The child ends at once and is waited for, leaving a pid that no process holds.
    pid_t reaped = fork();
    if (reaped == 0)
        _exit(0);
    waitpid(reaped, nullptr, 0);
    // A child that is alive for the whole table, so that pid_check finds a running process.
    pid_t alive = live_child();
    ASSERT_GT(alive, 0);

    struct Row {
        const char *name;
        std::string content;  // empty with exists false: no file
        bool exists;
        int result;
    };
    const std::vector<Row> rows = {
        { "no file", "", false, 0 },
        { "empty", "", true, 0 },
        { "not a number", "abc\n", true, 0 },
        { "zero", "0\n", true, 0 },
        { "minus one", "-1\n", true, 0 },
        { "minus seven", "-7\n", true, 0 },
        { "twenty digits", "12345678901234567890\n", true, 0 },
        { "own pid", own, true, 0 },
        { "a reaped child", std::to_string(reaped) + "\n", true, 0 },
        { "a live child", std::to_string(alive) + "\n", true, static_cast<int>(alive) },
    };
    // A result of 0 means the file held no running process: pid_check rewrote it with the test's
    // own pid. Any other result is the running pid, and the file must be left unchanged.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Removing the file first makes the "no file" row truly start without one, and makes every
        // other row start from its own content.
        unlink(path.c_str());
        if (row.exists)
            write_file(path, row.content);
        // pid_check must not kill or signal anything that ends a child. The count must therefore
        // still be 0 after every row, including "0" and "-1".
        sigchld_count = 0;
        EXPECT_EQ(pid_check(path.c_str()), row.result);
        EXPECT_EQ(sigchld_count, 0);
        if (row.result == 0)
            EXPECT_EQ(read_file(path), own);
        else
            EXPECT_EQ(read_file(path), row.content);
    }

    kill(alive, SIGKILL);
    waitpid(alive, nullptr, 0);
    sigaction(SIGCHLD, &old, nullptr);
}

TEST(CliPidFile, UnwritablePathGivesOne)
{
    TempDir dir;
    // The parent directory is missing, so the file cannot be written and pid_check returns 1.
    EXPECT_EQ(pid_check(dir.file("missing/t.pid").c_str()), 1);
}

// ---- The start-up report ----

// One start-up report: a launcher process (standard error into err) opens
// the pipe and forks a daemon stand-in that runs daemon_side on the pipe,
// then waits wait_seconds for its word. The launcher's exit status.
int report_run(const std::string &err, int wait_seconds, const std::function<void()> &daemon_side)
{
    pid_t launcher = fork();
    if (launcher == 0) {
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        // The exit codes 3 and 4 mark a failure of the pipe or of the detach step itself. They are
        // distinct from the 0 and 1 that the rows expect from startup_wait.
        if (startup_pipe_open() != 0)
            _exit(3);
        pid_t daemon = fork();
        if (daemon == 0) {
            if (startup_detached() != 0)
                _exit(4);
            daemon_side();
            _exit(0);
        }
        startup_wait(wait_seconds);
    }
    int wstatus = 0;
    waitpid(launcher, &wstatus, 0);
    // A launcher killed by a signal reads as -1, which matches no row.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST(CliStartupReport, TheLauncherTellsWhatBecameOfTheDaemon)
{
    TempDir dir;
    const std::string err = dir.file("err");
    // logfile names the native log, and the failure messages point to it. It is emptied again at
    // the end so later code logs nowhere.
    snprintf(logfile, sizeof(logfile), "%s", dir.file("native.log").c_str());
    const std::string pointer = "see the native log " + dir.file("native.log") + "\n";
    struct Row {
        const char *name;
        std::function<void()> daemon_side;
        int status;
        std::string err;
    };
    const std::vector<Row> rows = {
        { "serves", [] {
              fputs("a warning on the way\n", stderr);
              fflush(stderr);
              // Text written before startup_ready reaches the launcher's file; the row shows that
              // text written after it does not.
              startup_ready();
              fputs("after the word: nowhere\n", stderr);
          }, 0, "a warning on the way\n" },
        { "error lines of the log go along", [] {
              // Only error-level log lines are passed on to the launcher; the warning stays out of
              // its file.
              putlog(LOG_ERROR, "cannot go on");
              putlog(LOG_WARNING, "not an error: stays in the log");
          }, 1, "] error: cannot go on\ntallowfen: the daemon did not start; " + pointer },
        { "ends without a word", [] { fputs("getpwnam: unknown user\n", stderr); }, 1,
          "getpwnam: unknown user\ntallowfen: the daemon did not start; " + pointer },
        { "no word in time", [] { sleep(3); }, 1,
          "tallowfen: the daemon did not report that it serves within its time; " + pointer },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(report_run(err, 1, row.daemon_side), row.status);
        std::string text = read_file(err);
        // A log line starts with its time stamp and client identifier.
        size_t at = text.find("] error: ");
        if (at != std::string::npos)
            text = text.substr(at);
        EXPECT_EQ(text, row.err);
    }
    logfile[0] = '\0';
}

// ---- The binary ----

struct RunResult {
    // status is the exit status, 128 plus the signal number, -1 for other states, or -2 after a
    // time-out kill.
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Starts the daemon binary with argv[0] "tallowfen"; standard output and
// error go to the files out and err (null: /dev/null).
// Runs the binary with args in a child, from cwd when given (else the
// test's own working directory).
pid_t spawn(const std::vector<std::string> &args, const char *out, const char *err,
            const std::string &cwd = "")
{
    // Args is built in the parent before fork, so the child's argv points into its own copy of the
    // strings.
    Args a(args);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // 126 (directory change failed) and 127 (exec failed) cannot be confused with the daemon's own
    // statuses of 0 and 1.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(126);
    int null = open("/dev/null", O_RDWR);
    int o = out ? open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644) : null;
    int e = err ? open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644) : null;
    // Standard input comes from /dev/null, so the binary never waits on the test's terminal.
    dup2(null, 0);
    dup2(o, 1);
    dup2(e, 2);
    // What system construction makes lives until the process ends, by
    // design: a sanitizer build of the daemon must not fail its exit on it.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execv(binary.c_str(), a.argv());
    _exit(127);
}

// A process killed by SIGKILL decodes to 128 + 9 = 137; a stopped child gives -1.
int decode(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// Waits up to seconds for pid to end; kills it when it does not.
int wait_exit(pid_t pid, int seconds)
{
    int wstatus = 0;
    // The loop polls 100 times a second, 10 ms apart. For example, seconds = 10 allows 1000 polls
    // before the kill, after which the function returns -2.
    for (int i = 0; i < seconds * 100; i++) {
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid)
            return decode(wstatus);
        // waitpid fails when pid is not a child of this process, and the function returns -1 at
        // once.
        if (r < 0)
            return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    return -2;
}

RunResult run(const std::vector<std::string> &args, int seconds = 20, const std::string &cwd = "")
{
    // Both capture files live in a temporary directory. They are read before run returns, and the
    // directory is then removed.
    TempDir dir;
    const std::string out = dir.file("out"), err = dir.file("err");
    RunResult r;
    pid_t pid = spawn(args, out.c_str(), err.c_str(), cwd);
    r.status = wait_exit(pid, seconds);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

class CliBinary : public testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion in SetUp ends the test before its body runs.
        ASSERT_TRUE(file_exists(binary)) << binary << " is not built";
    }
};

TEST_F(CliBinary, NoArgumentShowsTheHelpOnStandardError)
{
    RunResult r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The golden file was made with -T 5. With no options, that one line has to read 1 instead.
    std::string golden = read_file(source_dir + "/tests/fixtures/cli/help_T5.txt");
    const std::string t5 = "another connection (default: 5)\n";
    size_t at = golden.find(t5);
    ASSERT_NE(at, std::string::npos);
    golden.replace(at, t5.size(), "another connection (default: 1)\n");
    EXPECT_EQ(r.err, golden);
}

TEST_F(CliBinary, HelpMatchesTheGoldenFileByteForByte)
{
    RunResult r = run({ "-T", "5", "-h" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, read_file(source_dir + "/tests/fixtures/cli/help_T5.txt"));
}

TEST_F(CliBinary, VersionIsOneLineOnStandardOutput)
{
    RunResult r = run({ "-v" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string tail = " - BUILD - 20120127\n";
    ASSERT_GE(r.out.size(), tail.size());
    // The line must end with the build tail, and the newline at its end must be the only one in
    // the output.
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_NE(r.out.find(" - VERSION - " TALLOWFEN_VERSION), std::string::npos);
}

TEST_F(CliBinary, UnknownOptionGetsTheDiagnosticAndParsingGoesOn)
{
    // The unknown -q gets its diagnostic, but parsing goes on, so -v still prints the version and
    // the status is 0.
    RunResult r = run({ "-q", "-v" });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("invalid option -- 'q'"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(" - BUILD - 20120127\n"), std::string::npos);
}

TEST_F(CliBinary, StartUpFailuresEndWithStatusOne)
{
    const std::string missing = "/nonexistent/tallowfen.xml";
    const std::string help = "\nUsage: tallowfen [options]\n\n";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string err;  // whole standard error, or the help's usage line
        bool is_help;
    };
    const std::vector<Row> rows = {
        { "L without colon", { "-f", "-L", "127.0.0.1" }, help, true },
        { "L with 16 characters", { "-f", "-L", std::string(16, '1') + ":1" }, help, true },
        { "M with 256 characters", { "-f", "-M", std::string(256, 'm') + ":1" }, help, true },
        { "P without colon", { "-f", "-P", "5" }, help, true },
        { "configuration file not found", { "-f", "-c", missing, "-s", section_file },
          "couldn't stat " + missing + "\n", false },
        { "configuration file missing", { "-f", "-s", section_file },
          "config file option missing\n", false },
        { "section file missing", { "-f", "-c", conf_file }, "section file option missing\n", false },
        { "section file not found", { "-f", "-c", conf_file, "-s", missing },
          "couldn't stat " + missing + "\n", false },
        { "unknown group", { "-f", "-c", conf_file, "-s", section_file, "-g", "no-such-group-x" },
          "getgrnam: unknown group\n", false },
        { "unknown user", { "-f", "-c", conf_file, "-s", section_file, "-u", "no-such-user-x" },
          "getpwnam: unknown user\n", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row has -f, so the binary does not detach, and the status collected is that of the
        // failing start itself.
        RunResult r = run(row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Help rows only need the usage line somewhere in standard error; the other rows must
        // match standard error exactly.
        if (row.is_help)
            EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, row.err);
    }
}

TEST_F(CliBinary, BadInputGivesAClearStatus)
{
    // "/nonexistent/" is 13 characters, and 287 more make 300. That is long enough to be cut at
    // 255.
    const std::string name300 = "/nonexistent/" + std::string(287, 'n');
    // Each value here is one the option table accepts with status -1, so none of them stops the
    // parse.
    const std::vector<std::string> bad = { "-z", "64", "-b", "99999999999", "-k", "::::",
                                           "-m", std::string(255, 'm'), "-c", name300,
                                           "-t", "-5", "-P", "-1:-1", "-a", std::string(300, 'a'),
                                           "-l", "x" };
    std::vector<std::string> args = bad;
    // With -v at the end, the values are parsed, the version is printed and the status is still 0.
    args.push_back("-v");
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" - BUILD - 20120127\n"), std::string::npos);

    // The configuration file name was cut at 255 characters.
    args = bad;
    // Without -v and with -f, the start goes on to check the configuration file. The name it fails
    // to stat is the one cut at 255 characters.
    args.insert(args.end(), { "-f", "-s", section_file });
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "couldn't stat " + name300.substr(0, 255) + "\n");
}

// ---- Daemon mode ----
//
// The test process becomes a subreaper, so that the detached daemon (the
// grandchild of the process started) becomes its child and its exit status
// can be collected.

std::string proc_file(pid_t pid, const char *name)
{
    // The process is gone once the read returns an empty string.
    return read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// The value of one line of /proc/PID/status ("Uid", "Groups", ...).
std::string status_line(pid_t pid, const std::string &key)
{
    std::istringstream in(proc_file(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        // Matching the key together with its colon keeps "Uid" from matching a longer key that
        // starts the same way. The spaces and tabs at both ends are trimmed, so "Uid:\t0\t0\t0\t0"
        // gives "0\t0\t0\t0".
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            std::string value = line.substr(key.size() + 1);
            size_t b = value.find_first_not_of(" \t");
            size_t e = value.find_last_not_of(" \t");
            return b == std::string::npos ? "" : value.substr(b, e - b + 1);
        }
    }
    return "";
}

// Polls for up to seconds until what() holds.
bool poll_until(const std::function<bool()> &what, int seconds)
{
    // The loop polls 50 times a second, 20 ms apart. One last check after the loop means that
    // seconds = 0 still tests the condition once.
    for (int i = 0; i < seconds * 50; i++) {
        if (what())
            return true;
        usleep(20000);
    }
    return what();
}

// The exit statuses of children other than keep that end within seconds.
std::vector<int> reap_children(int seconds, pid_t keep, size_t count)
{
    std::vector<int> statuses;
    poll_until([&] {
        int wstatus;
        pid_t r;
        // All children that have ended are collected without blocking. keep's status is dropped so
        // that the running daemon, which is later killed and waited for separately, does not
        // count. keep 0 drops nothing, since no child has pid 0.
        while ((r = waitpid(-1, &wstatus, WNOHANG)) > 0) {
            if (r != keep)
                statuses.push_back(decode(wstatus));
        }
        // The result may hold fewer than count statuses if the time runs out.
        return statuses.size() >= count;
    }, seconds);
    return statuses;
}

class CliDaemon : public CliBinary {
protected:
    void SetUp() override
    {
        CliBinary::SetUp();
        // As a subreaper, the test process adopts any descendant that loses its parent. The
        // detached daemon therefore becomes its child, and waitpid can collect it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    // Arguments of a full start in dir, on a free loopback port.
    std::vector<std::string> start_args(const TempDir &dir)
    {
        // -m points at an empty temporary directory. -d 0 sets the log level to 0.
        return { "-c", conf_file, "-s", section_file, "-l", dir.file("tallowfen.log"),
                 "-a", dir.file("access.log"), "-e", dir.file("extended.log"),
                 "-r", dir.file("performance.log"), "-m", dir.path + "/", "-d", "0",
                 "-L", "127.0.0.1:" + std::to_string(loopback_free_port()) };
    }

    // The pid in the pid file once it holds a full line; 0 on time-out.
    pid_t wait_pid_file(const std::string &path, int seconds)
    {
        pid_t pid = 0;
        poll_until([&] {
            std::string text = read_file(path);
            // A file without a final newline may still be in the middle of being written, so it
            // does not count yet.
            if (text.empty() || text.back() != '\n')
                return false;
            pid = static_cast<pid_t>(atoi(text.c_str()));
            return pid > 0;
        }, seconds);
        // pid stays 0 when no complete line with a positive number appeared in time.
        return pid;
    }
};

TEST_F(CliDaemon, PidFileArgumentsAndSecondStart)
{
    TempDir dir;
    const std::string pid_path = dir.file("tallowfen.pid");
    std::vector<std::string> args = start_args(dir);
    args.insert(args.end(), { "-p", pid_path });

    // Started from the temporary directory: the sample configuration's
    // relative store directory is the one below it, though the daemon works
    // from "/".
    ASSERT_EQ(mkdir(dir.file("var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("var/cache").c_str(), 0755), 0);

    // The started process exits 0 once the daemon serves.
    pid_t parent = spawn(args, nullptr, nullptr, dir.path);
    // The started process exits 0 only after the daemon reports that it serves.
    EXPECT_EQ(wait_exit(parent, 10), 0);
    // Zero seconds means exactly one check. The pid file must already be complete once the started
    // process has exited 0.
    pid_t daemon = wait_pid_file(pid_path, 0);
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(poll_until([&] { return access(dir.file("var/cache/journal").c_str(), F_OK) == 0; },
                           10));
    EXPECT_EQ(read_file(pid_path), std::to_string(daemon) + "\n");
    // The intermediate child exits 0 too.
    std::vector<int> first = reap_children(10, daemon, 1);
    EXPECT_EQ(first, std::vector<int>({ 0 }));

    // The arguments are zero-filled in place; argv[0] stays.
    std::string cmdline = proc_file(daemon, "cmdline");
    // /proc/PID/cmdline holds every argument followed by its NUL. Blanking keeps each length, so
    // the size matches the original argument list.
    size_t length = std::string("tallowfen").size() + 1;
    for (const auto &a : args)
        length += a.size() + 1;
    EXPECT_EQ(cmdline.size(), length);
    // The first 10 bytes are "tallowfen" plus its NUL; every byte after them must be zero.
    EXPECT_EQ(cmdline.substr(0, 10), std::string("tallowfen\0", 10));
    EXPECT_EQ(cmdline.find_first_not_of('\0', 10), std::string::npos);
    char cwd[256] = {};
    // readlink writes no terminating NUL. The zero-filled buffer and the size minus one leave one
    // in place.
    ASSERT_GT(readlink(("/proc/" + std::to_string(daemon) + "/cwd").c_str(), cwd,
                       sizeof(cwd) - 1), 0);
    EXPECT_STREQ(cwd, "/");

    // A second start with the same pid file: the intermediate child exits
    // 0, the daemon itself 1, and so does the launcher, which tells why;
    // the file stays.
    RunResult second = run(args, 20, dir.path);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "the pid file " + pid_path + " names the running process " +
                              std::to_string(daemon) + "\ntallowfen: the daemon did not start; "
                              "see the native log " + dir.file("tallowfen.log") + "\n");
    // The statuses are the intermediate child's 0 and the second daemon's 1. They are sorted
    // because the order in which the two end can vary.
    std::vector<int> statuses = reap_children(10, daemon, 2);
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, std::vector<int>({ 0, 1 }));
    // The second start leaves the pid file still naming the first daemon.
    EXPECT_EQ(read_file(pid_path), std::to_string(daemon) + "\n");

    kill(daemon, SIGKILL);
    // The first daemon is a child of this process through the subreaper setting, so wait_exit can
    // reap it.
    wait_exit(daemon, 10);
}

TEST_F(CliDaemon, UnwritablePidFileEndsTheStartWithOne)
{
    TempDir dir;
    std::vector<std::string> args = start_args(dir);
    args.insert(args.end(), { "-p", dir.file("missing/tallowfen.pid") });

    RunResult r = run(args, 20, dir.path);
    EXPECT_EQ(r.status, 1);
    // rfind at position 0 only checks that standard error starts with the message; text after it
    // may vary.
    EXPECT_EQ(r.err.rfind("unable to write the pid file " + dir.file("missing/tallowfen.pid") +
                          ": No such file or directory\n", 0), 0u) << r.err;
    // keep 0 excludes no child, so the intermediate child and the daemon that failed are both
    // collected.
    std::vector<int> statuses = reap_children(10, 0, 2);
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, std::vector<int>({ 0, 1 }));
}

TEST_F(CliDaemon, ForegroundWritesNoPidFile)
{
    TempDir dir;
    const std::string pid_path = dir.file("tallowfen.pid");
    std::vector<std::string> args = start_args(dir);
    args.insert(args.end(), { "-f", "-p", pid_path });

    // With -f there is no detach, so pid is the daemon itself.
    pid_t pid = spawn(args, nullptr, nullptr, dir.path);
    // The arguments are blanked once the options are read; the foreground
    // would write the file right after the identity change, if at all.
    EXPECT_TRUE(poll_until([&] {
        std::string c = proc_file(pid, "cmdline");
        return c.size() > 10 && c.find_first_not_of('\0', 10) == std::string::npos;
    }, 10));
    // The 300 ms pause gives a pid file time to appear if one were going to be written.
    usleep(300000);
    EXPECT_FALSE(file_exists(pid_path));
    kill(pid, SIGKILL);
    wait_exit(pid, 10);
}

TEST_F(CliDaemon, TermRemovesThePidFile)
{
    TempDir dir;
    const std::string pid_path = dir.file("tallowfen.pid");
    std::vector<std::string> args = start_args(dir);
    args.insert(args.end(), { "-p", pid_path });

    pid_t parent = spawn(args, nullptr, nullptr, dir.path);
    EXPECT_EQ(wait_exit(parent, 10), 0);
    pid_t daemon = wait_pid_file(pid_path, 0);
    ASSERT_GT(daemon, 0);
    // Only the intermediate child is expected here, and its status is 0.
    EXPECT_EQ(reap_children(10, daemon, 1), std::vector<int>({ 0 }));

    // Up and accepting: the main thread and the service threads run.
    const std::string task = "/proc/" + std::to_string(daemon) + "/task";
    EXPECT_TRUE(poll_until([&] {
        // The shell counts the entries under /proc/PID/task, one per thread, and test exits 0 once
        // there are at least seven.
        std::string cmd = "test $(ls " + task + " | wc -l) -ge 7";
        return system(cmd.c_str()) == 0;
    }, 10));

    kill(daemon, SIGTERM);
    // SIGTERM ends the daemon with status 0, and the pid file is gone afterwards.
    EXPECT_EQ(wait_exit(daemon, 15), 0);
    EXPECT_FALSE(file_exists(pid_path));
}

TEST_F(CliDaemon, RunAsAnotherUserKeepsNoSupplementaryGroup)
{
    // Changing the user or group needs root, so the test is skipped for any other effective user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct Row {
        std::vector<std::string> identity;
        const char *uid, *gid, *groups;
    };
    // -u alone keeps the current group (root's), and only that one.
    const std::vector<Row> rows = {
        { { "-u", "nobody", "-g", "nogroup" }, "65534", "65534", "65534" },
        { { "-u", "nobody" }, "65534", "0", "0" },
        { { "-g", "nogroup" }, "0", "65534", "65534" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.identity.size());
        TempDir dir;
        // The new identity may write the directory of the log and pid files.
        chmod(dir.path.c_str(), 0777);
        const std::string pid_path = dir.file("tallowfen.pid");
        std::vector<std::string> args = start_args(dir);
        args.insert(args.end(), row.identity.begin(), row.identity.end());
        args.insert(args.end(), { "-p", pid_path });

        pid_t parent = spawn(args, nullptr, nullptr, dir.path);
        EXPECT_EQ(wait_exit(parent, 10), 0);
        // Here the pid file is polled for up to 10 seconds rather than checked once.
        pid_t daemon = wait_pid_file(pid_path, 10);
        ASSERT_GT(daemon, 0);
        const std::string uid = row.uid, gid = row.gid;
        // The four fields of the Uid and Gid lines are the real, effective, saved and filesystem
        // IDs, and all four must have changed.
        EXPECT_EQ(status_line(daemon, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(status_line(daemon, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
        // The Groups line must list exactly the one group the row expects.
        EXPECT_EQ(status_line(daemon, "Groups"), row.groups);

        kill(daemon, SIGKILL);
        // Two statuses are collected here: the killed daemon's and the intermediate child's.
        reap_children(10, 0, 2);
    }
}

} // namespace
