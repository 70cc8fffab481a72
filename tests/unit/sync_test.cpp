// The slave side of the configuration sync: the master's URL, the choice of
// sections, the strict reading of the master's stamp, the stamps of local
// changes, and whole runs against the master stub of
// tests/peers/fetch_server.py ("master DIR" mode), one per outcome.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cache.h"
#include "globals.h"
#include "httpfetch.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "serverpool.h"
#include "startup.h"
#include "sync.h"
#include "xml.h"

#include "test_fetch_server.h"
#include "test_sections.h"
#include "test_util.h"

namespace {

// The text "/xml" writes for a stamp: local time labelled "GMT".
std::string master_stamp_text(time_t when)
{
    // Builds the same text the master's "/xml" puts in Last-Modified, so a stamp made here can be
    // fed to the stub and parsed back. For example, time 0 under TZ=UTC gives "Thu, 01 Jan 1970
    // 00:00:00 GMT". Under another zone the clock fields shift but the "GMT" label stays.
    struct tm parts;
    char text[64];

    localtime_r(&when, &parts);
    strftime(text, sizeof(text), "%a, %d %b %Y %T GMT", &parts);
    return text;
}

// Sets TZ for the life of the object and restores it after.
class ZoneScope {
public:
    // Saves any TZ value that was already set, so the destructor can put it back exactly. If TZ
    // was unset, the destructor removes it again.
    explicit ZoneScope(const char *zone)
    {
        const char *old = getenv("TZ");
        had = old != nullptr;
        if (had)
            saved = old;
        setenv("TZ", zone, 1);
        // localtime_r need not reread TZ itself, so tzset is called after every change for
        // master_stamp_text and the parser to see the new zone.
        tzset();
    }
    ~ZoneScope()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had = false;
    std::string saved;
    size_t log_from = 0;
};

void write_text(const std::string &path, const std::string &text)
{
    // Truncates so a shorter reply never keeps the tail of an earlier one. Binary mode writes the
    // bytes unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sections named like the daemon's own (definitions of conf/section.xml),
// each counting its update() calls.
class SyncSections : public ::testing::Test {
protected:
    // Clears every global the sync reads. Without this a value set by one test would change the
    // choice of sections, the stamp or the target file of the next.
    void SetUp() override
    {
        // Loads the section definitions first; the four TestSections below then take the daemon's
        // section names, and each counts its own update() calls.
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        for (const char *name : {"access", "cache", "general", "url-filtering"})
            sections.push_back(std::make_unique<TestSection>(name));
        config_startup = false;
        slave = 0;
        documentsynctime = 0;
        // An empty take list stands for all sections, as the first row of the choice table shows.
        syncsections[0] = '\0';
        nosyncsections[0] = '\0';
        configfile[0] = '\0';
        document.reset();
    }
    void TearDown() override
    {
        sections.clear();
        document.reset();
        sectionxml.reset();
        slave = 0;
        syncsections[0] = '\0';
        nosyncsections[0] = '\0';
        configfile[0] = '\0';
        // Drops any hook installed by a test, so a later run does not edit the stamp in the middle
        // of its save.
        sync_before_save = nullptr;
    }

    // Looks a section up by exact name; it gives nullptr for a name not among the four.
    TestSection *section(const char *name)
    {
        for (auto &s : sections)
            if (s->name == name)
                return s.get();
        return nullptr;
    }

    // The sections' own document, as the master's "/xml" prints it.
    std::string built_text()
    {
        // Building and printing both work on the shared document, so both happen under
        // documentlock, as a sync run would hold it.
        pthread_mutex_lock(&documentlock);
        config_xml_build();
        std::string text = config_xml_print();
        pthread_mutex_unlock(&documentlock);
        return text;
    }

    std::vector<std::unique_ptr<TestSection>> sections;
};

typedef SyncSections sync_choice;

} // namespace

TEST(sync_url, HostPortAndInterfacePathNeverCut)
{
    EXPECT_EQ(sync_url("127.0.0.1", 8081), "http://127.0.0.1:8081/" INTERFACE_HOSTNAME "/xml");

    struct Row {
        std::string host;
        int port;
    } rows[] = {{"127.0.0.1", 8081}, {std::string(255, 'h'), 65535}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host.size());
        std::string text = sync_url(row.host.c_str(), row.port);
        EXPECT_EQ(text.substr(text.size() - 4), "/xml");
        // Parses the URL back to prove host, port and path come out as separate fields. The parsed
        // URL is freed on each pass.
        URL *url = url_parse(text.c_str());
        ASSERT_NE(url, nullptr);
        EXPECT_STREQ(url->host, row.host.c_str());
        EXPECT_EQ(url->port, row.port);
        EXPECT_STREQ(url->path, "/" INTERFACE_HOSTNAME "/xml");
        url_free(url);
    }
}

