// External programs: the runner with real programs of
// tests/fixtures/external, the reader of a program's reply and the rule
// selection of the section.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "connection.h"
#include "external.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "mem.h"

#include "test_filters.h"
#include "test_threads.h"

namespace {

// Absolute path of a program under tests/fixtures/external.
std::string fixture(const char *name)
{
    return std::string(TALLOWFEN_SOURCE_DIR) + "/tests/fixtures/external/" + name;
}

// Distinguishes an absent buffer ("(null)") from an empty one; an empty buffer may also have null
// data.
std::string text_of(const Filebuf *buffer)
{
    if (buffer == nullptr)
        return "(null)";
    return std::string(buffer->data != nullptr ? buffer->data : "", buffer->size);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run: its output (null as "(null)") and exit code.
struct Outcome {
    // output keeps every byte, including NUL, because text_of builds the string with an explicit
    // size.
    std::string output;
    bool present = false;
    // -99 is a marker for "never written"; the empty-command row expects it to survive, showing
    // that nothing was started.
    int code = -99;
};

class ExternalRunner : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        // A program that closes its input would otherwise kill the test process with SIGPIPE on
        // the next write; ignored, the write fails with EPIPE instead.
        signal(SIGPIPE, SIG_IGN);
        log_capture.start(0xFFFFFFFFu & ~LOG_DEBUG);
    }

    // Tests replace time_limit and poll_call; restoring the defaults keeps later tests unaffected.
    void TearDown() override { external_calls = external_calls_default; }

    // A null input passes no buffer at all, which is not the same as an empty one; the returned
    // buffer is copied into the Outcome and then deleted.
    static Outcome run(const std::string &command, const std::string *input = nullptr,
                   int mode = EXTERNAL_INPUT_PIPE, CONNECTION_T *connection = nullptr)
    {
        Filebuf buffer;
        if (input != nullptr)
            buffer.Add(input->data(), input->size());
        Outcome result;
        Filebuf *output = external_exec(connection, command.c_str(),
                                        input != nullptr ? &buffer : nullptr, mode, &result.code);
        result.present = output != nullptr;
        result.output = text_of(output);
        delete output;
        return result;
    }
};

TEST_F(ExternalRunner, LargeInputAndOutputPassWhole)
{
    // The pattern covers every byte value, NUL included, so any truncation or text handling shows
    // up; for example i = 7 gives (917 + 1) & 0xFF = 150.
    std::string input(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < input.size(); i++)
        input[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    Outcome echoed = run("cat", &input);
    EXPECT_EQ(echoed.code, 0);
    // EXPECT_TRUE with only the size keeps a failure from printing 3 MiB of data.
    EXPECT_TRUE(echoed.output == input) << "cat returned " << echoed.output.size() << " bytes";

    Outcome printed = run(fixture("print_200k.sh"));
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.output, std::string(204800, 'x'));

    // The program closes its input at once: the failed writes end the
    // input, the output is still read to its end.
    std::string big(5 * 1024 * 1024, 'i');
    // 5 MiB is more than a pipe can buffer, so writes fail once the program has closed its input,
    // yet all 102400 bytes of its output must still arrive.
    Outcome closed = run(fixture("close_stdin.py"), &big);
    EXPECT_EQ(closed.code, 0);
    EXPECT_EQ(closed.output, std::string(102400, 'y'));

    // Standard error goes nowhere the program could block on.
    Outcome flood = run(fixture("stderr_flood.sh"));
    EXPECT_EQ(flood.code, 0);
    EXPECT_EQ(flood.output, "done\n");
}