TEST_F(sync_choice, TakeAndLeaveListsOverTheRegistryInNameOrder)
{
    // SetUp registered exactly four sections; the expected lists below depend on that count and on
    // name order.
    ASSERT_EQ(Section::map.size(), 4u);
    typedef std::vector<std::string> Names;
    struct Row {
        const char *take, *leave;
        Names taken;
    } rows[] = {
        {"", "", {"access", "cache", "general", "url-filtering"}},
        {"access,cache", "", {"access", "cache"}},
        {"ACCESS,Cache", "", {"access", "cache"}},
        {"access, cache", "", {"access"}},
        {",,", "", {}},
        {"access,url-filtering", "url-filtering", {"access"}},
        {"", "access", {"cache", "general", "url-filtering"}},
        {"", ",", {"access", "cache", "general", "url-filtering"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("-S \"") + row.take + "\" -E \"" + row.leave + "\"");
        EXPECT_EQ(sync_sections_chosen(row.take, row.leave), row.taken);
    }
}

TEST(sync_stamp, MasterStampsComeBackUnchangedInEveryZone)
{
    // Around both daylight-saving changes of Berlin in 2024 (31 March 01:00
    // UTC and 27 October 01:00 UTC), and a plain winter and summer day.
    const time_t spring = 1711846800, autumn = 1729990800;
    // Adds 0, 1, a winter and a summer stamp, and 2147483647, the largest 32-bit signed value, to
    // the 34 stamps around the two changes. The loop below gives 17 offsets from -2h to +2h in
    // 15-minute steps for each change.
    std::vector<time_t> stamps = {0, 1, 1704067200, 1720000000, 2147483647};
    for (time_t base : {spring, autumn})
        for (int offset = -7200; offset <= 7200; offset += 900)
            stamps.push_back(base + offset);

    for (const char *zone : {"UTC", "America/New_York", "Europe/Berlin"}) {
        ZoneScope scope(zone);
        for (time_t stamp : stamps) {
            std::string text = master_stamp_text(stamp);
            SCOPED_TRACE(std::string(zone) + " " + text);
            time_t first = -1, second = -1;
            // Each text is parsed twice to show the reading does not depend on state left by an
            // earlier call.
            ASSERT_TRUE(http_date_local_parse(text.c_str(), &first));
            ASSERT_TRUE(http_date_local_parse(text.c_str(), &second));
            // The repeated autumn hour names two instants: the reading is
            // one of them and the same every time, so a second run finds
            // the stamp it stored.
            EXPECT_EQ(first, second);
            // Whatever instant was picked must print back to the same text, even when the zone
            // names two instants for it.
            EXPECT_EQ(master_stamp_text(first), text);
            // In Berlin the local hour before the autumn change comes round again right after it.
            // The exemption covers only the earlier pass, so the parser is expected to give the
            // later instant for those texts.
            bool repeated = std::string(zone) == "Europe/Berlin" && stamp >= autumn - 3600 &&
                            stamp < autumn;
            if (!repeated) {
                EXPECT_EQ(first, stamp);
            }
        }
    }
}

TEST(sync_stamp, TextsThatAreNoExactStampAreRefused)
{
    // Fixes the zone at UTC, so each year limit below is a fixed instant.
    ZoneScope scope("UTC");
    // Refused are a day out of range, a zone label other than GMT, trailing letters, a five-digit
    // year and the RFC 850 form. Also refused are instants before 0 or past 2147483647 seconds:
    // one second either side of that range, 9999 and 1900.
    const char *refused[] = {
        "",
        "Mon, 32 Jan 2024 00:00:00 GMT",
        "Mon, 01 Jan 2024 00:00:00 UTC",
        "Mon, 01 Jan 2024 00:00:00 GMTx",
        "Mon, 01 Jan 99999 00:00:00 GMT",
        "Fri, 31 Dec 9999 23:59:59 GMT",
        "Tue, 19 Jan 2038 03:14:08 GMT",
        "Wed, 31 Dec 1969 23:59:59 GMT",
        "Mon, 01 Jan 1900 00:00:00 GMT",
        "yesterday",
        "Sunday, 06-Nov-94 08:49:37 GMT",
    };
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        // 42 is a marker: a refused text must leave the output untouched.
        time_t when = 42;
        EXPECT_FALSE(http_date_local_parse(text, &when));
        EXPECT_EQ(when, 42);
    }
    time_t when = 42;
    EXPECT_FALSE(http_date_local_parse(nullptr, &when));
    // Trailing spaces and tabs are accepted, unlike trailing letters.
    EXPECT_TRUE(http_date_local_parse("Thu, 01 Jan 1970 00:00:00 GMT \t", &when));
    EXPECT_EQ(when, 0);
}

TEST(sync_stamp, LocalStampsNeverRepeatAPublishedOne)
{
    const time_t t = 1750000000;
    // Starts from a stamp that was never published, so repeated changes in one second all keep t.
    documentsynctime = 0;

    for (int i = 0; i < 10; i++)
        config_stamp_at(t);
    EXPECT_EQ(documentsynctime.load(), t);

    // "/xml" sent T: a change in the same second gets T + 1, and a second
    // one before that is published keeps it.
    EXPECT_EQ(config_stamp_publish(), t);
    config_stamp_at(t);
    EXPECT_EQ(documentsynctime.load(), t + 1);
    config_stamp_at(t);
    EXPECT_EQ(documentsynctime.load(), t + 1);
    // Once the clock is ahead of the stamp, the clock value is used again with no bump.
    config_stamp_at(t + 5);
    EXPECT_EQ(documentsynctime.load(), t + 5);

    // A master's stamp taken by a sync, even one ahead of the clock.
    const time_t master = t + 100;
    // The take is a compare-and-set. It only replaces the stamp when the stamp still equals the
    // value read at the start, here t + 5. A stale t leaves it alone and reports false.
    EXPECT_FALSE(config_stamp_take(t, master));
    EXPECT_EQ(documentsynctime.load(), t + 5);
    EXPECT_TRUE(config_stamp_take(t + 5, master));
    EXPECT_EQ(documentsynctime.load(), master);
    // After a master's stamp is taken, a local change stays above it: master + 1, even though the
    // clock reads t + 50.
    config_stamp_at(t + 50);
    EXPECT_EQ(documentsynctime.load(), master + 1);
    // Leaves the global at zero for the tests that follow.
    documentsynctime = 0;
}

namespace {

// A slave of the stub: the stub's directory, the slave's file, and runs.
class SyncRun : public SyncSections {
protected:
    // The stub can close the connection early in some faults. With SIGPIPE ignored, a write to
    // that socket fails with an error instead of ending the test process.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        SyncSections::SetUp();
        ASSERT_GT(stub.port, 0);
        serverpool_get()->Clean(1);
        slave = 1;
        snprintf(masterhost, sizeof(masterhost), "127.0.0.1");
        // The sync runs against the stub's port on loopback as its master.
        masterport = stub.port;
        snprintf(configfile, sizeof(configfile), "%s", dir.file("slave.xml").c_str());