TEST_F(ExternalRunner, ExitCodes)
{
    // Ends by signal, missing programs and an empty command line differ in whether a buffer comes
    // back and in the code written.
    struct Row {
        const char *name;
        std::string command;
        bool present;
        std::string output;
        int code;
    } rows[] = {
        { "silent program: an empty buffer, not null", "/bin/true", true, "", 0 },
        { "exit code kept", "sh -c 'printf a; exit 7'", true, "a", 7 },
        { "ended by a signal: -1, never 0", fixture("crash.sh"), true,
          "HTTP/1.0 200 OK\r\nX-username: crashed\r\n\r\nbody", -1 },
        { "missing program: could not execute", fixture("nothere.sh"), true, "", 1 },
        { "missing program found along no PATH", "tallowfen-no-such-program", true, "", 1 },
        { "empty command line: nothing started", "", false, "(null)", -99 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Outcome result = run(row.command);
        EXPECT_EQ(result.present, row.present);
        EXPECT_EQ(result.output, row.output);
        EXPECT_EQ(result.code, row.code);
    }
}

TEST_F(ExternalRunner, EnvironmentIsTheVariablesAndOnlyStandardDescriptorsAreOpen)
{
    // "A=B" and the empty name cannot be environment names, and the expected output shows neither.
    CONNECTION_T *c = connection_new();
    c->variables["IP"] = "10.0.0.1";
    c->variables["CLIENT[Host]"] = "www.example";
    c->variables["HTTP_FILE"] = "/a b?c=%s";
    c->variables["A=B"] = "skipped";
    c->variables[""] = "skipped too";
    // A descriptor the daemon left inheritable must not reach the program.
    int sockets[2];
    // The pair is opened without close-on-exec, so only the runner's own descriptor handling can
    // keep it away from the program.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);

    Outcome result = run(fixture("environment.py"), nullptr, EXTERNAL_INPUT_PIPE, c);
    // Closed only after the run, so the pair is open during the fork.
    close(sockets[0]);
    close(sockets[1]);
    connection_test_free(c);
    ASSERT_EQ(result.code, 0) << result.output;

    // {"environment": {...}, "descriptors": {...}, "listing": "N"}
    std::string out = result.output;
    // Exactly the three valid variables appear, in name order as the fixture prints them; PATH is
    // absent, so nothing is inherited from the test process.
    EXPECT_NE(out.find("\"environment\": {\"CLIENT[Host]\": \"www.example\", \"HTTP_FILE\": "
                       "\"/a b?c=%s\", \"IP\": \"10.0.0.1\"}"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("PATH"), std::string::npos) << out;
    EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
    EXPECT_EQ(out.find("socket:"), std::string::npos) << out;

    // 0, 1 and 2, and the listing's own descriptors (gone by the time
    // they are read back: "?"), nothing else.
    size_t start = out.find("\"descriptors\": {");
    ASSERT_NE(start, std::string::npos);
    // Keeps the text up to the first closing brace, which is the end of the descriptor object.
    std::string descriptors = out.substr(start, out.find('}', start) - start);
    for (const char *fd : { "\"0\": \"/dev/null\"", "\"1\": \"pipe:", "\"2\": \"/dev/null\"" })
        EXPECT_NE(descriptors.find(fd), std::string::npos) << fd << descriptors;
    int others = 0;
    // Every '": "' in that text starts a target; the loop counts targets that are none of the
    // allowed kinds.
    for (size_t p = descriptors.find("\": \""); p != std::string::npos; p = descriptors.find("\": \"", p + 1)) {
        std::string target = descriptors.substr(p + 4, descriptors.find('"', p + 4) - p - 4);
        // "?" and paths containing "/fd" are the listing's own descriptors; /dev/null and pipes
        // are the standard ones.
        if (target != "?" && target.find("/fd") == std::string::npos && target != "/dev/null" &&
            target.compare(0, 5, "pipe:") != 0)
            others++;
    }
    EXPECT_EQ(others, 0) << descriptors;
    // A second "pipe:" would mean a pipe other than standard output had reached the program.
    EXPECT_EQ(descriptors.find("pipe:", descriptors.find("pipe:") + 1), std::string::npos) << descriptors;
}

TEST_F(ExternalRunner, ProgramWithoutSlashIsFoundInTheSystemDirectoriesOnly)
{
    const char *saved = getenv("PATH");
    std::string old = saved != nullptr ? saved : "";
    // A decoy cat is placed first in PATH; getting "real" back shows that a bare name is looked up
    // only in the system directories.
    setenv("PATH", (fixture("decoy") + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    std::string input = "real";
    Outcome result = run("cat", &input);
    // Restored before the checks, so a failing check cannot leave the altered PATH for later
    // tests.
    setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.output, "real");
}

TEST_F(ExternalRunner, FileModeMakesAndRemovesTheInputFile)
{
    TempDir dir("external");
    // A temporary directory of 60 characters.
    std::string deep = dir.path + "/" + std::string(59 - dir.path.size(), 'd');
    ASSERT_EQ(deep.size(), 60u);
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);

    struct Row {
        const char *name;
        std::string tempdir;
        std::string input;
    } rows[] = {
        { "empty input: an empty file", dir.path, "" },
        { "the input in the file", dir.path, "abc\0def" },
        { "a directory of 60 characters", deep, "xyz" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        GeneralSection general;
        // The global points at a local, so it is cleared again before the local goes out of scope.
        general_section = &general;
        general.options[GENERAL_OPTION_TEMPDIR].text = row.tempdir;
        // The fixture prints its last argument, the input file path, then "|size|"; the path must
        // lie in the chosen directory under the "tallowfen-external." prefix.
        Outcome result = run(fixture("last_argument.sh"), &row.input, EXTERNAL_INPUT_FILE);
        general_section = nullptr;

        EXPECT_EQ(result.code, 0);
        std::string prefix = row.tempdir + "/tallowfen-external.";
        ASSERT_EQ(result.output.compare(0, prefix.size(), prefix), 0) << result.output;
        size_t bar = result.output.find('|');
        ASSERT_NE(bar, std::string::npos);
        std::string path = result.output.substr(0, bar);
        EXPECT_EQ(result.output.substr(bar), "|" + std::to_string(row.input.size()) + "|");
        // After the run the input file must be gone.
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is still there";
    }
    rmdir(deep.c_str());
}

TEST_F(ExternalRunner, TimeLimitKillsTheWholeGroup)
{
    TempDir dir("external");
    // One-second limit, so the 60-second sleeps must be killed.
    external_calls.time_limit = 1;
    std::string pidfile = dir.file("pid");
    auto start = std::chrono::steady_clock::now();
    // The shell writes its own pid, which is also the id of the group holding both the foreground
    // and the background sleep.
    Outcome result = run("sh -c 'echo $$ > " + pidfile + "; sleep 60 & sleep 60'");
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(ring_count("external: error: external parser timed out after 1 seconds: sh -c 'echo $$ > " +
                         pidfile + "; sleep 60 & sleep 60'"),
              1);
    pid_t group = atoi(read_file(pidfile).c_str());
    ASSERT_GT(group, 1);
    // The killed background sleep is reaped by init, not by the runner.
    auto gone = [group] { return kill(-group, 0) == -1 && errno == ESRCH; };
    // Polls for up to 100 × 20 ms = 2 s, leaving time for init to reap the background sleep.
    for (int i = 0; i < 100 && !gone(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone());
}

TEST_F(ExternalRunner, ExitAfterOutputEndedIsTimedToo)
{
    external_calls.time_limit = 1;
    auto start = std::chrono::steady_clock::now();
    // Closing standard output does not end the timing: the program is still killed at the limit,
    // and "out" is discarded.
    Outcome result = run("sh -c 'printf out; exec 1>&-; sleep 60'");
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.output, "");
}

// The counter is static and process-wide, so only the first poll in the whole test run fails;
// every later call goes to the real poll.
int poll_fails_once(struct pollfd *fds, nfds_t count, int timeout)
{
    static std::atomic<int> calls{ 0 };
    if (calls++ == 0) {
        errno = EINVAL;
        return -1;
    }
    return poll(fds, count, timeout);
}

TEST_F(ExternalRunner, PollFailureEndsTheRunAtOnce)
{
    external_calls.poll_call = poll_fails_once;
    auto start = std::chrono::steady_clock::now();
    // "early" is already written when poll fails, yet the run returns neither it nor an exit code,
    // and it ends without waiting 60 s.
    Outcome result = run("sh -c 'printf early; sleep 60'");
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.output, "");
}

TEST_F(ExternalRunner, OutputOverTheCapGivesNothing)
{
    // Output over the cap yields an empty buffer rather than null, a code of -1 and exactly one
    // log line.
    Outcome result = run(fixture("over_cap.sh"));
    EXPECT_TRUE(result.present);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(ring_lines_with("external parser output exceeds"), 1);
}

TEST_F(ExternalRunner, RunsWhileAnotherThreadLogs)
{
    std::atomic<bool> stop{ false }, done{ false };
    std::atomic<int> failures{ 0 }, finished{ 0 };
    std::thread logger([&] {
        ThreadSlot slot;
        while (!stop)
            putlog(LOG_EXTERNAL, "busy logging thread");
    });
    // Each run forks; a sanitizer build forks a far larger process.
    const int runs = 200 / TEST_VOLUME_DIVISOR;
    std::thread runner([&] {
        ThreadSlot slot;
        for (int i = 0; i < runs; i++) {
            int code = -99;
            // Runs repeatedly while the logging thread holds and releases the log lock, so some
            // fork is likely to happen with that lock taken.
            Filebuf *output = external_exec(nullptr, "/bin/true", nullptr, 0, &code);
            if (output == nullptr || code != 0)
                failures++;
            delete output;
            finished++;
        }
        done = true;
    });
    // The watchdog looks for a stall (a child stuck on a lock the logging
    // thread held at the fork), not for speed: 30 s without one run ending.
    auto last = std::chrono::steady_clock::now();
    int seen = 0;
    // last moves forward whenever finished changes, so only 30 s with no run ending counts as a
    // stall.
    while (!done && seconds_since(last) < 30.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (finished.load() != seen) {
            seen = finished.load();
            last = std::chrono::steady_clock::now();
        }
    }
    stop = true;
    if (!done) {
        ADD_FAILURE() << "no run ended within 30 s after " << finished.load() << " runs";
        // _Exit is used because joining a stuck runner would hang, and destroying joinable threads
        // would call terminate.
        std::_Exit(1);
    }
    runner.join();
    logger.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------------------
// Reading a reply

class ExternalReply : public FilterTest {
protected:
    Filebuf body;

    void SetUp() override
    {
        FilterTest::SetUp();
        body.Add("original", 8);
        // A request head the replies can be compared against; each row below builds a fresh
        // request anyway.
        c->request->header = xstrdup("GET http://match.test/index.html HTTP/1.1\r\n\r\n");
    }

    void apply(const std::string &reply, int code, int stages)
    {
        Filebuf buffer;
        buffer.Add(reply.data(), reply.size());
        // code is the program's exit code and stages the stage bits; together they decide which
        // parts of the reply apply.
        external_reply(c, &buffer, code, &body, stages);
    }
};

TEST_F(ExternalReply, HeadsBodiesUsersAndProfiles)
{
    const std::string zero(1, '\0');
    struct Row {
        const char *name;
        std::string reply;
        int code;
        int stages;
        // -1 means the response must stay the very same object, which is checked by pointer.
        int status;             // the response's status after, -1: the same response
        const char *path;       // the request's path after
        std::string body;
        const char *user;       // null: no user
        const char *profiles;
        const char *error;      // the error line's kind, or null
    } rows[] = {
        { "response head with a page", "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<p>no</p>",
          0, EXTERNAL_REQUEST, 403, "/index.html", "<p>no</p>", nullptr, "web", nullptr },
        { "lower-case http is a response head", "http/1.0 403 Forbidden\r\n\r\n", 0,
          EXTERNAL_REQUEST, 403, "/index.html", "", nullptr, "web", nullptr },
        { "bare response head at the request stages: no upload echoed",
          "HTTP/1.0 403 Forbidden\r\n\r\n", 0, EXTERNAL_REQUEST | EXTERNAL_AUTH, 403,
          "/index.html", "", nullptr, "web", nullptr },
        { "bare response head at the response stage: body stays", "HTTP/1.1 200 OK\r\nX-New: 1\r\n\r\n",
          0, EXTERNAL_RESPONSE, 200, "/index.html", "original", nullptr, "web", nullptr },
        { "request head with a body", "GET /rewritten HTTP/1.1\r\nHost: h.test\r\n\r\nnewbody", 0,
          EXTERNAL_REQUEST, -1, "/rewritten", "newbody", nullptr, "web", nullptr },
        { "request head only: body stays", "GET /rewritten HTTP/1.1\r\nHost: h.test\r\n", 0,
          EXTERNAL_REQUEST, -1, "/rewritten", "original", nullptr, "web", nullptr },
        { "names apply with exit 1, nothing else",
          "GET /x HTTP/1.1\r\nX-Username: alice\r\nx-profiles: a,b,web\r\n\r\nbody", 1,
          EXTERNAL_REQUEST, -1, "/index.html", "original", "alice", "web,a,b", nullptr },
        { "empty items of X-profiles", "GET /x HTTP/1.1\r\nX-profiles: ,,a\r\n\r\n", 2,
          EXTERNAL_REQUEST, -1, "/index.html", "original", nullptr, "web,,,a", nullptr },
        { "unparsable head with exit 0: the bytes after it still replace the body",
          "not a head\r\n\r\nreplaced", 0, EXTERNAL_REQUEST, -1, "/index.html", "replaced", nullptr,
          "web", "request" },
        { "unparsable response head", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
          0, EXTERNAL_RESPONSE, -1, "/index.html", "original", nullptr, "web", "response" },
        { "nothing at all", "", 0, EXTERNAL_REQUEST, -1, "/index.html", "original", nullptr, "web",
          "request" },
        { "a zero byte ends the head", "GET /z HTTP/1.1\r\n" + zero + "\r\n\r\nafter", 0,
          EXTERNAL_REQUEST, -1, "/z", zero + "\r\n\r\nafter", nullptr, "web", nullptr },
        { "a program that did not exit: nothing applies",
          "HTTP/1.0 403 Forbidden\r\nX-username: mallory\r\n\r\npage", -1, EXTERNAL_REQUEST, -1,
          "/index.html", "original", nullptr, "web", nullptr },
    };
    // Every row starts from the same state: a fresh request, a new 200 response, no user, profiles
    // "web", body "original" and an empty ring.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        request("http", "match.test", "/index.html");
        http_header_free(c->response);
        c->response = header_new();
        c->response->type = HEADER_RESPONSE;
        c->response->status = 200;
        free(c->user);
        c->user = nullptr;
        c->profiles = StringList("web", ',');
        body.Swap(nullptr);
        body.Add("original", 8);
        logbuffer_clear(log_ring());

        // Held so the check can tell a replaced response from one changed in place.
        HEADER *before = c->response;
        apply(row.reply, row.code, row.stages);

        if (row.status == -1) {
            EXPECT_EQ(c->response, before);
        } else {
            ASSERT_NE(c->response, nullptr);
            EXPECT_EQ(c->response->status, row.status);
        }
        ASSERT_NE(c->request, nullptr);
        EXPECT_STREQ(c->request->path, row.path);
        EXPECT_EQ(text_of(&body), row.body);
        EXPECT_STREQ(c->user, row.user);
        std::string profiles;
        int n = 0;
        // Joins the profiles with commas: "x-profiles: a,b,web" after "web" gives "web,a,b",
        // because the existing name is not added twice, while ",,a" keeps its empty items as
        // "web,,,a".
        for (const std::string &p : c->profiles)
            profiles += (n++ == 0 ? "" : ",") + p;
        EXPECT_EQ(profiles, row.profiles);
        // Only rows naming an error kind log the invalid-headers line, and those log it exactly
        // once.
        EXPECT_EQ(ring_lines_with("external parser sent null or invalid"), row.error != nullptr ? 1 : 0);
        if (row.error != nullptr) {
            EXPECT_EQ(ring_count(std::string("external: error: external parser sent null or invalid ") +
                                 row.error + " headers"), 1)
                << ring_texts().front();
        }
    }
}

TEST_F(ExternalReply, EmptyUserNameClearsTheUser)
{
    c->user = xstrdup("bob");
    apply("GET / HTTP/1.1\r\nX-username: \r\n\r\n", 0, EXTERNAL_REQUEST);
    // An empty X-username clears the user rather than storing an empty name.
    EXPECT_EQ(c->user, nullptr);
}

// ---------------------------------------------------------------------------
// Rule selection and the walk

class ExternalSectionTest : public FilterTest {
protected:
    ExternalSection *section = nullptr;
    TempDir dir{ "external" };

    void SetUp() override
    {
        FilterTest::SetUp();
        section = new ExternalSection();
        // The section is installed globally; TearDown clears that pointer before deleting the
        // section.
        external_section = section;
    }

    void TearDown() override
    {
        external_section = nullptr;
        delete section;
        FilterTest::TearDown();
    }

    // Builds one program element for the section's XML, with the given head first and the
    // remaining elements in a fixed order.
    static std::string rule(const std::string &head, const std::string &command,
                            const char *stages, const char *type = "parser",
                            const char *input = "pipe", const char *headers = "")
    {
        return "<program>" + head + "<command>" + command + "</command><input>" + input +
               "</input><stages>" + stages + "</stages><type>" + type + "</type><headers>" +
               headers + "</headers></program>";
    }

    void configure(bool enabled, const std::string &rules)
    {
        ASSERT_NO_FATAL_FAILURE(load(section, std::string("<enabled>") +
                                                  (enabled ? "true" : "false") + "</enabled>" +
                                                  rules));
    }
};

TEST_F(ExternalSectionTest, Selection)
{
    const std::string on = filter_rule_head_xml("match", "r");
    struct Row {
        const char *name;
        bool enabled;
        std::string rules;
        uint32_t bypass;
        int stages;
        int result;
    } rows[] = {
        { "response rule", true, rule(on, "/bin/true", "response"), 0, EXTERNAL_RESPONSE, 1 },
        { "request rule asks for no response body", true, rule(on, "/bin/true", "request"), 0,
          EXTERNAL_RESPONSE, 0 },
        { "switch off", false, rule(on, "/bin/true", "response"), 0, EXTERNAL_RESPONSE, 0 },
        { "bypass e", true, rule(on, "/bin/true", "response"), BYPASS_EXTERNAL, EXTERNAL_RESPONSE, 0 },
        { "other bypass bits", true, rule(on, "/bin/true", "response"), ~uint32_t(BYPASS_EXTERNAL),
          EXTERNAL_RESPONSE, 1 },
        { "empty command line", true, rule(on, "", "response"), 0, EXTERNAL_RESPONSE, 0 },
        { "disabled rule", true, rule(filter_rule_head_xml("off", "r"), "/bin/true", "response"), 0,
          EXTERNAL_RESPONSE, 0 },
        { "group excluded", true, rule(filter_rule_head_xml("!group", "r"), "/bin/true", "response"),
          0, EXTERNAL_RESPONSE, 0 },
        { "profile held", true, rule(filter_rule_head_xml("profile", "r"), "/bin/true", "response"),
          0, EXTERNAL_RESPONSE, 1 },
        { "auth program by its auth bit, no type test", true,
          rule(on, "/bin/true", "auth", "auth"), 0, EXTERNAL_REQUEST | EXTERNAL_AUTH, 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(row.enabled, row.rules));
        c->bypass = row.bypass;
        // check_match returns 1 only when the switch is on, the bypass bit is clear, the command
        // is non-empty, the rule applies to this connection and its stages cover the asked ones.
        EXPECT_EQ(section->check_match(c, row.stages), row.result);
    }
    // With no section installed, both entry points answer 0; once it is back, the response rule
    // makes buffcheck answer 1.
    configure(true, rule(on, "/bin/true", "response"));
    external_section = nullptr;
    EXPECT_EQ(external_buffcheck(c, nullptr), 0);
    EXPECT_EQ(external_respmod(c, nullptr), 0);
    external_section = section;
    EXPECT_EQ(external_buffcheck(c, nullptr), 1);
}

TEST_F(ExternalSectionTest, AuthProgramsRefuseOnceForTheConnection)
{
    std::string count = dir.file("runs");
    // Request-stage programs run before any response exists.
    http_header_free(c->response);
    c->response = nullptr;
    const std::string on = filter_rule_head_xml("match", "r");
    std::string auth = "sh -c 'echo auth >> " + count + "; exit 2'";
    std::string parser = "sh -c 'echo parser >> " + count + "; exit 1'";
    // An auth program exiting with 2 refuses the request; a parser exiting with 1 is only logged
    // as parsed.
    ASSERT_NO_FATAL_FAILURE(configure(
        true, rule(on, auth, "request,auth", "auth") + rule(on, parser, "request")));

    Filebuf body;
    EXPECT_EQ(external_auth(c, &body), 0);   // the walk ended after the auth program
    EXPECT_TRUE(c->authflags & AUTH_EXTERNAL_DENIED);
    EXPECT_EQ(read_file(count), "auth\n");
    EXPECT_EQ(external_reqmod(c, &body), 0); // the auth program runs only at stage 7
    EXPECT_EQ(external_auth(c, &body), 0);   // refused once: never again
    // The first auth walk ran only the auth program and stopped; reqmod and the second auth walk
    // each ran just the parser.
    EXPECT_EQ(read_file(count), "auth\nparser\nparser\n");
    EXPECT_EQ(ring_count("external: parsed with " + auth), 1);
    EXPECT_EQ(ring_count("external: parsed with " + parser), 2);
}

TEST_F(ExternalSectionTest, HeadsGoInFrontOfTheBodyWhole)
{
    const std::string on = filter_rule_head_xml("match", "r");
    std::string copy = dir.file("input");
    // The program's input comes back as the new body.
    ASSERT_NO_FATAL_FAILURE(configure(
        true, rule(on, "sh -c 'tee " + copy + " >/dev/null; printf \"HTTP/1.1 200 OK\\r\\n\\r\\nnew\"'",
                   "response", "parser", "pipe", "request,response")));
    // A 20000-byte Cookie line and printf-style sequences check that the heads reach the program
    // whole and verbatim.
    std::string cookie(20000, 'c');
    free(c->request->header);
    c->request->header = xstrdup(("GET / HTTP/1.1\r\nCookie: " + cookie + "\r\nX-F: %s%n%x\r\n\r\n").c_str());
    free(c->response->header);
    c->response->header = xstrdup("HTTP/1.1 200 OK\r\nServer: s\r\n\r\n");
    Filebuf body;
    body.Add("held", 4);
    // The program's reply replaces the body with "new" and keeps the 200 status, while its input
    // shows the request head, then the response head, then the held body.
    EXPECT_EQ(external_respmod(c, &body), 1);
    EXPECT_EQ(read_file(copy), "GET / HTTP/1.1\r\nCookie: " + cookie + "\r\nX-F: %s%n%x\r\n\r\n" +
                                   "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nheld");
    EXPECT_EQ(text_of(&body), "new");
    EXPECT_EQ(c->response->status, 200);
}

}  // namespace