        // The slave's own configuration, saved as it would be.
        pthread_mutex_lock(&documentlock);
        config_xml_build();
        pthread_mutex_unlock(&documentlock);
        // Saves the slave's own file before any run. `saved` is the baseline that failed runs must
        // leave byte for byte.
        ASSERT_EQ(config_save(configfile), 1);
        saved = read_file(configfile);
        // 1000 is the slave's current stamp. A master stamp of 1000 means "already synchronized",
        // and any failed run must leave exactly 1000.
        documentsynctime = 1000;
        log_start();
    }
    void TearDown() override
    {
        // Closes the native log file and clears its path before the temporary directory goes away.
        log_file_use("");
        serverpool_get()->Clean(1);
        masterhost[0] = '\0';
        masterport = 0;
        documentsynctime = 0;
        SyncSections::TearDown();
    }

    // The master's document: the slave's own with general's hostname set.
    std::string master_text(const std::string &hostname, bool with_cache = true)
    {
        auto doc = xml_document_new();
        std::string text = built_text();
        doc->Parse(text.c_str(), text.size());
        // Starts from the slave's own document, so only the hostname differs, and optionally the
        // cache section.
        tinyxml2::XMLElement *root = doc->FirstChildElement(CONFIG_ROOT);
        root->FirstChildElement("general")->FirstChildElement("hostname")->SetText(hostname.c_str());
        // Leaving out the cache element makes the master's document miss one section the slave
        // has.
        if (!with_cache)
            root->DeleteChild(root->FirstChildElement("cache"));
        // Prints in full, not compact form, so "<hostname>", "<url-filtering>" and "<enabled>" can
        // be found and edited as text by the tests.
        tinyxml2::XMLPrinter printer(nullptr, false, 0);
        doc->Print(&printer);
        return printer.CStr();
    }

    // The stub's next reply.
    void master(const std::string &body, const char *modified, const char *status = "200",
                const char *fault = "")
    {
        // The stub's reply is read from these files in stubdir: body, status code and fault mode.
        write_text(stubdir.file("body"), body);
        write_text(stubdir.file("status"), status);
        write_text(stubdir.file("fault"), fault);
        // A null stamp removes the file, and the reply then carries no Last-Modified header.
        if (modified != nullptr)
            write_text(stubdir.file("last-modified"), modified);
        else
            unlink(stubdir.file("last-modified").c_str());
    }

    // Total update() calls of the sections.
    int updates()
    {
        int n = 0;
        for (auto &s : sections)
            n += s->updates;
        return n;
    }

    // Writes the native log to path from now on ("": none).
    static void log_file_use(const std::string &path)
    {
        // The descriptor is closed and the path replaced under logfile_lock, so a writer never
        // sees the new path with the old descriptor. logfd is left at -1 for the log code to use
        // with the new path.
        pthread_mutex_lock(&logfile_lock);
        if (logfd != -1)
            close(logfd);
        logfd = -1;
        snprintf(logfile, sizeof(logfile), "%s", path.c_str());
        pthread_mutex_unlock(&logfile_lock);
    }

    // Starts a run's log: every category, into the native log file.
    void log_start()
    {
        // 0xffffffff sets every bit of the mask, so debug lines are kept too.
        capture.start(0xffffffffu);
        log_file_use(dir.file("native.log"));
        // Records how long the log already is. lines() then only reads what this run wrote.
        log_from = read_file(logfile).size();
    }

    // The sync's lines since log_start, oldest first, from after the stamp.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        // Only the part after log_from is split into lines. A last line with no newline is not
        // returned.
        std::string text = read_file(logfile).substr(log_from);
        size_t at = 0, end;
        for (; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = text.substr(at, end - at);
            // Drops everything up to the first "] ", the line's bracketed prefix, then keeps only
            // lines that mention "sync". For example, "[prefix] sync: error: x" becomes "sync:
            // error: x".
            size_t mark = line.find("] ");
            line = mark == std::string::npos ? line : line.substr(mark + 2);
            if (line.find("sync") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }

    std::string hostname_now()
    {
        std::string text = built_text();
        size_t at = text.find("<hostname>");
        size_t end = text.find("</hostname>");
        // Takes the text between the first "<hostname>" (10 characters long) and "</hostname>"; it
        // returns an empty string when there is no hostname element.
        return at == std::string::npos ? "" : text.substr(at + 10, end - at - 10);
    }

    TempDir dir{"sync_test"};
    TempDir stubdir{"sync_stub"};
    // The stub serves replies from stubdir in "master" mode and records each request it gets.
    FetchServer stub{"master", stubdir.path};
    LogCapture capture;
    std::string saved;
    size_t log_from = 0;
};

typedef SyncRun sync_run;

std::string port_of(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

} // namespace

TEST_F(sync_run, EveryOutcomeOfOneRun)
{
    const std::string stamp = master_stamp_text(1750000000);
    const std::string at = port_of(stub.port);
    // Every failing row ends with this line after its own error line. The same-stamp row has only
    // a debug line.
    const std::string failed = "error: sync: failed to syncronize with master";
    typedef std::vector<std::string> Lines;
    struct Row {
        const char *label;
        std::string body;
        const char *modified, *status, *fault;
        Lines expected;
    } rows[] = {
        {"accepts and closes", "", stamp.c_str(), "200", "close",
         {"sync: error: No Response from " + at, failed}},
        {"not HTTP", "", stamp.c_str(), "200", "garbage",
         {"sync: error: No Response from " + at, failed}},
        {"status 404", master_text("m"), stamp.c_str(), "404", "",
         {"sync: error: " + at + " responded with 404", failed}},
        {"status 302", master_text("m"), stamp.c_str(), "302", "",
         {"sync: error: " + at + " responded with 302", failed}},
        {"no Last-Modified", master_text("m"), nullptr, "200", "",
         {"sync: error: Cannot estimate last configuration update of 127.0.0.1", failed}},
        {"Last-Modified yesterday", master_text("m"), "yesterday", "200", "",
         {"sync: error: Cannot estimate last configuration update of 127.0.0.1", failed}},
        {"Last-Modified with a tail", master_text("m"), (stamp + "x").c_str(), "200", "",
         {"sync: error: Cannot estimate last configuration update of 127.0.0.1", failed}},
        {"not XML", "this is no XML", stamp.c_str(), "200", "",
         {"sync: error: invalid data recieved from " + at, failed}},
        {"truncated", master_text("m").substr(0, 200), stamp.c_str(), "200", "",
         {"sync: error: invalid data recieved from " + at, failed}},
        {"root config", "<config><general/></config>", stamp.c_str(), "200", "",
         {"sync: error: invalid data recieved from " + at, failed}},
        {"text after the root", master_text("m") + "></n>", stamp.c_str(), "200", "",
         {"sync: error: invalid data recieved from " + at, failed}},
        {"same stamp", master_text("m"), master_stamp_text(1000).c_str(), "200", "",
         {"debug: sync: already syncronized with " + at + " at 1000"}},
    };
    // The texts the rows point to live as long as the table.
    std::string tail = stamp + "x", same = master_stamp_text(1000);
    // Rows 6 and 11 get their stamp text from tail and same, which last for the whole loop.
    rows[6].modified = tail.c_str();
    rows[11].modified = same.c_str();

    std::string before = built_text();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        master(row.body, row.modified, row.status, row.fault);
        // Each row starts a fresh log slice, so `expected` is the full list of sync lines for that
        // one run.
        log_start();
        int updated = updates();
        config_sync(nullptr);
        EXPECT_EQ(lines(), row.expected);
        // Whatever the failure, nothing is applied, the file is not rewritten and the stamp stays
        // 1000.
        EXPECT_EQ(updates(), updated);
        EXPECT_EQ(read_file(configfile), saved);
        EXPECT_EQ(documentsynctime.load(), 1000);
        // The document in force is still whole: it builds and saves.
        EXPECT_EQ(built_text(), before);
    }
}

TEST_F(sync_run, AppliedDocumentIsSavedAndItsStampTaken)
{
    // Berlin makes the local-time text differ from UTC. The stamp taken must still be exactly
    // `when`.
    ZoneScope scope("Europe/Berlin");
    const time_t when = 1750000000;
    const std::string at = port_of(stub.port);
    master(master_text("master.example"), master_stamp_text(when).c_str());

    config_sync(nullptr);
    // Sections are applied and logged in name order, and the file is saved last.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "sync: syncronizing with " + at,
                           "sync: syncronized section: access",
                           "sync: syncronized section: cache",
                           "sync: syncronized section: general",
                           "sync: syncronized section: url-filtering",
                           "sync: synchronized local configuration file " + std::string(configfile),
                       }));
    EXPECT_EQ(documentsynctime.load(), when);
    EXPECT_EQ(hostname_now(), "master.example");
    EXPECT_NE(read_file(configfile).find("<hostname>master.example</hostname>"),
              std::string::npos);
    for (auto &s : sections)
        EXPECT_EQ(s->updates, 1) << s->name;

    // The same stamp again: nothing but the debug line.
    log_start();
    // The master's stamp now equals the slave's, so the run stops after the fetch, and general is
    // not updated a second time.
    config_sync(nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{"debug: sync: already syncronized with " + at +
                                                 " at " + std::to_string(when)}));
    EXPECT_EQ(section("general")->updates, 1);

    // An older stamp is applied too: equality, not "newer".
    master(master_text("older.example"), master_stamp_text(when - 86400).c_str());
    config_sync(nullptr);
    EXPECT_EQ(documentsynctime.load(), when - 86400);
    EXPECT_EQ(hostname_now(), "older.example");
}

TEST_F(sync_run, ChosenSectionsOnlyAndTheOthersKeepTheirValuesInTheFile)
{
    // The take list is matched without regard to case. The leave list then removes access, so only
    // url-filtering is synced.
    snprintf(syncsections, sizeof(syncsections), "URL-Filtering,access");
    snprintf(nosyncsections, sizeof(nosyncsections), "access");
    master(master_text("master.example"), master_stamp_text(1750000000).c_str());

    config_sync(nullptr);
    EXPECT_EQ(ring_count("sync: syncronized section: url-filtering"), 1);
    EXPECT_EQ(ring_lines_with("syncronized section:"), 1);
    EXPECT_EQ(section("url-filtering")->updates, 1);
    EXPECT_EQ(section("general")->updates, 0);
    // general was not synced, so the slave keeps its own empty hostname in memory and in the file.
    // The master's stamp is still taken.
    EXPECT_EQ(hostname_now(), "");
    EXPECT_NE(read_file(configfile).find("<hostname></hostname>"), std::string::npos);
    EXPECT_EQ(documentsynctime.load(), 1750000000);
}

TEST_F(sync_run, MissingSectionFailsItAloneAndNothingIsSaved)
{
    // The master's document has no cache section.
    master(master_text("master.example", false), master_stamp_text(1750000000).c_str());

    // Two runs: the stamp is not taken on the first, so the second applies general again. Its
    // count equals the run number.
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE(run);
        capture.start(0xffffffffu);
        config_sync(nullptr);
        EXPECT_EQ(ring_count("error: sync: failed to syncronize section: cache "), 1);
        EXPECT_EQ(ring_count("sync: syncronized section: general"), 1);
        EXPECT_EQ(ring_count("sync: error: failed to synchronize local configuration file " +
                             std::string(configfile)),
                  1);
        EXPECT_EQ(ring_count("error: sync: failed to syncronize with master"), 1);
        EXPECT_EQ(section("general")->updates, run);
        EXPECT_EQ(section("cache")->updates, 0);
        // The sections that did apply stay applied in memory, but the file is not written and the
        // stamp stays 1000.
        EXPECT_EQ(hostname_now(), "master.example");
        EXPECT_EQ(read_file(configfile), saved);
        EXPECT_EQ(documentsynctime.load(), 1000);
    }
}

TEST_F(sync_run, FailedSaveLeavesTheStampAndWritesNoFailureLine)
{
    // A path under a directory that does not exist, and an empty file name: saving fails in both
    // cases.
    std::vector<std::string> files = {dir.file("no/such/dir.xml"), ""};
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        snprintf(configfile, sizeof(configfile), "%s", file.c_str());
        master(master_text("master.example"), master_stamp_text(1750000000).c_str());
        capture.start(0xffffffffu);
        config_sync(nullptr);
        EXPECT_EQ(ring_count("sync: error: failed to synchronize local configuration file " + file),
                  1);
        // A failed save is reported only by its own line, while the sections stay applied. The
        // stamp stays 1000, so the next run tries again.
        EXPECT_EQ(ring_lines_with("failed to syncronize with master"), 0);
        EXPECT_EQ(hostname_now(), "master.example");
        EXPECT_EQ(documentsynctime.load(), 1000);
    }
}

TEST_F(sync_run, MalformedValueFailsItsSectionTheOthersApply)
{
    std::string text = master_text("master.example");
    // Searches for the first "<enabled>" after "<url-filtering>". The replace length assumes its
    // value there is "false".
    size_t at = text.find("<enabled>", text.find("<url-filtering>"));
    ASSERT_NE(at, std::string::npos);
    text.replace(at, strlen("<enabled>false</enabled>"), "<enabled>maybe</enabled>");
    master(text, master_stamp_text(1750000000).c_str());

    config_sync(nullptr);
    // Only url-filtering rejects "maybe". The other sections still apply, but no section failure
    // may be saved or stamped.
    EXPECT_EQ(ring_lines_with("flawed XML file, section url-filtering"), 1);
    EXPECT_EQ(ring_count("error: sync: failed to syncronize section: url-filtering "), 1);
    EXPECT_EQ(section("url-filtering")->updates, 0);
    EXPECT_EQ(hostname_now(), "master.example");
    EXPECT_EQ(read_file(configfile), saved);
    EXPECT_EQ(documentsynctime.load(), 1000);
}

namespace {
void edit_during_run()
{
    // Runs as the sync_before_save hook. It stamps a local change while the run holds the master's
    // document but has not yet saved.
    config_stamp_at(1000);
}
} // namespace

TEST_F(sync_run, LocalEditDuringARunKeepsItsStampAndTheNextRunAppliesAgain)
{
    // documentsynctime 1000 is read by the run when it takes the lock; the
    // edit between the loads and the stamp makes it 1001.
    sync_before_save = edit_during_run;
    master(master_text("master.example"), master_stamp_text(1750000000).c_str());
    config_sync(nullptr);
    // The take compares against the 1000 read earlier and finds 1001, so the local edit's stamp is
    // kept. The file is still written.
    EXPECT_EQ(documentsynctime.load(), 1001);
    EXPECT_EQ(ring_count("sync: synchronized local configuration file " +
                         std::string(configfile)),
              1);

    sync_before_save = nullptr;
    capture.start(0xffffffffu);
    config_sync(nullptr);
    // 1001 differs from the master's stamp, so the next run fetches and applies again, and then
    // takes the master's stamp.
    EXPECT_EQ(ring_lines_with("already syncronized"), 0);
    EXPECT_EQ(section("general")->updates, 2);
    EXPECT_EQ(documentsynctime.load(), 1750000000);
}

TEST_F(sync_run, NotASlaveDoesNothing)
{
    slave = 0;
    master(master_text("master.example"), master_stamp_text(1750000000).c_str());
    config_sync(nullptr);
    EXPECT_TRUE(lines().empty());
    // With slave at 0 the run sends no request at all and logs nothing.
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_EQ(updates(), 0);
}

TEST_F(sync_run, RequestIsAnOriginFormGetWithTheFetchUserAgent)
{
    // An empty reply with no Last-Modified is enough, since only the request the stub recorded is
    // checked.
    master("", nullptr);
    config_sync(nullptr);
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind at position 0 tests for a prefix: the request line must be the first line, with a path
    // and no absolute URL.
    EXPECT_EQ(requests[0].second.rfind("GET /" INTERFACE_HOSTNAME "/xml HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(requests[0].second.find("User-Agent: " HTTPFETCH_USER_AGENT "\r\n"),
              std::string::npos);
}

// The -W file: its login goes out as Basic credentials; a file that others
// may read, or that holds no "user:password", stops the run before the
// fetch, so nothing reaches whoever answers at the master's address.
TEST_F(sync_run, LoginFileSendsBasicCredentialsOrStopsTheRunBeforeTheFetch)
{
    struct Row {
        const char *label;
        std::string text;
        mode_t mode;
        // A null `sent` means the run must stop before connecting, so the stub's request count
        // does not grow.
        const char *sent;   // the Authorization line, or null: no request
        const char *line;   // the error line, or null
    } rows[] = {
        {"the login", "admin:s3cret\n", 0600, "Authorization: Basic YWRtaW46czNjcmV0\r\n", nullptr},
        {"CRLF and a second line", "admin:s3cret\r\nother:x\n", 0400,
         "Authorization: Basic YWRtaW46czNjcmV0\r\n", nullptr},
        {"colon in the password", "admin:a:b", 0600, "Authorization: Basic YWRtaW46YTpi\r\n",
         nullptr},
        {"readable by others", "admin:s3cret\n", 0604, nullptr,
         "must be a file only its owner may read"},
        {"writable by the group", "admin:s3cret\n", 0620, nullptr,
         "must be a file only its owner may read"},
        {"no colon", "admin\n", 0600, nullptr, "does not hold \"user:password\""},
        {"no password", "admin:\n", 0600, nullptr, "does not hold \"user:password\""},
        {"empty", "", 0600, nullptr, "does not hold \"user:password\""},
        {"a directory", "", 0700, nullptr, "must be a file only its owner may read"},
        {"missing", "", 0, nullptr, "cannot open the master login file"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // Each row gets its own file named after its label. A mode of 0 means nothing is created,
        // so the file is missing.
        const std::string path = dir.file((std::string("login-") + row.label).c_str());
        if (std::string(row.label) == "a directory")
            ASSERT_EQ(mkdir(path.c_str(), row.mode), 0);
        else if (row.mode != 0) {
            write_text(path, row.text);
            ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
        }
        snprintf(masterloginfile, sizeof(masterloginfile), "%s", path.c_str());
        size_t before = stub.requests().size();
        // The stub answers 401 to every row. Only the request it recorded, or its absence, is
        // checked.
        master("", nullptr, "401");
        log_start();

        config_sync(nullptr);

        auto requests = stub.requests();
        if (row.sent == nullptr) {
            // A refused login file must both send nothing and write an error line that contains
            // the row's text.
            EXPECT_EQ(requests.size(), before);
            bool found = false;
            for (const std::string &line : lines())
                found = found || line.find(row.line) != std::string::npos;
            EXPECT_TRUE(found);
        } else {
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_NE(requests.back().second.find(row.sent), std::string::npos)
                << requests.back().second;
        }
    }
    // With no login file set, the request carries no Authorization header at all.
    masterloginfile[0] = '\0';
    master("", nullptr, "401");
    config_sync(nullptr);
    EXPECT_EQ(stub.requests().back().second.find("Authorization"), std::string::npos);
}

TEST(sync_start, StartCommandWaitsLongerForASlave)
{
    // A process that is not a slave waits the usual start time. A slave waits at least that long
    // plus the fetch timeout, so a slow first fetch still fits.
    EXPECT_EQ(sync_startup_wait(0), STARTUP_WAIT_SECONDS);
    EXPECT_GE(sync_startup_wait(1), STARTUP_WAIT_SECONDS + HTTPFETCH_WAIT);
}
